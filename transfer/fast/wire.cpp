#include "transfer/fast/wire.h"

#include "transfer/utf8.h"

#include <algorithm>
#include <concepts>
#include <limits>
#include <tuple>
#include <type_traits>

namespace transfer::fast {

namespace {

constexpr std::uint64_t kMaxSize = std::numeric_limits<std::int64_t>::max();
constexpr std::size_t kResumeSize = 8 + kDigestSize;
constexpr std::size_t kHoldingSize = 4 + kResumeSize;

// Bytes appended as big-endian integers.
class Writer {
public:
    template <std::unsigned_integral T>
    void put(T value) {
        for (int shift = 8 * (sizeof(T) - 1); shift >= 0; shift -= 8)
            bytes_.push_back(static_cast<char>(value >> shift));
    }
    void put(std::string_view bytes) { bytes_.append(bytes); }
    void put(const Digest& digest) { bytes_.append(digest.begin(), digest.end()); }
    std::string take() { return std::move(bytes_); }

private:
    std::string bytes_;
};

// Big-endian integers read from the front of a body; reading past its end
// breaks the format.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    template <std::unsigned_integral T>
    T get() {
        T value = 0;
        for (char byte : bytes(sizeof(T))) value = static_cast<T>(value << 8) | static_cast<unsigned char>(byte);
        return value;
    }
    std::string_view bytes(std::size_t count) {
        if (count > bytes_.size()) throw FormatError("fast mode: a frame ends inside a field");
        const std::string_view taken = bytes_.substr(0, count);
        bytes_.remove_prefix(count);
        return taken;
    }
    Digest digest() {
        Digest digest{};
        std::ranges::copy(bytes(digest.size()), digest.begin());
        return digest;
    }
    std::string_view rest() { return bytes(bytes_.size()); }
    void requireEnd() const {
        if (!bytes_.empty()) throw FormatError("fast mode: a frame has bytes after its last field");
    }

private:
    std::string_view bytes_;
};

[[noreturn]] void fail(std::string_view fault) { throw FormatError("fast mode: " + std::string(fault)); }

void require(bool holds, std::string_view fault) {
    if (!holds) fail(fault);
}

void requireText(std::string_view text, std::string_view what) {
    require(utf8::isValid(text), std::string(what) + " is not UTF-8");
    require(text.find('\0') == std::string_view::npos, std::string(what) + " holds a NUL");
}

void requirePath(std::string_view path) {
    require(!path.empty(), "a path is empty");
    if (path.size() > kMaxPathBytes) fail("a path is longer than " + std::to_string(kMaxPathBytes) + " bytes");
    requireText(path, "a path");
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view component = path.substr(start, end - start);
        require(!component.empty() && component != "." && component != "..",
                "a path is absolute or has an empty, \".\" or \"..\" component");
        start = end + 1;
    }
}

void requireSize(std::uint64_t size) { require(size <= kMaxSize, "a size is over 2^63-1"); }

void validate(const Offer& offer) {
    require(offer.version >= 1 && offer.version <= kVersion, "an offer of another version");
    require(offer.flags == 0, "an offer with an unknown flag");
    if (offer.entries.empty() || offer.entries.size() > kMaxEntries)
        fail("an offer without entries or over " + std::to_string(kMaxEntries));
    std::int64_t sum = 0;
    for (const Entry& entry : offer.entries) {
        requirePath(entry.path);
        require(entry.size >= 0, "a negative size");
        require(entry.size <= std::numeric_limits<std::int64_t>::max() - sum, "the sizes add up past 2^63-1");
        sum += entry.size;
    }
    require(offer.totalSize == sum, "an offer's total is not the sum of its sizes");
}

void validate(const Resume& resume) {
    require(resume.offset >= 0, "a negative resume offset");
    require(resume.offset > 0 || resume.heldDigest == Digest{}, "a digest for nothing held");
}

