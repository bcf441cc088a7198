// TLS 1.3 sessions between two identities over a real loopback TCP pair,
// each side driven as an event loop drives it: a call, then a wait for what
// it asked for.
#include "platform/tls/tls_session.h"
#include "platform/tls/texts.h"

#include "tests/test_support.h"
#include "transfer/unique_fd.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <openssl/err.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <random>
#include <thread>
#include <string>
#include <vector>

namespace texts = platform::tls::texts;
using platform::tls::Fingerprint;
using platform::tls::Identity;
using platform::tls::TlsContext;
using platform::tls::TlsError;
using platform::tls::TlsRole;
using platform::tls::TlsSession;
using platform::tls::TlsTransfer;
using platform::tls::TlsWait;

namespace {

constexpr auto kGuard = std::chrono::seconds(20);

void makeNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

struct TcpPair {
    UniqueFd connecting;
    UniqueFd accepting;
};

// A connected pair on 127.0.0.1, both ends non-blocking; `buffer` bytes of
// socket buffer each way when given, so that writes meet a full socket often.
TcpPair loopbackPair(std::optional<int> buffer = std::nullopt) {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no loopback listener");
    TcpPair pair{UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), {}};
    if (buffer) {
        for (int option : {SO_SNDBUF, SO_RCVBUF}) {
            ::setsockopt(pair.connecting.get(), SOL_SOCKET, option, &*buffer, sizeof *buffer);
            ::setsockopt(listener.get(), SOL_SOCKET, option, &*buffer, sizeof *buffer);
        }
    }
    if (::connect(pair.connecting.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("no loopback connection");
    pair.accepting.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    makeNonBlocking(pair.connecting.get());
    makeNonBlocking(pair.accepting.get());
    return pair;
}

// Waits until one of the sockets is ready as its side asked, or a little
// while: a test's loop never spins, and never hangs on a lost wake-up.
void waitForAny(const std::vector<std::pair<int, TlsWait>>& waits) {
    std::vector<pollfd> polled;
    for (const auto& [fd, wait] : waits)
        if (wait != TlsWait::None)
            polled.push_back({fd, static_cast<short>(wait == TlsWait::Readable ? POLLIN : POLLOUT), 0});
    if (!polled.empty()) ::poll(polled.data(), polled.size(), 100);
}

// One end of a connection: its session and how its handshake went.
struct Side {
    Side(const TlsContext& context, int fd, TlsRole role, std::optional<Fingerprint> expected = {})
        : session(context, fd, role, expected), fd(fd) {}

    TlsSession session;
    int fd;
    TlsWait wait = TlsWait::Readable;
    std::exception_ptr error;

    bool settled() const { return session.established() || error; }
    std::string errorText() const { return transfer::errorText(error); }
};

// Drives both handshakes until each has ended one way or the other. A side
// that fails closes its socket, as the connection that owns it would.
void handshakeBoth(Side& connecting, Side& accepting) {
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (!(connecting.settled() && accepting.settled())) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "handshakes did not end";
        for (Side* side : {&connecting, &accepting}) {
            if (side->settled()) continue;
            try {
                side->wait = side->session.handshake();
            } catch (const TlsError&) {
                side->error = std::current_exception();
                ::shutdown(side->fd, SHUT_RDWR);
            }
        }
        waitForAny({{connecting.fd, connecting.settled() ? TlsWait::None : connecting.wait},
                    {accepting.fd, accepting.settled() ? TlsWait::None : accepting.wait}});
    }
}

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

// Sends `payload` through `from` as the TCP connection would: bytes appended
// to a buffer that moves as it grows, written from its front, the front
// dropped only when taken. Reads on `to` meanwhile; both ways may run at once.
class OneWay {
public:
    OneWay(Side& from, Side& to, std::string payload) : from_(from), to_(to), payload_(std::move(payload)) {}

    bool done() const { return received_.size() == payload_.size(); }
    const std::string& received() const { return received_; }

