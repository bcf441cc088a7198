/*
 * Turns the byte counts and rate of a transfer into title text. The two factories only store
 * figures; text() formats them on demand, through the append helpers, into one growing string.
 * Both directions share the counts, and sending_ decides what follows them.
 */
#include "transfer/progress_text.h"

#include <array>
#include <charconv>
#include <string_view>

#include "transfer/texts.h"

namespace transfer {

namespace {

void appendNumber(std::string& text, std::int64_t number) {
    // The longest 64-bit value takes 20 characters with its sign, so the conversion cannot run out
    // of room.
    std::array<char, 24> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
    text.append(digits.data(), end);
}

// "<done>/<total>bytes <percent>": plain decimal without grouping.
void appendCounts(std::string& text, std::int64_t done, std::int64_t total) {
    appendNumber(text, done);
    text += '/';
    appendNumber(text, total);
    text += "bytes ";
    // Multiplying first keeps the integer division from giving 0 until the end: 1999 of 3000 gives
    // 199900 / 3000 = 66.
    appendNumber(text, done * 100 / total);
}

void appendRate(std::string& text, double rate, const std::string& decimalSeparator) {
    std::array<char, 64> digits{};
    const auto [end, error] =
        std::to_chars(digits.data(), digits.data() + digits.size(), rate, std::chars_format::fixed, 1);
    // A rate too long for the buffer gives an empty number, and nothing is appended.
    const std::string_view number(digits.data(), error == std::errc{} ? end : digits.data());
    const auto point = number.find('.');
    // Infinity and NaN have no point either and go out as they are.
    if (point == std::string_view::npos) {
        text += number;
        return;
    }
    text += number.substr(0, point);
    // to_chars writes "." in every locale, so 12.34 with separator "," becomes "12,3".
    text += decimalSeparator;
    text += number.substr(point + 1);
}

}  // namespace

Progress Progress::sending(std::int64_t sent, std::int64_t size, double rate, const std::string& decimalSeparator) {
    Progress progress;
    progress.sending_ = true;
    progress.done_ = sent;
    progress.total_ = size;
    progress.rate_ = rate;
    progress.decimalSeparator_ = decimalSeparator;
    return progress;
}

Progress Progress::receiving(std::int64_t received, std::int64_t total) {
    Progress progress;
    progress.done_ = received;
    progress.total_ = total;
    return progress;
}

std::string Progress::text() const {
    std::string text = prefix_;
    text += sending_ ? texts::kSendingData : texts::kReceivingData;
    appendCounts(text, done_, total_);
    if (!sending_) {
        text += '%';
        return text;
    }
    text += texts::kSendingRate;
    appendRate(text, rate_, decimalSeparator_);
    text += "K/Sec";
    return text;
}

}  // namespace transfer