void validate(const Answer& answer) {
    // A status this copy does not know is a refusal of a later version.
    const bool accepted = answer.status == AnswerStatus::Accepted;
    require(static_cast<std::uint8_t>(answer.status) != 0, "an unknown answer");
    require(accepted ? !answer.resumes.empty() && answer.resumes.size() <= kMaxEntries : answer.resumes.empty(),
            "an answer with the wrong number of entries");
    std::ranges::for_each(answer.resumes, [](const Resume& resume) { validate(resume); });
}

void validate(const FileDigest& fileDigest) { require(fileDigest.index < kMaxEntries, "a digest of no entry"); }

void validate(const Restart& restart) { require(restart.index < kMaxEntries, "a restart of no entry"); }

void validate(const Continue& resumed) { require(resumed.index < kMaxEntries, "a continue of no entry"); }

void validate(const Holdings& holdings) {
    const auto& all = holdings.holdings;
    require(!all.empty() && all.size() <= kMaxEntries, "holdings without entries or over the cap");
    for (std::size_t i = 0; i < all.size(); ++i) {
        require(all[i].index < kMaxEntries, "a holding of no entry");
        require(i == 0 || all[i].index > all[i - 1].index, "holdings out of order or repeated");
        require(all[i].held.offset > 0, "a holding of nothing");
        validate(all[i].held);
    }
}

void validate(const HoldingsMatch& match) {
    require(!match.matches.empty() && match.matches.size() <= kMaxEntries, "a match without entries or over the cap");
}

void validate(const Verdict& verdict) {
    // A code this copy does not know is a failure of a later version.
    require(static_cast<std::uint8_t>(verdict.code) != 0, "an unknown verdict");
    if (verdict.reason.size() > kMaxReasonBytes)
        fail("a verdict's reason is over " + std::to_string(kMaxReasonBytes) + " bytes");
    requireText(verdict.reason, "a verdict's reason");
}

std::size_t maxBody(FrameType type) {
    switch (type) {
        case FrameType::Offer:
            return kMaxOfferBody;
        case FrameType::Answer:
            return 1 + 4 + kMaxEntries * kResumeSize;
        case FrameType::FileDigest:
            return 4 + kDigestSize;
        case FrameType::Verdict:
            return 1 + kMaxReasonBytes;
        case FrameType::Restart:
        case FrameType::Continue:
            return 4;
        case FrameType::Holdings:
            return 4 + kMaxEntries * kHoldingSize;
        case FrameType::HoldingsMatch:
            return 4 + kMaxEntries;
    }
    return 0;
}

FrameType typeOf(const Frame& frame) {
    return std::visit(
        [](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, Offer>) return FrameType::Offer;
            if constexpr (std::is_same_v<T, Answer>) return FrameType::Answer;
            if constexpr (std::is_same_v<T, FileDigest>) return FrameType::FileDigest;
            if constexpr (std::is_same_v<T, Restart>) return FrameType::Restart;
            if constexpr (std::is_same_v<T, Continue>) return FrameType::Continue;
            if constexpr (std::is_same_v<T, Holdings>) return FrameType::Holdings;
            if constexpr (std::is_same_v<T, HoldingsMatch>) return FrameType::HoldingsMatch;
            return FrameType::Verdict;
        },
        frame);
}

void putBody(Writer& out, const Offer& offer) {
    out.put(offer.version);
    out.put(offer.flags);
    out.put(offer.nonce);
    out.put(static_cast<std::uint64_t>(offer.totalSize));
    out.put(static_cast<std::uint32_t>(offer.entries.size()));
    for (const Entry& entry : offer.entries) {
        out.put(static_cast<std::uint16_t>(entry.path.size()));
        out.put(entry.path);
        out.put(static_cast<std::uint64_t>(entry.size));
        out.put(static_cast<std::uint64_t>(entry.modifiedNs));
    }
}

