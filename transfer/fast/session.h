// The two sides of one fast-mode transfer of a file or a set of files, over a connection to
// the other copy (see wire.h for the exchange). Each side is a state
// machine fed by its connection: the bytes that arrive, the connection's room
// for more, its end, and a regular look at the clock. Neither knows sockets
// or Qt: the platform layer's TCP connection drives them, and tests drive
// them over an in-memory pair.
//
// The sender hashes every byte it sends and the receiver every byte it
// writes; the receiver compares the two digests and says how it went in a
// Verdict, so a send completes only when the receiver holds the same bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/binary_file.h"
#include "transfer/events.h"
#include "transfer/fast/wire.h"
#include "transfer/file_set.h"
#include "transfer/interfaces.h"
#include "transfer/fast/receive_folder.h"
#include "transfer/sha256.h"

namespace transfer {

// The receiver's Verdict said its copy is not the file sent: its text says
// why, with the receiver's reason after it when it gave one.
class PeerVerdictError : public Exception {
public:
    using Exception::Exception;
};

// One connection to the other copy, as a session writes to it.
class FastStream {
public:
    virtual ~FastStream() = default;
    // Sends the bytes after everything given before. The stream holds what
    // the connection does not take at once; sessions write only frames (at
    // most one Offer, 1 MiB) and, for a file with no descriptor, one piece
    // of the file at a time, once pending() is 0.
    virtual void write(std::string_view bytes) = 0;
    // Bytes given to write() that the connection has not taken yet.
    virtual std::size_t pending() const = 0;
    // Sends up to `length` bytes of the file open on `fd` from `offset`,
    // after whatever write() holds, as many as the connection takes now; 0
    // when it takes none (the session's writable() comes when it has room).
    virtual std::size_t sendFileRange(int fd, std::int64_t offset, std::size_t length) = 0;
    // Ends the connection; nothing is sent or delivered after it.
    virtual void close() = 0;
};

// What a connection tells the session it carries. None of these is called
// while another runs (a save dialog shown from inside bytesArrived waits
// with the connection's reading held back).
class FastSession {
public:
    virtual ~FastSession() = default;
    // Takes bytes from the front of `bytes`; a session takes them all, and
    // drops those that come after its end.
    virtual void bytesArrived(std::string_view& bytes) = 0;
    // The connection has room for more: after a sendFileRange that took less
    // than asked, and when the bytes held from write() have all gone.
    virtual void writable() {}
    // The peer closed the connection, or it broke.
    virtual void connectionClosed() = 0;
    // A look at the clock, at least once a second while the session runs.
    virtual void checkDeadline() = 0;
    virtual bool finished() const = 0;
};

// How long each side waits, on its own clock.
struct FastLimits {
    // The offer must come this soon after the connection was made.
    std::chrono::milliseconds offer{5000};
    // Its first bytes, up to the probe's nonce, this soon: a sender writes
    // them as it connects, and a connection that shows no nonce of a probe
    // this copy answered is a stranger's, which must not hold the port.
    std::chrono::milliseconds nonce{2000};
    // The receiving user chooses where to save (as for a classic offer).
    std::chrono::milliseconds answer{30000};
    // The sender gives up when the connection takes no byte for this long,
    // or when the Verdict does not come this long after the last byte; the
    // receiver ends a reception when no byte of the file (nor its digest)
    // comes for this long. As long as a classic sender waits for each
    // acknowledgement.
    std::chrono::milliseconds progress{10000};
};

// The receiver holds bytes of a file that differ from the sender's first
// bytes, and the receiver speaks version 1, which cannot be told to start
// the file over: the sender ends the connection before any byte of that
// file, and the receiver then drops its partial file (see FastReceiver).
class HeldBytesDiffer : public Exception {
public:
    using Exception::Exception;
};

// The sending side: offers every file of its set, sends each from the bytes
// the receiver already holds on, with its digest, and waits for the Verdict.
// A file whose held bytes are not its own first ones is sent whole, after a
// Restart (version 2; with version 1 the send fails, see HeldBytesDiffer).
// Titles as in the classic mode: 傳送檔案:<the set's name>, the progress over
// the whole set, then 傳送完成! or 傳送失敗!.
class FastSender final : public FastSession {
public:
    struct Settings {
        std::uint64_t nonce = 0;  // the probe's, which ties the connection to it
        // The version the receiver's probe answer named; the offer carries
        // the lower of it and fast::kVersion.
        std::uint16_t version = fast::kVersion;
        std::string decimalSeparator = ".";
        FastLimits limits;
    };

