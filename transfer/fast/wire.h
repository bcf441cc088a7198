// The wire format of the fast mode, spoken only between two copies of this
// program. Every integer is big-endian (network byte order).
//
// Finding a fast copy: before its classic "OK" probe, a sender sends one
// probe datagram to UDP 6668; a copy with the fast mode answers to the
// probe's source address and port. Classic copies take both tags for unknown
// datagrams and ignore them (see wire::classify), so a sender that hears no
// answer goes on as before.
//
//   probe   "FX" version(2) nonce(8)                12 bytes
//   answer  "FY" version(2) nonce(8) tcpPort(2)     14 bytes
//
// The answer repeats the probe's random nonce, so that an answer to another
// or an earlier probe is told apart.
//
// Versions start at 1. Each side names the highest it speaks (kVersion) in
// its datagram; the sender then speaks the lower of the two and names it in
// its Offer, and a receiver reads offers of every version from 1 to its
// own. Version 2 adds Continue and Restart: with version 1 a sender whose
// first bytes differ from the ones the receiver holds can only close the
// connection, and the file starts over at the next send. Version 3 adds
// Holdings and HoldingsMatch: the receiver learns which of the files it
// already holds are the sender's before it answers, so that it keeps those,
// asks its user only about the others, and a set sent again after a break
// goes on where it stopped (Continue and Restart are then not sent). It also
// adds the answers Exists and NoSpace and the verdict DiskFull, which a
// receiver sends only in an exchange of version 3 or later: older senders
// take an unknown code for broken frames. From version 3 on a sender reads
// any status and code it does not know as the generic one (Declined, Other).
//
// TLS is a capability beside the version, not a version of its own: the top
// bit of the version field (kTlsCapability) says that the copy runs TLS 1.3
// on its connections, whatever version it speaks, so that the versions stay
// free for frames and the two grow apart. Older copies read the field as a
// version above their own and speak their own, as with any newer peer. When
// both datagrams carry the bit, the sender's connection starts with a TLS
// handshake (the receiver tells it from a plain Offer by its first byte,
// 0x16 against 0x01); inside it, before the Offer, the two sides trade the
// short code's three frames (see "The short code's frames" below), and
// everything after runs as on a plain connection. A receiver that put the
// bit in its answer takes a plain connection only with the nonce of a probe
// that did not carry it: a connection stripped of TLS on the way is refused.
//
// The transfer: the sender connects to the answer's TCP port and the two
// exchange frames, each a header of type(1) and body length(4), then the
// body. In this order:
//
//   sender                               receiver
//   Offer                          ->
//                                  <-    Holdings       (version 3, when it
//   HoldingsMatch                  ->                    holds anything)
//                                  <-    Answer
//   (Accepted only) for each entry, in the offer's order:
//     Continue or Restart          ->    (version 2, held bytes only)
//     raw bytes                    ->
//     FileDigest                   ->
//                                  <-    Verdict
//
// The raw bytes are the entry's from its Resume offset on, or all of them
// after a Restart. They are not framed: both sides know their count from the
// offer, the answer and the frame before them. With version 2 an entry that
// the Answer gave held bytes (an offset above 0) starts with exactly one
// frame that says whether those bytes are the sender's own first ones:
// Continue (they are, the rest follows) or Restart (they are not: the whole
// entry follows, and the receiver drops what it holds). Without it the
// receiver could not tell the frame from raw bytes that happen to look like
// one.
//
// With version 3 a receiver that holds bytes of any entry (a partial file
// left by a broken transfer, or a finished file of the entry's size) first
// names them in Holdings, and the sender says for each whether they are its
// own first bytes in HoldingsMatch. The Answer then gives held bytes only
// where the sender said so; an entry held whole (offset == size) is kept as
// it is: no raw bytes, only its FileDigest, which the receiver checks.
//
// An Answer other than Accepted ends the exchange; so does a Verdict, which
// the receiver may also send early, to stop a transfer it cannot finish (a
// failed write). A sender never sends Answer or Verdict, a receiver never
// Offer, Continue, Restart or FileDigest; either side may close the
// connection at any time, and an exchange that ends before the Verdict has
// failed. Holdings comes only from the receiver and HoldingsMatch only from
// the sender, at most once each, before the Answer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "transfer/errors.h"
#include "transfer/wire.h"

