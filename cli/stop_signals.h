// SIGINT and SIGTERM as events of the event loop: the signal handler only
// writes the signal's number to a pipe, and the loop reads it and calls the
// command's handler, where anything may be done.
#pragma once

#include <QSocketNotifier>

#include <functional>
#include <memory>

#include "platform/event_pump.h"
#include "transfer/unique_fd.h"

namespace cli {

class StopSignals {
public:
    using Handler = std::function<void(int signal)>;

    // The handler runs through the pump's dispatch, like any other event.
    StopSignals(EventPump& pump, Handler handler);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    void readSignal();

    EventPump& pump_;
    Handler handler_;
    UniqueFd readEnd_;
    UniqueFd writeEnd_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

// The exit code of a command ended by `signal`: 128 + its number.
inline int exitCodeForSignal(int signal) { return 128 + signal; }

}  // namespace cli
