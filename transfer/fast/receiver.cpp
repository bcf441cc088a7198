#include "transfer/fast/receiver.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>
#include <utility>
#include <variant>

#include "transfer/errors.h"
#include "transfer/names.h"
#include "transfer/progress_text.h"
#include "transfer/receiving_side.h"
#include "transfer/texts.h"
#include "transfer/wire.h"

namespace transfer {

namespace {

// How long a step waits for the worker before it lets the connection's thread
// go and looks again at the next tick (or when the worker wakes it): small
// files are hashed by then.
constexpr std::chrono::milliseconds kHashWait{2};
// How long bytes that come while the worker catches up wait at a time.
constexpr std::chrono::milliseconds kCatchUpWait{1000};

bool namesAFolder(const fast::Offer& offer) {
    return offer.entries.size() != 1 || offer.entries.front().path.find('/') != std::string::npos;
}

}  // namespace

FastReceiver::FastReceiver(WindowOps& window, FastStream& stream, AdmissionPolicy& policy, ReceptionEvents& events,
                           Clock& clock, Source peer, Settings settings)
    : window_(window),
      stream_(stream),
      policy_(policy),
      events_(events),
      clock_(clock),
      peer_(std::move(peer)),
      settings_(std::move(settings)),
      offerDeadline_(clock_.now() + settings_.limits.offer),
      nonceDeadline_(clock_.now() + settings_.limits.nonce),
      worker_(settings_.hashWorker ? settings_.hashWorker() : std::make_unique<ThreadHashWorker>()) {}

// Bytes that break the format end the exchange with no frame in answer, as
// stray datagrams go unanswered in the classic mode; the program is told,
// and a reception they interrupt ends unfinished.
void FastReceiver::bytesArrived(std::string_view& bytes) {
    try {
        if (!nonceShown_ && state_ != State::Done) checkOpening(bytes);
        while (!bytes.empty() && state_ != State::Done) {
            switch (state_) {
                case State::AwaitingOffer:
                case State::AwaitingMatch:
                case State::AwaitingResumeChoice:
                case State::AwaitingDigest:
                    if (const auto frame = decoder_.feed(bytes)) handleFrame(*frame);
                    break;
                case State::ReceivingData:
                    receiveData(bytes);
                    break;
                case State::AwaitingHash:
                    // The next entry's bytes, sent before the worker caught up.
                    lookAtHash(kCatchUpWait);
                    break;
                case State::Surveying:
                    // Bytes sent before the answer: what they are depends on
                    // the answer, so it is settled first, however long the
                    // worker still takes.
                    lookAtSurvey(kCatchUpWait);
                    break;
                case State::Choosing:
                    throw fast::FormatError("bytes before the answer");
                case State::Done:
                    break;
            }
        }
    } catch (const fast::FormatError& error) {
        events_.brokenFrames(peer_, error.what());
        end(UnfinishedReason::ConnectionLost, texts::kReceiveFailed);
    }
    bytes = {};
}

// A connection whose first bytes name no probe this copy answered gets no
// answer: it ends as soon as they are in, long before the whole offer would.
void FastReceiver::checkOpening(std::string_view bytes) {
    const std::size_t wanted = fast::kOfferOpeningSize - opening_.size();
    opening_.append(bytes.substr(0, std::min(wanted, bytes.size())));
    if (opening_.size() < fast::kOfferOpeningSize) return;
    const auto nonce = fast::offerNonceIn(opening_);
    if (!nonce) throw fast::FormatError("a stream that does not open with an offer");
    if (settings_.probeAnswered && !settings_.probeAnswered(*nonce)) {
        end(std::nullopt);
        return;
    }
    nonceShown_ = true;
    opening_ = {};
}

void FastReceiver::handleFrame(const fast::Frame& frame) {
    if (const auto* offer = std::get_if<fast::Offer>(&frame)) {
        if (state_ != State::AwaitingOffer) throw fast::FormatError("a second offer");
        version_ = offer->version;
        handleOffer(*offer);
    } else if (const auto* digest = std::get_if<fast::FileDigest>(&frame)) {
        if (state_ != State::AwaitingDigest) throw fast::FormatError("a digest before the file's end");
        handleDigest(*digest);
    } else if (const auto* restart = std::get_if<fast::Restart>(&frame)) {
        if (state_ != State::AwaitingResumeChoice || restart->index != entry_)
            throw fast::FormatError("a restart of no entry whose held bytes await it");
        handleRestart();
    } else if (const auto* resumed = std::get_if<fast::Continue>(&frame)) {
        if (state_ != State::AwaitingResumeChoice || resumed->index != entry_)
            throw fast::FormatError("a continue of no entry whose held bytes await it");
        state_ = reception_.received == size_ ? State::AwaitingDigest : State::ReceivingData;
    } else if (const auto* match = std::get_if<fast::HoldingsMatch>(&frame)) {
        if (state_ != State::AwaitingMatch) throw fast::FormatError("a match of no holdings");
        handleMatch(*match);
    }
}

// A step on the open entry's file (making, writing, emptying, closing or
// naming it). When it fails, the sender is stopped with a Verdict, the
// reception ends unfinished for `why`, and the error leaves as an exception,
// for the program to report, as in the classic mode.
template <typename Step>
void FastReceiver::onEntryFile(UnfinishedReason why, Step&& step) {
    try {
        std::forward<Step>(step)();
    } catch (const InOutError& error) {
        sendVerdict(writeFailureCode(error), {});
        end(why, texts::kReceiveFailed);
        throw;
    } catch (const Exception&) {
        sendVerdict(fast::VerdictCode::WriteError, {});
        end(why, texts::kReceiveFailed);
        throw;
    }
}

// The bytes held of the current entry are not the sender's: they go, and
// the whole entry follows.
void FastReceiver::handleRestart() {
    onEntryFile(UnfinishedReason::WriteFailed, [&] {
        partial_.restart();
        startHash(0);
    });
    reception_.received = 0;
    lastDataAt_ = clock_.now();
    showProgress();
    state_ = State::ReceivingData;  // the entry has bytes: some were held
}

// The offer's nonce was checked as its first bytes came (checkOpening).
void FastReceiver::handleOffer(const fast::Offer& offer) {
    total_ = offer.totalSize;
    if (namesAFolder(offer))
        handleSetOffer(offer);
    else
        handleFileOffer(offer.entries.front());
}

// The policy's answer; nothing when it declined (the offer is then answered).
std::optional<Admission> FastReceiver::admit(const OfferArrival& arrival) {
    const bool choicePending = settings_.choicePending && settings_.choicePending();
    const Admission admission = policy_.admit({.offer = arrival, .choicePending = choicePending});
    if (admission.admitted) return admission;
    decline(arrival, DeclineReason::Policy, admission);
    return std::nullopt;
}

void FastReceiver::handleFileOffer(const fast::Entry& entry) {
    size_ = entry.size;
    setName_ = entry.path;
    const OfferArrival arrival{.name = entry.path,
                               .suggestedName = names::suggestedFileNameForPath(entry.path),
                               .announcedSize = wire::announcedSize(entry.size),
                               .source = peer_,
                               .mode = TransferMode::Fast,
                               .size = entry.size};
    events_.offerArrived(arrival);
    arrival_ = arrival;
    const auto admission = admit(arrival);
    if (!admission) return;
    state_ = State::Choosing;
    std::optional<SavePlace> place;
    try {
        place = window_.chooseSavePlace(texts::kSaveDialogTitle, arrival.suggestedName);
    } catch (...) {
        end(std::nullopt);
        throw;
    }
    if (state_ != State::Choosing) return;  // stopped while the user chose
    if (!place) {
        decline(arrival, DeclineReason::User, *admission);
        return;
    }
    accept(*place, entry, arrival, *admission);
}

void FastReceiver::handleSetOffer(const fast::Offer& offer) {
    entries_ = offer.entries;
    setName_ = setNameOf(entries_);
    const OfferArrival arrival{.name = setName_,
                               .suggestedName = names::suggestedFileNameForPath(setName_),
                               .announcedSize = wire::announcedSize(total_),
                               .source = peer_,
                               .mode = TransferMode::Fast,
                               .fileCount = entries_.size(),
                               .size = total_};
    inSet_ = true;
    events_.offerArrived(arrival);
    arrival_ = arrival;
    if (const auto problem = problemWithSetPaths(entries_)) {
        decline(arrival, DeclineReason::Policy, Admission::decline(Refusal::BadPath, *problem));
        return;
    }
    const auto admission = admit(arrival);
    if (!admission) return;
    state_ = State::Choosing;
    // A folder that cannot be opened or read leaves as an exception, for the
    // program to report; the sender, given no answer, sees the connection end.
    try {
        auto folder = chooseSetFolder(arrival);
        if (state_ != State::Choosing) return;  // declined, or stopped while the user chose
        folder_ = std::move(folder);
        admission_ = *admission;
        if (version_ >= fast::kHoldingsVersion)
            surveyHoldings(true);
        else
            answerSet(*admission);
    } catch (...) {
        end(std::nullopt);
        throw;
    }
}

// Accepts the set with what the folder holds of each file (a sender of
// version 2 or 1 says later whether those bytes are its own).
void FastReceiver::answerSet(const Admission& admission) {
    resumes_.clear();
    for (const fast::Entry& entry : entries_) resumes_.push_back(folder_->held(entry));
    admission_ = admission;
    acceptIfRoom();
}

// Accepts the set unless what is missing does not fit the folder's file
// system.
void FastReceiver::acceptIfRoom() {
    std::int64_t needed = total_;
    for (const fast::Resume& resume : resumes_) needed -= resume.offset;
    if (const auto noSpace = lackOfSpace(needed)) {
        decline(*arrival_, DeclineReason::Policy, *noSpace);
        return;
    }
    acceptSet(*admission_);
}

// Names to a sender of version 3 what the folder holds of each entry: its
// partial, or (when `targets`) a finished file of this user's own of the
// entry's size in its place. An empty one needs no word: it is every empty
// file. With nothing to name, the offer is settled at once.
void FastReceiver::surveyHoldings(bool targets) {
    const std::size_t count = entries_.size();
    resumes_.assign(count, {});
    wholeFiles_.assign(count, std::nullopt);
    kept_.assign(count, std::nullopt);
    told_ = {};
    // The hashing may take long (an identical file of gigabytes): it runs on
    // the worker, an entry at a time, while the connection's thread goes on
    // with the program's events. The folder and the survey's results are
    // the worker's until it is done; end() calls it off first.
    state_ = State::Surveying;
    worker_->post([this, targets, next = std::size_t{0}]() mutable { return surveyEntry(next++, targets); });
    lookAtSurvey(kHashWait);
}

// Surveys entry `index`, on the worker; false after the last. The one file
// saved under a free name may be kept as the file whose name it left
// (SavePlace::keepIfSame), unless a partial of the free name holds bytes: a
// broken transfer to that name goes on there (one holding per entry).
bool FastReceiver::surveyEntry(std::size_t index, bool targets) {
    if (index >= entries_.size()) return false;
    std::optional<ReceiveFolder::WholeFile> whole;
    fast::Resume held;
    if (targets) whole = folder_->heldWhole(entries_[index]);
    if (!whole) held = folder_->held(entries_[index]);
    if (!whole && held.offset == 0 && keepIfSame_) {
        whole = folder_->heldWhole(*keepIfSame_);
        keptBeside_ = whole.has_value();
    }
    if (whole) held = whole->held;
    if (whole && held.offset == 0) {
        kept_[index] = std::move(whole);
    } else if (held.offset > 0) {
        wholeFiles_[index] = std::move(whole);
        told_.holdings.push_back({static_cast<std::uint32_t>(index), held});
    }
    return index + 1 < entries_.size();
}

// Goes on once the worker has surveyed every entry, waiting up to `wait`.
void FastReceiver::lookAtSurvey(std::chrono::milliseconds wait) {
    if (state_ != State::Surveying || !worker_->waitIdle(wait)) return;
    try {
        worker_->rethrowFailure();
        tellHoldings();
    } catch (...) {
        end(std::nullopt);
        throw;
    }
}

// With nothing to name, the offer is settled at once.
void FastReceiver::tellHoldings() {
    state_ = State::Choosing;
    if (told_.holdings.empty()) {
        inSet_ ? settleSet() : settleFile();
        return;
    }
    stream_.write(fast::encodeFrame(told_));
    state_ = State::AwaitingMatch;
    matchDeadline_ = clock_.now() + settings_.limits.answer;
}

// The sender said which held bytes are its own: those are resumed (or, a
// finished file, kept), the others start over.
void FastReceiver::handleMatch(const fast::HoldingsMatch& match) {
    if (match.matches.size() != told_.holdings.size()) throw fast::FormatError("a match for other holdings");
    for (std::size_t i = 0; i < match.matches.size(); ++i) {
        if (!match.matches[i]) continue;
        const fast::Holding& holding = told_.holdings[i];
        resumes_[holding.index] = holding.held;
        kept_[holding.index] = std::move(wholeFiles_[holding.index]);
    }
    state_ = State::Choosing;
    try {
        inSet_ ? settleSet() : settleFile();
    } catch (...) {
        end(std::nullopt);
        throw;
    }
}

// The user is asked only about the files that would be replaced, those
// kept as they are aside.
void FastReceiver::settleSet() {
    std::set<std::string_view> kept;
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (kept_[i]) kept.insert(entries_[i].path);
    std::vector<std::string> differing;
    for (std::string& path : folder_->existing(entries_))
        if (!kept.contains(path)) differing.push_back(std::move(path));
    if (!differing.empty() && !confirmReplacing(*arrival_, differing)) return;
    acceptIfRoom();
}

// The one file: kept as it is (under the name it already has), or opened
// after the bytes it holds.
void FastReceiver::settleFile() {
    if (kept_.front() && keptBeside_) {
        entries_.front() = *keepIfSame_;
        describeEntry();
    }
    const fast::Entry& entry = entries_.front();
    if (kept_.front()) {
        reception_.received = entry.size;
    } else {
        if (const auto noSpace = lackOfSpace(entry.size - resumes_.front().offset)) {
            decline(*arrival_, DeclineReason::Policy, *noSpace);
            return;
        }
        partial_ = folder_->open(entry, resumes_.front().offset);
        hashHeldBytes();
    }
    answerAccepted(*admission_);
    beginEntry();
}

// The refusal for `needed` more bytes than the folder's file system has free;
// nothing when they fit.
std::optional<Admission> FastReceiver::lackOfSpace(std::int64_t needed) const {
    const std::int64_t free = folder_->freeBytes();
    if (needed <= free) return std::nullopt;
    return Admission::decline(Refusal::NoSpace,
                              texts::kNoSpace + shortSizeText(needed) + texts::kSpaceLeft + shortSizeText(free));
}

std::optional<ReceiveFolder> FastReceiver::chooseSetFolder(const OfferArrival& arrival) {
    const std::string summary = texts::setOfferSummary(setName_, entries_.size(), shortSizeText(total_), peer_.ip);
    const auto path = window_.chooseSaveFolder(texts::kSaveFolderDialogTitle, summary);
    if (state_ != State::Choosing) return std::nullopt;
    if (!path) {
        decline(arrival, DeclineReason::User, Admission::decline(Refusal::Cancelled, {}));
        return std::nullopt;
    }
    ReceiveFolder folder(*path, settings_.senderKey.value_or(peer_.ip), settings_.tellHeldBytes);
    // A sender of version 3 is first told what the folder holds; only the
    // files that differ are asked about then.
    if (version_ >= fast::kHoldingsVersion) return folder;
    const std::vector<std::string> existing = folder.existing(entries_);
    if (existing.empty() || confirmReplacing(arrival, existing)) return folder;
    return std::nullopt;
}

// Asks whether the `existing` files may be replaced; "no" declines the set.
// False when the set was declined, or the transfer ended meanwhile.
bool FastReceiver::confirmReplacing(const OfferArrival& arrival, const std::vector<std::string>& existing) {
    replace_ = window_.confirmReplace(existing);
    if (state_ != State::Choosing) return false;
    if (replace_) return true;
    const std::string text =
        texts::kWouldReplace +
        (existing.size() > 1 ? texts::andOtherFiles(existing.front(), existing.size()) : existing.front());
    decline(arrival, DeclineReason::Exists, Admission::decline(Refusal::Exists, text));
    return false;
}

// The answer that tells the sender why; a sender of a version before
// kReasonsVersion knows only Declined and Busy.
fast::AnswerStatus FastReceiver::refusalStatus(Refusal reason) const {
    const bool told = version_ >= fast::kReasonsVersion;
    switch (reason) {
        case Refusal::Busy:
            return fast::AnswerStatus::Busy;
        case Refusal::Exists:
            return told ? fast::AnswerStatus::Exists : fast::AnswerStatus::Declined;
        case Refusal::NoSpace:
            return told ? fast::AnswerStatus::NoSpace : fast::AnswerStatus::Declined;
        default:
            return fast::AnswerStatus::Declined;
    }
}

// A disk that filled is told apart from other failed writes to a sender that
// knows the code.
fast::VerdictCode FastReceiver::writeFailureCode(const InOutError& error) const {
    const bool full = error.code() == io_code::DiskFull && version_ >= fast::kReasonsVersion;
    return full ? fast::VerdictCode::DiskFull : fast::VerdictCode::WriteError;
}

void FastReceiver::decline(const OfferArrival& arrival, DeclineReason reason, const Admission& admission) {
    stream_.write(fast::encodeFrame(fast::Answer{refusalStatus(admission.reason), {}}));
    events_.offerDeclined(arrival, reason, admission);
    arrival_.reset();  // after the event: `arrival` may be it
    end(std::nullopt);
}

// An offer that was told and never answered ends with its sender: the front
// ends hear so, as they hear of every other end of an offer.
void FastReceiver::tellSenderLeft() {
    if (!arrival_ || receiving_ || state_ == State::Done) return;
    const OfferArrival arrival = *std::exchange(arrival_, std::nullopt);
    events_.offerDeclined(arrival, DeclineReason::SenderLeft,
                          Admission::decline(Refusal::SenderLeft, texts::kSenderGone));
}

// The one file is received as a set of one, into the folder of the chosen
// path, under the chosen name. Its file is opened before the answer: a name
// the file system cannot hold, the file this copy is sending, or a partial
// that cannot be made leaves as an exception, for the program to report, and
// the sender, given no answer, sees the connection end. A device or pipe
// chosen in the save dialog is written as it is; anything else into its
// partial file, where an earlier, broken transfer of the same file may have
// left bytes to resume from. A sender of version 3 is first told what the
// folder holds: the file a user agreed to replace, or the one the place
// names to keep in its stead, stays as it is when it is the sender's.
void FastReceiver::accept(const SavePlace& place, const fast::Entry& offered, const OfferArrival& arrival,
                          const Admission& admission) {
    admission_ = admission;
    replace_ = place.replace;
    try {
        const std::filesystem::path parent = place.path.parent_path();
        folder_.emplace(parent.empty() ? std::filesystem::path(".") : parent, settings_.senderKey.value_or(peer_.ip),
                        settings_.tellHeldBytes);
        entries_ = {fast::Entry{place.path.filename().string(), offered.size, offered.modifiedNs}};
        const fast::Entry& entry = entries_.front();
        // A name the file system cannot hold fails now, not at the rename
        // once every byte has come.
        if (entry.path.size() > kMaxComponentBytes) throw InOutError::fromErrno(ENAMETOOLONG, place.path);
        // Only a plain name in the place's folder: the folder is the one
        // opened above, and nothing outside it is looked at.
        if (!place.replace && place.keepIfSame && !problemWithSetPaths(std::array{fast::Entry{*place.keepIfSame}}) &&
            place.keepIfSame->find('/') == std::string::npos && *place.keepIfSame != entry.path)
            keepIfSame_ = fast::Entry{*place.keepIfSame, offered.size, offered.modifiedNs};
        describeEntry();
        const auto sending = settings_.fileBeingSent ? settings_.fileBeingSent() : std::nullopt;
        if (sending && folder_->identityOf(entry.path) == sending) throw InOutError(io_code::AccessDenied);
        if (auto special = place.intoDevices ? folder_->openSpecial(entry.path) : std::nullopt) {
            resumes_ = {fast::Resume{}};
            partial_ = std::move(*special);
        } else if (version_ >= fast::kHoldingsVersion) {
            surveyHoldings(place.replace);
            return;
        } else {
            resumes_ = {folder_->held(entry)};
            // What is missing must fit, as for a set: a file that fills the
            // disk to its last byte helps nobody.
            if (const auto noSpace = lackOfSpace(entry.size - resumes_.front().offset)) {
                decline(arrival, DeclineReason::Policy, *noSpace);
                return;
            }
            partial_ = folder_->open(entry, resumes_.front().offset);
        }
        hashHeldBytes();
    } catch (...) {
        end(std::nullopt);
        throw;
    }
    answerAccepted(admission);
    beginEntry();
}

// The set's files are opened one after another, the first after the answer.
void FastReceiver::acceptSet(const Admission& admission) {
    inSet_ = true;
    answerAccepted(admission);
    startEntry();
}

// The reception opens under the offer's name, and the sender hears what this
// copy holds of each entry.
void FastReceiver::answerAccepted(const Admission& admission) {
    receiving_ = true;
    arrival_.reset();
    byteLimit_ = admission.byteLimit;
    receptionText_ = texts::kReceivingFile + setName_;
    window_.setStatusText(receptionText_);
    stream_.write(fast::encodeFrame(fast::Answer{fast::AnswerStatus::Accepted, resumes_}));
    entry_ = 0;
}

// Opens the partial file of the current entry of the set, after the bytes it
// holds; a file kept as it is holds them all.
void FastReceiver::startEntry() {
    describeEntry();
    if (keptEntry())
        reception_.received = size_;
    else
        onEntryFile(UnfinishedReason::WriteFailed, [&] {
            partial_ = folder_->open(entries_[entry_], resumes_[entry_].offset);
            hashHeldBytes();
        });
    beginEntry();
}

// The reception of the current entry, nothing received yet.
void FastReceiver::describeEntry() {
    const fast::Entry& entry = entries_[entry_];
    const std::int32_t announced = wire::announcedSize(entry.size);
    reception_ =
        Reception{folder_->path() / entry.path, peer_, announced, 0, announced != entry.size, TransferMode::Fast};
    reception_.moreInSet = entry_ + 1 < entries_.size();
    size_ = entry.size;
}

// Starts the entry's digest with the bytes its opened file holds.
void FastReceiver::hashHeldBytes() {
    const std::int64_t held = resumes_[entry_].offset;
    startHash(held);
    reception_.received = held;
}

// Starts the digest of the open file: its first `held` bytes are read back
// on the worker, and the bytes written after them are handed to it as they
// come, while the connection goes on.
void FastReceiver::startHash(std::int64_t held) {
    worker_->cancel();
    fileHash_.reset();
    fileHash_.emplace(*worker_, partial_.file().descriptor(), held, size_);
}

// The entry's bytes may come: those after what its partial held. A sender of
// version 2 first says whether the held bytes are its own; one of version 1
// closes the connection when they are not; one of version 3 said so before
// the answer.
void FastReceiver::beginEntry() {
    const std::int64_t held = reception_.received;
    const bool told = held > 0 && version_ == 2;
    awaitingResumed_ = held > 0 && version_ < 2;
    lastDataAt_ = clock_.now();
    stallSecondsShown_ = 0;
    events_.savingTo(reception_);
    if (told)
        state_ = State::AwaitingResumeChoice;
    else
        state_ = held == size_ ? State::AwaitingDigest : State::ReceivingData;
}

void FastReceiver::receiveData(std::string_view& bytes) {
    const auto left = static_cast<std::uint64_t>(size_ - reception_.received);
    const std::string_view piece =
        bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(left, bytes.size())));
    bytes.remove_prefix(piece.size());
    if (byteLimit_ && setReceived() + std::ssize(piece) > *byteLimit_) {
        sendVerdict(fast::VerdictCode::Other, texts::kOverAdmittedSize);
        end(UnfinishedReason::OverLimit, texts::kReceiveFailed);
        return;
    }
    awaitingResumed_ = false;
    writePiece(piece);
    if (reception_.received == size_) state_ = State::AwaitingDigest;
}

