#include "transfer/discovery/wire.h"

#include <stdexcept>

#include "transfer/utf8.h"

namespace transfer::discovery {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

template <class T>
void put(std::string& out, T value) {
    for (int shift = 8 * (static_cast<int>(sizeof(T)) - 1); shift >= 0; shift -= 8)
        out.push_back(static_cast<char>(value >> shift));
}

// Fields read from the front of a datagram; nothing once one runs past its end.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    template <class T>
    std::optional<T> get() {
        const auto taken = bytes(sizeof(T));
        if (!taken) return std::nullopt;
        T value = 0;
        for (char byte : *taken) value = static_cast<T>((value << 8) | static_cast<unsigned char>(byte));
        return value;
    }
    std::optional<std::string_view> bytes(std::size_t count) {
        if (count > bytes_.size()) return std::nullopt;
        const std::string_view taken = bytes_.substr(0, count);
        bytes_.remove_prefix(count);
        return taken;
    }
    std::optional<std::string_view> counted(std::size_t limit) {
        const auto count = get<std::uint8_t>();
        if (!count || *count > limit) return std::nullopt;
        return bytes(*count);
    }
    bool atEnd() const { return bytes_.empty(); }

private:
    std::string_view bytes_;
};

bool isControl(std::string_view character) {
    if (character.size() == 1) return static_cast<unsigned char>(character[0]) < 0x20 || character[0] == 0x7F;
    // C1 controls, U+0080 to U+009F.
    return character.size() == 2 && character[0] == '\xC2' && static_cast<unsigned char>(character[1]) < 0xA0;
}

bool isShowable(std::string_view text) {
    while (!text.empty()) {
        const std::size_t length = utf8::characterLength(text);
        if (length == 0 || isControl(text.substr(0, length))) return false;
        text.remove_prefix(length);
    }
    return true;
}

std::optional<std::string_view> tagged(std::string_view datagram, std::string_view tag) {
    if (!datagram.starts_with(tag)) return std::nullopt;
    return datagram.substr(tag.size());
}

}  // namespace

std::string encodeQuery(const Query& query) {
    std::string out(kQueryTag);
    put(out, query.version);
    put(out, query.nonce);
    return out;
}

std::string encodeAnswer(const Answer& answer) {
    if (answer.fingerprint.size() > kMaxFingerprintBytes)
        throw std::invalid_argument("discovery: a fingerprint longer than 32 bytes");
    const std::string name = displayName(answer.name);
    std::string out(kAnswerTag);
    put(out, answer.version);
    put(out, answer.nonce);
    put(out, answer.tcpPort);
    put(out, static_cast<std::uint8_t>(answer.fingerprint.size()));
    out += answer.fingerprint;
    put(out, static_cast<std::uint8_t>(name.size()));
    out += name;
    return out;
}

std::optional<Query> decodeQuery(std::string_view datagram) {
    const auto body = tagged(datagram, kQueryTag);
    if (!body || datagram.size() != kQuerySize) return std::nullopt;
    Reader reader(*body);
    Query query{*reader.get<std::uint16_t>(), *reader.get<std::uint64_t>()};
    if (query.version < 1) return std::nullopt;
    return query;
}

std::optional<Answer> decodeAnswer(std::string_view datagram) {
    const auto body = tagged(datagram, kAnswerTag);
    if (!body || datagram.size() < kMinAnswerSize || datagram.size() > kMaxAnswerSize) return std::nullopt;
    Reader reader(*body);
    Answer answer;
    answer.version = *reader.get<std::uint16_t>();
    answer.nonce = *reader.get<std::uint64_t>();
    answer.tcpPort = *reader.get<std::uint16_t>();
    const auto fingerprint = reader.counted(kMaxFingerprintBytes);
    if (!fingerprint) return std::nullopt;
    const auto name = reader.counted(kMaxNameBytes);
    if (!name || !reader.atEnd() || answer.version < 1 || answer.tcpPort == 0 || !isShowable(*name))
        return std::nullopt;
    answer.fingerprint = *fingerprint;
    answer.name = *name;
    return answer;
}

std::string displayName(std::string_view raw) {
    std::string shown;
    while (!raw.empty()) {
        const std::size_t length = utf8::characterLength(raw);
        const std::string_view character = raw.substr(0, length == 0 ? 1 : length);
        const std::string_view kept = length == 0 || isControl(character) ? kReplacement : character;
        if (shown.size() + kept.size() > kMaxNameBytes) break;
        shown += kept;
        raw.remove_prefix(character.size());
    }
    return shown;
}

std::string toHex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (char byte : bytes) {
        hex.push_back(kDigits[static_cast<unsigned char>(byte) >> 4]);
        hex.push_back(kDigits[static_cast<unsigned char>(byte) & 0x0F]);
    }
    return hex;
}

std::optional<std::string> fromHex(std::string_view hex) {
    if (hex.size() % 2 != 0 || hex.size() > 2 * kMaxFingerprintBytes) return std::nullopt;
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = digit(hex[i]);
        const int low = digit(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return bytes;
}

}  // namespace transfer::discovery
