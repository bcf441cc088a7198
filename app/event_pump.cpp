/*
 * Runs nested event loops and carries exceptions out of handlers that Qt called inside them. Each
 * loop pushes a frame; escaped() stores the exception for the innermost one, and the function that
 * opened the loop rethrows it after the frame is popped. With no frame open, the error goes to the
 * reporter.
 */
#include "app/event_pump.h"

#include <QCoreApplication>
#include <QDialog>

class EventPump::Frame {
public:
    Frame(EventPump& pump, QDialog* dialog) : pump_(pump) { pump_.frames_.push_back(dialog); }
    ~Frame() { pump_.frames_.pop_back(); }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

private:
    EventPump& pump_;
};

EventPump::EventPump(Reporter reportAtMainLoop) : report_(std::move(reportAtMainLoop)) {
    wakeUp_.setSingleShot(true);
    // A coarse timer may fire slightly early, which would undo the rounding up in waitForEvents().
    wakeUp_.setTimerType(Qt::PreciseTimer);
}

void EventPump::waitForEvents(std::chrono::nanoseconds maxWait) {
    {
        const Frame frame(*this, nullptr);
        if (maxWait > std::chrono::nanoseconds::zero()) {
            // Rounded up, so that the wake-up never comes before the deadline.
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(maxWait);
            // 1.2 ms becomes 2 ms. Without this timer, WaitForMoreEvents could block past the
            // deadline when nothing else happens.
            wakeUp_.start(ms);
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            wakeUp_.stop();
        } else {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        }
    }
    rethrowPending();
}

int EventPump::execModal(QDialog& dialog) {
    int result = QDialog::Rejected;
    {
        const Frame frame(*this, &dialog);
        result = dialog.exec();
    }
    rethrowPending();
    return result;
}

std::string EventPump::describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

void EventPump::escaped(std::exception_ptr error) noexcept {
    if (frames_.empty()) {
        try {
            report_(describe(error));
        } catch (...) {
            // Nothing is left to tell the user with.
        }
        return;
    }
    // Replaces an exception that is still waiting, so the latest one is rethrown.
    pending_ = std::move(error);
    // The entry is null for a plain wait, which has no dialog to end.
    if (QDialog* dialog = frames_.back()) dialog->reject();
}

void EventPump::rethrowPending() {
    // Emptied before the throw, so the next wait does not throw the same exception again.
    if (pending_) std::rethrow_exception(std::exchange(pending_, nullptr));
}
