// How the command line names a transfer's mode: in the result lines, and as
// the `mode` field of the JSON events.
#pragma once

#include "transfer/events.h"

namespace cli {

inline const char* modeKey(transfer::TransferMode mode) {
    return mode == transfer::TransferMode::Fast ? "fast" : "classic";
}

inline const char* modeText(transfer::TransferMode mode) {
    return mode == transfer::TransferMode::Fast ? "快速模式(TCP)" : "傳統模式(UDP)";
}

}  // namespace cli