void FastReceiver::writePiece(std::string_view piece) {
    onEntryFile(UnfinishedReason::WriteFailed, [&] { partial_.file().append(piece); });
    reception_.received += std::ssize(piece);
    if (fileHash_) fileHash_->add(piece);
    lastDataAt_ = clock_.now();
    showProgress();
    events_.blockReceived(reception_);
}

void FastReceiver::showProgress() {
    receptionText_.clear();  // made from the figures only when a stall needs it
    stallSecondsShown_ = 0;
    window_.setProgress(Progress::receiving(setReceived(), inSet_ ? total_ : size_));
}

void FastReceiver::handleDigest(const fast::FileDigest& digest) {
    if (digest.index != entry_) throw fast::FormatError("a digest of another entry");
    awaitingResumed_ = false;
    if (keptEntry()) {
        // The file stays as it is, whatever the sender says of it.
        const fast::Resume& held = kept_[entry_]->held;
        const fast::Digest kept = held.offset > 0 ? held.heldDigest : Sha256().finish();
        if (kept != digest.digest) return contentDiffers();
        finishEntry();
        return;
    }
    theirs_ = digest.digest;
    state_ = State::AwaitingHash;
    lookAtHash(kHashWait);
}

// Whether the worker has hashed every byte written, after waiting up to
// `wait`. A read back that failed ends the entry as a write that failed.
bool FastReceiver::entryHashed(std::chrono::milliseconds wait) {
    if (!fileHash_) return true;
    if (!fileHash_->complete()) worker_->waitIdle(wait);
    onEntryFile(UnfinishedReason::WriteFailed, [&] { worker_->rethrowFailure(); });
    return fileHash_->complete();
}