void putBody(Writer& out, const Answer& answer) {
    out.put(static_cast<std::uint8_t>(answer.status));
    out.put(static_cast<std::uint32_t>(answer.resumes.size()));
    for (const Resume& resume : answer.resumes) {
        out.put(static_cast<std::uint64_t>(resume.offset));
        out.put(resume.heldDigest);
    }
}

void putBody(Writer& out, const FileDigest& fileDigest) {
    out.put(fileDigest.index);
    out.put(fileDigest.digest);
}

void putBody(Writer& out, const Verdict& verdict) {
    out.put(static_cast<std::uint8_t>(verdict.code));
    out.put(verdict.reason);
}

void putBody(Writer& out, const Restart& restart) { out.put(restart.index); }

void putBody(Writer& out, const Continue& resumed) { out.put(resumed.index); }

void putBody(Writer& out, const Holdings& holdings) {
    out.put(static_cast<std::uint32_t>(holdings.holdings.size()));
    for (const Holding& holding : holdings.holdings) {
        out.put(holding.index);
        out.put(static_cast<std::uint64_t>(holding.held.offset));
        out.put(holding.held.heldDigest);
    }
}

void putBody(Writer& out, const HoldingsMatch& match) {
    out.put(static_cast<std::uint32_t>(match.matches.size()));
    for (const bool matches : match.matches) out.put(static_cast<std::uint8_t>(matches ? 1 : 0));
}

std::int64_t getSize(Reader& in) {
    const auto size = in.get<std::uint64_t>();
    requireSize(size);
    return static_cast<std::int64_t>(size);
}

// A count announced by the peer, checked before anything is reserved for it.
std::size_t getCount(Reader& in, std::size_t limit) {
    const auto count = in.get<std::uint32_t>();
    require(count <= limit, "a count over the cap");
    return count;
}

Offer getOffer(Reader& in) {
    Offer offer;
    offer.version = in.get<std::uint16_t>();
    offer.flags = in.get<std::uint16_t>();
    offer.nonce = in.get<std::uint64_t>();
    offer.totalSize = getSize(in);
    offer.entries.resize(getCount(in, kMaxEntries));
    for (Entry& entry : offer.entries) {
        entry.path = in.bytes(in.get<std::uint16_t>());
        entry.size = getSize(in);
        entry.modifiedNs = static_cast<std::int64_t>(in.get<std::uint64_t>());
    }
    return offer;
}

Answer getAnswer(Reader& in) {
    Answer answer;
    answer.status = static_cast<AnswerStatus>(in.get<std::uint8_t>());
    answer.resumes.resize(getCount(in, kMaxEntries));
    for (Resume& resume : answer.resumes) {
        resume.offset = getSize(in);
        resume.heldDigest = in.digest();
    }
    return answer;
}

Holdings getHoldings(Reader& in) {
    Holdings holdings;
    holdings.holdings.resize(getCount(in, kMaxEntries));
    for (Holding& holding : holdings.holdings) {
        holding.index = in.get<std::uint32_t>();
        holding.held.offset = getSize(in);
        holding.held.heldDigest = in.digest();
    }
    return holdings;
}

HoldingsMatch getHoldingsMatch(Reader& in) {
    HoldingsMatch match;
    match.matches.resize(getCount(in, kMaxEntries));
    for (std::size_t i = 0; i < match.matches.size(); ++i) {
        const auto byte = in.get<std::uint8_t>();
        require(byte <= 1, "a match that is neither yes nor no");
        match.matches[i] = byte == 1;
    }
    return match;
}

FileDigest getFileDigest(Reader& in) {
    FileDigest fileDigest;
    fileDigest.index = in.get<std::uint32_t>();
    fileDigest.digest = in.digest();
    return fileDigest;
}

Verdict getVerdict(Reader& in) {
    Verdict verdict;
    verdict.code = static_cast<VerdictCode>(in.get<std::uint8_t>());
    verdict.reason = in.rest();
    return verdict;
}

