// Fuzz target for the start of a TLS connection, before anyone is trusted:
// an arbitrary stream from the peer reaches either side of the short code's
// exchange (transfer/fast/code_opening.h) in arbitrary pieces. Checked on
// every input:
//  - nothing crashes, and the side never holds more than the code frame
//    being read and one Offer;
//  - it writes only its own code frames, each once and in turn: the
//    connecting side its commitment at start and its reveal after a nonce
//    frame, the accepting side its nonce after a commitment frame;
//  - it succeeds exactly when the stream opens as a model written here says
//    (a connecting side: one nonce frame; an accepting side: a commitment
//    frame, a reveal that is the nonce committed to, then one whole frame
//    a sender may send), and then the code is six digits and the bytes kept
//    for the receiver are exactly that frame's;
//  - fed whole, the stream settles the same way as fed in pieces.
//
// Input: a control byte, then the stream.
//   bit 0     the accepting side (otherwise the connecting side)
//   bits 1-7  n: the stream is fed whole when n is 0, otherwise in pieces of
//             1 to 4n bytes drawn from a generator seeded with n
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "transfer/fast/code_opening.h"

namespace {

namespace fast = transfer::fast;

class RecordingStream final : public transfer::FastStream {
public:
    void write(std::string_view bytes) override { writes.emplace_back(bytes); }
    std::size_t pending() const override { return 0; }
    std::size_t sendFileRange(int, std::int64_t, std::size_t, const BytesTaken&) override { return 0; }
    void close() override { closed = true; }

    std::vector<std::string> writes;
    bool closed = false;
};

class StillClock final : public transfer::Clock {
public:
    time_point now() override { return time_point{}; }
};

struct Settled {
    bool succeeded = false;
    std::string code;
    std::string following;
};

constexpr std::size_t kFrame = fast::kCodeFrameSize;

bool opensCodeFrame(std::string_view stream, std::uint8_t type) {
    static constexpr char kLength[] = {0, 0, 0, 32};
    return stream.size() >= kFrame && static_cast<std::uint8_t>(stream[0]) == type &&
           stream.substr(1, 4) == std::string_view(kLength, 4);
}

// The commitment to a nonce: SHA-256 of its label and the nonce, each after
// its length in 4 bytes (big-endian).
std::string commitmentTo(std::string_view nonce) {
    const auto field = [](std::string_view bytes) {
        const auto size = static_cast<std::uint32_t>(bytes.size());
        return std::string{static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                           static_cast<char>(size)} +
               std::string(bytes);
    };
    const std::string input = field("udpfiletransfer code commitment") + field(nonce);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// The bytes of the first frame a sender may send at the front of `stream`,
// or nothing when it breaks or is not whole.
std::optional<std::string> firstSenderFrame(std::string_view stream) {
    fast::FrameDecoder decoder = fast::FrameDecoder::fromSender();
    std::string_view input = stream;
    try {
        if (!decoder.feed(input)) return std::nullopt;
    } catch (const fast::FormatError&) {
        return std::nullopt;
    }
    return std::string(stream.substr(0, stream.size() - input.size()));
}

// The model: whether the side succeeds on `stream`, and what it keeps.
std::optional<std::string> expectedFollowing(bool accepting, std::string_view stream) {
    if (!accepting) return opensCodeFrame(stream, 0x42) ? std::optional<std::string>("") : std::nullopt;
    if (!opensCodeFrame(stream, 0x41) || !opensCodeFrame(stream.substr(kFrame), 0x43)) return std::nullopt;
    if (commitmentTo(stream.substr(2 * kFrame - 32, 32)) != stream.substr(kFrame - 32, 32)) return std::nullopt;
    return firstSenderFrame(stream.substr(2 * kFrame));
}

template <typename NextPiece>
Settled run(bool accepting, std::string_view stream, NextPiece nextPiece) {
    RecordingStream out;
    StillClock clock;
    transfer::CodeOpening::Settings settings;
    settings.role = accepting ? transfer::CodeOpening::Role::Accepting : transfer::CodeOpening::Role::Connecting;
    settings.binding = {std::vector<std::uint8_t>(32, 7), fast::Fingerprint{1}, fast::Fingerprint{2}};
    settings.nonce.fill(9);
    settings.deadline = clock.now() + std::chrono::seconds(1);
    int told = 0;
    transfer::CodeOpening opening(out, clock, settings, [&] { ++told; });
    opening.start();
    FUZZ_CHECK(out.writes.size() == (accepting ? 0u : 1u), "only the connecting side opens, with its commitment");
    std::size_t offset = 0;
    while (offset < stream.size() && !opening.finished()) {
        std::string_view input = stream.substr(offset, nextPiece());
        offset += input.size();
        opening.bytesArrived(input);
        FUZZ_CHECK(input.empty(), "the opening takes every byte it is given");
    }
    const std::vector<std::uint8_t> ownFrames =
        accepting ? std::vector<std::uint8_t>{0x42} : std::vector<std::uint8_t>{0x41, 0x43};
    FUZZ_CHECK(out.writes.size() <= ownFrames.size(), "each of its frames at most once");
    for (std::size_t i = 0; i < out.writes.size(); ++i)
        FUZZ_CHECK(out.writes[i].size() == kFrame && static_cast<std::uint8_t>(out.writes[i][0]) == ownFrames[i],
                   "only its own code frames, in turn");
    FUZZ_CHECK(told == (opening.finished() ? 1 : 0), "the owner is told once, when it is settled");
    FUZZ_CHECK(!opening.succeeded() || !out.closed, "a success keeps the connection");
    Settled settled{opening.succeeded(), opening.code(), opening.takeFollowing()};
    FUZZ_CHECK(settled.following.size() <= fast::kHeaderSize + fast::kMaxOfferBody, "it keeps at most one offer");
    return settled;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) return 0;
    const bool accepting = bytes[0] & 1;
    const unsigned seed = bytes[0] >> 1;
    const std::string_view stream(reinterpret_cast<const char*>(bytes) + 1, size - 1);

    std::mt19937 pieces(seed);
    std::uniform_int_distribution<std::size_t> pieceSize(1, std::max(1u, 4 * seed));
    const Settled inPieces =
        run(accepting, stream, [&]() -> std::size_t { return seed == 0 ? stream.size() : pieceSize(pieces); });
    const Settled whole = run(accepting, stream, [&] { return stream.size(); });

    const std::optional<std::string> expected = expectedFollowing(accepting, stream);
    FUZZ_CHECK(whole.succeeded == expected.has_value(), "it succeeds exactly as the model says");
    if (expected) {
        FUZZ_CHECK(whole.following == *expected, "it keeps exactly the first frame after the code");
        FUZZ_CHECK(whole.code.size() == 6 &&
                       std::all_of(whole.code.begin(), whole.code.end(), [](char c) { return c >= '0' && c <= '9'; }),
                   "the code is six digits");
    }
    FUZZ_CHECK(
        inPieces.succeeded == whole.succeeded && inPieces.code == whole.code && inPieces.following == whole.following,
        "pieces settle as the whole stream does");
    return 0;
}