    // The files are opened at start(), for their sizes, which fails the send
    // before any title when one cannot be; each is opened again at its turn.
    FastSender(WindowOps& window, FastStream& stream, Clock& clock, FileSet files, Settings settings);

    // Opens the files and sends the offer.
    void start();

    void bytesArrived(std::string_view& bytes) override;
    void writable() override;
    void connectionClosed() override;
    void checkDeadline() override;
    bool finished() const override { return state_ == State::Done; }

    // How the send ended, once finished(): Completed after an Ok Verdict;
    // Refused when the offer was declined; Unanswered when the peer went
    // silent or closed the connection before its Verdict; Failed with the
    // error for a failure of this copy, a broken frame from the peer, or a
    // Verdict other than Ok.
    const SendOutcome& outcome() const noexcept { return outcome_; }
    // The connection closed, or carried something other than this program's
    // frames, before any Answer: no copy of ours took the offer (another
    // program holds the port, or the receiver had no place for one more
    // connection), so the send may go on in the classic protocol. The title
    // then stays as it was.
    bool offerUnheard() const noexcept { return offerUnheard_; }

    // The piece of the file read, hashed and sent at a time.
    static constexpr std::size_t kPieceSize = 256 * 1024;

private:
    enum class State { Idle, Offering, SendingData, AwaitingVerdict, Done };

    void buildOffer();
    void checkOpening(std::string_view bytes);
    void handleFrame(const fast::Frame& frame);
    void handleAnswer(const fast::Answer& answer);
    void handleVerdict(const fast::Verdict& verdict);
    void sendData();
    void openEntry();
    bool readNextPiece();
    std::size_t sendPiece();
    void finishEntry();
    void noteProgress();
    void finish(SendOutcome::Result result, std::exception_ptr error = nullptr);
    void fail(std::exception_ptr error) { finish(SendOutcome::Result::Failed, std::move(error)); }

    WindowOps& window_;
    FastStream& stream_;
    Clock& clock_;
    Settings settings_;
    FileSet files_;
    State state_ = State::Idle;
    bool offerUnheard_ = false;
    SendOutcome outcome_;
    fast::Offer offer_;
    std::vector<fast::Resume> resumes_;  // the Answer's, one per entry
    std::size_t entry_ = 0;              // the entry being sent
    std::int64_t held_ = 0;              // its bytes the receiver holds, hashed but not sent
    std::int64_t doneBefore_ = 0;        // the sizes of the entries before it
    BinaryFile file_;
    Sha256 hash_;
    fast::FrameDecoder decoder_ = fast::FrameDecoder::fromReceiver();
    // The piece being sent: its bytes (kept only for a file with no
    // descriptor), where it starts and how much of it the connection took.
    std::vector<char> piece_;
    std::int64_t pieceOffset_ = 0;
    std::size_t pieceSize_ = 0;
    std::size_t pieceSent_ = 0;
    Clock::time_point startedAt_{};
    Clock::time_point dataStartedAt_{};
    Clock::time_point deadline_{};
};

// The receiving side: takes the offer, asks the policy and the user where to
// save it, writes and hashes each file, compares its digest with the
// sender's and sends the Verdict. Titles and events as in the classic mode,
// and 接收失敗! (with " 檔案內容與對方不符" for a digest that differs) when a
// reception ends without a whole, checked file.
//
// One file whose path names no folder is saved where the save dialog says,
// as in the classic mode; anything else is a set: its paths are checked
// (problemWithSetPaths), the user chooses one folder, is asked before any
// file there is replaced, and the set must fit the folder's free space.
// Every file is written into its partial file beside its target (see
// receive_folder.h) and takes the target's name once its digest matched; a
// device or pipe chosen in the save dialog is written as it is. Each file of
// a set is a Reception of its own for the events, and the titles show the
// whole set's progress. A partial left by an earlier, broken transfer of the
// same file is offered back as held bytes. A sender of version 2 then says
// whether they are its own first bytes (Continue) or not (Restart: the
// partial is emptied, and the whole file follows). A sender of version 1
// that holds other bytes ends the connection before any byte of that file;
// the partial is then removed, so the next offer starts the file over.
class FastReceiver final : public FastSession {
public:
    struct Settings {
        // Whether a nonce is that of a probe this copy answered; an offer
        // with another is refused without an answer. Every nonce passes
        // when this is not set.
        std::function<bool(std::uint64_t)> probeAnswered;
        // A save dialog for another offer is shown (see OfferQuery); none when
        // this is not set.
        std::function<bool()> choicePending;
        // The file this copy is sending, which a reception never replaces.
        std::function<std::optional<FileIdentity>()> fileBeingSent;
        FastLimits limits;
    };