    void step() {
        if (queued_ < payload_.size() && pending_.size() < 1024 * 1024) {
            const std::size_t more = std::min<std::size_t>(96 * 1024, payload_.size() - queued_);
            pending_.append(payload_, queued_, more);
            queued_ += more;
        }
        if (!pending_.empty()) {
            const TlsTransfer wrote = from_.session.write(pending_);
            ASSERT_FALSE(wrote.closed);
            pending_.erase(0, wrote.bytes);
            writeWait_ = wrote.wait;
        }
        std::vector<char> buffer(256 * 1024);
        const TlsTransfer read = to_.session.read(buffer);
        ASSERT_FALSE(read.closed);
        received_.append(buffer.data(), read.bytes);
        readWait_ = read.wait;
    }
    std::vector<std::pair<int, TlsWait>> waits() const { return {{from_.fd, writeWait_}, {to_.fd, readWait_}}; }

private:
    Side& from_;
    Side& to_;
    const std::string payload_;
    std::size_t queued_ = 0;
    std::string pending_;
    std::string received_;
    TlsWait writeWait_ = TlsWait::None;
    TlsWait readWait_ = TlsWait::Readable;
};

class TlsSessionTest : public ::testing::Test {
protected:
    test_support::ScratchFolder connectingFolder_;
    test_support::ScratchFolder acceptingFolder_;
    const Identity connectingIdentity_ = Identity::loadOrCreate(connectingFolder_.path());
    const Identity acceptingIdentity_ = Identity::loadOrCreate(acceptingFolder_.path());
    const TlsContext connectingContext_{connectingIdentity_};
    const TlsContext acceptingContext_{acceptingIdentity_};
};

TEST_F(TlsSessionTest, BothSidesKnowEachOtherAndExportTheSameMaterial) {
    TcpPair pair = loopbackPair();
    Side connecting(connectingContext_, pair.connecting.get(), TlsRole::Connecting);
    Side accepting(acceptingContext_, pair.accepting.get(), TlsRole::Accepting);
    handshakeBoth(connecting, accepting);
    ASSERT_TRUE(connecting.session.established()) << connecting.errorText();
    ASSERT_TRUE(accepting.session.established()) << accepting.errorText();

    EXPECT_EQ(connecting.session.peerFingerprint(), acceptingIdentity_.fingerprint());
    EXPECT_EQ(accepting.session.peerFingerprint(), connectingIdentity_.fingerprint());
    EXPECT_EQ(connecting.session.cipherSuite(), "TLS_AES_128_GCM_SHA256");
    EXPECT_EQ(connecting.session.keyingMaterial(), accepting.session.keyingMaterial());
    EXPECT_NE(connecting.session.keyingMaterial(), connecting.session.keyingMaterial("EXPORTER-other"));

    // Another handshake between the same two exports other material.
    TcpPair second = loopbackPair();
    Side again(connectingContext_, second.connecting.get(), TlsRole::Connecting, acceptingIdentity_.fingerprint());
    Side againAccepting(acceptingContext_, second.accepting.get(), TlsRole::Accepting,
                        connectingIdentity_.fingerprint());
    handshakeBoth(again, againAccepting);
    ASSERT_TRUE(again.session.established() && againAccepting.session.established()) << again.errorText();
    EXPECT_NE(again.session.keyingMaterial(), connecting.session.keyingMaterial());
}

// Both ways at once through small socket buffers, so that writes stop midway
// and start again with a buffer that has moved and grown, then an orderly end.
TEST_F(TlsSessionTest, CarriesBytesBothWaysThroughFullSocketsAndEndsCleanly) {
    TcpPair pair = loopbackPair(8 * 1024);
    Side connecting(connectingContext_, pair.connecting.get(), TlsRole::Connecting);
    Side accepting(acceptingContext_, pair.accepting.get(), TlsRole::Accepting);
    handshakeBoth(connecting, accepting);
    ASSERT_TRUE(connecting.session.established() && accepting.session.established()) << accepting.errorText();

    const std::string there = randomBytes(3 * 1024 * 1024 + 17, 1);
    const std::string back = randomBytes(2 * 1024 * 1024 + 5, 2);
    OneWay forth(connecting, accepting, there);
    OneWay returning(accepting, connecting, back);
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (!(forth.done() && returning.done())) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "stalled";
        ASSERT_NO_FATAL_FAILURE(forth.step());
        ASSERT_NO_FATAL_FAILURE(returning.step());
        if (!connecting.session.hasBufferedBytes() && !accepting.session.hasBufferedBytes()) {
            std::vector<std::pair<int, TlsWait>> waits = forth.waits();
            for (const auto& wait : returning.waits()) waits.push_back(wait);
            waitForAny(waits);
        }
    }
    EXPECT_TRUE(forth.received() == there);
    EXPECT_TRUE(returning.received() == back);

