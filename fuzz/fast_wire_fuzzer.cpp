// Fuzz target for the fast mode's wire format: an arbitrary byte stream from
// a peer reaches the frame decoder in arbitrary pieces, as reads from a
// non-blocking socket hand it over. Checked on every input:
//  - nothing crashes, and the decoder never holds more than its cap;
//  - a feed stops early only at the end of a frame: otherwise it takes every
//    byte it is given;
//  - every frame it yields re-encodes to exactly the bytes it came from, is
//    of a type that side sends, and its version, paths, indexes and reason
//    pass checks written here independently;
//  - fed whole, the stream gives the same frames and breaks the same way as
//    fed in pieces;
//  - the stream read as a probe or a probe answer datagram re-encodes to
//    itself when it is read at all.
//
// Input: a control byte, then the stream.
//   bit 0     the stream comes from a receiver (Answer, Verdict, Holdings)
//             instead of from a sender (Offer, FileDigest, Restart, Continue,
//             HoldingsMatch)
//   bits 1-7  n: the stream is fed whole when n is 0, otherwise in pieces of
//             1 to 4n bytes drawn from a generator seeded with n
// fuzz/make_corpus.py writes inputs in this form.
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "transfer/fast/wire.h"

namespace {

namespace fast = transfer::fast;

struct Decoded {
    std::vector<fast::Frame> frames;
    bool broken = false;
};

// A relative path by the format's rule, checked the plain way.
bool isSafePath(const std::string& path) {
    if (path.empty() || path.size() > 4096 || !fuzz::isValidUtf8(path)) return false;
    if (path.find('\0') != std::string::npos) return false;
    const std::string wrapped = "/" + path + "/";
    for (const char* bad : {"//", "/./", "/../"}) {
        if (wrapped.find(bad) != std::string::npos) return false;
    }
    return true;
}

void checkFrame(const fast::Frame& frame, std::string_view source, bool fromReceiver) {
    FUZZ_CHECK(fast::encodeFrame(frame) == source, "a frame re-encodes to the bytes it came from");
    const bool receivers = std::holds_alternative<fast::Answer>(frame) ||
                           std::holds_alternative<fast::Verdict>(frame) ||
                           std::holds_alternative<fast::Holdings>(frame);
    FUZZ_CHECK(receivers == fromReceiver, "a frame comes only from the side that sends its type");
    if (const auto* restart = std::get_if<fast::Restart>(&frame))
        FUZZ_CHECK(restart->index < 4096 && source.size() == 9, "a restart names one of 4096 entries in 4 bytes");
    if (const auto* resumed = std::get_if<fast::Continue>(&frame))
        FUZZ_CHECK(resumed->index < 4096 && source.size() == 9, "a continue names one of 4096 entries in 4 bytes");
    if (const auto* offer = std::get_if<fast::Offer>(&frame)) {
        FUZZ_CHECK(offer->version >= 1 && offer->version <= fast::kVersion,
                   "an offer is of a version this copy speaks");
        FUZZ_CHECK(!offer->entries.empty() && offer->entries.size() <= 4096, "an offer has 1 to 4096 entries");
        for (const fast::Entry& entry : offer->entries) {
            FUZZ_CHECK(isSafePath(entry.path), "an offer's paths are relative, UTF-8, without NUL");
            FUZZ_CHECK(entry.size >= 0 && entry.size <= offer->totalSize, "sizes are within the total");
        }
    }
    if (const auto* holdings = std::get_if<fast::Holdings>(&frame)) {
        const auto& all = holdings->holdings;
        FUZZ_CHECK(!all.empty() && all.size() <= 4096 && source.size() == 9 + 44 * all.size(),
                   "holdings are 1 to 4096 of 44 bytes each");
        for (std::size_t i = 0; i < all.size(); ++i) {
            FUZZ_CHECK(all[i].index < 4096 && (i == 0 || all[i].index > all[i - 1].index),
                       "holdings name distinct entries in rising order");
            FUZZ_CHECK(all[i].held.offset > 0, "a holding holds at least one byte");
        }
    }
    if (const auto* match = std::get_if<fast::HoldingsMatch>(&frame)) {
        FUZZ_CHECK(
            !match->matches.empty() && match->matches.size() <= 4096 && source.size() == 9 + match->matches.size(),
            "a match answers 1 to 4096 holdings a byte each");
    }
    if (const auto* verdict = std::get_if<fast::Verdict>(&frame)) {
        FUZZ_CHECK(verdict->reason.size() <= 256 && fuzz::isValidUtf8(verdict->reason), "a reason is short UTF-8");
    }
}

fast::FrameDecoder decoderFor(bool fromReceiver) {
    return fromReceiver ? fast::FrameDecoder::fromReceiver() : fast::FrameDecoder::fromSender();
}

// Feeds `stream` in pieces whose sizes `nextPiece` draws, checking each step.
template <typename NextPiece>
Decoded decode(bool fromReceiver, std::string_view stream, NextPiece nextPiece) {
    fast::FrameDecoder decoder = decoderFor(fromReceiver);
    FUZZ_CHECK(decoder.maxBuffered() <= fast::kHeaderSize + fast::kMaxOfferBody, "the cap is at most one offer");
    Decoded decoded;
    std::size_t frameStart = 0;
    std::size_t offset = 0;
    try {
        while (offset < stream.size()) {
            std::string_view input = stream.substr(offset, nextPiece());
            const std::size_t given = input.size();
            std::optional<fast::Frame> frame = decoder.feed(input);
            offset += given - input.size();
            FUZZ_CHECK(decoder.buffered() <= decoder.maxBuffered(), "the decoder holds at most its cap");
            if (!frame) {
                FUZZ_CHECK(input.empty(), "a feed without a frame takes every byte");
                continue;
            }
            FUZZ_CHECK(decoder.buffered() == 0, "a frame leaves nothing behind");
            checkFrame(*frame, stream.substr(frameStart, offset - frameStart), fromReceiver);
            decoded.frames.push_back(std::move(*frame));
            frameStart = offset;
        }
        FUZZ_CHECK(decoder.buffered() == offset - frameStart, "the unfinished frame is all that is held");
    } catch (const fast::FormatError&) {
        decoded.broken = true;
    }
    return decoded;
}

void checkDatagrams(std::string_view stream) {
    if (const std::optional<fast::Probe> probe = fast::decodeProbe(stream))
        FUZZ_CHECK(fast::encodeProbe(*probe) == stream, "a probe re-encodes to itself");
    if (const std::optional<fast::ProbeAnswer> answer = fast::decodeProbeAnswer(stream))
        FUZZ_CHECK(fast::encodeProbeAnswer(*answer) == stream, "a probe answer re-encodes to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) return 0;
    const bool fromReceiver = bytes[0] & 1;
    const unsigned seed = bytes[0] >> 1;
    const std::string_view stream(reinterpret_cast<const char*>(bytes) + 1, size - 1);

    const Decoded whole = decode(fromReceiver, stream, [&] { return stream.size(); });
    if (seed != 0) {
        std::minstd_rand pieces(seed);
        const Decoded pieced = decode(fromReceiver, stream, [&] { return 1 + pieces() % (4 * seed); });
        FUZZ_CHECK(pieced.frames == whole.frames && pieced.broken == whole.broken,
                   "pieces give the same frames as the whole stream");
    }
    checkDatagrams(stream);
    return 0;
}
