#include "transfer/progress_text.h"

#include <array>
#include <charconv>

namespace transfer {

namespace {

void appendNumber(std::string& text, std::int64_t number) {
    std::array<char, 24> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
    text.append(digits.data(), end);
}

}  // namespace

void appendProgressCounts(std::string& text, std::int64_t done, std::int64_t total) {
    appendNumber(text, done);
    text += '/';
    appendNumber(text, total);
    text += "bytes ";
    appendNumber(text, done * 100 / total);
}

}  // namespace transfer
