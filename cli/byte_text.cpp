/*
 * Converts raw bytes to text in two ways. For messages, shownText writes each undecodable byte as
 * a visible escape; this cannot be undone, since a name that really contains the characters "\xE9"
 * looks the same. For arguments, argumentsFromArgv and argumentBytes form a reversible pair that
 * must agree on kEscapedByteBase.
 */
#include "cli/byte_text.h"

#include <cstdio>

#include "transfer/utf8.h"

namespace cli {

namespace {

constexpr char16_t kEscapedByteBase = 0xDC00;

}  // namespace

std::string shownText(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        const std::size_t length = transfer::utf8::characterLength(bytes);
        if (length == 0) {
            // Four characters, such as "\xE9", and the terminating null.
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
            // Extends the run over whole characters until an invalid byte or the end gives length
            // 0, so the run is decoded in one call.
            for (std::size_t length; (length = transfer::utf8::characterLength(bytes.substr(valid))) != 0;)
                valid += length;
            argument += QString::fromUtf8(bytes.data(), static_cast<qsizetype>(valid));
            bytes.remove_prefix(valid);
            if (!bytes.empty()) {
                // Byte 0xE9 becomes U+DCE9.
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
    // Encodes the ordinary text before `end`, then skips the unit at `end`, which the caller
    // writes as a raw byte.
    const auto endRun = [&](qsizetype end) {
        bytes += argument.mid(runStart, end - runStart).toStdString();
        runStart = end + 1;
    };
    for (qsizetype i = 0; i < argument.size(); ++i) {
        // The range starts at 0x80 because ASCII bytes are valid UTF-8 and never escaped.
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
