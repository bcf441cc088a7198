// Finding copies of this program on the local network without a service
// discovery daemon: a copy that looks for others broadcasts a query to UDP
// 6668 on each interface that is up, and every copy that takes transfers
// answers it at the query's source. Integers are big-endian.
//
//   query   "FD" version(2) nonce(8)                            12 bytes
//   answer  "FE" version(2) nonce(8) tcpPort(2)
//                fingerprintLength(1) fingerprint(0..32)
//                nameLength(1) name(0..63)                      16..111 bytes
//
// Classic copies take both tags for unknown datagrams and drop them
// (wire::classify); copies of ours that know only the fast mode's FX and FY
// drop them too. The answer repeats the query's nonce: the asker takes only
// answers to its own recent queries, which a stranger off the path cannot
// guess, and a copy that hears its own broadcast query does not answer
// itself. The fingerprint is the raw digest of the copy's key (empty while
// it has none) and the name is UTF-8 without control characters: both are
// hints to show, never proof of who answered. The answer is at most 111
// bytes for a 12-byte query, and answers are rate-limited (AnswerLimiter),
// so that a forged source address gets little traffic out of a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace transfer::discovery {

inline constexpr std::uint16_t kVersion = 1;
inline constexpr std::string_view kQueryTag = "FD";
inline constexpr std::string_view kAnswerTag = "FE";
inline constexpr std::size_t kQuerySize = 12;
inline constexpr std::size_t kMaxFingerprintBytes = 32;  // a SHA-256 digest
// A DNS label's limit, so that a name fits a DNS-SD service name too.
inline constexpr std::size_t kMaxNameBytes = 63;
inline constexpr std::size_t kMinAnswerSize = 16;
inline constexpr std::size_t kMaxAnswerSize = kMinAnswerSize + kMaxFingerprintBytes + kMaxNameBytes;

struct Query {
    std::uint16_t version = kVersion;
    std::uint64_t nonce = 0;
    bool operator==(const Query&) const = default;
};

struct Answer {
    std::uint16_t version = kVersion;
    std::uint64_t nonce = 0;
    std::uint16_t tcpPort = 0;
    std::string fingerprint;  // raw bytes, at most kMaxFingerprintBytes
    std::string name;         // UTF-8, at most kMaxNameBytes
    bool operator==(const Answer&) const = default;
};

std::string encodeQuery(const Query& query);
// Cuts a name longer than kMaxNameBytes at a character's end and replaces
// control characters, so that any name of the user's can be announced.
// Throws std::invalid_argument for a fingerprint longer than 32 bytes.
std::string encodeAnswer(const Answer& answer);

// The datagram read as a query or an answer: nothing unless it has the tag,
// a version of at least 1, exactly the length its fields give, (an answer)
// a port other than 0 and a name that is UTF-8 without control characters.
std::optional<Query> decodeQuery(std::string_view datagram);
std::optional<Answer> decodeAnswer(std::string_view datagram);

// A name heard from the network made fit to show: invalid UTF-8 bytes and
// control characters replaced by U+FFFD, cut to kMaxNameBytes at a
// character's end.
std::string displayName(std::string_view raw);

// A fingerprint as lower-case hex, and back; fromHex gives nothing for text
// that is not an even number of hex digits of at most 32 bytes.
std::string toHex(std::string_view bytes);
std::optional<std::string> fromHex(std::string_view hex);

}  // namespace transfer::discovery
