#include "platform/fast/tcp_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/event_pump.h"
#include "platform/tls/texts.h"

namespace {

// A peer that has gone quiet without closing (its host lost power, a cable
// pulled) is found after about a minute: 30 s of silence, then three probes
// 10 s apart. The receiving side shows its stall note meanwhile.
constexpr int kKeepAliveIdleSeconds = 30;
constexpr int kKeepAliveIntervalSeconds = 10;
constexpr int kKeepAliveProbes = 3;
constexpr int kBacklog = 8;

std::string errorText(const std::string& what, int err) { return what + ": " + std::strerror(err); }

void setOption(int fd, int level, int name, int value) { ::setsockopt(fd, level, name, &value, sizeof value); }

// Nagle's algorithm is off: a small frame written right after a file's data
// (its digest, the answer to an offer) would otherwise wait for the ACK of the
// last segment, which the peer delays by up to 40 ms. File data still leaves
// in large pieces, straight from sendfile. The buffers tune themselves.
void setUp(int fd) {
    setOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    setOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    setOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleSeconds);
    setOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
    setOption(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes);
}

sockaddr_in addressOf(const std::string& ip, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (port < 0 || port > 0xFFFF || ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1)
        throw TcpError("Invalid address " + ip + ":" + std::to_string(port));
    return address;
}

transfer::Source sourceOf(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return {text, ntohs(address.sin_port)};
}

UniqueFd newSocket() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) throw TcpError(errorText("Cannot make a TCP socket", errno));
    return fd;
}

// sendfile has no MSG_NOSIGNAL: a send to a connection the peer reset would
// raise SIGPIPE and end the program. The signal is held for the call, and
// one it raised is taken before it is let through again.
class SigpipeHeld {
public:
    SigpipeHeld() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    }
    ~SigpipeHeld() {
        if (raised_) {
            const timespec now{};
            while (::sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;

    void raised() { raised_ = true; }

private:
    sigset_t pipe_{};
    sigset_t previous_{};
    bool raised_ = false;
};

bool peerIsGone(int err) { return err == EPIPE || err == ECONNRESET || err == ETIMEDOUT || err == ENOTCONN; }

// A TLS record of the handshake opens with this byte; an Offer with its type, 1.
constexpr unsigned char kTlsHandshakeRecord = 0x16;

using platform::tls::TlsWait;

}  // namespace

// --- TcpConnection ---

// Holds the connection's notifiers off while one call into the session runs.
class TcpConnection::Delivering {
public:
    explicit Delivering(TcpConnection& connection) : connection_(connection) {
        connection_.delivering_ = true;
        connection_.updateNotifiers();
    }
    ~Delivering() {
        connection_.delivering_ = false;
        connection_.updateNotifiers();
    }
    Delivering(const Delivering&) = delete;
    Delivering& operator=(const Delivering&) = delete;

private:
    TcpConnection& connection_;
};

std::unique_ptr<TcpConnection> TcpConnection::connectTo(EventPump& pump, const std::string& ip, int port,
                                                        std::chrono::milliseconds timeout) {
    const sockaddr_in address = addressOf(ip, port);
    UniqueFd fd = newSocket();
    setUp(fd.get());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) throw TcpError(errorText("Cannot connect to " + ip, errno));
        // The connection is made, or refused, when the socket becomes writable.
        bool settled = false;
        QSocketNotifier notifier(fd.get(), QSocketNotifier::Write);
        QObject::connect(&notifier, &QSocketNotifier::activated, &notifier, [&] {
            pump.dispatch([&] {
                settled = true;
                notifier.setEnabled(false);
            });
        });
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (auto now = std::chrono::steady_clock::now(); !settled && now < deadline;
             now = std::chrono::steady_clock::now())
            pump.waitForEvents(deadline - now);
        if (!settled) throw TcpError(errorText("Cannot connect to " + ip, ETIMEDOUT));
        int err = 0;
        socklen_t length = sizeof err;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &length);
        if (err != 0) throw TcpError(errorText("Cannot connect to " + ip, err));
    }
    return std::make_unique<TcpConnection>(pump, std::move(fd));
}

