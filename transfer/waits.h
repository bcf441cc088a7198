// How long a sender waits for its peer, shared by both modes and by what the
// front ends show while a peer's user chooses: the two must agree; and the
// wait itself.
#pragma once

#include <chrono>

#include "transfer/clock.h"
#include "transfer/window_ops.h"

namespace transfer {

// For the answer to an offer: the peer's user chooses where to save.
inline constexpr std::chrono::milliseconds kOfferAnswerWait{30000};
// For each acknowledgement of the classic mode, and for any progress of the
// fast mode's connection.
inline constexpr std::chrono::milliseconds kProgressWait{10000};

// Handles events through `window` until `done()` or `deadline` has passed.
// `done` is asked before the clock, so what a long pass handed over (a save
// dialog of this same copy) counts however late it came. A wait that finds
// its deadline passed takes one more look, without waiting, at what has come
// meanwhile: on a busy machine this copy may not run for a while, and a reply
// that reached its socket in time is in time however late it is read.
template <class Done>
void waitUntil(WindowOps& window, Clock& clock, Clock::time_point deadline, Done&& done) {
    while (!done()) {
        const auto now = clock.now();
        if (now >= deadline) {
            window.waitForEvents(std::chrono::nanoseconds::zero());
            return;
        }
        window.waitForEvents(deadline - now);
    }
}

}  // namespace transfer
