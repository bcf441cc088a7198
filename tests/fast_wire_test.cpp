#include "transfer/fast/wire.h"
#include "transfer/wire.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace std::string_literals;
namespace fast = transfer::fast;
using fast::FormatError;
using fast::Frame;
using fast::FrameDecoder;

namespace {

// Bytes written out by hand, as "01 0000002f ...", independently of the encoder.
std::string fromHex(std::string_view hex) {
    // Digits must come in pairs, with spaces only between pairs. A lone digit before a space would
    // be read as a byte of its own, so "1 02" gives 01 02 with no error.
    std::string bytes;
    for (std::size_t i = 0; i < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        // The pair is copied into a string because stoi takes no string_view. A pair that does not
        // start with a hex digit makes stoi throw.
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return bytes;
}

// `value` as `width` big-endian bytes.
std::string be(std::uint64_t value, int width) {
    std::string bytes;
    // The shift is signed so that the loop can end by going below zero. For be(47, 4) the shifts
    // are 24, 16, 8 and 0, giving 00 00 00 2f. The cast keeps the low eight bits, so a value too
    // wide for `width` loses its high bytes silently.
    for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(value >> shift));
    return bytes;
}

// The length counts the body without the five header bytes, and it is right for whatever body is
// passed. Cases that need a length with no matching body write their header by hand.
std::string frameBytes(int type, std::string_view body) { return char(type) + be(body.size(), 4) + std::string(body); }

// An entry takes 18 bytes besides its path: 2 for the path's length, 8 for the size and 8 for the
// time. The size is unsigned here so that tests can write 2^63, which a signed size could not
// hold.
std::string entryBytes(std::string_view path, std::uint64_t size = 1, std::uint64_t modified = 0) {
    return be(path.size(), 2) + std::string(path) + be(size, 8) + be(modified, 8);
}

// `total` and `count` are passed apart from `entries` and are not checked against them, so a test
// can make them disagree. The fixed part is 24 bytes; with entryBytes("a"), which is 19, the body
// is 43 bytes long.
std::string offerBytes(std::uint64_t total, std::uint32_t count, std::string_view entries, int version = 1,
                       int flags = 0) {
    return frameBytes(1, be(version, 2) + be(flags, 2) + be(7, 8) + be(total, 8) + be(count, 4) + std::string(entries));
}

// Makes 40 bytes. The default zero digest goes with offset 0, since a non-zero digest at offset 0
// is refused as a digest of nothing held.
std::string resumeBytes(std::uint64_t offset, char digestByte = 0) {
    return be(offset, 8) + std::string(32, digestByte);
}

// The count is independent of the resumes given. A body with matching numbers is 5 + 40 * count
// bytes long.
std::string answerBytes(int status, std::uint32_t count, std::string_view resumes) {
    return frameBytes(2, be(status, 1) + be(count, 4) + std::string(resumes));
}

// The reason has no length field of its own: it runs to the end of the body, so the frame's length
// sets where it stops.
std::string verdictBytes(int code, std::string_view reason) { return frameBytes(4, be(code, 1) + std::string(reason)); }

// Each byte differs from its neighbours, so a shifted or swapped byte shows up in a comparison.
// digestOf(0xA0) runs from a0 to bf.
fast::Digest digestOf(std::uint8_t first) {
    fast::Digest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(first + i);
    return digest;
}

// Every frame the decoder yields from `stream` fed in pieces of `piece`
// bytes; every byte must be taken.
std::vector<Frame> decodeAll(FrameDecoder decoder, std::string_view stream, std::size_t piece) {
    // The decoder is taken by value, so each call works on its own copy. `piece` must not be zero,
    // or the outer loop would take nothing and run forever. A malformed stream leaves through the
    // exception that feed throws.
    std::vector<Frame> frames;
    while (!stream.empty()) {
        std::string_view input = stream.substr(0, piece);
        stream.remove_prefix(input.size());
        while (!input.empty()) {
            // feed moves the start of `input` past the bytes it took and stops at the end of a
            // frame. One piece can hold several frames, so it is fed again until it is empty.
            if (std::optional<Frame> frame = decoder.feed(input)) frames.push_back(std::move(*frame));
        }
    }
    EXPECT_EQ(decoder.buffered(), 0u) << "a frame left unfinished";
    return frames;
}

TEST(FastProbe, BytesAreTagVersionNonceAndPortInNetworkOrder) {
    // The nonce has eight different bytes, so any wrong byte order shows. The port 6668 is 0x1a0c,
    // sent as 1a 0c.
    const fast::Probe probe{1, 0x0102030405060708};
    const fast::ProbeAnswer answer{1, 0x0102030405060708, 6668};
    EXPECT_EQ(fast::encodeProbe(probe), "FX" + fromHex("0001 0102030405060708"));
    EXPECT_EQ(fast::encodeProbeAnswer(answer), "FY" + fromHex("0001 0102030405060708 1a0c"));
    EXPECT_EQ(fast::decodeProbe(fast::encodeProbe(probe)), probe);
    EXPECT_EQ(fast::decodeProbeAnswer(fast::encodeProbeAnswer(answer)), answer);
    // A classic copy ignores both: no reply and no change of title.
    EXPECT_EQ(transfer::wire::classify(fast::encodeProbe(probe)), transfer::wire::Kind::Unknown);
    EXPECT_EQ(transfer::wire::classify(fast::encodeProbeAnswer(answer)), transfer::wire::Kind::Unknown);
}

TEST(FastProbe, OnlyTheExactDatagramIsRead) {
    const std::string probe = fast::encodeProbe({3, 42});
    const std::string answer = fast::encodeProbeAnswer({3, 42, 9000});
    // A probe is 12 bytes and an answer 14, so both padded strings are 20 bytes long. Cutting them
    // at each size from 0 to 19 tries every shorter prefix, and longer datagrams that start with a
    // valid one.
    for (std::size_t size = 0; size < 20; ++size) {
        const std::string other = (probe + std::string(8, 'x')).substr(0, size);
        if (size != probe.size()) {
            EXPECT_FALSE(fast::decodeProbe(other)) << size;
        }
        const std::string otherAnswer = (answer + std::string(6, 'x')).substr(0, size);
        if (size != answer.size()) {
            EXPECT_FALSE(fast::decodeProbeAnswer(otherAnswer)) << size;
        }
    }
    // Cut to 12 bytes, the answer has a probe's length, version and nonce, which leaves the tag as
    // the one reason to refuse it.
    EXPECT_FALSE(fast::decodeProbe(answer.substr(0, probe.size())));  // the answer's tag
    EXPECT_FALSE(fast::decodeProbe("fx" + probe.substr(2)));
    // Version 0 and port 0 are written by the encoders without complaint; it is the decoders that
    // must turn them down.
    EXPECT_FALSE(fast::decodeProbe(fast::encodeProbe({0, 42})));
    EXPECT_FALSE(fast::decodeProbeAnswer(fast::encodeProbeAnswer({0, 42, 9000})));
    EXPECT_FALSE(fast::decodeProbeAnswer(fast::encodeProbeAnswer({3, 42, 0})));
}

// `frame` and `bytes` must describe the same message, because the tests compare them in both
// directions. `name` appears in failure messages.
struct GoodFrame {
    const char* name;
    Frame frame;
    std::string bytes;
};

// One frame of each type with its bytes written out by hand.
std::vector<GoodFrame> goodFrames() {
    fast::Offer offer{1, 0, 0x1122334455667788, 5, {{"a.txt", 5, -1}}};
    fast::Offer twoEntries{2, 0, 1, 0x300000003, {{"資料/報告.txt", 3, 1}, {"b", 0x300000000, 0}}};
    return {
        {"Offer", offer,
         fromHex("01 0000002f  0001 0000 1122334455667788 0000000000000005 00000001"
                 "  0005 612e747874 0000000000000005 ffffffffffffffff")},
        {"Offer of two, version 2", twoEntries,
         fromHex("01 0000004e  0002 0000 0000000000000001 0000000300000003 00000002"
                 "  0011 e8b387e69699 2f e5a0b1e5918a 2e747874 0000000000000003 0000000000000001"
                 "  0001 62 0000000300000000 0000000000000000")},
        {"Answer accepted", fast::Answer{fast::AnswerStatus::Accepted, {{2, digestOf(0xA0)}, {0, {}}}},
         fromHex("02 00000055  01 00000002  0000000000000002 a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"
                 "b0b1b2b3b4b5b6b7b8b9babbbcbdbebf  0000000000000000"
                 "0000000000000000000000000000000000000000000000000000000000000000")},
        {"Answer busy", fast::Answer{fast::AnswerStatus::Busy, {}}, fromHex("02 00000005 03 00000000")},
        {"Answer exists", fast::Answer{fast::AnswerStatus::Exists, {}}, fromHex("02 00000005 04 00000000")},
        {"Answer no space", fast::Answer{fast::AnswerStatus::NoSpace, {}}, fromHex("02 00000005 05 00000000")},
        // A status or a code of a later version reads as a refusal or a
        // failure, and goes on as it came.
        {"Answer of a later version", fast::Answer{static_cast<fast::AnswerStatus>(200), {}},
         fromHex("02 00000005 c8 00000000")},
        {"Verdict disk full", fast::Verdict{fast::VerdictCode::DiskFull, ""}, fromHex("04 00000001  05")},
        {"Verdict of a later version", fast::Verdict{static_cast<fast::VerdictCode>(200), ""},
         fromHex("04 00000001  c8")},
        {"FileDigest", fast::FileDigest{1, digestOf(0)},
         fromHex("03 00000024  00000001 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f")},
        {"Verdict", fast::Verdict{fast::VerdictCode::DigestMismatch, "不符"}, fromHex("04 00000007  02 e4b88de7aca6")},
        {"Restart", fast::Restart{0x0FFF}, fromHex("05 00000004  00000fff")},
        {"Continue", fast::Continue{2}, fromHex("06 00000004  00000002")},
        {"Holdings", fast::Holdings{{{1, {2, digestOf(0xA0)}}, {7, {0x100, digestOf(0)}}}},
         fromHex("07 0000005c  00000002"
                 "  00000001 0000000000000002 a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf"
                 "  00000007 0000000000000100 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f")},
        {"HoldingsMatch", fast::HoldingsMatch{{true, false, true}}, fromHex("08 00000007  00000003 01 00 01")},
    };
}

bool sentBySender(const Frame& frame) {
    return !std::holds_alternative<fast::Answer>(frame) && !std::holds_alternative<fast::Verdict>(frame) &&
           !std::holds_alternative<fast::Holdings>(frame);
}

// The direction matters because a decoder refuses types that belong to the other side.
FrameDecoder decoderFor(const Frame& frame) {
    return sentBySender(frame) ? FrameDecoder::fromSender() : FrameDecoder::fromReceiver();
}

TEST(FastFrames, EncodeAndDecodeTheDocumentedBytes) {
    for (const GoodFrame& good : goodFrames()) {
        SCOPED_TRACE(good.name);
        EXPECT_EQ(fast::encodeFrame(good.frame), good.bytes);
        // The whole frame is fed as one piece here; smaller pieces are covered by the tests below.
        const std::vector<Frame> decoded = decodeAll(decoderFor(good.frame), good.bytes, good.bytes.size());
        // This one is fatal because the next line would read past the end of an empty vector.
        ASSERT_EQ(decoded.size(), 1u);
        EXPECT_EQ(decoded[0], good.frame);
    }
}

TEST(FastFrames, AFrameCutAnywhereWaitsForTheRest) {
    for (const GoodFrame& good : goodFrames()) {
        // A cut at 0 checks that feeding nothing yields nothing. Cuts below 5 split the header
        // itself.
        for (std::size_t cut = 0; cut < good.bytes.size(); ++cut) {
            SCOPED_TRACE(std::string(good.name) + " cut at " + std::to_string(cut));
            FrameDecoder decoder = decoderFor(good.frame);
            std::string_view head = std::string_view(good.bytes).substr(0, cut);
            EXPECT_FALSE(decoder.feed(head));
            // The decoder must take every byte of an unfinished frame, since the caller does not
            // offer them again. buffered() counts header bytes too, so it equals the cut exactly.
            EXPECT_TRUE(head.empty());
            EXPECT_EQ(decoder.buffered(), cut);
            std::string_view rest = std::string_view(good.bytes).substr(cut);
            // feed returns an optional, and an empty one is unequal to any frame, so this also
            // fails when no frame comes out.
            EXPECT_EQ(decoder.feed(rest), good.frame);
        }
    }
}

TEST(FastFrames, ByteByByteGivesTheSameFramesAndBytesAfterAFrameAreLeft) {
    const std::vector<GoodFrame> goods = goodFrames();
    // The frames are sorted into two streams because each decoder reads one direction. The
    // expected frames are gathered in the same order as their bytes.
    std::string fromSender, fromReceiver;
    std::vector<Frame> senderFrames, receiverFrames;
    for (const GoodFrame& good : goods) {
        const bool sent = sentBySender(good.frame);
        (sent ? fromSender : fromReceiver) += good.bytes;
        (sent ? senderFrames : receiverFrames).push_back(good.frame);
    }
    // Pieces of 7 bytes straddle headers and frame ends. The sender's stream is 194 bytes and the
    // receiver's 112, so the last size feeds each of them in one go.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, fromSender.size()}) {
        EXPECT_EQ(decodeAll(FrameDecoder::fromSender(), fromSender, piece), senderFrames) << piece;
        EXPECT_EQ(decodeAll(FrameDecoder::fromReceiver(), fromReceiver, piece), receiverFrames) << piece;
    }