namespace transfer::fast {

inline constexpr std::uint16_t kVersion = 3;
// The version field's top bit: the copy runs TLS on its fast connections.
// The other 15 bits are the version.
inline constexpr std::uint16_t kTlsCapability = 0x8000;
// The first version whose senders read the answers Exists and NoSpace and the
// verdict DiskFull.
inline constexpr std::uint16_t kReasonsVersion = 3;
// The first version that checks what the receiver holds before the Answer
// (Holdings and HoldingsMatch) in place of Continue and Restart.
inline constexpr std::uint16_t kHoldingsVersion = 3;
// The TCP port a receiver listens on unless told otherwise: the number of the
// datagrams' port, so that one number is opened in a firewall for both.
inline constexpr auto kDefaultTcpPort = static_cast<std::uint16_t>(wire::kPort);

// Bytes that break the format, from a peer or in a frame about to be sent.
// The connection is then closed.
class FormatError : public Exception {
public:
    using Exception::Exception;
};

// --- The datagrams over UDP ---

inline constexpr std::string_view kProbeTag = "FX";
inline constexpr std::string_view kProbeAnswerTag = "FY";
inline constexpr std::size_t kProbeSize = 12;
inline constexpr std::size_t kProbeAnswerSize = 14;

// `version` is the number without kTlsCapability, which `tls` tells.
struct Probe {
    std::uint16_t version = kVersion;
    std::uint64_t nonce = 0;
    bool tls = false;
    bool operator==(const Probe&) const = default;
};

struct ProbeAnswer {
    std::uint16_t version = kVersion;
    std::uint64_t nonce = 0;
    std::uint16_t tcpPort = kDefaultTcpPort;
    bool tls = false;
    bool operator==(const ProbeAnswer&) const = default;
};

std::string encodeProbe(const Probe& probe);
std::string encodeProbeAnswer(const ProbeAnswer& answer);
// The datagram read as a probe or an answer: nothing unless it has the tag,
// exactly the length, a version of at least 1 (beside the capability bit)
// and (an answer) a port other than 0.
std::optional<Probe> decodeProbe(std::string_view datagram);
std::optional<ProbeAnswer> decodeProbeAnswer(std::string_view datagram);

// --- The frames over TCP ---

inline constexpr std::size_t kHeaderSize = 5;          // type(1) body length(4)
inline constexpr std::size_t kMaxPathBytes = 4096;     // one entry's path
inline constexpr std::size_t kMaxEntries = 4096;       // entries of one offer
inline constexpr std::size_t kMaxOfferBody = 1 << 20;  // so long paths leave room for fewer entries
inline constexpr std::size_t kMaxReasonBytes = 256;    // a Verdict's reason
inline constexpr std::size_t kDigestSize = 32;

enum class FrameType : std::uint8_t {
    Offer = 1,
    Answer = 2,
    FileDigest = 3,
    Verdict = 4,
    Restart = 5,        // from version 2
    Continue = 6,       // from version 2
    Holdings = 7,       // from version 3
    HoldingsMatch = 8,  // from version 3
};

using Digest = std::array<std::uint8_t, kDigestSize>;  // a SHA-256

// One file of an offer. The path is relative: UTF-8 without NUL, components
// separated by "/", none of them empty, "." or "..".
struct Entry {
    std::string path;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;  // since 1970-01-01 UTC; before it is negative
    bool operator==(const Entry&) const = default;
};

// Body: version(2) flags(2) nonce(8) totalSize(8) count(4), then per entry
// pathLength(2) path size(8) modifiedNs(8). The version is the one both
// sides agreed on, 1 to kVersion; no flag is defined yet, so flags is 0; the
// nonce is the probe's, which ties the connection to the probe the receiver
// answered; totalSize is the sum of the entries' sizes; 1 to kMaxEntries
// entries (one for a single file); sizes and their sum are at most 2^63-1.
struct Offer {
    std::uint16_t version = kVersion;
    std::uint16_t flags = 0;
    std::uint64_t nonce = 0;
    std::int64_t totalSize = 0;
    std::vector<Entry> entries;
    bool operator==(const Offer&) const = default;
};

// The first bytes of a stream that carries an Offer, up to and including its
// nonce: the header, version, flags and nonce.
inline constexpr std::size_t kOfferOpeningSize = kHeaderSize + 2 + 2 + 8;

// The nonce named by the first kOfferOpeningSize bytes of a sender's stream;
// nothing when they do not open an Offer.
std::optional<std::uint64_t> offerNonceIn(std::string_view opening);

// Exists: files of the set are there and the receiver would not replace
// them; NoSpace: what is missing does not fit its folder (from version 3).
// Any other status above 0 is read as a refusal with no Resume, told as
// Declined.
enum class AnswerStatus : std::uint8_t { Accepted = 1, Declined = 2, Busy = 3, Exists = 4, NoSpace = 5 };

// What the receiver already holds of one entry: its first `offset` bytes,
// whose SHA-256 is `heldDigest`. Offset 0 (nothing held) has an all-zero
// digest. The sender checks the digest against its own first bytes and
// sends only the rest.
struct Resume {
    std::int64_t offset = 0;
    Digest heldDigest{};
    bool operator==(const Resume&) const = default;
};

// Body: status(1) count(4), then per entry offset(8) heldDigest(32).
// Accepted has one Resume per entry of the offer; every refusal (Declined:
// the user or the receiver's rules said no, Busy: another transfer runs,
// Exists, NoSpace) has none.
struct Answer {
    AnswerStatus status = AnswerStatus::Declined;
    std::vector<Resume> resumes;
    bool operator==(const Answer&) const = default;
};

// Body: index(4) digest(32): the SHA-256 of the whole entry `index`, its
// resumed first bytes included.
struct FileDigest {
    std::uint32_t index = 0;
    Digest digest{};
    bool operator==(const FileDigest&) const = default;
};

// DiskFull (from version 3): a write failed for want of space, a
// WriteError of its own. Any other code above 0 is read as Other.
enum class VerdictCode : std::uint8_t { Ok = 1, DigestMismatch = 2, WriteError = 3, Other = 4, DiskFull = 5 };

// Body: code(1), then the reason to the end of the body: UTF-8 without NUL,
// at most kMaxReasonBytes.
struct Verdict {
    VerdictCode code = VerdictCode::Ok;
    std::string reason;
    bool operator==(const Verdict&) const = default;
};

// Body: index(4). Sent in place of the raw bytes of entry `index`, whose
// Resume offset was above 0: the bytes the receiver holds are not the
// sender's, so it drops them, and the entry's bytes follow from byte 0.
struct Restart {
    std::uint32_t index = 0;
    bool operator==(const Restart&) const = default;
};

// Body: index(4). Sent before the raw bytes of entry `index`, whose Resume
// offset was above 0: the bytes the receiver holds are the sender's own,
// and the entry's bytes follow from that offset.
struct Continue {
    std::uint32_t index = 0;
    bool operator==(const Continue&) const = default;
};

// What the receiver holds of one entry, named before its Answer.
struct Holding {
    std::uint32_t index = 0;
    Resume held;  // offset above 0
    bool operator==(const Holding&) const = default;
};

// Body: count(4), then per holding index(4) offset(8) heldDigest(32). From
// 1 to kMaxEntries holdings, in rising order of their entries, at most one
// per entry, each holding at least one byte.
struct Holdings {
    std::vector<Holding> holdings;
    bool operator==(const Holdings&) const = default;
};

// Body: count(4), then one byte per holding of the Holdings it answers, in
// its order: 1 when the held bytes are the sender's own first ones, 0 when
// they are not.
struct HoldingsMatch {
    std::vector<bool> matches;
    bool operator==(const HoldingsMatch&) const = default;
};

using Frame = std::variant<Offer, Answer, FileDigest, Verdict, Restart, Continue, Holdings, HoldingsMatch>;

// The frame's header and body. Raises FormatError for a frame the format
// cannot carry (a path too long, a count over the cap...), before anything
// is sent.
std::string encodeFrame(const Frame& frame);

// Raises FormatError unless `answer` fits `offer`: an accepted answer has a
// Resume for each entry, none past the entry's end.
void checkAnswerFitsOffer(const Offer& offer, const Answer& answer);
// The same for holdings: each names an entry of the offer, and none holds
// more than the entry's size.
void checkHoldingsFitOffer(const Offer& offer, const Holdings& holdings);

// Reads frames from bytes as they arrive on a connection, in pieces of any
// size. It holds at most one frame's header and body, and a header whose
// type the peer may not send, or whose length is over that type's cap, is
// refused before any of the body is taken.
class FrameDecoder {
public:
    static FrameDecoder fromSender();    // Offer, FileDigest, Restart, Continue and HoldingsMatch
    static FrameDecoder fromReceiver();  // Answer, Verdict and Holdings

