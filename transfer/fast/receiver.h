// The receiving side of a fast-mode transfer of a file or a set of files (see
// session.h for the connection it runs on and wire.h for the exchange).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/events.h"
#include "transfer/fast/hash_worker.h"
#include "transfer/fast/receive_folder.h"
#include "transfer/fast/session.h"
#include "transfer/fast/wire.h"
#include "transfer/window_ops.h"
#include "transfer/clock.h"
#include "transfer/sha256.h"

namespace transfer {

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
//
// With a sender of version 3 the receiver names what it holds before it
// answers: partials, and finished files of this user's own of an entry's
// size (for one file, only where the user agreed to replace, or the file
// its save place names to keep in its stead). A finished file whose bytes
// the sender says are its own is kept as it is, with no question and no
// byte sent again; only the files that differ are asked about
// (confirmReplace), and a partial that is not the sender's starts over.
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
        // Who the sender is for its partial files: its key's fingerprint when
        // the connection proved it, so that only the peer whose transfer made
        // a partial resumes it; its address when unset.
        std::optional<std::string> senderKey;
        // Whether the sender may hear what the folder holds (held bytes and
        // their digests): only a peer whose key is pinned or was just
        // trusted. Otherwise every file starts over.
        bool tellHeldBytes = true;
        // Where the files are hashed; a thread of the session's own when
        // this is not set.
        HashWorkerFactory hashWorker;
    };

    // Made when the connection from `peer` is accepted; the offer must come
    // within limits.offer from now.
    FastReceiver(WindowOps& window, FastStream& stream, AdmissionPolicy& policy, ReceptionEvents& events, Clock& clock,
                 Source peer, Settings settings);

    void bytesArrived(std::string_view& bytes) override;
    void connectionClosed() override;
    // A sender that leaves while its offer waits for the user (it waits
    // limits.answer at most) takes the dialog with it.
    void hungUpDuringCall() override;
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
    // The offer waits for what the folder holds to be hashed, or for its
    // sender's HoldingsMatch: its dialog or its reception comes next, so it
    // counts as a pending choice.
    bool awaitingMatch() const noexcept { return state_ == State::Surveying || state_ == State::AwaitingMatch; }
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
    // Surveying: the worker hashes what the folder holds, for a sender of
    // version 3, before the Holdings are sent.
    // AwaitingMatch: a sender of version 3 owes a HoldingsMatch for the
    // Holdings sent.
    // AwaitingHash: the sender's digest came; the worker still hashes the
    // entry's bytes.
    enum class State {
        AwaitingOffer,
        Choosing,
        Surveying,
        AwaitingMatch,
        AwaitingResumeChoice,
        ReceivingData,
        AwaitingDigest,
        AwaitingHash,
        Done
    };

    void checkOpening(std::string_view bytes);
    void handleFrame(const fast::Frame& frame);
    void handleOffer(const fast::Offer& offer);
    void handleFileOffer(const fast::Entry& entry);
    void handleSetOffer(const fast::Offer& offer);
    // Asks the user for the set's folder and about files it would replace;
    // nothing when the offer was declined or the transfer ended meanwhile.
    std::optional<ReceiveFolder> chooseSetFolder(const OfferArrival& arrival);
    void answerSet(const Admission& admission);
    bool confirmReplacing(const OfferArrival& arrival, const std::vector<std::string>& existing);
    void surveyHoldings(bool targets);
    bool surveyEntry(std::size_t index, bool targets);
    void lookAtSurvey(std::chrono::milliseconds wait);
    void tellHoldings();
    void handleMatch(const fast::HoldingsMatch& match);
    void settleSet();
    void settleFile();
    void acceptIfRoom();
    std::optional<Admission> admit(const OfferArrival& arrival);
    void decline(const OfferArrival& arrival, DeclineReason reason, const Admission& admission);
    void tellSenderLeft();
    fast::AnswerStatus refusalStatus(Refusal reason) const;
    fast::VerdictCode writeFailureCode(const InOutError& error) const;
    void accept(const SavePlace& place, const fast::Entry& offered, const OfferArrival& arrival,
                const Admission& admission);
    std::optional<Admission> lackOfSpace(std::int64_t needed) const;
    void acceptSet(const Admission& admission);
    void answerAccepted(const Admission& admission);
    void startEntry();
    void describeEntry();
    void hashHeldBytes();
    void startHash(std::int64_t held);
    bool entryHashed(std::chrono::milliseconds wait);
    void lookAtHash(std::chrono::milliseconds wait);
    void checkDigest(const fast::Digest& theirs);
    void beginEntry();
    void receiveData(std::string_view& bytes);
    void writePiece(std::string_view piece);
    void showProgress();
    std::int64_t setReceived() const { return setDone_ + reception_.received; }
    void handleRestart();
    void handleDigest(const fast::FileDigest& digest);
    void contentDiffers();
    void finishEntry();
    bool keptEntry() const { return entry_ < kept_.size() && kept_[entry_].has_value(); }
    template <typename Step>
    void onEntryFile(UnfinishedReason why, Step&& step);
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
    // The entry's digest, hashed on the worker from the bytes as they are
    // written (and a held prefix read back). theirs_: the sender's, while
    // the worker catches up.
    std::optional<FileHash> fileHash_;
    fast::Digest theirs_{};
    Reception reception_;
    std::int64_t size_ = 0;  // the entry's being received, in 64 bits
    // The entries (one file is a set of one, under the name chosen for it),
    // the name the offer is shown under, the folder, whether replacing was
    // agreed, what the folder held of each entry, the entry being received
    // and its file. inSet_: the offer named a folder, or several files.
    bool inSet_ = false;
    std::vector<fast::Entry> entries_;
    std::string setName_;
    std::optional<ReceiveFolder> folder_;
    bool replace_ = false;
    std::vector<fast::Resume> resumes_;
    // Version 3: the holdings told to the sender, the finished files among
    // them by entry, and the entries kept as they are (their files found
    // to be the sender's). The offer and admission wait with them for the
    // sender's match. arrival_ is the offer told to the front ends until it
    // is answered.
    fast::Holdings told_;
    std::vector<std::optional<ReceiveFolder::WholeFile>> wholeFiles_;
    std::vector<std::optional<ReceiveFolder::WholeFile>> kept_;
    // The one file: the file beside its free name that may stand for it
    // (SavePlace::keepIfSame), and whether the survey found it to be the
    // one that does, if the sender agrees.
    std::optional<fast::Entry> keepIfSame_;
    bool keptBeside_ = false;
    std::optional<OfferArrival> arrival_;
    std::optional<Admission> admission_;
    Clock::time_point matchDeadline_{};
    std::size_t entry_ = 0;
    PartialFile partial_;
    std::int64_t setDone_ = 0;  // the sizes of the entries before the current one
    std::int64_t total_ = 0;    // of all entries
    // No byte yet of an entry answered with held bytes, from a sender of
    // version 1.
    bool awaitingResumed_ = false;
    std::optional<std::int64_t> byteLimit_;
    std::string receptionText_;  // the reception's last title
    Clock::time_point lastDataAt_{};
    std::int64_t stallSecondsShown_ = 0;
    // Last: joined before anything its jobs read goes.
    std::unique_ptr<HashWorker> worker_;
};

}  // namespace transfer