    // Made when the connection from `peer` is accepted; the offer must come
    // within limits.offer from now.
    FastReceiver(WindowOps& window, FastStream& stream, AdmissionPolicy& policy, ReceptionEvents& events, Clock& clock,
                 Source peer, Settings settings);

    void bytesArrived(std::string_view& bytes) override;
    void connectionClosed() override;
    // Ends a connection whose offer is late and a reception whose sender has
    // sent nothing for limits.progress (its partial file kept); under a
    // limit longer than ReceivingSide::kStallTime, shows the stall note first.
    void checkDeadline() override;
    bool finished() const override { return state_ == State::Done; }

    // The connection's first bytes named the nonce of a probe this copy
    // answered: it comes from a copy that asked just now, not from a stranger
    // holding the port.
    bool nonceShown() const noexcept { return nonceShown_; }
    // The open reception; nothing when none is open.
    const Reception* reception() const noexcept { return receiving_ ? &reception_ : nullptr; }
    // When the open reception's sender last sent a byte of it, or had its
    // offer accepted.
    Clock::time_point lastDataAt() const noexcept { return lastDataAt_; }
    // Ends the transfer, keeping what was written: the program stops it.
    void stop();
    // The same for an offer taken in its place (ReplacedByOffer).
    void giveWay();

private:
    // AwaitingResumeChoice: a sender of version 2 owes Continue or Restart
    // for an entry answered with held bytes.
    enum class State { AwaitingOffer, Choosing, AwaitingResumeChoice, ReceivingData, AwaitingDigest, Done };

    void checkOpening(std::string_view bytes);
    void handleFrame(const fast::Frame& frame);
    void handleOffer(const fast::Offer& offer);
    void handleFileOffer(const fast::Entry& entry);
    void handleSetOffer(const fast::Offer& offer);
    // Asks the user for the set's folder and about files it would replace;
    // nothing when the offer was declined or the transfer ended meanwhile.
    std::optional<SetFolder> chooseSetFolder(const OfferArrival& arrival);
    void answerSet(const OfferArrival& arrival, const Admission& admission);
    std::optional<Admission> admit(const OfferArrival& arrival);
    void decline(const OfferArrival& arrival, DeclineReason reason, const Admission& admission,
                 fast::AnswerStatus status);
    void accept(const SavePlace& place, const fast::Entry& offered, const OfferArrival& arrival,
                const Admission& admission);
    void acceptSet(const Admission& admission);
    void startEntry();
    void describeEntry();
    void hashHeldBytes();
    void beginEntry();
    void receiveData(std::string_view& bytes);
    void writePiece(std::string_view piece);
    void showProgress();
    std::int64_t setReceived() const { return setDone_ + reception_.received; }
    void handleRestart();
    void handleDigest(const fast::FileDigest& digest);
    void finishEntry();
    void sendVerdict(fast::VerdictCode code, std::string_view reason);
    void releaseFolder();
    // Ends the exchange; an open reception ends unfinished for `why`, after
    // the title `title` when there is one.
    void end(std::optional<UnfinishedReason> why, const std::string& title = {});

    WindowOps& window_;
    FastStream& stream_;
    AdmissionPolicy& policy_;
    ReceptionEvents& events_;
    Clock& clock_;
    Source peer_;
    Settings settings_;
    State state_ = State::AwaitingOffer;
    std::uint16_t version_ = 1;  // the offer's
    fast::FrameDecoder decoder_ = fast::FrameDecoder::fromSender();
    Clock::time_point offerDeadline_{};
    Clock::time_point nonceDeadline_{};
    std::string opening_;  // the stream's first bytes, until they show the nonce
    bool nonceShown_ = false;
    bool receiving_ = false;  // the reception is open: its file was made
    Sha256 hash_;
    Reception reception_;
    std::int64_t size_ = 0;  // the entry's being received, in 64 bits
    // A set: the entries, the folder, whether replacing was agreed, what the
    // folder held of each entry, the entry being received and its file.
    bool inSet_ = false;
    std::vector<fast::Entry> entries_;
    std::string setName_;
    std::optional<SetFolder> folder_;
    bool replace_ = false;
    std::vector<fast::Resume> resumes_;
    std::size_t entry_ = 0;
    SetFile setFile_;
    std::int64_t setDone_ = 0;  // the sizes of the entries before the current one
    std::int64_t total_ = 0;    // of all entries
    // No byte yet of an entry answered with held bytes, from a sender of
    // version 1.
    bool awaitingResumed_ = false;
    std::optional<std::int64_t> byteLimit_;
    std::string receptionText_;  // the reception's last title
    Clock::time_point lastDataAt_{};
    std::int64_t stallSecondsShown_ = 0;
};

}  // namespace transfer
