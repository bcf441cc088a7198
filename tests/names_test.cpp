/*
 * Checks the conversions between UTF-8 and Big5 and the file names derived from names received and
 * from local paths. Most tests run a table of input and expected output through one function and
 * print the input on a mismatch, so a new case is usually one more row. Expected bytes are written
 * as escapes wherever the encoding itself is under test. The tests share only constants and a
 * small helper, so they can run in any order.
 */
#include "transfer/names.h"
#include "transfer/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace std::string_literals;
namespace names = transfer::names;

namespace {

constexpr std::string_view kBig5Xu = "\xB3\x5C";  // 許, second byte is "\"
// U+FFFD as its three UTF-8 bytes, so replaced(2) is six bytes long.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string replaced(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += kReplacement;
    return text;
}

TEST(Conversion, ChineseNamesHaveTheirBig5Bytes) {
    const std::pair<std::string, std::string> cases[] = {
        {"許", "\xB3\x5C"},
        {"許功蓋.txt", "\xB3\x5C\xA5\x5C\xBB\x5C.txt"},
        {"網際網路", "\xBA\xF4\xBB\xDA\xBA\xF4\xB8\xF4"},
        {"plain-ascii_1.bin", "plain-ascii_1.bin"},
        {"", ""},
    };
    for (const auto& [utf8, big5] : cases) {
        EXPECT_EQ(names::utf8ToBig5(utf8), big5) << utf8;
        // The way back is checked on the same row, so a row here must convert without loss in both
        // directions.
        EXPECT_EQ(names::big5ToUtf8(big5), utf8) << utf8;
    }
}

TEST(Conversion, ChineseNamesRoundTrip) {
    for (const std::string utf8 : {"報告 2024（定稿）.doc", "中文檔名_最終版.txt", "€ 價格表.xls"}) {
        const std::string big5 = names::utf8ToBig5(utf8);
        // None of the inputs holds a question mark, and 0x3F is too low to be the second byte of a
        // Big5 character, so finding one means a character was substituted.
        EXPECT_EQ(big5.find('?'), std::string::npos) << utf8;
        EXPECT_EQ(names::big5ToUtf8(big5), utf8);
    }
}

TEST(Conversion, WhatBig5CannotHoldBecomesOneQuestionMark) {
    // Some literals are split because a hex escape takes every hex digit after it: "\x80b" would
    // be read as one oversized escape, not as 0x80 and then "b".
    const std::pair<std::string, std::string> cases[] = {
        {"\xF0\x9F\x98\x80", "?"},  // emoji, four bytes
        {"a\xF0\x9F\x98\x80.txt", "a?.txt"},
        {"caf\xC3\xA9", "caf?"},  // é
        {"\xC3\xA9\xC3\xA9", "??"},
        {"\xD7\x90\xE4\xB8\xAD", "?\xA4\xA4"},  // Hebrew alef, then 中
        {"a\x80"
         "b",
         "a?b"},  // stray continuation byte
        {"a\xFF"
         "b",
         "a?b"},
        {"a\xE4\xB8"
         "b",
         "a?b"},              // truncated 3-byte character
        {"a\xE4\xB8", "a?"},  // truncated at the end
        {"a\xF3\xA0\x80\x80"
         "b\xF3\xA0\x81\xBF",
         "a?b?"},  // tag characters, which iconv would drop
        {"\xC0\xAF"
         "x",
         "??x"},  // overlong "/": no valid lead
        {"\xED\xA0\x80"
         "x",
         "?x"},  // encoded surrogate
    };
    for (const auto& [utf8, big5] : cases) EXPECT_EQ(names::utf8ToBig5(utf8), big5) << testing::PrintToString(utf8);
}

TEST(Conversion, InvalidBig5ShowsAsReplacementCharacter) {
    // Rows with a zero byte need the s suffix; built from a plain char pointer, "a\0b" would end
    // after "a".
    const std::pair<std::string, std::string> cases[] = {
        {"a\xFF"
         "b",
         "a" + replaced(1) + "b"},
        {"\xA1\x20x", replaced(1) + " x"},  // bad second byte: skip one
        {"x\xA6", "x" + replaced(1)},       // lead byte cut off at the end
        {"a\0b"s, "a" + replaced(1) + "b"},
        {"\0\0"s, replaced(2)},
        {"\xFF\xFF" + std::string(kBig5Xu), replaced(2) + "許"},
    };
    for (const auto& [big5, utf8] : cases) EXPECT_EQ(names::big5ToUtf8(big5), utf8) << testing::PrintToString(big5);
}

