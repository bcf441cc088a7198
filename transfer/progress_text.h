// The part both sides' progress texts share, built in place because it is
// made for every block.
#pragma once

#include <cstdint>
#include <string>

namespace transfer {

// Appends "<done>/<total>bytes <percent>": plain decimal without grouping, the
// percentage truncated toward zero. total must not be 0.
void appendProgressCounts(std::string& text, std::int64_t done, std::int64_t total);

}  // namespace transfer
