// The sending side of a fast-mode transfer of a file or a set of files (see
// session.h for the connection it runs on and wire.h for the exchange).
//
// The sender hashes every byte it sends and the receiver every byte it
// writes; the receiver compares the two digests and says how it went in a
// Verdict, so a send completes only when the receiver holds the same bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/binary_file.h"
#include "transfer/errors.h"
#include "transfer/events.h"
#include "transfer/fast/hash_worker.h"
#include "transfer/fast/session.h"
#include "transfer/fast/wire.h"
#include "transfer/file_set.h"
#include "transfer/window_ops.h"
#include "transfer/clock.h"
#include "transfer/sha256.h"

namespace transfer {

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
// With version 3 the receiver names what it holds before its answer, and
// the sender says which of it is its own (a file held whole is then kept
// by the receiver, and only its digest sent).
// Titles as in the classic mode: 傳送檔案:<the set's name>, the progress over
// the whole set, then 傳送完成! or 傳送失敗!, followed by why when the
// receiver or the connection said it ("傳送失敗! 對方拒絕接收").
class FastSender final : public FastSession {
public:
    struct Settings {
        std::uint64_t nonce = 0;  // the probe's, which ties the connection to it
        // The version the receiver's probe answer named; the offer carries
        // the lower of it and fast::kVersion.
        std::uint16_t version = fast::kVersion;
        std::string decimalSeparator = ".";
        FastLimits limits;
        // Where the files are hashed; a thread of the session's own when
        // this is not set.
        HashWorkerFactory hashWorker;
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
    // Refused when the offer was declined or the Verdict was not Ok;
    // Unanswered when the peer went silent or closed the connection before
    // its Verdict (fastFailure says which of these); Failed with the error
    // for a failure of this copy or a broken frame from the peer.
    const SendOutcome& outcome() const noexcept { return outcome_; }
    // The connection closed, or carried something other than this program's
    // frames, before any Answer: no copy of ours took the offer (another
    // program holds the port, or the receiver had no place for one more
    // connection), so the send may go on in the classic protocol. The title
    // then stays as it was.
    bool offerUnheard() const noexcept { return offerUnheard_; }

    // The piece of the file read, hashed and sent at a time.
    static constexpr std::size_t kPieceSize = fast::kPieceSize;

private:
    enum class State { Idle, Offering, SendingData, AwaitingVerdict, Done };

    void buildOffer();
    void checkOpening(std::string_view bytes);
    void handleFrame(const fast::Frame& frame);
    void handleHoldings(const fast::Holdings& holdings);
    bool ownFirstBytes(std::size_t index, const fast::Resume& held) const;
    void handleAnswer(const fast::Answer& answer);
    void handleVerdict(const fast::Verdict& verdict);
    void sendData();
    void openEntry();
    void settleHeldBytes(const fast::Entry& entry);
    bool nextPiece();
    bool readNextPiece();
    std::size_t sendPiece();
    bool entryHashed();
    bool finishEntry();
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
    // Version 3: the held bytes found to be this copy's own, by entry, once
    // the receiver named its holdings.
    std::optional<std::vector<fast::Resume>> confirmed_;
    bool keptWhole_ = false;       // the receiver keeps the entry being sent as it is
    std::size_t entry_ = 0;        // the entry being sent
    std::int64_t held_ = 0;        // its bytes the receiver holds, hashed but not sent
    std::int64_t doneBefore_ = 0;  // the sizes of the entries before it
    BinaryFile file_;
    // The entry's digest: hashed on the worker from the file's descriptor
    // while the connection sends it (fileHash_), or, for a file read whole
    // at opening, here as each piece is read (hash_).
    std::optional<FileHash> fileHash_;
    Sha256 hash_;
    bool awaitingHash_ = false;  // every byte of the entry went; its digest is still being made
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
    // Last: joined before anything its jobs read goes.
    std::unique_ptr<HashWorker> worker_;
};

}  // namespace transfer