    EXPECT_EQ(connecting.session.shutdown(), TlsWait::None);
    std::vector<char> buffer(1024);
    TlsTransfer end;
    for (auto until = std::chrono::steady_clock::now() + kGuard; !end.closed;) {
        ASSERT_LT(std::chrono::steady_clock::now(), until);
        waitForAny({{accepting.fd, TlsWait::Readable}});
        end = accepting.session.read(buffer);
        EXPECT_EQ(end.bytes, 0u);
    }
}

// A pinned fingerprint that the peer does not show fails the handshake on the
// side that expected it, inside the handshake: that side never reaches the
// point where application bytes are read, and the other side gets none.
TEST_F(TlsSessionTest, APeerThatIsNotThePinnedOneFailsTheHandshake) {
    Fingerprint stranger{};
    stranger.fill(0x5A);
    struct Case {
        const char* name;
        bool connectingPinsStranger;
    };
    for (const Case& pinned : {Case{"connecting side", true}, Case{"accepting side", false}}) {
        SCOPED_TRACE(pinned.name);
        TcpPair pair = loopbackPair();
        Side connecting(connectingContext_, pair.connecting.get(), TlsRole::Connecting,
                        pinned.connectingPinsStranger ? stranger : acceptingIdentity_.fingerprint());
        Side accepting(acceptingContext_, pair.accepting.get(), TlsRole::Accepting,
                       pinned.connectingPinsStranger ? connectingIdentity_.fingerprint() : stranger);
        handshakeBoth(connecting, accepting);
        Side& refusing = pinned.connectingPinsStranger ? connecting : accepting;
        Side& refused = pinned.connectingPinsStranger ? accepting : connecting;
        EXPECT_FALSE(refusing.session.established());
        EXPECT_EQ(refusing.errorText(), texts::kPeerNotPinned);

        // A TLS 1.3 client has finished before the server checked its
        // certificate: what it sends then is never delivered.
        std::vector<char> buffer(1024);
        if (refused.session.established()) {
            refused.session.write("offer");
            EXPECT_EQ(refusing.session.read(buffer).bytes, 0u);
            TlsTransfer end;
            for (auto until = std::chrono::steady_clock::now() + kGuard; !end.closed;) {
                ASSERT_LT(std::chrono::steady_clock::now(), until);
                waitForAny({{refused.fd, TlsWait::Readable}});
                end = refused.session.read(buffer);
                EXPECT_EQ(end.bytes, 0u);
            }
        } else {
            EXPECT_NE(refused.error, nullptr);
        }
    }
}