// Compares the digests once the worker has caught up, waiting up to `wait`.
void FastReceiver::lookAtHash(std::chrono::milliseconds wait) {
    if (state_ == State::AwaitingHash && entryHashed(wait)) checkDigest(theirs_);
}

void FastReceiver::checkDigest(const fast::Digest& theirs) {
    onEntryFile(UnfinishedReason::CloseFailed, [&] { partial_.close(); });
    const fast::Digest ours = fileHash_->finish();
    fileHash_.reset();
    if (ours != theirs) {
        partial_.discard();  // bytes that differ are of no use to a later offer
        contentDiffers();
        return;
    }
    finishEntry();
}

void FastReceiver::contentDiffers() {
    std::string title = std::string(texts::kReceiveFailed) + texts::kContentDiffers;
    if (inSet_) title += ":" + entries_[entry_].path;
    sendVerdict(fast::VerdictCode::DigestMismatch, {});
    end(UnfinishedReason::ContentDiffers, title);
}

// The checked file takes its name; the next one starts, or the set is whole.
// A file kept as it is must still be the one found to be the sender's.
void FastReceiver::finishEntry() {
    if (keptEntry())
        onEntryFile(UnfinishedReason::CloseFailed, [&] {
            if (!folder_->stillHolds(entries_[entry_], kept_[entry_]->identity))
                throw InOutError(io_code::AccessDenied);
        });
    else
        onEntryFile(UnfinishedReason::CloseFailed, [&] { partial_.finish(replace_); });
    const bool last = entry_ + 1 == entries_.size();
    if (!last) {
        events_.completed(reception_);
        setDone_ += size_;
        ++entry_;
        startEntry();
        return;
    }
    receiving_ = false;
    folder_->removeStalePartials(entries_);
    releaseFolder();  // before the Verdict, which ends the sender's wait
    window_.setStatusText(texts::kReceiveComplete);
    sendVerdict(fast::VerdictCode::Ok, {});
    events_.completed(reception_);
    end(std::nullopt);
}

