// TCP for the fast mode: a listener that accepts connections from other
// copies, and a connection that carries one fast-mode session (see
// transfer/fast/session.h) through the program's event processing. File
// data leaves with sendfile(2), straight from the page cache.
//
// Everything a connection hears goes to its session through
// EventPump::dispatch, one call at a time: while a call runs (a save dialog
// shown from it, say) the connection neither reads nor reports, so that no
// handler of the connection nests inside another and the session meets no
// bytes while it waits for its user. What it holds is bounded: one read of
// kReadSize, and the frames its own session writes.
//
// A connection may run TLS 1.3 under its session (platform/tls/tls_session.h):
// the connecting side starts the handshake at once, the accepting side when
// the peer's first byte opens a TLS record (a plain offer opens with another).
// The session sees the same bytes either way; file data then goes through
// the TLS records from a buffer instead of sendfile. The handshake has a
// deadline of its own, so that a silent stranger holds no place for long.
#pragma once

#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/event_pump.h"
#include "platform/tls/tls_session.h"
#include "transfer/unique_fd.h"
#include "transfer/errors.h"
#include "transfer/events.h"
#include "transfer/fast/session.h"

// A failure of a TCP socket of this copy: none can be made, bound or
// connected.
class TcpError : public transfer::Exception {
public:
    using transfer::Exception::Exception;
};

class TcpConnection final : public transfer::FastStream {
public:
    static constexpr std::chrono::milliseconds kConnectTimeout{2000};
    // The most read from the socket at a time, and handed to the session: a
    // sender's piece, so that one read gives the session about one piece to
    // write and hash.
    static constexpr std::size_t kReadSize = transfer::fast::kPieceSize;
    // The most that write() holds: more is a fault of this program (a session
    // writes frames of at most about 1 MiB, and file data only when nothing
    // is held).
    static constexpr std::size_t kMaxPending = 4 * 1024 * 1024;
    // How often the session looks at its clock.
    static constexpr std::chrono::milliseconds kTick{250};

    // Connects to ip:port, handling the program's events meanwhile. Raises
    // TcpError when the connection is refused or not made within `timeout`.
    static std::unique_ptr<TcpConnection> connectTo(EventPump& pump, const std::string& ip, int port,
                                                    std::chrono::milliseconds timeout = kConnectTimeout);

    // How far the connection's TLS has come: none asked for or none offered
    // by the peer (Plain), a handshake running (Pending), done (Secure), or
    // failed, the connection then closed (Failed, tlsFailure() says why).
    enum class Security { Plain, Pending, Secure, Failed };

    // Takes a connected socket (non-blocking).
    TcpConnection(EventPump& pump, UniqueFd socket);
    ~TcpConnection() override;
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    // From now on, tells `session` what the connection hears. The session
    // must outlive the connection, and neither may be destroyed from inside
    // a call the connection makes: destroy both once the session has
    // finished, from the event loop.
    void attach(transfer::FastSession& session);

    // Runs TLS as `role` before any session is attached: the connecting side
    // starts the handshake now, the accepting side once the peer's first
    // byte opens a TLS record (otherwise the connection stays Plain). With
    // `expectedPeer` the peer must show that fingerprint. The handshake must
    // end within `deadline`. `opened` is called once security() is no longer
    // Pending, from the connection's event; the context must outlive the
    // connection.
    void startTls(const platform::tls::TlsContext& context, platform::tls::TlsRole role,
                  std::optional<platform::tls::Fingerprint> expectedPeer, std::chrono::milliseconds deadline,
                  std::function<void()> opened = {});
    Security security() const noexcept { return security_; }
    // Once Secure: the peer's fingerprint and the handshake's exported
    // keying material for the short code.
    const platform::tls::Fingerprint& peerFingerprint() const noexcept { return peerFingerprint_; }
    const platform::tls::TlsSession::KeyingMaterial& keyingMaterial() const noexcept { return keyingMaterial_; }
    // Once Failed: why, for the user, and whether the peer showed a key
    // other than the expected one (which presentedPeer() then names).
    const std::string& tlsFailure() const noexcept { return tlsFailure_; }
    bool refusedPeer() const noexcept { return refusedPeer_; }
    const std::optional<platform::tls::Fingerprint>& presentedPeer() const noexcept { return presentedPeer_; }