    // Takes bytes from the front of `input` up to the end of the frame being
    // read, never further, and removes them from `input`. Returns that frame
    // once it is whole (the next call starts another); nothing while it needs
    // more bytes. Raises FormatError when the bytes break the format; the
    // decoder is then of no further use.
    std::optional<Frame> feed(std::string_view& input);

    // The bytes held of the frame being read; 0 between frames, so a
    // connection that ends with more than 0 ended inside a frame.
    std::size_t buffered() const { return buffer_.size(); }
    // The most that buffered() can reach for the frames this decoder takes.
    std::size_t maxBuffered() const;

private:
    explicit FrameDecoder(std::vector<FrameType> accepted) : accepted_(std::move(accepted)) {}
    // Moves bytes from `input` until the buffer holds `size`.
    void takeUpTo(std::size_t size, std::string_view& input);
    void checkHeader() const;
    FrameType headerType() const;
    std::size_t frameSize() const;

    std::vector<FrameType> accepted_;
    std::string buffer_;
};

// --- The short code's frames ---
//
// On a TLS connection, right after the handshake, the connecting side and the
// accepting side trade three frames, with the header of the other frames and
// a body of exactly 32 bytes (transfer/fast/short_code.h):
//
//   connecting                           accepting
//   CodeCommitment  SHA-256(ra)    ->
//                                  <-    CodeNonce  rb
//   CodeReveal      ra             ->
//
// and the sender's Offer follows once its user trusts the peer. Their types
// lie far from the session's frames, which may grow from 7 on.
enum class CodeFrameType : std::uint8_t { Commitment = 0x41, Nonce = 0x42, Reveal = 0x43 };
inline constexpr std::size_t kCodeFrameBody = 32;
inline constexpr std::size_t kCodeFrameSize = kHeaderSize + kCodeFrameBody;

// The frame; raises FormatError unless `body` has kCodeFrameBody bytes.
std::string encodeCodeFrame(CodeFrameType type, std::string_view body);

// Reads the one code frame expected next, from bytes in pieces of any size,
// taking none past its end; holds at most kCodeFrameSize bytes.
class CodeFrameReader {
public:
    explicit CodeFrameReader(CodeFrameType expected) : expected_(expected) {}
    // The frame's body once whole; nothing while it needs more. Raises
    // FormatError for any other type or length, as soon as the header shows
    // it.
    std::optional<std::string> feed(std::string_view& input);
    CodeFrameType expected() const noexcept { return expected_; }

private:
    CodeFrameType expected_;
    std::string buffer_;
};

}  // namespace transfer::fast
