// What the transfer core tells the program around it: how a send ended, and
// what happens to each offer and reception. Front ends present these values;
// none of them learns an outcome back from a status text.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "transfer/file_set.h"

namespace transfer {

// Where a datagram came from.
struct Source {
    std::string ip;  // "a.b.c.d"
    int port = 0;
    bool operator==(const Source&) const = default;
};

// How a file travels: the classic datagrams, block by block, or the fast
// mode's TCP connection between two copies of this program.
enum class TransferMode { Classic, Fast };

// The request a send stopped at.
enum class SendStep { None, Probe, Offer, Block, Close };

// Why a fast-mode send did not complete, as the receiver's answer or verdict
// or the connection's end tells it; None for a classic send, a completed one,
// and a failure of this copy (SendOutcome::error). Each front end tells it in
// its own words; none learns it back from a text.
enum class FastFailure {
    None,
    Declined,        // the receiving user, or the receiver's rules, declined the offer
    Exists,          // files are there and the receiver would not replace them
    Busy,            // the receiver is taking another transfer
    NoSpace,         // what is missing of the files does not fit the receiver's folder
    StillAsking,     // the receiving user did not answer within the offer's wait
    ConnectionLost,  // the connection ended before the receiver's verdict (the receiver quit)
    NoResponse,      // the receiver took nothing for the progress limit
    DigestMismatch,  // the receiver's copy is not the file sent
    DiskFull,        // the receiver's disk filled while writing
    WriteFailed,     // the receiver could not write a file
    Stopped,         // the receiver stopped the transfer for a reason of its own
};

struct SendOutcome {
    enum class Result {
        NotStarted,  // the open dialog was cancelled, or a send was already running
        Completed,   // every request was acknowledged
        Refused,     // the peer answered "NK" (to the offer: the user declined), or a fast
                     // receiver declined the offer or would not keep the file (fastFailure)
        Unanswered,  // no answer within the step's wait, or a fast connection that ended
        Failed,      // a failure of this copy: `error` holds it
    };

    Result result = Result::NotStarted;
    TransferMode mode = TransferMode::Classic;  // Fast once a fast connection was made
    SendStep step = SendStep::None;
    std::int64_t block = 0;  // 1 for the first block, when step is Block
    // The program's failure that ended the send, for the front end to report.
    std::exception_ptr error;
    std::filesystem::path file;
    std::string host;  // the host the send went to, as given
    // The file's size when it was opened; for several files, the sum of the
    // sizes of those opened and of the others when they were found.
    std::int64_t size = 0;
    std::int64_t bytesSent = 0;  // in acknowledged blocks, of every file
    // (fast mode) Bytes the receiver already held from an earlier, broken
    // send of the same files, and which were not sent again.
    std::int64_t bytesResumed = 0;
    // (fast mode) Why the receiver did not take the files, and the reason it
    // gave in its own words, if any (its program's language, at most 256
    // bytes of UTF-8).
    FastFailure fastFailure = FastFailure::None;
    std::string peerReason;
    std::chrono::nanoseconds elapsed{};  // from the probe to the end
    // For a send of several files: how many, and how many of them, from the
    // first, reached the peer whole. `file` is the one the send ended with.
    std::size_t fileCount = 1;
    std::size_t filesSent = 0;