    // The other end's address and port.
    transfer::Source peer() const;
    bool isOpen() const noexcept { return static_cast<bool>(socket_); }

    // Lets the session look at its clock now, as at a tick: work it waits
    // for (its hash worker's) is done.
    void lookAtClock() { onTick(); }

    void write(std::string_view bytes) override;
    std::size_t pending() const override { return pending_.size() - sent_; }
    std::size_t sendFileRange(int fd, std::int64_t offset, std::size_t length, const BytesTaken& taken) override;
    void close() override;

private:
    class Delivering;

    void onReadable();
    void onWritable();
    void readPlain();
    void readSecure();
    void lookForTls();
    void advanceHandshake();
    void handshakeFailed(const std::string& why);
    void settled(Security security);
    std::size_t readFileIntoPending(int fd, std::int64_t offset, std::size_t length, const BytesTaken& taken);
    void onTick();
    void watchForHangUp();
    void flushPending();
    void peerGone();
    void updateNotifiers();
    // Runs one call into the session, unless one runs already or it ended.
    template <class Call>
    void deliver(Call&& call);

    EventPump& pump_;
    UniqueFd socket_;
    std::optional<EventPump::WatchedStream> watched_;  // while the socket is open
    transfer::Source peer_;
    std::unique_ptr<QSocketNotifier> reader_;
    std::unique_ptr<QSocketNotifier> writer_;
    QTimer ticker_;
    transfer::FastSession* session_ = nullptr;
    std::vector<char> readBuffer_;
    // Bytes from write() that the socket has not taken: sent_ of them went.
    std::string pending_;
    std::size_t sent_ = 0;
    // TLS: its session once it runs, what the accepting side waits to see,
    // and what the handshake is waiting for.
    const platform::tls::TlsContext* tlsContext_ = nullptr;
    std::optional<platform::tls::Fingerprint> expectedPeer_;
    std::unique_ptr<platform::tls::TlsSession> tls_;
    Security security_ = Security::Plain;
    bool lookingForTls_ = false;
    platform::tls::TlsWait handshakeWait_ = platform::tls::TlsWait::None;
    QTimer handshakeDeadline_;
    // Bytes the TLS session holds that the socket will not announce again
    // (decrypted, or read ahead): read at the next turn of the event loop
    // once a session listens.
    QTimer readAgain_;
    bool moreDecrypted_ = false;
    std::function<void()> opened_;
    platform::tls::Fingerprint peerFingerprint_{};
    platform::tls::TlsSession::KeyingMaterial keyingMaterial_{};
    std::string tlsFailure_;
    bool refusedPeer_ = false;
    std::optional<platform::tls::Fingerprint> presentedPeer_;
    bool wantsRoom_ = false;  // the session waits for writable()
    bool broken_ = false;     // a send failed: the peer is gone, the reader tells
    bool delivering_ = false;
    bool hangUpTold_ = false;  // hungUpDuringCall came
};

class TcpListener {
public:
    using Accepted = std::function<void(std::unique_ptr<TcpConnection> connection)>;

    // Listens on `address` at `port` (0: any free port) and hands every
    // connection made to it to `accepted`, which decides whether to keep it.
    // Raises TcpError when the socket cannot be made or bound.
    TcpListener(EventPump& pump, int port, Accepted accepted, const std::string& address = "0.0.0.0");
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    int port() const;

    // When accept fails for want of descriptors, the listener rests this
    // long instead of being woken again at once by the waiting connection.
    static constexpr std::chrono::milliseconds kRestAfterFailure{1000};

private:
    void onAcceptable();

    EventPump& pump_;
    UniqueFd socket_;
    EventPump::WatchedStream watched_;
    Accepted accepted_;
    std::unique_ptr<QSocketNotifier> notifier_;
    QTimer rest_;
};
