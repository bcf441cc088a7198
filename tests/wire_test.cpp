/*
 * Checks the datagram format on plain byte strings, with no socket involved: the encoders' exact
 * output, the tag lookup, the offer decoder and the cutting of a path to its last component. The
 * size field gets a table of its own, run through one parameterized test, as its rules for blanks,
 * signs, hexadecimal and overflow have the most edge cases. The other tests hold their cases in
 * local arrays or compare directly. Expected values are spelled out byte by byte, so a change of
 * the layout shows even where encoder and decoder still agree.
 */
#include "transfer/wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

using namespace std::string_literals;
using namespace std::string_view_literals;
namespace wire = transfer::wire;
using wire::Kind;

namespace {

// The field is a std::string so that it can hold zero bytes; a case with one needs the s suffix,
// as a plain literal would end at the first zero.
struct SizeFieldCase {
    std::string field;
    std::int32_t expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SizeFieldCase. PrintToString escapes control and zero bytes, which keeps a failing case
// readable.
void PrintTo(const SizeFieldCase& c, std::ostream* os) {
    *os << testing::PrintToString(c.field) << " -> " << c.expected;
}

class SizeField : public testing::TestWithParam<SizeFieldCase> {};

TEST_P(SizeField, ReadsAsExpected) { EXPECT_EQ(wire::readSizeField(GetParam().field), GetParam().expected); }

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

// The value sets the limit, not the number of digits: twenty digits with leading zeros still read
// as kMax.
INSTANTIATE_TEST_SUITE_P(Decimal, SizeField,
                         testing::Values(SizeFieldCase{"      5000", 5000}, SizeFieldCase{"         0", 0},
                                         SizeFieldCase{"0000000012", 12}, SizeFieldCase{"+7", 7},
                                         SizeFieldCase{"-7", -7}, SizeFieldCase{"2147483647", kMax},
                                         SizeFieldCase{"-2147483648", kMin},
                                         SizeFieldCase{"00000000002147483647", kMax}));

// The digits are taken as a 32-bit pattern, so the upper half turns negative: $80000000 is kMin
// and $FFFFFFFF is -1. Leading zeros do not count towards the 32 bits.
INSTANTIATE_TEST_SUITE_P(Hexadecimal, SizeField,
                         testing::Values(SizeFieldCase{"$10", 16}, SizeFieldCase{"x1f", 31}, SizeFieldCase{"X1F", 31},
                                         SizeFieldCase{"0x7fffffff", kMax}, SizeFieldCase{"0XaBc", 0xABC},
                                         SizeFieldCase{"$80000000", kMin}, SizeFieldCase{"$FFFFFFFF", -1},
                                         SizeFieldCase{"$000000000010", 16}));

// Blanks, zero bytes among them, go from both ends before the text is cut at the first zero left;
// cutting first would leave nothing of a field that starts with a zero. Two literals are split on
// purpose: "\012" would be one octal escape, and "\xA012" one overlong hexadecimal escape.
INSTANTIATE_TEST_SUITE_P(Stripping, SizeField,
                         testing::Values(SizeFieldCase{"  12  ", 12}, SizeFieldCase{"12        ", 12},
                                         SizeFieldCase{"\t\r\n12\x01\x1f", 12}, SizeFieldCase{"\0\0 12\0"s, 12},
                                         SizeFieldCase{"12\0xyz"s, 12},
                                         SizeFieldCase{"\0"s
                                                       "12"s,
                                                       12},
                                         SizeFieldCase{" \x7f", 0},
                                         SizeFieldCase{"\xA0"
                                                       "12",
                                                       0}));  // only bytes up to 32 count as blank

// Whatever cannot be read gives 0, the same as a real size of zero, so the result alone does not
// tell them apart. A sign is accepted before decimal digits but not before a hexadecimal prefix.
// Values just outside the range, such as 2147483648 or the 33-bit $100000000, give 0 and neither
// wrap nor clamp.
INSTANTIATE_TEST_SUITE_P(Invalid, SizeField,
                         testing::Values(SizeFieldCase{"", 0}, SizeFieldCase{"          ", 0}, SizeFieldCase{"+", 0},
                                         SizeFieldCase{"-", 0}, SizeFieldCase{"$", 0}, SizeFieldCase{"0x", 0},
                                         SizeFieldCase{"x", 0}, SizeFieldCase{"1 2", 0},
                                         SizeFieldCase{"12 \0 34"s, 0},  // cut at the zero after stripping: "12 "
                                         SizeFieldCase{"12a", 0}, SizeFieldCase{"1.5", 0}, SizeFieldCase{"--1", 0},
                                         SizeFieldCase{"-$10", 0}, SizeFieldCase{"+0x10", 0}, SizeFieldCase{"$G", 0},
                                         SizeFieldCase{"2147483648", 0}, SizeFieldCase{"-2147483649", 0},
                                         SizeFieldCase{"3000000000", 0}, SizeFieldCase{"99999999999999999999999", 0},
                                         SizeFieldCase{"$100000000", 0}));

// The number is right-aligned with blanks: 5000 takes six blanks and four digits. kMax has exactly
// ten digits, so the name starts at byte 12 for the largest size too.
TEST(Encode, OfferSizeFillsTenBytes) {
    EXPECT_EQ(wire::encodeOffer(5000, "a.txt"), "OP      5000a.txt");
    EXPECT_EQ(wire::encodeOffer(0, "a.txt"), "OP         0a.txt");
    EXPECT_EQ(wire::encodeOffer(kMax, ""), "OP2147483647");
}

// The encoder passes the name on whole, folder part and zero byte included; shortening a path is
// left to lastComponent.
TEST(Encode, OfferKeepsEveryNameByte) {
    const std::string name = "dir\\\xA6\x5C\0.txt"s;
    EXPECT_EQ(wire::encodeOffer(1, name), "OP         1"s + name);
}

TEST(Encode, ShortMessagesAndClose) {
    EXPECT_EQ(wire::encodeProbe(), "OK");
    EXPECT_EQ(wire::encodeAck(), "AK");
    EXPECT_EQ(wire::encodeRefusal(), "NK");
    EXPECT_EQ(wire::encodeClose("a.txt"), "CLa.txt");
    EXPECT_EQ(wire::encodeClose(""), "CL");
}

TEST(Encode, DataOfAFullBlock) {
    std::string block(wire::kBlockSize, '\0');
    // As 7 is odd, the values repeat only after 256 bytes, so a block shifted by a few bytes would
    // not compare equal.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
    std::string message;
    wire::encodeData(message, block);
    ASSERT_EQ(message.size(), wire::kTagSize + wire::kBlockSize);
    EXPECT_EQ(message, "DA" + block);
    EXPECT_EQ(wire::dataPayload(message), block);
}

// Storage reserved once must serve a full block and then a shorter one. The short message also has
// to replace the long one entirely, with no "x" left behind the tail.
TEST(Encode, DataReusesTheMessageStorage) {
    std::string message;
    message.reserve(wire::kTagSize + wire::kBlockSize);
    const char* storage = message.data();

    wire::encodeData(message, std::string(wire::kBlockSize, 'x'));
    wire::encodeData(message, "tail");

    EXPECT_EQ(message.data(), storage);
    EXPECT_EQ(message, "DAtail");
    wire::encodeData(message, "");
    EXPECT_EQ(message, "DA");
}

// File sizes are 64-bit but the field holds a signed 32-bit number, so a file of 3000000000 bytes
// is announced as 2147483647. The announced size can therefore be less than the real one.
TEST(Encode, AnnouncedSizeClampsToTheField) {
    EXPECT_EQ(wire::announcedSize(0), 0);
    EXPECT_EQ(wire::announcedSize(5000), 5000);
    EXPECT_EQ(wire::announcedSize(kMax), kMax);
    // Widened before the addition, as kMax + 1 in 32 bits would be signed overflow.
    EXPECT_EQ(wire::announcedSize(std::int64_t{kMax} + 1), kMax);
    EXPECT_EQ(wire::announcedSize(std::numeric_limits<std::int64_t>::max()), kMax);
    EXPECT_EQ(wire::announcedSize(-1), 0);
}

// The first two bytes decide and anything after them is ignored. Unlike the size field, nothing is
// stripped in front: a leading blank or zero byte makes the datagram Unknown.
TEST(Classify, ByCaseSensitiveTag) {
    const std::pair<std::string, Kind> cases[] = {
        {"OK", Kind::Probe},      {"AK", Kind::Ack},
        {"NK", Kind::Refusal},    {"OP", Kind::Offer},
        {"DA", Kind::Data},       {"CL", Kind::Close},
        {"OKxyz", Kind::Probe},   {"AK\0"s, Kind::Ack},
        {"NK  ", Kind::Refusal},  {"OP      5000a.txt", Kind::Offer},
        {"DA\0\0"s, Kind::Data},  {"", Kind::Unknown},
        {"O", Kind::Unknown},     {"D", Kind::Unknown},
        {"ok", Kind::Unknown},    {"Ok", Kind::Unknown},
        {"da", Kind::Unknown},    {"cl", Kind::Unknown},
        {"XX", Kind::Unknown},    {" OK", Kind::Unknown},
        {"\0OK"s, Kind::Unknown},
    };
    for (const auto& [datagram, kind] : cases)
        EXPECT_EQ(wire::classify(datagram), kind) << testing::PrintToString(datagram);
}

TEST(DecodeOffer, ReadsWhatEncodeOfferWrites) {
    const std::string name = "\xA6\x5C\xB3\x5C.txt";
    const wire::Offer offer = wire::decodeOffer(wire::encodeOffer(123456, name));
    EXPECT_EQ(offer.size, 123456);
    EXPECT_EQ(offer.name, name);
}

// Missing parts give size 0 and an empty name rather than an error. The name starts after two tag
// bytes and ten field bytes, whatever the field holds: in "OP99999999991name" the field 9999999999
// is too large and reads as 0, yet the name is still "1name". A negative size comes through
// unchanged, so -12 is a possible result.
TEST(DecodeOffer, ShortForms) {
    const struct {
        std::string datagram;
        std::int32_t size;
        std::string name;
    } cases[] = {
        {"", 0, ""},
        {"O", 0, ""},
        {"OP", 0, ""},
        {"OP123", 123, ""},
        {"OP      5000", 5000, ""},
        {"OP      5000x", 5000, "x"},
        {"OPabc", 0, ""},
        {"OP12345678901name", 1234567890, "1name"},  // the field is ten bytes
        {"OP99999999991name", 0, "1name"},
        {"OP       -12\0a\0"s, -12, "\0a\0"s},
    };
    for (const auto& c : cases) {
        const wire::Offer offer = wire::decodeOffer(c.datagram);
        EXPECT_EQ(offer.size, c.size) << testing::PrintToString(c.datagram);
        EXPECT_EQ(offer.name, c.name) << testing::PrintToString(c.datagram);
    }
}

TEST(DataPayload, IsEverythingAfterTheTag) {
    EXPECT_EQ(wire::dataPayload("DA"), "");
    EXPECT_EQ(wire::dataPayload("DAx\0y"sv), "x\0y"sv);
}

// A byte from 0x81 to 0xFE takes the next byte with it, so a "\" or ":" there does not separate.
// This depends on reading from the start: in A6 5C A6 5C 5C B3 5C the first two pairs are
// characters, the fifth byte is the delimiter, and B3 5C remains. The last 5C by itself would look
// like a delimiter.
TEST(LastComponent, SkipsTrailBytesOfBig5Characters) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"a.txt", "a.txt"},
        {"C:\\a\\b.txt", "b.txt"},
        {"C:b.txt", "b.txt"},
        {"dir\\", ""},
        {"C:", ""},
        {"", ""},
        {"/unix/path.txt", "/unix/path.txt"},  // "/" is not a delimiter
        // A6 5C is one character whose second byte is "\".
        {"dir\\\xA6\x5C.txt", "\xA6\x5C.txt"},
        {"\xA6\x5C\\x.txt", "x.txt"},
        {"\xA6\x5C", "\xA6\x5C"},
        {"\xA6:b", "\xA6:b"},    // ":" as a second byte too
        {"\x81\\a", "\x81\\a"},  // lowest lead byte
        {"\xFE\\a", "\xFE\\a"},  // highest lead byte
        {"\x80\\a", "a"},        // 0x80 and 0xFF lead nothing
        {"\xFF\\a", "a"},
        {"x\xA6", "x\xA6"},  // lone lead byte at the end
        {"d\\x\xA6", "x\xA6"},
        {"\xA6\x5C\xA6\x5C\\\xB3\x5C", "\xB3\x5C"},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(wire::lastComponent(name), expected) << testing::PrintToString(std::string(name));
}

}  // namespace
