#include "transfer/names.h"

#include "transfer/errors.h"
#include "transfer/utf8.h"
#include "transfer/wire.h"

#include <array>
#include <cerrno>
#include <iconv.h>

namespace transfer::names {

namespace {

constexpr const char* kBig5Charset = "CP950";
constexpr const char* kUtf8Charset = "UTF-8";
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// One iconv conversion descriptor, closed when it goes out of scope.
class Converter {
public:
    Converter(const char* toCharset, const char* fromCharset) : descriptor_(::iconv_open(toCharset, fromCharset)) {
        if (descriptor_ == kInvalid)
            throw Exception(std::string("Cannot convert from ") + fromCharset + " to " + toCharset);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    ~Converter() { ::iconv_close(descriptor_); }

    // Converts as much of `input` as it can, appending to `output`, and removes
    // the converted bytes from `input`. Returns 0 when all of it was converted,
    // otherwise the errno of the sequence it stopped at (EILSEQ or EINVAL).
    int convert(std::string_view& input, std::string& output) {
        std::array<char, 256> chunk;
        auto* in = const_cast<char*>(input.data());  // iconv does not write to it
        std::size_t inLeft = input.size();
        int stop = 0;
        while (inLeft > 0 && stop == 0) {
            char* out = chunk.data();
            std::size_t outLeft = chunk.size();
            if (::iconv(descriptor_, &in, &inLeft, &out, &outLeft) == static_cast<std::size_t>(-1) && errno != E2BIG)
                stop = errno;
            output.append(chunk.data(), chunk.size() - outLeft);
        }
        input.remove_prefix(input.size() - inLeft);
        return stop;
    }

private:
    static inline const iconv_t kInvalid = reinterpret_cast<iconv_t>(-1);
    iconv_t descriptor_;
};

// Text in `charset` to UTF-8 where every byte that does not start a valid
// character, and every zero byte, becomes `replacement`.
std::string convertToUtf8(const char* charset, std::string_view text, std::string_view replacement) {
    Converter converter(kUtf8Charset, charset);
    std::string utf8;
    while (!text.empty()) {
        // Zero bytes are converted by hand: iconv would pass them through.
        const std::size_t zero = text.find('\0');
        std::string_view segment = text.substr(0, zero);
        text.remove_prefix(segment.size());
        while (!segment.empty()) {
            if (converter.convert(segment, utf8) != 0) {
                utf8.append(replacement);
                segment.remove_prefix(1);
            }
        }
        if (!text.empty()) {
            utf8.append(replacement);
            text.remove_prefix(1);
        }
    }
    return utf8;
}

std::string convertBig5(std::string_view big5, std::string_view replacement) {
    return convertToUtf8(kBig5Charset, big5, replacement);
}

std::size_t utf8SequenceLength(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 1;
}

using utf8::isContinuationByte;

// The bytes of the character starting at text[0]: its lead byte and the
// continuation bytes that follow it, as many as the lead byte announces.
std::size_t utf8CharacterSize(std::string_view text) {
    const std::size_t expected = utf8SequenceLength(static_cast<unsigned char>(text.front()));
    std::size_t size = 1;
    while (size < expected && size < text.size() && isContinuationByte(text[size])) ++size;
    return size;
}

// The tag characters U+E0000 to U+E007F are F3 A0 80 80 to F3 A0 81 BF in
// UTF-8; Big5 holds none of them.
constexpr std::size_t kTagCharacterSize = 4;

std::size_t findTagCharacter(std::string_view utf8) {
    for (std::size_t at = utf8.find("\xF3\xA0"); at != std::string_view::npos; at = utf8.find("\xF3\xA0", at + 1)) {
        const std::string_view rest = utf8.substr(at);
        if (rest.size() >= kTagCharacterSize && (rest[2] == '\x80' || rest[2] == '\x81') && isContinuationByte(rest[3]))
            return at;
    }
    return std::string_view::npos;
}

bool isUnsafeInFileName(char byte) {
    const auto value = static_cast<unsigned char>(byte);
    return value < 0x20 || value == 0x7F || byte == '/';
}

// The C1 control characters U+0080 to U+009F are C2 80 to C2 9F in UTF-8;
// Big5's byte 0x80 converts to U+0080. Each becomes one "_".
void replaceC1Controls(std::string& utf8) {
    std::string::size_type at = 0;
    while ((at = utf8.find('\xC2', at)) != std::string::npos) {
        if (at + 1 < utf8.size() && static_cast<unsigned char>(utf8[at + 1]) <= 0x9F &&
            isContinuationByte(utf8[at + 1]))
            utf8.replace(at, 2, "_");
        ++at;
    }
}

}  // namespace

std::string big5ToUtf8(std::string_view big5) { return convertBig5(big5, kReplacementCharacter); }

std::string utf8ToBig5(std::string_view utf8) {
    Converter converter(kBig5Charset, kUtf8Charset);
    std::string big5;
    while (!utf8.empty()) {
        // glibc drops the tag characters silently instead of failing on them,
        // so they are taken out before it sees them.
        std::string_view segment = utf8.substr(0, findTagCharacter(utf8));
        utf8.remove_prefix(segment.size());
        while (!segment.empty()) {
            if (converter.convert(segment, big5) != 0) {
                big5.push_back('?');
                segment.remove_prefix(utf8CharacterSize(segment));
            }
        }
        if (!utf8.empty()) {
            big5.push_back('?');
            utf8.remove_prefix(kTagCharacterSize);
        }
    }
    return big5;
}

namespace {

// A name in UTF-8 made fit to suggest in the save dialog.
std::string safeFileName(std::string name) {
    // The bytes replaced here are ASCII, which in UTF-8 never occurs inside a
    // multi-byte character, so replacing bytes replaces whole characters.
    for (char& byte : name) {
        if (isUnsafeInFileName(byte)) byte = '_';
    }
    replaceC1Controls(name);
    // Every "/" is gone (and a Big5 name has lost its "\" and ":" with
    // lastComponent), so these three are the only names that could leave the
    // shown folder.
    if (name.empty() || name == "." || name == "..") return {};
    return name;
}

std::string pathText(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {reinterpret_cast<const char*>(text.data()), text.size()};
}

}  // namespace

std::string suggestedFileName(std::string_view wireName) {
    return safeFileName(convertBig5(wire::lastComponent(wireName), "_"));
}

std::string suggestedFileNameForPath(std::string_view utf8Path) {
    const std::size_t slash = utf8Path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? utf8Path : utf8Path.substr(slash + 1);
    return safeFileName(convertToUtf8(kUtf8Charset, last, "_"));
}

std::string fastNameForPath(const std::filesystem::path& path) {
    return convertToUtf8(kUtf8Charset, pathText(path.filename()), kReplacementCharacter);
}

std::string wireNameForPath(const std::filesystem::path& path) {
    const std::u8string fileName = path.filename().u8string();
    return utf8ToBig5(std::string_view(reinterpret_cast<const char*>(fileName.data()), fileName.size()));
}

}  // namespace transfer::names
