// How long a sender waits for its peer, shared by both modes and by what the
// front ends show while a peer's user chooses: the two must agree.
#pragma once

#include <chrono>

namespace transfer {

// For the answer to an offer: the peer's user chooses where to save.
inline constexpr std::chrono::milliseconds kOfferAnswerWait{30000};
// For each acknowledgement of the classic mode, and for any progress of the
// fast mode's connection.
inline constexpr std::chrono::milliseconds kProgressWait{10000};

}  // namespace transfer
