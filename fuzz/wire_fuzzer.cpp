// Fuzz target for the wire decoding and the name conversions. Every input
// goes through each of them, and each result is checked against a property
// or against a slow reference written here:
//  - readSizeField agrees with referenceSizeField below;
//  - decodeOffer takes the size from bytes 2..11 and keeps every name byte,
//    and reads back what encodeOffer writes;
//  - lastComponent is a suffix of its input that starts at a character
//    boundary right after a delimiter (or at the start) and holds no
//    delimiter of its own;
//  - big5ToUtf8 gives valid UTF-8 without zero bytes;
//  - utf8ToBig5 gives well-formed Big5 that converts back without U+FFFD and
//    with as many characters as there were;
//  - suggestedFileName never leaves the folder: no "/", no zero or control
//    byte, never "." or "..", valid UTF-8, and only the last component counts.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "transfer/names.h"
#include "transfer/wire.h"

namespace {

namespace wire = transfer::wire;
namespace names = transfer::names;

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// The number of characters in well-formed UTF-8.
std::size_t utf8Length(std::string_view text) {
    std::size_t count = 0;
    for (char byte : text) count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
    return count;
}

bool isDigitOf(char c, int base) {
    if (base == 10) return c >= '0' && c <= '9';
    return std::strchr("0123456789abcdefABCDEF", c) != nullptr && c != '\0';
}

// The value of digits of `base` with leading zeros removed, when there are at
// most `maxDigits` of them; nothing otherwise.
std::optional<std::uint64_t> smallNumber(std::string_view digits, int base, std::size_t maxDigits) {
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (!isDigitOf(c, base)) return std::nullopt;
    }
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (digits.size() > maxDigits) return std::nullopt;
    return std::stoull(std::string(digits), nullptr, base);
}

// The size field's reading, done the slow and plain way from its description:
// trim bytes up to 32 at both ends, cut at the first zero byte, then a
// hexadecimal bit pattern after "0x", "0X", "$", "x" or "X" (at most
// FFFFFFFF), or a signed decimal within 32 bits; anything else is 0.
std::int32_t referenceSizeField(std::string_view field) {
    std::size_t begin = 0;
    std::size_t end = field.size();
    while (begin < end && static_cast<unsigned char>(field[begin]) <= 32) ++begin;
    while (end > begin && static_cast<unsigned char>(field[end - 1]) <= 32) --end;
    std::string text(field.substr(begin, end - begin));
    text = text.substr(0, text.find('\0'));

    for (const char* prefix : {"0x", "0X", "$", "x", "X"}) {
        if (text.rfind(prefix, 0) == 0) {
            const auto value = smallNumber(std::string_view(text).substr(std::strlen(prefix)), 16, 8);
            return value ? static_cast<std::int32_t>(static_cast<std::uint32_t>(*value)) : 0;
        }
    }
    std::string_view digits = text;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (negative || (!digits.empty() && digits.front() == '+')) digits.remove_prefix(1);
    const auto magnitude = smallNumber(digits, 10, 10);
    if (!magnitude || *magnitude > (negative ? 2147483648ull : 2147483647ull)) return 0;
    return static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(*magnitude)
                                              : static_cast<std::int64_t>(*magnitude));
}

bool isBig5Lead(unsigned char byte) { return byte >= 0x81 && byte <= 0xFE; }
bool isBig5Trail(unsigned char byte) { return (byte >= 0x40 && byte <= 0x7E) || (byte >= 0xA1 && byte <= 0xFE); }
bool isDelimiter(char byte) { return byte == '\\' || byte == ':'; }

// Byte offsets where characters start, scanning from the beginning: a lead
// byte takes the byte after it, whatever that is.
std::string characterStarts(std::string_view big5) {
    std::string starts(big5.size(), '\0');
    for (std::size_t i = 0; i < big5.size(); ++i) {
        starts[i] = 1;
        if (isBig5Lead(static_cast<unsigned char>(big5[i])) && i + 1 < big5.size()) ++i;
    }
    return starts;
}

