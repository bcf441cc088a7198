/*
 * Builds and parses the tagged datagrams of a file transfer, working on byte strings alone with no
 * state kept between calls. A receiver calls classify first and then picks decodeOffer or
 * dataPayload, because neither of those looks at the tag itself. Size fields pass through a chain
 * of small parsers that return nullopt on a mismatch, and readSizeField turns a final mismatch
 * into 0. Malformed input therefore shows up as Unknown, 0 or an empty value, not as an error.
 */
#include "transfer/wire.h"

#include <array>
#include <cstdio>
#include <limits>
#include <optional>

namespace transfer::wire {

namespace {

constexpr std::string_view kProbeTag = "OK";
constexpr std::string_view kAckTag = "AK";
constexpr std::string_view kRefusalTag = "NK";
constexpr std::string_view kOfferTag = "OP";
constexpr std::string_view kDataTag = "DA";
constexpr std::string_view kCloseTag = "CL";

constexpr std::size_t kNameOffset = kTagSize + kSizeFieldWidth;

// Held in 64 bits so that file sizes can be compared with it and kInt32Max + 1 does not overflow.
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::uint32_t kUint32Max = std::numeric_limits<std::uint32_t>::max();

// The cast matters where char is signed: Big5 bytes from 0x80 up would be negative there and count
// as blank. A zero byte is blank too.
bool isBlank(char byte) { return static_cast<unsigned char>(byte) <= ' '; }

std::string_view stripBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view upToFirstZero(std::string_view text) { return text.substr(0, text.find('\0')); }

std::optional<int> digitValue(char c, int base) {
    int value;
    if (c >= '0' && c <= '9')
        value = c - '0';
    else if (c >= 'a' && c <= 'f')
        value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        value = c - 'A' + 10;
    else
        return std::nullopt;
    // Letters were given 10 to 15 above, so this is where "a" is refused in base 10 but accepted
    // in base 16.
    if (value >= base) return std::nullopt;
    return value;
}

// One or more digits of `base` whose value does not exceed `limit`.
std::optional<std::uint64_t> readDigits(std::string_view digits, int base, std::uint64_t limit) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        const std::optional<int> digit = digitValue(c, base);
        if (!digit) return std::nullopt;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(*digit);
        // Checked per digit, so any number of leading zeros is fine and the
        // value never grows far enough to wrap.
        if (value > limit) return std::nullopt;
    }
    return value;
}

std::optional<std::string_view> afterHexPrefix(std::string_view text) {
    for (std::string_view prefix : {"0x", "0X", "$", "x", "X"}) {
        if (text.starts_with(prefix)) return text.substr(prefix.size());
    }
    return std::nullopt;
}

std::optional<std::int32_t> readHex(std::string_view text) {
    const std::optional<std::string_view> digits = afterHexPrefix(text);
    if (!digits) return std::nullopt;
    // The limit is the unsigned maximum so that patterns with the top bit set get through:
    // "$FFFFFFFF" reads as 4294967295 and is returned as -1.
    const std::optional<std::uint64_t> value = readDigits(*digits, 16, kUint32Max);
    if (!value) return std::nullopt;
    // The eight hex digits are the bit pattern of the signed count.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(*value));
}

std::optional<std::int32_t> readDecimal(std::string_view text) {
    const bool negative = text.starts_with('-');
    if (negative || text.starts_with('+')) text.remove_prefix(1);
    // The negative range reaches one further: "-2147483648" is accepted, "2147483648" is not.
    const std::uint64_t limit = negative ? kInt32Max + 1 : kInt32Max;
    const std::optional<std::uint64_t> magnitude = readDigits(text, 10, limit);
    if (!magnitude) return std::nullopt;
    // Negated in 64 bits, since a magnitude of 2147483648 does not fit in 32.
    const auto value = static_cast<std::int64_t>(*magnitude);
    return static_cast<std::int32_t>(negative ? -value : value);
}

std::string tagged(std::string_view tag, std::string_view body) {
    std::string datagram;
    datagram.reserve(tag.size() + body.size());
    datagram.append(tag).append(body);
    return datagram;
}

bool isBig5LeadByte(char byte) {
    const auto value = static_cast<unsigned char>(byte);
    return value >= 0x81 && value <= 0xFE;
}