    bool completed() const noexcept { return result == Result::Completed; }
    bool started() const noexcept { return result != Result::NotStarted; }
    // The failure's text; empty when there is none.
    std::string errorText() const;
};

// What a send of several files tells of each file as it goes, for a front
// end that presents them one by one. A set that goes over the fast mode in
// one offer tells only the start of its first file: its outcome says the rest.
class SendEvents {
public:
    virtual ~SendEvents() = default;
    // Before the file is opened; `index` counts from 0.
    virtual void fileStarted(const SetEntry& /*entry*/, std::size_t /*index*/, std::size_t /*count*/) {}
    // The file's transfer ended, told as a send of that file alone.
    virtual void fileEnded(const SetEntry& /*entry*/, std::size_t /*index*/, const SendOutcome& /*outcome*/) {}
};

// An offer as it arrived: the name shown to the user, the name suggested for
// saving it (made safe), the announced size, and who sent it.
struct OfferArrival {
    std::string name;
    std::string suggestedName;
    std::int32_t announcedSize = 0;
    Source source;
    TransferMode mode = TransferMode::Classic;
    std::size_t fileCount = 1;  // (fast mode) the files of a set; the name is the set's
    // The size offered in 64 bits: announcedSize is what a classic offer can
    // carry, while a fast-mode offer tells files of any size.
    std::int64_t size = 0;
};

// A reception: the file that is written, its peer, and the counts so far.
struct Reception {
    std::filesystem::path path;
    Source peer;
    std::int32_t announcedSize = 0;
    std::int64_t received = 0;
    // True when the peer's offer announced no usable size (files of 2 GiB
    // and more): the count cannot be compared with it.
    bool sizeUnknown = false;
    TransferMode mode = TransferMode::Classic;
    // (fast mode) More files of the same set follow this one.
    bool moreInSet = false;
    // (fast mode) The partial file that keeps what arrived of a reception
    // that ended unfinished, for a later offer of the same file to resume.
    std::optional<std::filesystem::path> partial{};
    bool sizesAgree() const noexcept { return sizeUnknown || received == announcedSize; }
};

// Why an offer got "NK".
enum class DeclineReason {
    User,    // the user cancelled the save dialog
    Policy,  // the admission policy declined it (see Admission)
    Exists,  // the user would not replace the files of a set that exist
    // The sender stopped waiting before the offer was answered (it hung up,
    // broke off or its wait passed): no answer goes, and no file is made.
    SenderLeft,
};

// Why a reception ended without its close.
enum class UnfinishedReason {
    ReplacedByOffer,  // another offer came and was taken
    WriteFailed,      // a block could not be written
    CloseFailed,      // the file could not be closed at the peer's close
    OverLimit,        // the peer sent more than the admission allowed
    Stopped,          // the program stopped it
    ConnectionLost,   // (fast mode) the connection ended or broke before the file was whole
    ContentDiffers,   // (fast mode) the file's SHA-256 differs from the sender's
    NoProgress,       // (fast mode) no byte of the file came for the progress limit
};

// Why an offer was declined: every reason the core and the front ends give.
// Each front end presents it in its own words (the command line's JSON key in
// cli/refusals.h); none learns it back from a text.
enum class Refusal {
    None,        // admitted
    Busy,        // another choice or reception is under way
    NotAllowed,  // the sender is not one the user allowed
    TooLarge,    // the offer is over the size the user allowed
    Exists,      // the user would not replace the files of a set that exist
    NoSpace,     // (fast mode) what is missing of a set does not fit the folder's file system
    BadPath,     // (fast mode) a set's paths are unsafe or collide
    Cancelled,   // the user cancelled the folder dialog of a set
    SenderLeft,  // the sender stopped waiting before the offer was answered
};

// The answer of an admission policy about one offer.
struct Admission {
    bool admitted = true;
    Refusal reason = Refusal::None;  // when declined
    std::string text;                // the reason for a user, when declined
    // At most this many bytes are acknowledged: the block that passes the
    // limit and every later one go unanswered, so the peer's send fails.
    std::optional<std::int64_t> byteLimit;

    static Admission admit(std::optional<std::int64_t> byteLimit = std::nullopt) {
        return {true, Refusal::None, {}, byteLimit};
    }
    static Admission decline(Refusal reason, std::string text) {
        return {false, reason, std::move(text), std::nullopt};
    }
};

// What an admission policy knows when it is asked about an offer, in either
// mode: a copy takes one reception at a time across both.
struct OfferQuery {
    const OfferArrival& offer;
    // A save dialog for an earlier offer, classic or fast, is shown, or a
    // fast offer waits for its sender's word on what the folder holds (its
    // dialog or reception comes next): asking the user again would stack
    // dialogs, and admitting would open a second reception.
    bool choicePending = false;
    // The reception that is open, classic or fast, if any, and how long since
    // its peer last sent a block (or had its offer accepted). An offer that
    // is admitted ends it as unfinished (ReplacedByOffer); a fast reception
    // keeps its partial file for a later offer to resume.
    const Reception* current = nullptr;
    std::chrono::nanoseconds sinceLastBlock{};
};

// Decides about every offer before the user is asked where to save it.
class AdmissionPolicy {
public:
    virtual ~AdmissionPolicy() = default;
    virtual Admission admit(const OfferQuery& query) = 0;
};

// The window's rule: one save dialog at a time. An offer that comes while
// one is shown is declined at once, so that a stream of offers cannot pile
// up dialogs. A classic offer replaces a classic reception, as the classic
// protocol has it; an open reception of the fast mode, or any open reception
// when the offer is fast, declines it. Everything else is asked about.
class OneChoiceAtATime : public AdmissionPolicy {
public:
    Admission admit(const OfferQuery& query) override;
};

// What happens to offers and receptions, for a front end to present. Each
// call comes after the status text that goes with it.
class ReceptionEvents {
public:
    virtual ~ReceptionEvents() = default;
    // Before the policy and the user are asked.
    virtual void offerArrived(const OfferArrival&) {}
    virtual void offerDeclined(const OfferArrival&, DeclineReason, const Admission&) {}
    // The offer was accepted: its file is made and open.
    virtual void savingTo(const Reception&) {}
    // After each block written.
    virtual void blockReceived(const Reception&) {}
    // The peer's close came: the file is closed. The sizes may differ.
    virtual void completed(const Reception&) {}
    virtual void unfinished(const Reception&, UnfinishedReason) {}
    // (fast mode) The peer's bytes broke the format: its connection was
    // closed. `what` says how, in English. Told once per connection, before
    // the end of a reception it interrupts.
    virtual void brokenFrames(const Source& /*peer*/, const std::string& /*what*/) {}
};

}  // namespace transfer