TEST(SuggestedFileName, StaysInsideTheShownFolder) {
    // The 許 row guards against splitting on raw bytes: its second byte is 0x5C, so a cut at the
    // last such byte would leave ".txt" instead of "許.txt". Slashes don't split a wire name but
    // turn into underscores, while a result of "." or ".." becomes empty.
    const std::pair<std::string, std::string> cases[] = {
        {"a.txt", "a.txt"},
        {"C:\\dir\\a.txt", "a.txt"},
        {"dir\\" + std::string(kBig5Xu) + ".txt", "許.txt"},
        {"\xBA\xF4\xBB\xDA\xBA\xF4\xB8\xF4.doc", "網際網路.doc"},
        {"../../etc/passwd", ".._.._etc_passwd"},
        {"/etc/passwd", "_etc_passwd"},
        {"a\0b"s, "a_b"},
        {"\0"s, "_"},
        {"a\x01\x1F\x7F"
         "b\n",
         "a___b_"},
        {"a\xFF"
         "b",
         "a_b"},
        {"x\xA6", "x_"},
        // 0x80 converts to U+0080, a C1 control character.
        {"a\x80"
         "b\x80",
         "a_b_"},
        {"..", ""},
        {".", ""},
        {"", ""},
        {"C:\\dir\\", ""},
        {"C:", ""},
        {"C:\\..", ""},
        {"dir\\.", ""},
        {"...", "..."},
        {". .", ". ."},
    };
    for (const auto& [wireName, suggestion] : cases)
        EXPECT_EQ(names::suggestedFileName(wireName), suggestion) << testing::PrintToString(wireName);
}

// The same rules on a fast-mode path: its last component, in UTF-8.
TEST(SuggestedFileNameForPath, StaysInsideTheShownFolder) {
    // Only "/" separates here, so a backslash or colon stays in the name. Invalid UTF-8 gives one
    // underscore per byte: the surrogate's three bytes become "___", where utf8ToBig5 gives a
    // single "?".
    const std::pair<std::string, std::string> cases[] = {
        {"a.txt", "a.txt"},
        {"dir/sub/網際網路.doc", "網際網路.doc"},
        {"dir/..", ""},
        {"dir/.", ""},
        {"dir/", ""},
        {"", ""},
        {"C:\\dir\\a.txt", "C:\\dir\\a.txt"},
        {"a\0b"s, "a_b"},
        {"a\x01\x1F\x7F"
         "b\n",
         "a___b_"},
        // Invalid UTF-8: a stray continuation byte, a cut sequence, a
        // surrogate, an overlong "/".
        {"a\xFF"
         "b",
         "a_b"},
        {"x\xE7\xB6", "x__"},
        {"s\xED\xA0\x80", "s___"},
        {"\xC0\xAF", "__"},
        // U+0085 (NEL) is a C1 control character.
        {"a\xC2\x85"
         "b",
         "a_b"},
    };
    for (const auto& [path, suggestion] : cases)
        EXPECT_EQ(names::suggestedFileNameForPath(path), suggestion) << testing::PrintToString(path);
}

TEST(FastNameForPath, IsTheFileNameInUtf8) {
    EXPECT_EQ(names::fastNameForPath("/home/user/文件/許.txt"), "許.txt");
    EXPECT_EQ(names::fastNameForPath("/tmp/smile\xF0\x9F\x98\x80.png"), "smile\xF0\x9F\x98\x80.png");
    // The name stays valid UTF-8 even when the path's bytes are not.
    EXPECT_EQ(names::fastNameForPath("/tmp/bad\xFF.png"), "bad" + replaced(1) + ".png");
}

TEST(WireNameForPath, UsesTheFileNameInBig5) {
    EXPECT_EQ(names::wireNameForPath("/home/user/文件/許.txt"), std::string(kBig5Xu) + ".txt");
    EXPECT_EQ(names::wireNameForPath("report.pdf"), "report.pdf");
    EXPECT_EQ(names::wireNameForPath("/tmp/smile\xF0\x9F\x98\x80.png"), "smile?.png");
    EXPECT_EQ(names::wireNameForPath("/tmp/dir/"), "");
}

}  // namespace

TEST(Utf8, TellsWellFormedCharactersAndCutsBetweenThem) {
    const std::pair<std::string, std::size_t> lengths[] = {
        {"a", 1},
        {"\xC3\xA9", 2},
        {"\xE8\xB3\x87", 3},
        {"\xF0\x9F\x98\x80", 4},
        {"", 0},
        {"\x80", 0},
        {"\xC0\xAF", 0},          // stray continuation, overlong "/"
        {"\xED\xA0\x80", 0},      // a surrogate
        {"\xF4\x90\x80\x80", 0},  // past U+10FFFF
        {"\xE8\xB3", 0},          // cut short
    };
    // Zero answers both empty text and malformed bytes, so a loop that advances by this length
    // must handle it or never end.
    for (const auto& [text, length] : lengths)
        EXPECT_EQ(transfer::utf8::characterLength(text), length) << testing::PrintToString(text);
    EXPECT_TRUE(transfer::utf8::isValid("資料 a.txt"));
    EXPECT_FALSE(transfer::utf8::isValid("a\xFF"));
    // Each character takes three bytes, so a limit of 5 falls inside the second and the cut backs
    // up to 3; a limit of 2 can't hold even the first.
    EXPECT_EQ(transfer::utf8::cut("資料", 5), "資");
    EXPECT_EQ(transfer::utf8::cut("資料", 6), "資料");
    EXPECT_EQ(transfer::utf8::cut("資料", 2), "");
}
