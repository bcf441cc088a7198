#include "platform/event_pump.h"

#include <QCoreApplication>

#include "transfer/errors.h"

class EventPump::Frame {
public:
    Frame(EventPump& pump, std::function<void()> end) : pump_(pump) { pump_.frames_.push_back(std::move(end)); }
    ~Frame() { pump_.frames_.pop_back(); }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

private:
    EventPump& pump_;
};

EventPump::EventPump(Reporter reportAtMainLoop) : report_(std::move(reportAtMainLoop)) {
    wakeUp_.setSingleShot(true);
    wakeUp_.setTimerType(Qt::PreciseTimer);
}

void EventPump::waitForEvents(std::chrono::nanoseconds maxWait) {
    {
        const Frame frame(*this, {});
        const bool mayWait = maxWait > std::chrono::nanoseconds::zero();
        // A datagram handled directly ends the wait: the caller looks at what
        // it changed. Otherwise the event loop runs once.
        if (!mayWait || !receivedDirectly()) {
            if (mayWait) armWakeUp(maxWait);
            lastEventLoopPass_ = std::chrono::steady_clock::now();
            QCoreApplication::processEvents(mayWait ? QEventLoop::WaitForMoreEvents : QEventLoop::AllEvents);
        }
    }
    rethrowPending();
}

// Within a frame of the last pass of the event loop, a wait first waits
// directly for a datagram. When none comes within the socket's short timeout
// (the peer's user is choosing where to save, say), or a frame has passed, the
// wait goes to the event loop, which handles window events and sleeps until
// something arrives.
bool EventPump::receivedDirectly() {
    if (!directSource_ || directReceivesPaused_ > 0) return false;
    if (std::chrono::steady_clock::now() - lastEventLoopPass_ >= kFrame) return false;
    return directSource_();
}

void EventPump::receiveFollowingDatagrams() {
    if (!directSource_) return;
    const auto frameEnd = std::chrono::steady_clock::now() + kFrame;
    while (frames_.empty() && std::chrono::steady_clock::now() < frameEnd && directSource_()) {
    }
}

// The wake-up timer ends a sleep that no event ends. Starting and stopping a
// timer for every wait cost about a tenth of the instructions of a block
// (the sender waits once per block), so a running wake-up that comes no later
// than this wait's end is kept. A wait woken early by it returns, and its
// caller waits again for what is left; one left over after the last wait
// comes once to the main loop and does nothing.
void EventPump::armWakeUp(std::chrono::nanoseconds maxWait) {
    const auto now = std::chrono::steady_clock::now();
    if (wakeUp_.isActive() && wakeUpAt_ <= now + maxWait) return;
    // Rounded up, so that the wake-up does not come before the deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(maxWait);
    wakeUp_.start(ms);
    wakeUpAt_ = now + ms;
}

int EventPump::runNested(const std::function<int()>& run, std::function<void()> end) {
    int result = 0;
    {
        const Frame frame(*this, std::move(end));
        result = run();
    }
    rethrowPending();
    return result;
}

void EventPump::escaped(std::exception_ptr error) noexcept {
    if (frames_.empty()) {
        try {
            report_(transfer::errorText(error));
        } catch (...) {
            // Nothing is left to tell the user with.
        }
        return;
    }
    pending_ = std::move(error);
    if (const auto& end = frames_.back()) end();
}

void EventPump::rethrowPending() {
    if (pending_) std::rethrow_exception(std::exchange(pending_, nullptr));
}
