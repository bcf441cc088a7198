// How the command line names why an offer was declined: the `reason` key of
// its JSON events, one per reason of the core and of the command line.
#pragma once

#include "transfer/events.h"

namespace cli {

constexpr const char* refusalKey(transfer::Refusal reason) {
    switch (reason) {
        case transfer::Refusal::None:
            return "";
        case transfer::Refusal::Busy:
            return "busy";
        case transfer::Refusal::NotAllowed:
            return "not-allowed";
        case transfer::Refusal::TooLarge:
            return "too-large";
        case transfer::Refusal::Exists:
            return "exists";
        case transfer::Refusal::NoSpace:
            return "no-space";
        case transfer::Refusal::BadPath:
            return "bad-path";
        case transfer::Refusal::Cancelled:
            return "cancelled";
    }
    return "";
}

}  // namespace cli