TcpConnection::TcpConnection(EventPump& pump, UniqueFd socket)
    : pump_(pump), socket_(std::move(socket)), readBuffer_(kReadSize) {
    watched_.emplace(pump_, socket_.get());
    setUp(socket_.get());
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getpeername(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) peer_ = sourceOf(address);
    reader_ = std::make_unique<QSocketNotifier>(socket_.get(), QSocketNotifier::Read);
    writer_ = std::make_unique<QSocketNotifier>(socket_.get(), QSocketNotifier::Write);
    QObject::connect(reader_.get(), &QSocketNotifier::activated, reader_.get(), [this] { onReadable(); });
    QObject::connect(writer_.get(), &QSocketNotifier::activated, writer_.get(), [this] { onWritable(); });
    ticker_.setInterval(kTick);
    QObject::connect(&ticker_, &QTimer::timeout, &ticker_, [this] { onTick(); });
    handshakeDeadline_.setSingleShot(true);
    QObject::connect(&handshakeDeadline_, &QTimer::timeout, &handshakeDeadline_,
                     [this] { pump_.dispatch([this] { handshakeFailed(platform::tls::texts::kHandshakeFailed); }); });
    readAgain_.setSingleShot(true);
    readAgain_.setInterval(0);
    QObject::connect(&readAgain_, &QTimer::timeout, &readAgain_, [this] { onReadable(); });
    updateNotifiers();
}

void TcpConnection::startTls(const platform::tls::TlsContext& context, platform::tls::TlsRole role,
                             std::optional<platform::tls::Fingerprint> expectedPeer, std::chrono::milliseconds deadline,
                             std::function<void()> opened) {
    tlsContext_ = &context;
    expectedPeer_ = expectedPeer;
    opened_ = std::move(opened);
    security_ = Security::Pending;
    handshakeDeadline_.start(deadline);
    if (role == platform::tls::TlsRole::Accepting) {
        lookingForTls_ = true;
        updateNotifiers();
        return;
    }
    tls_ = std::make_unique<platform::tls::TlsSession>(context, socket_.get(), role, expectedPeer_);
    advanceHandshake();
}

