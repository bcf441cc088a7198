// When a wait for the next datagram of a transfer polls for a few
// microseconds before it sleeps.
//
// A transfer is a ping-pong: each side waits for the other's datagram before
// it sends its own. When the peer answers within microseconds (a fast link,
// two copies on one machine), the cost of a block is mostly the system's
// sleep and wake-up, which on some machines (a virtual machine whose idle
// processors halt, a processor in a deep idle state) takes several times the
// round trip itself. Polling briefly for the answer keeps the waiting side
// awake for it. When the answers take longer than the poll (a real network),
// polling would only burn processor time, so after a poll that found nothing
// the next polls are skipped, more of them after each further miss.
#pragma once

#include <algorithm>
#include <chrono>

class PollBeforeSleep {
public:
    // Long enough for a peer on the same machine or a fast link to turn a
    // block around, short against the sleep that follows a miss.
    static constexpr std::chrono::microseconds kPollTime{50};
    // A poll hands the processor over after its first look and then after
    // every this many looks.
    static constexpr int kLooksPerYield = 4;
    // A hand-over that takes longer than this let another task run here.
    static constexpr std::chrono::microseconds kHandOverThatRan{5};
    // After n misses in a row, the next 2^n - 1 waits sleep at once (at most 63).
    static constexpr int kMaxBackOff = 6;

    // Whether this wait polls first; a skipped wait counts down the back-off.
    bool shouldPoll() noexcept {
        if (skips_ == 0) return true;
        --skips_;
        return false;
    }

    // What the poll of this wait found.
    void polled(bool found) noexcept {
        if (found) {
            misses_ = 0;
            return;
        }
        misses_ = std::min(misses_ + 1, kMaxBackOff);
        skips_ = (1 << misses_) - 1;
    }

private:
    int misses_ = 0;
    int skips_ = 0;
};
