/*
 * Checks UTF-8 one character at a time and shortens strings at character boundaries. isValid
 * repeats characterLength until the text is used up or a character is malformed, while cut looks
 * only at continuation bytes and does not validate.
 */
#include "transfer/utf8.h"

namespace transfer::utf8 {

namespace {

bool inRange(char byte, unsigned low, unsigned high) {
    // char may be signed, so 0xC2 could compare as negative without this cast.
    const auto value = static_cast<unsigned char>(byte);
    return value >= low && value <= high;
}

}  // namespace

std::size_t characterLength(std::string_view text) {
    if (text.empty()) return 0;
    const char lead = text[0];
    if (inRange(lead, 0x00, 0x7F)) return 1;
    // The range of the second byte depends on the lead byte: it excludes the
    // overlong forms, the surrogates and whatever lies past U+10FFFF.
    unsigned secondLow = 0x80;
    unsigned secondHigh = 0xBF;
    std::size_t length = 0;
    if (inRange(lead, 0xC2, 0xDF)) {
        length = 2;
    } else if (inRange(lead, 0xE0, 0xEF)) {
        length = 3;
        if (lead == '\xE0') secondLow = 0xA0;
        if (lead == '\xED') secondHigh = 0x9F;
    } else if (inRange(lead, 0xF0, 0xF4)) {
        length = 4;
        if (lead == '\xF0') secondLow = 0x90;
        if (lead == '\xF4') secondHigh = 0x8F;
    } else {
        return 0;
    }
    // The length test comes first, so a character cut off at the end of the text is refused before
    // its missing bytes are read.
    if (text.size() < length || !inRange(text[1], secondLow, secondHigh)) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (!isContinuationByte(text[i])) return 0;
    }
    return length;
}

bool isValid(std::string_view text) {
    while (!text.empty()) {
        const std::size_t length = characterLength(text);
        if (length == 0) return false;
        text.remove_prefix(length);
    }
    return true;
}

std::string cut(std::string text, std::size_t bytes) {
    // Past this point text[bytes] exists. Cutting "a相" (61 E7 9B B8) to 3 bytes steps back over B8
    // and 9B to the lead byte E7, leaving "a".
    if (text.size() <= bytes) return text;
    while (bytes > 0 && isContinuationByte(text[bytes])) --bytes;
    text.resize(bytes);
    return text;
}

}  // namespace transfer::utf8
