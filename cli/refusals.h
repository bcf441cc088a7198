// How the command line names why an offer was declined (the `reason` key of
// its JSON events, one per reason of the core and of the command line), and
// why a fast send did not complete (the `why` key of its `failed` event).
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
        case transfer::Refusal::SenderLeft:
            return "sender-left";
    }
    return "";
}

constexpr const char* fastFailureKey(transfer::FastFailure failure) {
    switch (failure) {
        case transfer::FastFailure::None:
            return "";
        case transfer::FastFailure::Declined:
            return "declined";
        case transfer::FastFailure::Exists:
            return "exists";
        case transfer::FastFailure::Busy:
            return "busy";
        case transfer::FastFailure::NoSpace:
            return "no-space";
        case transfer::FastFailure::StillAsking:
            return "still-asking";
        case transfer::FastFailure::ConnectionLost:
            return "connection-lost";
        case transfer::FastFailure::NoResponse:
            return "no-response";
        case transfer::FastFailure::DigestMismatch:
            return "digest-mismatch";
        case transfer::FastFailure::DiskFull:
            return "disk-full";
        case transfer::FastFailure::WriteFailed:
            return "write-failed";
        case transfer::FastFailure::Stopped:
            return "stopped";
    }
    return "";
}

}  // namespace cli