    // A file's raw bytes follow the offer's frame in the same read.
    const std::string offer = goods[0].bytes;
    // `read` owns the bytes that `input` looks into, so it must outlive the view.
    const std::string read = offer + "hello" + fast::encodeFrame(fast::FileDigest{0, digestOf(9)});
    std::string_view input = read;
    FrameDecoder decoder = FrameDecoder::fromSender();
    EXPECT_EQ(decoder.feed(input), goods[0].frame);
    EXPECT_EQ(input.substr(0, 5), "hello");
    // The caller has to step over the raw bytes itself; otherwise the decoder would take the "h"
    // for a frame type. The same decoder then goes on with the next frame.
    input.remove_prefix(5);
    EXPECT_EQ(decoder.feed(input), Frame(fast::FileDigest{0, digestOf(9)}));
    EXPECT_TRUE(input.empty());
}

// Kept unsigned so that adding 1 gives 2^63 instead of overflowing a signed type.
constexpr std::uint64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

TEST(FastFrames, LargestFramesWithinTheCapsAreRead) {
    fast::Offer offer{1, 0, 0, std::numeric_limits<std::int64_t>::max(), {}};
    offer.entries.push_back({std::string(4096, 'x'), std::numeric_limits<std::int64_t>::max() - 4095, 0});
    for (int i = 1; i < 4096; ++i) offer.entries.push_back({std::to_string(i), 1, 0});
    fast::Answer answer{fast::AnswerStatus::Accepted, std::vector<fast::Resume>(4096, {1, digestOf(1)})};
    const fast::Verdict verdict{fast::VerdictCode::Other, std::string(256, 'r')};
    fast::Holdings holdings;
    for (std::uint32_t i = 0; i < 4096; ++i) holdings.holdings.push_back({i, {kInt64Max, digestOf(1)}});
    const fast::HoldingsMatch match{std::vector<bool>(4096, true)};

    EXPECT_EQ(decodeAll(FrameDecoder::fromSender(), fast::encodeFrame(offer) + fast::encodeFrame(match), 4096),
              (std::vector<Frame>{offer, match}));
    EXPECT_EQ(decodeAll(FrameDecoder::fromReceiver(),
                        fast::encodeFrame(holdings) + fast::encodeFrame(answer) + fast::encodeFrame(verdict), 4096),
              (std::vector<Frame>{holdings, answer, verdict}));
}

