#include "cli/byte_text.h"

#include <cstdio>

namespace cli {

namespace {

constexpr char16_t kEscapedByteBase = 0xDC00;

bool inRange(char byte, unsigned low, unsigned high) {
    const auto value = static_cast<unsigned char>(byte);
    return value >= low && value <= high;
}

}  // namespace

std::size_t utf8CharacterLength(std::string_view text) {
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
    if (text.size() < length || !inRange(text[1], secondLow, secondHigh)) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (!inRange(text[i], 0x80, 0xBF)) return 0;
    }
    return length;
}

std::string shownText(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        const std::size_t length = utf8CharacterLength(bytes);
        if (length == 0) {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned char>(bytes[0]));
            text += escape;
            bytes.remove_prefix(1);
        } else {
            text.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
        }
    }
    return text;
}

std::string shownPath(const std::filesystem::path& path) { return shownText(path.native()); }

QStringList argumentsFromArgv(int argc, const char* const* argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        std::string_view bytes(argv[i]);
        QString argument;
        while (!bytes.empty()) {
            std::size_t valid = 0;
            for (std::size_t length; (length = utf8CharacterLength(bytes.substr(valid))) != 0;) valid += length;
            argument += QString::fromUtf8(bytes.data(), static_cast<qsizetype>(valid));
            bytes.remove_prefix(valid);
            if (!bytes.empty()) {
                argument += QChar(static_cast<char16_t>(kEscapedByteBase + static_cast<unsigned char>(bytes[0])));
                bytes.remove_prefix(1);
            }
        }
        arguments.push_back(argument);
    }
    return arguments;
}

std::string argumentBytes(const QString& argument) {
    std::string bytes;
    qsizetype runStart = 0;
    const auto endRun = [&](qsizetype end) {
        bytes += argument.mid(runStart, end - runStart).toStdString();
        runStart = end + 1;
    };
    for (qsizetype i = 0; i < argument.size(); ++i) {
        const char16_t unit = argument[i].unicode();
        // Only a byte stands alone there: a character's pair of surrogates
        // has its high one first.
        const bool escapedByte = unit >= kEscapedByteBase + 0x80 && unit <= kEscapedByteBase + 0xFF &&
                                 !(i > 0 && argument[i - 1].isHighSurrogate());
        if (!escapedByte) continue;
        endRun(i);
        bytes.push_back(static_cast<char>(unit - kEscapedByteBase));
    }
    endRun(argument.size());
    return bytes;
}

}  // namespace cli