// An ended session holds no descriptor of the folder until it is destroyed.
void FastReceiver::releaseFolder() {
    partial_ = PartialFile{};
    folder_.reset();
}

void FastReceiver::sendVerdict(fast::VerdictCode code, std::string_view reason) {
    stream_.write(fast::encodeFrame(fast::Verdict{code, std::string(reason)}));
}

// An entry whose bytes and digest all came is checked, and kept when they
// match, before the end: the sender may close right after its digest.
void FastReceiver::connectionClosed() {
    while (state_ == State::AwaitingHash) lookAtHash(kCatchUpWait);
    tellSenderLeft();
    end(UnfinishedReason::ConnectionLost, texts::kReceiveFailed);
}

void FastReceiver::hungUpDuringCall() {
    if (state_ != State::Choosing) return;
    window_.setStatusText(std::string(texts::kReceiveFailed) + texts::kSenderLeft);
    tellSenderLeft();
    end(std::nullopt);
    window_.endChoice();
}

void FastReceiver::checkDeadline() {
    // The worker's own time is no silence of the sender's.
    if (state_ == State::Surveying) return lookAtSurvey({});
    if (state_ == State::AwaitingHash) return lookAtHash({});
    const auto now = clock_.now();
    if (state_ == State::AwaitingOffer && (now > offerDeadline_ || (!nonceShown_ && now > nonceDeadline_))) {
        end(std::nullopt);
        return;
    }
    if (state_ == State::AwaitingMatch && now > matchDeadline_) {
        tellSenderLeft();
        end(std::nullopt);
        return;
    }
    if (state_ != State::ReceivingData && state_ != State::AwaitingResumeChoice && state_ != State::AwaitingDigest)
        return;
    // A sender that keeps its connection open and sends nothing would hold
    // the one reception of both modes for good.
    if (now - lastDataAt_ > settings_.limits.progress) {
        end(UnfinishedReason::NoProgress, texts::kReceiveFailed);
        return;
    }
    const auto silent = std::chrono::duration_cast<std::chrono::seconds>(now - lastDataAt_);
    if (silent < ReceivingSide::kStallTime || silent.count() == stallSecondsShown_) return;
    stallSecondsShown_ = silent.count();
    const std::string last =
        receptionText_.empty() ? Progress::receiving(setReceived(), inSet_ ? total_ : size_).text() : receptionText_;
    window_.setStatusText(last + texts::kStalledFor + std::to_string(stallSecondsShown_) + texts::kStalledSeconds);
}

void FastReceiver::stop() { end(UnfinishedReason::Stopped); }

void FastReceiver::giveWay() { end(UnfinishedReason::ReplacedByOffer); }

// The partial file stays for a later offer to resume, unless a sender of
// version 1 left before any byte of a file it was offered held bytes of: it
// holds others, and the next offer starts that file over.
void FastReceiver::end(std::optional<UnfinishedReason> why, const std::string& title) {
    if (state_ == State::Done) return;
    state_ = State::Done;
    // Before the folder and the files go: the worker may read them.
    worker_->cancel();
    fileHash_.reset();
    const bool wasReceiving = std::exchange(receiving_, false);
    if (awaitingResumed_ && why == UnfinishedReason::ConnectionLost)
        partial_.discard();
    else if (partial_.keep())
        reception_.partial = partial_.partialPath();
    releaseFolder();
    stream_.close();
    if (!wasReceiving) return;
    if (!title.empty()) window_.setStatusText(title);
    if (why) events_.unfinished(reception_, *why);
}

}  // namespace transfer