// Names the end a frame comes from, which decides the decoder that gets it.
enum Side { kSender, kReceiver };

// Matching on `fault` keeps a case from passing when the frame is refused for some other reason.
// Each frame should therefore break one rule, or break first the rule it names.
struct HostileFrame {
    const char* name;
    Side from;
    const char* fault;  // a part of the error's text that names the fault
    std::string bytes;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// HostileFrame. Without it, failures would print the object's raw bytes.
void PrintTo(const HostileFrame& hostile, std::ostream* os) { *os << hostile.name; }

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique
// within a group. Punctuation turns into underscores, so ".." becomes "__" and "." becomes "_";
// two names that differ only in punctuation could collide.
std::string caseName(const testing::TestParamInfo<HostileFrame>& info) {
    std::string name = info.param.name;
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

// Feeds `stream` in pieces of `piece` bytes, none of which may end a frame.
void feedWithoutFrames(FrameDecoder& decoder, std::string_view stream, std::size_t piece) {
    // The decoder is the caller's own, and a FormatError passes straight through to the caller.
    // The cap is checked after each feed that returns, so growth is caught while the frame is
    // still arriving.
    while (!stream.empty()) {
        std::string_view input = stream.substr(0, piece);
        stream.remove_prefix(input.size());
        while (!input.empty()) {
            EXPECT_FALSE(decoder.feed(input)) << "a frame was yielded";
            EXPECT_LE(decoder.buffered(), decoder.maxBuffered());
        }
    }
}

// Holds no state; it ties the parameter type to TEST_P and to the three groups of cases below.
class FastHostileFrames : public testing::TestWithParam<HostileFrame> {};

// Whole or a byte at a time, the frame is refused for its own fault before
// anything is yielded, and the decoder never holds more than its cap.
TEST_P(FastHostileFrames, AreRefusedForTheirFault) {
    const HostileFrame& hostile = GetParam();
    for (std::size_t piece : {hostile.bytes.size(), std::size_t{1}}) {
        SCOPED_TRACE("in pieces of " + std::to_string(piece));
        // A fresh decoder for each round keeps bytes left by the first refusal out of the second.
        FrameDecoder decoder = hostile.from == kSender ? FrameDecoder::fromSender() : FrameDecoder::fromReceiver();
        try {
            feedWithoutFrames(decoder, hostile.bytes, piece);
            // Reached when all bytes were taken without an exception. The failure is not fatal, so
            // the other piece size is still tried.
            ADD_FAILURE() << "not refused";
        } catch (const FormatError& error) {
            EXPECT_NE(std::string_view(error.what()).find(hostile.fault), std::string_view::npos) << error.what();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Headers, FastHostileFrames,
    testing::Values(
        HostileFrame{"type 0", kSender, "type this side", frameBytes(0, "")},
        HostileFrame{"type 9", kSender, "type this side", frameBytes(9, "x")},
        HostileFrame{"holdings from the sender", kSender, "type this side", frameBytes(7, be(0, 4))},
        HostileFrame{"a match from the receiver", kReceiver, "type this side", frameBytes(8, be(0, 4))},
        HostileFrame{"holdings over their cap", kReceiver, "longer than its type", "\x07" + be(4 + 4096 * 44 + 1, 4)},
        HostileFrame{"a match over its cap", kSender, "longer than its type", "\x08" + be(4 + 4096 + 1, 4)},
        HostileFrame{"a restart from the receiver", kReceiver, "type this side", frameBytes(5, be(0, 4))},
        HostileFrame{"a continue from the receiver", kReceiver, "type this side", frameBytes(6, be(0, 4))},
        HostileFrame{"type 255", kReceiver, "type this side", frameBytes(255, "x")},
        HostileFrame{"an answer from the sender", kSender, "type this side", answerBytes(3, 0, "")},
        HostileFrame{"an offer from the receiver", kReceiver, "type this side", offerBytes(1, 1, entryBytes("a"))},
        // Refused at the header, before any body byte is taken.
        HostileFrame{"an offer over 1 MiB", kSender, "longer than its type", "\x01" + be((1 << 20) + 1, 4)},
        HostileFrame{"a length of 4 GiB", kSender, "longer than its type", "\x01" + be(0xFFFFFFFF, 4)},
        HostileFrame{"an answer over its cap", kReceiver, "longer than its type", "\x02" + be(5 + 4096 * 40 + 1, 4)},
        HostileFrame{"a digest over its cap", kSender, "longer than its type", "\x03" + be(37, 4)},
        HostileFrame{"a restart over its cap", kSender, "longer than its type", frameBytes(5, be(0, 5))},
        HostileFrame{"a continue over its cap", kSender, "longer than its type", frameBytes(6, be(0, 5))},
        HostileFrame{"a verdict over its cap", kReceiver, "longer than its type",
                     verdictBytes(1, std::string(257, 'r'))}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    Offers, FastHostileFrames,
    testing::Values(
        HostileFrame{"empty body", kSender, "ends inside", frameBytes(1, "")},
        HostileFrame{"version 4", kSender, "another version", offerBytes(1, 1, entryBytes("a"), 4)},
        HostileFrame{"version 0", kSender, "another version", offerBytes(1, 1, entryBytes("a"), 0)},
        HostileFrame{"a flag", kSender, "unknown flag", offerBytes(1, 1, entryBytes("a"), 1, 0x8000)},
        HostileFrame{"no entries", kSender, "without entries", offerBytes(0, 0, "")},
        HostileFrame{"4097 entries", kSender, "count over", offerBytes(4097, 4097, "")},
        HostileFrame{"fewer entries than counted", kSender, "ends inside", offerBytes(2, 2, entryBytes("a"))},
        HostileFrame{"a byte after the entries", kSender, "bytes after", offerBytes(1, 1, entryBytes("a") + "z")},
        HostileFrame{"a path that runs past the body", kSender, "ends inside", offerBytes(1, 1, be(100, 2) + "abc")},
        HostileFrame{"an empty path", kSender, "path is empty", offerBytes(1, 1, entryBytes(""))},
        HostileFrame{"a path of 4097 bytes", kSender, "longer than 4096",
                     offerBytes(1, 1, entryBytes(std::string(4097, 'p')))},
        HostileFrame{"an overlong slash", kSender, "not UTF-8", offerBytes(1, 1, entryBytes("a\xC0\xAF"))},
        HostileFrame{"an overlong three-byte form", kSender, "not UTF-8", offerBytes(1, 1, entryBytes("\xE0\x80\xAF"))},
        HostileFrame{"a surrogate", kSender, "not UTF-8", offerBytes(1, 1, entryBytes("\xED\xA0\x80"))},
        HostileFrame{"past U+10FFFF", kSender, "not UTF-8", offerBytes(1, 1, entryBytes("\xF4\x90\x80\x80"))},
        HostileFrame{"a cut character", kSender, "not UTF-8", offerBytes(1, 1, entryBytes("a\xE4\xB8"))},
        HostileFrame{"a stray continuation byte", kSender, "not UTF-8", offerBytes(1, 1, entryBytes("\x80"))},
        HostileFrame{"byte FF", kSender, "not UTF-8", offerBytes(1, 1, entryBytes("\xFF"))},
        HostileFrame{"a NUL", kSender, "holds a NUL", offerBytes(1, 1, entryBytes("a\0b"s))},
        HostileFrame{"an absolute path", kSender, "absolute", offerBytes(1, 1, entryBytes("/etc/passwd"))},
        HostileFrame{"..", kSender, "absolute", offerBytes(1, 1, entryBytes(".."))},
        HostileFrame{"a .. inside", kSender, "absolute", offerBytes(1, 1, entryBytes("a/../../b"))},
        HostileFrame{".", kSender, "absolute", offerBytes(1, 1, entryBytes("."))},
        HostileFrame{"an empty component", kSender, "absolute", offerBytes(1, 1, entryBytes("a//b"))},
        HostileFrame{"a trailing slash", kSender, "absolute", offerBytes(1, 1, entryBytes("a/"))},
        HostileFrame{"a size of 2^63", kSender, "size is over",
                     offerBytes(kInt64Max + 1, 1, entryBytes("a", kInt64Max + 1))},
        HostileFrame{"a total of 2^63", kSender, "size is over", offerBytes(kInt64Max + 1, 1, entryBytes("a", 1))},
        HostileFrame{"sizes whose sum overflows", kSender, "add up past",
                     offerBytes(kInt64Max, 2, entryBytes("a", kInt64Max) + entryBytes("b", 1))},
        HostileFrame{"a sum that wraps to the total", kSender, "add up past",
                     offerBytes(0, 3, entryBytes("a", kInt64Max) + entryBytes("b", kInt64Max) + entryBytes("c", 2))},
        HostileFrame{"a total that is not the sum", kSender, "not the sum",
                     offerBytes(3, 2, entryBytes("a", 1) + entryBytes("b", 1))},
        HostileFrame{"a digest of entry 4096", kSender, "no entry", frameBytes(3, be(4096, 4) + std::string(32, 'd'))},
        HostileFrame{"a digest cut short", kSender, "ends inside", frameBytes(3, be(0, 4) + std::string(31, 'd'))},
        HostileFrame{"a restart cut short", kSender, "ends inside", frameBytes(5, be(0, 3))},
        HostileFrame{"a continue cut short", kSender, "ends inside", frameBytes(6, "")},
        HostileFrame{"a restart of entry 4096", kSender, "no entry", frameBytes(5, be(4096, 4))},
        HostileFrame{"a continue of entry 4096", kSender, "no entry", frameBytes(6, be(4096, 4))}),
    caseName);

std::string holdingBytes(std::uint32_t index, std::uint64_t offset, char digestByte = 'd') {
    return be(index, 4) + be(offset, 8) + std::string(32, digestByte);
}

INSTANTIATE_TEST_SUITE_P(
    HoldingsAndMatches, FastHostileFrames,
    testing::Values(
        HostileFrame{"no holdings", kReceiver, "without entries", frameBytes(7, be(0, 4))},
        HostileFrame{"4097 holdings", kReceiver, "count over", frameBytes(7, be(4097, 4))},
        HostileFrame{"a holding of nothing", kReceiver, "of nothing", frameBytes(7, be(1, 4) + holdingBytes(0, 0))},
        HostileFrame{"a holding of entry 4096", kReceiver, "no entry", frameBytes(7, be(1, 4) + holdingBytes(4096, 1))},
        HostileFrame{"holdings repeated", kReceiver, "out of order",
                     frameBytes(7, be(2, 4) + holdingBytes(3, 1) + holdingBytes(3, 1))},
        HostileFrame{"holdings out of order", kReceiver, "out of order",
                     frameBytes(7, be(2, 4) + holdingBytes(3, 1) + holdingBytes(2, 1))},
        HostileFrame{"a holding of 2^63 bytes", kReceiver, "size is over",
                     frameBytes(7, be(1, 4) + holdingBytes(0, kInt64Max + 1))},
        HostileFrame{"fewer holdings than counted", kReceiver, "ends inside",
                     frameBytes(7, be(2, 4) + holdingBytes(0, 1))},
        HostileFrame{"no matches", kSender, "without entries", frameBytes(8, be(0, 4))},
        HostileFrame{"a match of 2", kSender, "neither yes nor no", frameBytes(8, be(1, 4) + "\x02")},
        HostileFrame{"fewer matches than counted", kSender, "ends inside", frameBytes(8, be(2, 4) + "\x01")},
        HostileFrame{"a byte after the matches", kSender, "bytes after", frameBytes(8, be(1, 4) + "\x01\x01")}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    AnswersAndVerdicts, FastHostileFrames,
    testing::Values(
        HostileFrame{"status 0", kReceiver, "unknown answer", answerBytes(0, 0, "")},
        HostileFrame{"an unknown status with an entry", kReceiver, "wrong number", answerBytes(9, 1, resumeBytes(0))},
        HostileFrame{"declined with an entry", kReceiver, "wrong number", answerBytes(2, 1, resumeBytes(0))},
        HostileFrame{"accepted with none", kReceiver, "wrong number", answerBytes(1, 0, "")},
        HostileFrame{"a count over 4096", kReceiver, "count over", answerBytes(1, 4097, resumeBytes(0))},
        HostileFrame{"more resumes than counted", kReceiver, "bytes after",
                     answerBytes(1, 1, resumeBytes(0) + resumeBytes(0))},
        HostileFrame{"an offset of 2^63", kReceiver, "size is over",
                     answerBytes(1, 1, resumeBytes(kInt64Max + 1, 'd'))},
        HostileFrame{"a digest of nothing held", kReceiver, "nothing held", answerBytes(1, 1, resumeBytes(0, 'd'))},
        HostileFrame{"an empty verdict", kReceiver, "ends inside", frameBytes(4, "")},
        HostileFrame{"verdict 0", kReceiver, "unknown verdict", verdictBytes(0, "")},
        HostileFrame{"a reason with a NUL", kReceiver, "holds a NUL", verdictBytes(3, "disk\0full"s)},
        HostileFrame{"a reason that is not UTF-8", kReceiver, "not UTF-8", verdictBytes(3, "\xB5\xA5")}),
    caseName);

TEST(FastFrames, FramesTheFormatCannotCarryAreNotEncoded) {
    // Works out the total from the entries, so each offer built here has a correct sum and is
    // refused for the fault its case names.
    const auto offerOf = [](std::vector<fast::Entry> entries) {
        std::int64_t total = 0;
        for (const fast::Entry& entry : entries) total += entry.size;
        return fast::Offer{1, 0, 0, total, std::move(entries)};
    };
    // Paths of 300 bytes: 4096 of them pass 1 MiB.
    std::vector<fast::Entry> longPaths;
    // The padding alone comes to 4096 * 296 = 1212416 bytes, more than the 1048576 of 1 MiB. Each
    // path and the count stay within their own limits, so the size of the whole body is what
    // fails.
    for (int i = 0; i < 4096; ++i) longPaths.push_back({std::to_string(i) + std::string(296, 'p'), 0, 0});

    const std::vector<std::pair<const char*, Frame>> cases{
        {"a path with a NUL", offerOf({{"a\0b"s, 1, 0}})},
        {"a path of 4097 bytes", offerOf({{std::string(4097, 'p'), 1, 0}})},
        {"a negative size", offerOf({{"a", -1, 0}})},
        {"no entries", offerOf({})},
        {"4097 entries", offerOf(std::vector<fast::Entry>(4097, {"a", 0, 0}))},
        {"an offer over 1 MiB", offerOf(longPaths)},
        {"a wrong total", fast::Offer{1, 0, 0, 2, {{"a", 1, 0}}}},
        {"version 0", fast::Offer{0, 0, 0, 1, {{"a", 1, 0}}}},
        {"a version above ours", fast::Offer{fast::kVersion + 1, 0, 0, 1, {{"a", 1, 0}}}},
        {"a restart of entry 4096", fast::Restart{4096}},
        {"a reason of 257 bytes", fast::Verdict{fast::VerdictCode::Other, std::string(257, 'r')}},
        {"a busy answer with resumes", fast::Answer{fast::AnswerStatus::Busy, {{0, {}}}}},
    };
    // The check is not fatal, so one frame that gets encoded does not hide the cases after it.
    for (const auto& [name, frame] : cases) EXPECT_THROW(fast::encodeFrame(frame), FormatError) << name;
}

// A fault at a limit names the limit it passed.
TEST(FastFrames, ALimitsFaultNamesItsLimit) {
    const std::vector<std::pair<Frame, std::string>> cases{
        {fast::Offer{1, 0, 0, 1, {{std::string(4097, 'p'), 1, 0}}}, "fast mode: a path is longer than 4096 bytes"},
        {fast::Offer{1, 0, 0, 0, std::vector<fast::Entry>(4097, {"a", 0, 0})},
         "fast mode: an offer without entries or over 4096"},
        {fast::Verdict{fast::VerdictCode::Other, std::string(257, 'r')},
         "fast mode: a verdict's reason is over 256 bytes"},
    };
    for (const auto& [frame, text] : cases) {
        try {
            fast::encodeFrame(frame);
            ADD_FAILURE() << "not refused: " << text;
        } catch (const FormatError& error) {
            EXPECT_EQ(error.what(), text);
        }
    }
}

TEST(FastFrames, HoldingsMustFitTheirOffer) {
    const fast::Offer offer{3, 0, 0, 15, {{"a", 10, 0}, {"b", 5, 0}}};
    EXPECT_NO_THROW(fast::checkHoldingsFitOffer(offer, {{{0, {10, digestOf(1)}}, {1, {1, digestOf(2)}}}}));
    EXPECT_THROW(fast::checkHoldingsFitOffer(offer, {{{2, {1, digestOf(1)}}}}), FormatError);
    EXPECT_THROW(fast::checkHoldingsFitOffer(offer, {{{1, {6, digestOf(1)}}}}), FormatError);
}

TEST(FastFrames, AnAnswerMustFitItsOffer) {
    // An answer's frame carries no file sizes, so the decoder cannot judge offsets against them.
    // That takes this separate check, with the offer at hand.
    const fast::Offer offer{1, 0, 0, 15, {{"a", 10, 0}, {"b", 5, 0}}};
    const auto accepted = [](std::vector<fast::Resume> resumes) {
        return fast::Answer{fast::AnswerStatus::Accepted, std::move(resumes)};
    };
    // An offset equal to the size, 10 of 10, is allowed: the receiver may already hold the whole
    // file.
    EXPECT_NO_THROW(fast::checkAnswerFitsOffer(offer, accepted({{10, digestOf(1)}, {0, {}}})));
    // A declined answer has no resumes, and the count of two entries is not held against it.
    EXPECT_NO_THROW(fast::checkAnswerFitsOffer(offer, fast::Answer{fast::AnswerStatus::Declined, {}}));
    // An accepted answer needs one resume per entry, so one is too few for two entries and three
    // are too many.
    EXPECT_THROW(fast::checkAnswerFitsOffer(offer, accepted({{0, {}}})), FormatError);
    EXPECT_THROW(fast::checkAnswerFitsOffer(offer, accepted({{0, {}}, {0, {}}, {0, {}}})), FormatError);
    // Offset 6 lies past the 5 bytes of "b". Its digest is non-zero, so the offset is the one
    // thing wrong.
    EXPECT_THROW(fast::checkAnswerFitsOffer(offer, accepted({{0, {}}, {6, digestOf(1)}})), FormatError);
}

}  // namespace
