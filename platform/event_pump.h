// Our own calls into Qt's event processing, and the boundary where handlers
// dispatched by Qt meet exceptions.
//
// Handlers nest: a datagram that arrives while a dialog is shown, or while the
// sending side waits for a reply, is handled before that call returns. An
// exception never unwinds through Qt's dispatch: dispatch() catches it and
//  - when one of our own event-processing calls is running (a wait, a dialog,
//    a host-name lookup), keeps it, ends a dialog that is shown, and the call
//    rethrows it to its caller once Qt has returned control;
//  - at the main loop, hands its text to the reporter (an error message box),
//    and the program keeps running.
//
// docs/architecture.md shows the whole: which handler runs inside which wait
// or dialog, and the ways a datagram gets in.
#pragma once

#include <QTimer>

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <vector>

class EventPump {
public:
    using Reporter = std::function<void(const std::string& text)>;

    explicit EventPump(Reporter reportAtMainLoop);

    // About one frame of a 60 Hz display: the longest that window events wait
    // while datagrams are received directly.
    static constexpr std::chrono::milliseconds kFrame{16};

    // Receives the next datagram directly from the endpoint's socket, waiting
    // a short while for it, with every one already queued behind it, and
    // handles them through dispatch(); false when none came. A transfer's datagrams follow each other closely:
    // receiving them directly spares the event loop's poll and dispatch for every block.
    using DirectSource = std::function<bool()>;
    void setDirectSource(DirectSource source) { directSource_ = std::move(source); }

    // At the main loop, receives directly the datagrams that closely follow
    // one just handled (the next blocks of a transfer), for up to a frame.
    void receiveFollowingDatagrams();

    // A stream's socket (a TCP listener or connection) that a direct receive
    // waits on beside the UDP socket, registered while it lives: what comes
    // on it (a connection made, an offer's bytes) ends the direct receive at
    // once, and the event loop hands it on, instead of waiting behind the
    // receive's timeout.
    class WatchedStream {
    public:
        WatchedStream(EventPump& pump, int fd) : pump_(pump), fd_(fd) { pump_.watched_.push_back(fd_); }
        ~WatchedStream() { std::erase(pump_.watched_, fd_); }
        WatchedStream(const WatchedStream&) = delete;
        WatchedStream& operator=(const WatchedStream&) = delete;

    private:
        EventPump& pump_;
        int fd_;
    };
    const std::vector<int>& watchedStreams() const noexcept { return watched_; }

    // While one lives, waits receive nothing directly: they go to the event
    // loop, which waits on every socket at once. A direct receive waits for
    // datagrams and for bytes on the watched streams, not for room to write,
    // so a send over a TCP stream would find room only once that receive
    // timed out; the stream's exchange has no datagrams to gain from it.
    class DirectReceivesPaused {
    public:
        explicit DirectReceivesPaused(EventPump& pump) : pump_(pump) { ++pump_.directReceivesPaused_; }
        ~DirectReceivesPaused() { --pump_.directReceivesPaused_; }
        DirectReceivesPaused(const DirectReceivesPaused&) = delete;
        DirectReceivesPaused& operator=(const DirectReceivesPaused&) = delete;

    private:
        EventPump& pump_;
    };

    // Runs a handler that Qt dispatched. While an exception is on its way out
    // to one of our calls, further handlers are not run; a datagram then stays
    // queued in its socket and is handled later.
    template <class Handler>
    void dispatch(Handler&& handler) noexcept {
        if (pending_) return;
        try {
            handler();
        } catch (...) {
            escaped(std::current_exception());
        }
    }

    // Handles the events that are waiting; when there are none, sleeps until
    // one arrives or maxWait has passed. It may also return earlier, when a
    // wake-up set for an earlier wait comes: callers wait in a loop that
    // looks at their deadline.
    void waitForEvents(std::chrono::nanoseconds maxWait);

    // Runs a nested event loop, such as a modal dialog's exec(), and returns
    // its result. An exception from a handler dispatched inside it calls end
    // (a dialog's reject()) and is rethrown here once run has returned.
    int runNested(const std::function<int()>& run, std::function<void()> end);

private:
    // One of our own event-processing calls, innermost last; a nested loop's
    // frame holds how to end it, so that an exception can.
    class Frame;

    void escaped(std::exception_ptr error) noexcept;
    void rethrowPending();
    void armWakeUp(std::chrono::nanoseconds maxWait);
    bool receivedDirectly();

    Reporter report_;
    std::vector<std::function<void()>> frames_;  // empty: a wait
    std::exception_ptr pending_;
    QTimer wakeUp_;
    std::chrono::steady_clock::time_point wakeUpAt_{};  // when the running wake-up comes
    DirectSource directSource_;
    int directReceivesPaused_ = 0;
    std::vector<int> watched_;
    std::chrono::steady_clock::time_point lastEventLoopPass_{};
};
