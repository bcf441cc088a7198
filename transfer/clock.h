// The clock the transfer sides read every time they wait or measure: the
// steady clock in the program, a scripted one in tests.
#pragma once

#include <chrono>

namespace transfer {
class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual time_point now() = 0;
};

class SteadyClock final : public Clock {
public:
    time_point now() override { return std::chrono::steady_clock::now(); }
};

// The process's one steady clock, for users that are not given another.
inline Clock& steadyClock() {
    static SteadyClock clock;
    return clock;
}

}  // namespace transfer