// What a stranger may put on the port instead of a copy of ours: plain
// bytes, TLS below 1.3, TLS 1.3 without a certificate. Each fails the
// accepting side's handshake with the user's text.
TEST_F(TlsSessionTest, StrangersFailTheAcceptingHandshake) {
    struct Case {
        const char* name;
        std::function<void(int fd)> speak;
    };
    // A client on OpenSSL's own settings, told only what differs.
    const auto foreignClient = [this](std::function<void(SSL_CTX*)> configure) {
        return [this, configure](int fd) {
            platform::tls::ContextPtr context(SSL_CTX_new(TLS_client_method()));
            SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
            configure(context.get());
            platform::tls::SslPtr ssl(SSL_new(context.get()));
            SSL_set_fd(ssl.get(), fd);
            for (int i = 0; i < 50 && SSL_connect(ssl.get()) != 1; ++i) waitForAny({{fd, TlsWait::Readable}});
            SSL_write(ssl.get(), "offer", 5);
            ERR_clear_error();
            (void)connectingIdentity_;
        };
    };
    const std::vector<Case> cases = {
        {"plain bytes", [](int fd) { (void)!::write(fd, "GET / HTTP/1.0\r\n\r\n", 18); }},
        {"TLS 1.2", foreignClient([this](SSL_CTX* context) {
             SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
             SSL_CTX_use_certificate(context, connectingIdentity_.certificate());
             SSL_CTX_use_PrivateKey(context, connectingIdentity_.key());
         })},
        {"no certificate", foreignClient([](SSL_CTX*) {})},
    };
    // A foreign client may write to a socket already closed; only that raises SIGPIPE here.
    const auto previous = ::signal(SIGPIPE, SIG_IGN);
    for (const Case& stranger : cases) {
        SCOPED_TRACE(stranger.name);
        TcpPair pair = loopbackPair();
        Side accepting(acceptingContext_, pair.accepting.get(), TlsRole::Accepting);
        std::thread client([&] { stranger.speak(pair.connecting.get()); });
        const auto deadline = std::chrono::steady_clock::now() + kGuard;
        while (!accepting.settled() && std::chrono::steady_clock::now() < deadline) {
            try {
                accepting.wait = accepting.session.handshake();
            } catch (const TlsError&) {
                accepting.error = std::current_exception();
                ::shutdown(accepting.fd, SHUT_RDWR);
            }
            if (!accepting.settled()) waitForAny({{accepting.fd, accepting.wait}});
        }
        // The plain client never closes: the accepting side's end lets it go.
        ::shutdown(pair.connecting.get(), SHUT_RDWR);
        client.join();
        EXPECT_FALSE(accepting.session.established());
        EXPECT_TRUE(accepting.errorText().starts_with(texts::kHandshakeFailed)) << accepting.errorText();
    }
    ::signal(SIGPIPE, previous);
}

// Two sessions over one loopback pair, their handshakes run.
struct Connection {
    Connection(const TlsContext& connectingContext, const TlsContext& acceptingContext)
        : connecting(connectingContext, pair.connecting.get(), TlsRole::Connecting),
          accepting(acceptingContext, pair.accepting.get(), TlsRole::Accepting) {
        handshakeBoth(connecting, accepting);
    }
    bool established() const { return connecting.session.established() && accepting.session.established(); }

    TcpPair pair = loopbackPair();
    Side connecting;
    Side accepting;
};

// Writes through `side` until the session reports the connection's end.
void writeUntilTheEnd(Side& side, std::string_view piece) {
    TlsTransfer wrote;
    for (auto until = std::chrono::steady_clock::now() + kGuard; !wrote.closed;) {
        ASSERT_LT(std::chrono::steady_clock::now(), until);
        wrote = side.session.write(piece);
        if (wrote.wait != TlsWait::None) waitForAny({{side.fd, wrote.wait}});
    }
}

// Writing to a connection whose peer has gone raises no SIGPIPE (which would
// end the program): the write reports the end.
TEST_F(TlsSessionTest, WritingAfterThePeerWentEndsWithoutASignal) {
    ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL);
    Connection connection(connectingContext_, acceptingContext_);
    ASSERT_TRUE(connection.established());
    connection.pair.accepting.reset();
    writeUntilTheEnd(connection.connecting, std::string(64 * 1024, 'x'));
}

// A receiver that stops taking a file (its disk filled) says why and hangs
// up with the file's bytes unread, which resets the connection: the sender's
// next write fails, and what the receiver said is still read after it.
TEST_F(TlsSessionTest, WhatThePeerSaidBeforeItsResetIsReadAfterAWriteFailed) {
    ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL);
    Connection connection(connectingContext_, acceptingContext_);
    ASSERT_TRUE(connection.established());
    Side& connecting = connection.connecting;
    const std::string why = "the disk is full";
    ASSERT_EQ(connection.accepting.session.write(why).bytes, why.size());
    const std::string piece(64 * 1024, 'x');
    ASSERT_GT(connecting.session.write(piece).bytes, 0u);
    waitForAny({{connection.accepting.fd, TlsWait::Readable}});
    connection.pair.accepting.reset();  // unread bytes: a reset, not an orderly end

    writeUntilTheEnd(connecting, piece);
    EXPECT_TRUE(connecting.session.write(piece).closed);
    std::vector<char> buffer(1024);
    const TlsTransfer read = connecting.session.read(buffer);
    EXPECT_EQ(std::string(buffer.data(), read.bytes), why);
    EXPECT_TRUE(read.closed || connecting.session.read(buffer).closed);
}

}  // namespace