void checkSizeFieldAndOffer(std::string_view data) {
    FUZZ_CHECK(wire::readSizeField(data) == referenceSizeField(data), "readSizeField agrees with the reference");

    const wire::Offer offer = wire::decodeOffer(data);
    const std::int32_t size = data.size() > 2 ? referenceSizeField(data.substr(2, 10)) : 0;
    FUZZ_CHECK(offer.size == size, "an offer's size comes from bytes 2 to 11");
    FUZZ_CHECK(offer.name == (data.size() > 12 ? data.substr(12) : std::string_view{}),
               "an offer keeps every name byte from byte 12 on");

    // Every size whose "%10d" fills ten bytes reads back, with any name.
    if (data.size() >= 4) {
        std::int32_t announced;
        std::memcpy(&announced, data.data(), sizeof announced);
        if (announced >= -999999999) {
            const std::string name(data.substr(4));
            const wire::Offer decoded = wire::decodeOffer(wire::encodeOffer(announced, name));
            FUZZ_CHECK(decoded.size == announced && decoded.name == name, "decodeOffer reads what encodeOffer wrote");
        }
    }
}

void checkLastComponent(std::string_view name) {
    const std::string_view component = wire::lastComponent(name);
    FUZZ_CHECK(component.size() <= name.size() && name.ends_with(component), "the last component is a suffix");
    const std::size_t start = name.size() - component.size();
    const std::string starts = characterStarts(name);
    if (start > 0) {
        FUZZ_CHECK(starts[start - 1] && isDelimiter(name[start - 1]),
                   "the last component follows a delimiter that is a character of its own");
    }
    for (std::size_t i = start; i < name.size(); ++i)
        FUZZ_CHECK(!(starts[i] && isDelimiter(name[i])), "the last component holds no delimiter of its own");
}

void checkConversions(std::string_view data) {
    const std::string utf8 = names::big5ToUtf8(data);
    FUZZ_CHECK(fuzz::isValidUtf8(utf8), "big5ToUtf8 gives valid UTF-8");
    FUZZ_CHECK(utf8.find('\0') == std::string::npos, "big5ToUtf8 gives no zero byte");

    if (data.find('\0') != std::string_view::npos) return;  // a zero byte passes through as itself
    const std::string big5 = names::utf8ToBig5(data);
    for (std::size_t i = 0; i < big5.size(); ++i) {
        const auto byte = static_cast<unsigned char>(big5[i]);
        if (byte <= 0x80) continue;  // code page 950 holds U+0080 as the single byte 0x80
        FUZZ_CHECK(isBig5Lead(byte) && i + 1 < big5.size() && isBig5Trail(static_cast<unsigned char>(big5[i + 1])),
                   "utf8ToBig5 gives well-formed Big5");
        ++i;
    }
    const std::string back = names::big5ToUtf8(big5);
    FUZZ_CHECK(back.find(kReplacementCharacter) == std::string::npos, "utf8ToBig5 gives only valid Big5");
    if (fuzz::isValidUtf8(data) && data.find(kReplacementCharacter) == std::string_view::npos) {
        FUZZ_CHECK(utf8Length(back) == utf8Length(data), "every character becomes one Big5 character or one \"?\"");
    }
}

void checkSuggestion(std::string_view wireName) {
    const std::string suggestion = names::suggestedFileName(wireName);
    for (char byte : suggestion) {
        const auto value = static_cast<unsigned char>(byte);
        FUZZ_CHECK(byte != '/' && value >= 0x20 && value != 0x7F, "a suggestion has no \"/\" and no control byte");
    }
    FUZZ_CHECK(suggestion != "." && suggestion != "..", "a suggestion is never \".\" or \"..\"");
    FUZZ_CHECK(fuzz::isValidUtf8(suggestion), "a suggestion is valid UTF-8");
    FUZZ_CHECK(suggestion == names::suggestedFileName(wire::lastComponent(wireName)),
               "only the last component of a name is suggested");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view data(reinterpret_cast<const char*>(bytes), size);
    checkSizeFieldAndOffer(data);
    checkLastComponent(data);
    checkConversions(data);
    checkSuggestion(data);
    return 0;
}
