// Fuzz target for the datagrams by which copies find each other without a
// service discovery daemon: anyone on the network can send them. Every input
// is read as a query and as an answer, and what is taken is checked:
//  - a datagram read as either is exactly what encoding the result writes
//    (nothing in it is ignored or guessed);
//  - an answer names a port other than 0, a fingerprint of at most 32 bytes
//    and a name of at most 63 bytes of UTF-8 without control characters;
//  - displayName makes any bytes fit to show: UTF-8 without control
//    characters, at most 63 bytes, and leaves a name already fit as it is;
//  - fromHex reads back what toHex writes, and nothing longer than 32 bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "transfer/discovery/wire.h"

namespace {

namespace discovery = transfer::discovery;

bool hasControlCharacter(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

bool fitToShow(std::string_view name) {
    return name.size() <= discovery::kMaxNameBytes && fuzz::isValidUtf8(name) && !hasControlCharacter(name);
}

void checkQuery(std::string_view datagram) {
    const auto query = discovery::decodeQuery(datagram);
    if (!query) return;
    FUZZ_CHECK(query->version >= 1, "a query has a version of at least 1");
    FUZZ_CHECK(discovery::encodeQuery(*query) == datagram, "a query is exactly what encoding it writes");
}

void checkAnswer(std::string_view datagram) {
    const auto answer = discovery::decodeAnswer(datagram);
    if (!answer) return;
    FUZZ_CHECK(answer->version >= 1 && answer->tcpPort != 0, "an answer has a version and a port");
    FUZZ_CHECK(answer->fingerprint.size() <= discovery::kMaxFingerprintBytes, "a fingerprint is at most 32 bytes");
    FUZZ_CHECK(fitToShow(answer->name), "an answer's name is short UTF-8 without control characters");
    FUZZ_CHECK(discovery::encodeAnswer(*answer) == datagram, "an answer is exactly what encoding it writes");
}

void checkNames(std::string_view bytes) {
    const std::string shown = discovery::displayName(bytes);
    FUZZ_CHECK(fitToShow(shown), "a name shown is short UTF-8 without control characters");
    FUZZ_CHECK(discovery::displayName(shown) == shown, "a name fit to show stays as it is");
}

void checkHex(std::string_view bytes) {
    const std::string hex = discovery::toHex(bytes);
    const auto back = discovery::fromHex(hex);
    if (bytes.size() <= discovery::kMaxFingerprintBytes)
        FUZZ_CHECK(back && *back == bytes, "hex reads back as the bytes it was made of");
    else
        FUZZ_CHECK(!back, "hex of more than 32 bytes is refused");
    const auto read = discovery::fromHex(bytes);
    if (read) FUZZ_CHECK(read->size() <= discovery::kMaxFingerprintBytes, "hex read is at most 32 bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkQuery(input);
    checkAnswer(input);
    checkNames(input);
    checkHex(input);
    return 0;
}