Frame getFrame(FrameType type, std::string_view body) {
    Reader in(body);
    Frame frame;
    switch (type) {
        case FrameType::Offer:
            frame = getOffer(in);
            break;
        case FrameType::Answer:
            frame = getAnswer(in);
            break;
        case FrameType::FileDigest:
            frame = getFileDigest(in);
            break;
        case FrameType::Verdict:
            frame = getVerdict(in);
            break;
        case FrameType::Restart:
            frame = Restart{in.get<std::uint32_t>()};
            break;
        case FrameType::Continue:
            frame = Continue{in.get<std::uint32_t>()};
            break;
        case FrameType::Holdings:
            frame = getHoldings(in);
            break;
        case FrameType::HoldingsMatch:
            frame = getHoldingsMatch(in);
            break;
    }
    in.requireEnd();
    std::visit([](const auto& value) { validate(value); }, frame);
    return frame;
}

// A version above 0x7FFF would be read back as the capability: it is cut to
// the 15 bits the field has for it.
std::uint16_t withCapability(std::uint16_t version, bool tls) {
    return static_cast<std::uint16_t>((version & ~kTlsCapability) | (tls ? kTlsCapability : 0));
}

std::pair<std::uint16_t, bool> splitCapability(std::uint16_t field) {
    return {static_cast<std::uint16_t>(field & ~kTlsCapability), (field & kTlsCapability) != 0};
}

}  // namespace

std::string encodeProbe(const Probe& probe) {
    Writer out;
    out.put(kProbeTag);
    out.put(withCapability(probe.version, probe.tls));
    out.put(probe.nonce);
    return out.take();
}

std::string encodeProbeAnswer(const ProbeAnswer& answer) {
    Writer out;
    out.put(kProbeAnswerTag);
    out.put(withCapability(answer.version, answer.tls));
    out.put(answer.nonce);
    out.put(answer.tcpPort);
    return out.take();
}

std::optional<Probe> decodeProbe(std::string_view datagram) {
    if (datagram.size() != kProbeSize || !datagram.starts_with(kProbeTag)) return std::nullopt;
    Reader in(datagram.substr(kProbeTag.size()));
    Probe probe;
    std::tie(probe.version, probe.tls) = splitCapability(in.get<std::uint16_t>());
    probe.nonce = in.get<std::uint64_t>();
    if (probe.version == 0) return std::nullopt;
    return probe;
}

std::optional<ProbeAnswer> decodeProbeAnswer(std::string_view datagram) {
    if (datagram.size() != kProbeAnswerSize || !datagram.starts_with(kProbeAnswerTag)) return std::nullopt;
    Reader in(datagram.substr(kProbeAnswerTag.size()));
    ProbeAnswer answer;
    std::tie(answer.version, answer.tls) = splitCapability(in.get<std::uint16_t>());
    answer.nonce = in.get<std::uint64_t>();
    answer.tcpPort = in.get<std::uint16_t>();
    if (answer.version == 0 || answer.tcpPort == 0) return std::nullopt;
    return answer;
}

std::string encodeFrame(const Frame& frame) {
    Writer body;
    std::visit(
        [&body](const auto& value) {
            validate(value);
            putBody(body, value);
        },
        frame);
    const std::string bytes = body.take();
    const FrameType type = typeOf(frame);
    require(bytes.size() <= maxBody(type), "a frame over its cap");
    Writer out;
    out.put(static_cast<std::uint8_t>(type));
    out.put(static_cast<std::uint32_t>(bytes.size()));
    out.put(bytes);
    return out.take();
}

std::optional<std::uint64_t> offerNonceIn(std::string_view opening) {
    if (opening.size() < kOfferOpeningSize || opening.front() != static_cast<char>(FrameType::Offer))
        return std::nullopt;
    Reader in(opening.substr(kHeaderSize + 2 + 2, 8));
    return in.get<std::uint64_t>();
}

void checkAnswerFitsOffer(const Offer& offer, const Answer& answer) {
    if (answer.status != AnswerStatus::Accepted) return;
    require(answer.resumes.size() == offer.entries.size(), "an answer for another number of entries");
    for (std::size_t i = 0; i < answer.resumes.size(); ++i)
        require(answer.resumes[i].offset <= offer.entries[i].size, "a resume past the end of its entry");
}