// The accepting side's first look: a TLS record, or a plain offer from a copy
// that runs no TLS. The byte stays in the socket for whoever reads on.
void TcpConnection::lookForTls() {
    unsigned char first = 0;
    const ssize_t got = ::recv(socket_.get(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    lookingForTls_ = false;
    if (got <= 0) return handshakeFailed(platform::tls::texts::kHandshakeFailed);
    if (first != kTlsHandshakeRecord) return settled(Security::Plain);
    tls_ = std::make_unique<platform::tls::TlsSession>(*tlsContext_, socket_.get(), platform::tls::TlsRole::Accepting,
                                                       expectedPeer_);
    advanceHandshake();
}

void TcpConnection::advanceHandshake() {
    try {
        handshakeWait_ = tls_->handshake();
    } catch (const platform::tls::TlsError& error) {
        refusedPeer_ = tls_->refusedPeer();
        presentedPeer_ = tls_->presentedFingerprint();
        return handshakeFailed(error.what());
    }
    if (handshakeWait_ != TlsWait::None) return updateNotifiers();
    peerFingerprint_ = tls_->peerFingerprint();
    keyingMaterial_ = tls_->keyingMaterial();
    // Bytes that came with the handshake's last flight wait inside the
    // session, for whichever session is attached.
    moreDecrypted_ = tls_->hasBufferedBytes();
    settled(Security::Secure);
}

void TcpConnection::handshakeFailed(const std::string& why) {
    if (security_ != Security::Pending) return;
    tlsFailure_ = why;
    close();
    settled(Security::Failed);
}

void TcpConnection::settled(Security security) {
    security_ = security;
    handshakeDeadline_.stop();
    updateNotifiers();
    if (opened_) std::exchange(opened_, {})();
}

TcpConnection::~TcpConnection() { close(); }

void TcpConnection::attach(transfer::FastSession& session) {
    session_ = &session;
    updateNotifiers();
}

transfer::Source TcpConnection::peer() const { return peer_; }

// The reader runs while a session listens and no call into it runs; the
// writer while bytes are held or the session waits for room.
void TcpConnection::updateNotifiers() {
    const bool handshaking = isOpen() && security_ == Security::Pending;
    const bool listening = isOpen() && session_ && !session_->finished() && !delivering_;
    reader_->setEnabled(listening || (handshaking && handshakeWait_ != TlsWait::Writable));
    writer_->setEnabled((handshaking && handshakeWait_ == TlsWait::Writable) ||
                        (isOpen() && !broken_ && !delivering_ && (pending() > 0 || (wantsRoom_ && session_))));
    if (listening && !ticker_.isActive()) ticker_.start();
    if (!listening && !delivering_) ticker_.stop();
    if (listening && moreDecrypted_ && !readAgain_.isActive()) readAgain_.start();
}

template <class Call>
void TcpConnection::deliver(Call&& call) {
    if (!session_ || delivering_ || session_->finished()) return;
    const Delivering delivering(*this);
    call(*session_);
}

// One read at a time, of at most kReadSize: the session writes or hashes it
// before the next is taken, so nothing a peer sends piles up here.
void TcpConnection::onReadable() {
    pump_.dispatch([this] {
        if (!isOpen() || delivering_) return;
        if (lookingForTls_) return lookForTls();
        if (security_ == Security::Pending) return advanceHandshake();
        if (tls_) return readSecure();
        readPlain();
    });
}

void TcpConnection::readPlain() {
    const ssize_t got = ::recv(socket_.get(), readBuffer_.data(), readBuffer_.size(), MSG_DONTWAIT);
    if (got > 0) {
        std::string_view bytes(readBuffer_.data(), static_cast<std::size_t>(got));
        deliver([&](transfer::FastSession& session) { session.bytesArrived(bytes); });
    } else if (got == 0 || !(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        peerGone();
    }
}

// One read buffer at a time, as on a plain connection. What the session read
// ahead or decrypted beyond it is taken at the next turn of the event loop,
// so that a fast sender cannot keep the loop from its other work.
void TcpConnection::readSecure() {
    if (!session_ || session_->finished()) return;
    const platform::tls::TlsTransfer got = tls_->read(readBuffer_);
    if (got.bytes > 0) {
        std::string_view bytes(readBuffer_.data(), got.bytes);
        deliver([&](transfer::FastSession& session) { session.bytesArrived(bytes); });
    }
    if (got.closed) return peerGone();
    if (got.wait == TlsWait::Writable) flushPending();
    // Only after a read that gave bytes: what is left may be the start of a
    // record whose rest has not come, which the socket announces when it does,
    // and reading again at once would spin on it.
    moreDecrypted_ = isOpen() && got.bytes > 0 && tls_->hasBufferedBytes();
    updateNotifiers();
}

void TcpConnection::peerGone() {
    deliver([](transfer::FastSession& session) { session.connectionClosed(); });
    close();
}

void TcpConnection::onWritable() {
    pump_.dispatch([this] {
        if (!isOpen() || delivering_) return;
        if (security_ == Security::Pending) return advanceHandshake();
        flushPending();
        if (pending() > 0) return;
        wantsRoom_ = false;
        updateNotifiers();
        deliver([](transfer::FastSession& session) { session.writable(); });
    });
}

void TcpConnection::onTick() {
    pump_.dispatch([this] {
        if (delivering_) {
            watchForHangUp();
            return;
        }
        deliver([](transfer::FastSession& session) { session.checkDeadline(); });
    });
}

// While a call into the session runs (a dialog shown from it), nothing is
// read; the peer's end is seen without reading, even behind unread bytes, so
// that the session can end a wait its peer no longer shares.
void TcpConnection::watchForHangUp() {
    if (hangUpTold_ || !isOpen() || !session_ || session_->finished()) return;
    pollfd watched{socket_.get(), POLLRDHUP, 0};
    if (::poll(&watched, 1, 0) <= 0 || (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) return;
    hangUpTold_ = true;
    session_->hungUpDuringCall();
}

void TcpConnection::write(std::string_view bytes) {
    if (!isOpen() || broken_) return;
    if (pending() + bytes.size() > kMaxPending) throw transfer::Exception("TCP send buffer overflow");
    if (pending() == 0) {
        pending_.clear();
        sent_ = 0;
        // Encrypted straight from the caller's bytes; only what the socket
        // does not take now is copied, and the next write starts with it, as
        // TLS asks (its records may move, not change).
        if (tls_ && security_ == Security::Secure) {
            const platform::tls::TlsTransfer sent = tls_->write(bytes);
            if (sent.closed) broken_ = true;
            bytes.remove_prefix(sent.bytes);
        }
    }
    if (!broken_) pending_.append(bytes);
    flushPending();
    updateNotifiers();
}

void TcpConnection::flushPending() {
    if (tls_ && security_ == Security::Secure) {
        const platform::tls::TlsTransfer sent = tls_->write(std::string_view(pending_).substr(sent_));
        sent_ += sent.bytes;
        if (sent.closed) broken_ = true;
        if (sent.wait == TlsWait::Readable) reader_->setEnabled(true);
    }
    while (!tls_ && pending() > 0 && !broken_) {
        const ssize_t sent = ::send(socket_.get(), pending_.data() + sent_, pending(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            sent_ += static_cast<std::size_t>(sent);
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else {
            // The reader hears the end and tells the session.
            broken_ = true;
        }
    }
    if (pending() == 0) {
        pending_.clear();
        sent_ = 0;
    }
}

// Over TLS the file's piece is read into the buffer that write() keeps and
// encrypted from there: without kTLS no sendfile reaches the records.
std::size_t TcpConnection::readFileIntoPending(int fd, std::int64_t offset, std::size_t length,
                                               const BytesTaken& taken) {
    pending_.resize(length);
    sent_ = 0;
    ssize_t got = 0;
    do {
        got = ::pread(fd, pending_.data(), length, offset);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        pending_.clear();
        if (got == 0) throw transfer::InOutError(transfer::io_code::ReadBeyondEnd);  // the file shrank
        throw transfer::InOutError::fromErrno(errno);
    }
    pending_.resize(static_cast<std::size_t>(got));
    if (taken) taken(pending_);
    flushPending();
    return static_cast<std::size_t>(got);
}

std::size_t TcpConnection::sendFileRange(int fd, std::int64_t offset, std::size_t length, const BytesTaken& shown) {
    if (!isOpen() || broken_ || length == 0) return 0;
    flushPending();
    std::size_t taken = 0;
    if (tls_) {
        if (pending() == 0 && !broken_) taken = readFileIntoPending(fd, offset, std::min(length, kReadSize), shown);
    } else if (pending() == 0 && !broken_) {
        off_t position = offset;
        SigpipeHeld held;
        ssize_t sent = 0;
        do {
            sent = ::sendfile(socket_.get(), fd, &position, length);
        } while (sent < 0 && errno == EINTR);
        if (sent > 0) {
            taken = static_cast<std::size_t>(sent);
        } else if (sent == 0) {
            throw transfer::InOutError(transfer::io_code::ReadBeyondEnd);  // the file shrank
        } else if (peerIsGone(errno)) {
            held.raised();
            broken_ = true;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            throw transfer::InOutError::fromErrno(errno);
        }
    }
    if (taken < length) wantsRoom_ = true;
    updateNotifiers();
    return taken;
}

// What the socket took goes on to the peer, followed by the end; what it did
// not take is dropped (a session writes its last frame into an empty buffer).
void TcpConnection::close() {
    if (!isOpen()) return;
    reader_->setEnabled(false);
    writer_->setEnabled(false);
    ticker_.stop();
    handshakeDeadline_.stop();
    readAgain_.stop();
    flushPending();
    // The session names the socket's number: it goes before the socket does.
    if (tls_ && security_ == Security::Secure) tls_->shutdown();
    tls_.reset();
    watched_.reset();
    socket_.reset();
    pending_.clear();
    sent_ = 0;
}

// --- TcpListener ---

TcpListener::TcpListener(EventPump& pump, int port, Accepted accepted, const std::string& address)
    : pump_(pump), socket_(newSocket()), watched_(pump_, socket_.get()), accepted_(std::move(accepted)) {
    const sockaddr_in local = addressOf(address, port);
    setOption(socket_.get(), SOL_SOCKET, SO_REUSEADDR, 1);
    if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        throw TcpError(errorText("Cannot listen on TCP port " + std::to_string(port), errno));
    if (::listen(socket_.get(), kBacklog) != 0)
        throw TcpError(errorText("Cannot listen on TCP port " + std::to_string(port), errno));
    notifier_ = std::make_unique<QSocketNotifier>(socket_.get(), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { onAcceptable(); });
    rest_.setSingleShot(true);
    rest_.setInterval(kRestAfterFailure);
    QObject::connect(&rest_, &QTimer::timeout, &rest_, [this] { notifier_->setEnabled(true); });
}

int TcpListener::port() const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    return ntohs(local.sin_port);
}

void TcpListener::onAcceptable() {
    pump_.dispatch([this] {
        UniqueFd connection(::accept4(socket_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!connection) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                notifier_->setEnabled(false);
                rest_.start();
            }
            return;
        }
        accepted_(std::make_unique<TcpConnection>(pump_, std::move(connection)));
    });
}