bool isPathDelimiter(char byte) { return byte == '\\' || byte == ':'; }

}  // namespace

Kind classify(std::string_view datagram) {
    static constexpr std::array<std::pair<std::string_view, Kind>, 6> kTags{{
        {kProbeTag, Kind::Probe},
        {kAckTag, Kind::Ack},
        {kRefusalTag, Kind::Refusal},
        {kOfferTag, Kind::Offer},
        {kDataTag, Kind::Data},
        {kCloseTag, Kind::Close},
    }};
    if (datagram.size() < kTagSize) return Kind::Unknown;
    const std::string_view tag = datagram.substr(0, kTagSize);
    for (const auto& [text, kind] : kTags) {
        if (tag == text) return kind;
    }
    return Kind::Unknown;
}

std::string encodeProbe() { return std::string(kProbeTag); }
std::string encodeAck() { return std::string(kAckTag); }
std::string encodeRefusal() { return std::string(kRefusalTag); }

std::string encodeOffer(std::int32_t size, std::string_view name) {
    // "%10d" fills exactly ten bytes for every size a sender announces
    // (0..2147483647); room is left for the sign of a negative one.
    std::array<char, kSizeFieldWidth + 2> field{};
    // The longest result, "-2147483648", is 11 characters plus the terminator, which just fits the
    // 12 bytes. The returned length leaves the terminator out, so it is not sent.
    const int length = std::snprintf(field.data(), field.size(), "%10d", static_cast<int>(size));
    std::string datagram = tagged(kOfferTag, std::string_view(field.data(), static_cast<std::size_t>(length)));
    datagram.append(name);
    return datagram;
}

std::string encodeClose(std::string_view name) { return tagged(kCloseTag, name); }

// `block` must not point into `message`, whose contents are overwritten before the block is
// appended.
void encodeData(std::string& message, std::string_view block) {
    // assign/append keep the existing storage when it is large enough, so a
    // sender that reuses one message per block does not allocate per block.
    message.assign(kDataTag);
    message.append(block);
}

std::int32_t announcedSize(std::int64_t fileSize) {
    if (fileSize < 0) return 0;
    // Clamped before narrowing; a plain cast would turn 3221225472 into -1073741824.
    if (fileSize > kInt32Max) return static_cast<std::int32_t>(kInt32Max);
    return static_cast<std::int32_t>(fileSize);
}

Offer decodeOffer(std::string_view datagram) {
    Offer offer;
    // substr throws when its start lies past the end, so both reads are guarded. A bare "OP" gives
    // size 0 and an empty name.
    if (datagram.size() > kTagSize) offer.size = readSizeField(datagram.substr(kTagSize, kSizeFieldWidth));
    if (datagram.size() > kNameOffset) offer.name.assign(datagram.substr(kNameOffset));
    return offer;
}

std::int32_t readSizeField(std::string_view field) {
    // Stripping comes first so that leading zero bytes go as blanks; cutting first would leave
    // nothing to read. Blanks exposed by the cut stay and make the number unreadable, giving 0.
    const std::string_view text = upToFirstZero(stripBlanks(field));
    if (std::optional<std::int32_t> hex = readHex(text)) return *hex;
    return readDecimal(text).value_or(0);
}

// The result points into the caller's datagram and is valid only as long as those bytes are.
std::string_view dataPayload(std::string_view datagram) {
    return datagram.size() > kTagSize ? datagram.substr(kTagSize) : std::string_view{};
}

// Scans forward because a byte's role depends on the one before it. In the bytes of "C:\" followed
// by A5 5C, the 5C is skipped as a trail byte, so the component starts at index 3. A name ending
// in a delimiter gives an empty result.
std::string_view lastComponent(std::string_view big5Name) {
    std::size_t componentStart = 0;
    for (std::size_t i = 0; i < big5Name.size(); ++i) {
        // A lead byte at the very end has no trail byte to skip and simply stays in the component.
        if (isBig5LeadByte(big5Name[i]) && i + 1 < big5Name.size())
            ++i;  // the trail byte belongs to the character, even "\" or ":"
        else if (isPathDelimiter(big5Name[i]))
            componentStart = i + 1;
    }
    return big5Name.substr(componentStart);
}

}  // namespace transfer::wire
