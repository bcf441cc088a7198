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

    // The other end's address and port.
    transfer::Source peer() const;
    bool isOpen() const noexcept { return static_cast<bool>(socket_); }

    // Lets the session look at its clock now, as at a tick: work it waits
    // for (its hash worker's) is done.
    void lookAtClock() { onTick(); }

    void write(std::string_view bytes) override;
    std::size_t pending() const override { return pending_.size() - sent_; }
    std::size_t sendFileRange(int fd, std::int64_t offset, std::size_t length) override;
    void close() override;

private:
    class Delivering;

    void onReadable();
    void onWritable();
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
