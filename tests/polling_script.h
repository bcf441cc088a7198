// A step a test runs from inside the event loops it drives. Qt Core only.
#pragma once

#include <QObject>
#include <QTimer>

#include <functional>
#include <utility>

namespace test_support {

// Runs `step` every few milliseconds, from whatever event loop is running (the
// main one, a dialog's, or the program's own waits, such as the endpoint's wait
// for a host-name lookup), until it returns true. That is how a test acts
// while the code under test sits inside one of those loops.
class PollingScript {
public:
    explicit PollingScript(std::function<bool()> step) : step_(std::move(step)) {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (!done_ && step_()) {
                done_ = true;
                timer_.stop();
            }
        });
        timer_.start(5);
    }
    bool done() const { return done_; }

private:
    std::function<bool()> step_;
    QTimer timer_;
    bool done_ = false;
};

}  // namespace test_support