void checkHoldingsFitOffer(const Offer& offer, const Holdings& holdings) {
    for (const Holding& holding : holdings.holdings) {
        require(holding.index < offer.entries.size(), "a holding of no entry of the offer");
        require(holding.held.offset <= offer.entries[holding.index].size, "a holding past the end of its entry");
    }
}

FrameDecoder FrameDecoder::fromSender() {
    return FrameDecoder(
        {FrameType::Offer, FrameType::FileDigest, FrameType::Restart, FrameType::Continue, FrameType::HoldingsMatch});
}

FrameDecoder FrameDecoder::fromReceiver() {
    return FrameDecoder({FrameType::Answer, FrameType::Verdict, FrameType::Holdings});
}

std::size_t FrameDecoder::maxBuffered() const {
    std::size_t largest = 0;
    for (FrameType type : accepted_) largest = std::max(largest, maxBody(type));
    return kHeaderSize + largest;
}

std::optional<Frame> FrameDecoder::feed(std::string_view& input) {
    takeUpTo(kHeaderSize, input);
    if (buffer_.size() < kHeaderSize) return std::nullopt;
    checkHeader();  // on every call, so that a refused header stays refused
    if (buffer_.size() == kHeaderSize) buffer_.reserve(frameSize());  // one allocation, within the cap
    takeUpTo(frameSize(), input);
    if (buffer_.size() < frameSize()) return std::nullopt;
    Frame frame = getFrame(headerType(), std::string_view(buffer_).substr(kHeaderSize));
    buffer_.clear();
    return frame;
}

void FrameDecoder::takeUpTo(std::size_t size, std::string_view& input) {
    if (buffer_.size() >= size) return;
    const std::size_t count = std::min(size - buffer_.size(), input.size());
    buffer_.append(input.substr(0, count));
    input.remove_prefix(count);
}

void FrameDecoder::checkHeader() const {
    const FrameType type = headerType();
    require(std::ranges::find(accepted_, type) != accepted_.end(), "a frame of a type this side does not take");
    require(frameSize() - kHeaderSize <= maxBody(type), "a frame longer than its type allows");
}

FrameType FrameDecoder::headerType() const { return static_cast<FrameType>(static_cast<unsigned char>(buffer_[0])); }

std::size_t FrameDecoder::frameSize() const {
    return kHeaderSize + Reader(std::string_view(buffer_).substr(1, kHeaderSize - 1)).get<std::uint32_t>();
}

// --- The short code's frames ---

std::string encodeCodeFrame(CodeFrameType type, std::string_view body) {
    if (body.size() != kCodeFrameBody) throw FormatError("fast mode: a code frame of the wrong size");
    Writer out;
    out.put(static_cast<std::uint8_t>(type));
    out.put(static_cast<std::uint32_t>(body.size()));
    out.put(body);
    return out.take();
}

std::optional<std::string> CodeFrameReader::feed(std::string_view& input) {
    const std::size_t wanted = std::min(input.size(), kCodeFrameSize - buffer_.size());
    buffer_.append(input.substr(0, wanted));
    input.remove_prefix(wanted);
    if (!buffer_.empty() && static_cast<std::uint8_t>(buffer_[0]) != static_cast<std::uint8_t>(expected_))
        throw FormatError("fast mode: not the code frame expected");
    if (buffer_.size() >= kHeaderSize) {
        Reader header(std::string_view(buffer_).substr(1, 4));
        if (header.get<std::uint32_t>() != kCodeFrameBody)
            throw FormatError("fast mode: a code frame of the wrong size");
    }
    if (buffer_.size() < kCodeFrameSize) return std::nullopt;
    std::string body = buffer_.substr(kHeaderSize);
    buffer_.clear();
    return body;
}

}  // namespace transfer::fast
