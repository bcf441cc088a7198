#include "transfer/fast/sender.h"

#include <algorithm>
#include <variant>

#include "transfer/errors.h"
#include "transfer/progress_text.h"
#include "transfer/texts.h"

namespace transfer {

namespace {

// As in the classic mode: a rate needs a duration above zero.
constexpr double kShortestSeconds = 0.00001;

// How long the end of an entry waits for its digest before it lets the
// connection's thread go and looks again at the next tick (or when the
// worker wakes it): a small file's digest is there at once.
constexpr std::chrono::milliseconds kHashWait{2};

// What a refusal in the Answer says; a status this copy does not know is a
// refusal of a later version, told as declined.
FastFailure failureOfAnswer(fast::AnswerStatus status) {
    switch (status) {
        case fast::AnswerStatus::Busy:
            return FastFailure::Busy;
        case fast::AnswerStatus::Exists:
            return FastFailure::Exists;
        case fast::AnswerStatus::NoSpace:
            return FastFailure::NoSpace;
        default:
            return FastFailure::Declined;
    }
}

// What a Verdict other than Ok says; a code this copy does not know is told
// as the receiver having stopped.
FastFailure failureOfVerdict(fast::VerdictCode code) {
    switch (code) {
        case fast::VerdictCode::DigestMismatch:
            return FastFailure::DigestMismatch;
        case fast::VerdictCode::WriteError:
            return FastFailure::WriteFailed;
        case fast::VerdictCode::DiskFull:
            return FastFailure::DiskFull;
        default:
            return FastFailure::Stopped;
    }
}

}  // namespace

FastSender::FastSender(WindowOps& window, FastStream& stream, Clock& clock, FileSet files, Settings settings)
    : window_(window),
      stream_(stream),
      clock_(clock),
      settings_(std::move(settings)),
      files_(std::move(files)),
      worker_(settings_.hashWorker ? settings_.hashWorker() : std::make_unique<ThreadHashWorker>()) {
    if (!files_.files.empty()) outcome_.file = files_.files.front().source;
    outcome_.fileCount = files_.files.size();
}

void FastSender::start() {
    if (state_ != State::Idle) return;
    startedAt_ = clock_.now();
    outcome_.step = SendStep::Offer;
    try {
        buildOffer();
    } catch (const Exception&) {
        // Nothing was offered: the title stays as it is, as in the classic mode.
        state_ = State::Done;
        outcome_.result = SendOutcome::Result::Failed;
        outcome_.error = std::current_exception();
        stream_.close();
        return;
    }
    window_.setStatusText(texts::kSendingFile + files_.shownName());
    stream_.write(fast::encodeFrame(offer_));
    state_ = State::Offering;
    deadline_ = clock_.now() + settings_.limits.answer;
}

// Each file is opened for its size now: one that cannot be read fails the
// send before anything is offered.
void FastSender::buildOffer() {
    if (files_.files.empty()) throw InOutError(io_code::FileNotFound);
    offer_ = fast::Offer{.version = std::min(fast::kVersion, settings_.version),
                         .nonce = settings_.nonce,
                         .totalSize = 0,
                         .entries = {}};
    ReadSizes sizes;
    for (const SetEntry& entry : files_.files) {
        outcome_.file = entry.source;
        const std::int64_t size = sizes.of(entry.source);
        offer_.entries.push_back({entry.relativePath, size, entry.modifiedNs});
        offer_.totalSize += size;
    }
    outcome_.file = files_.files.front().source;
    outcome_.size = offer_.totalSize;
    fast::encodeFrame(offer_);  // a name the format cannot carry fails here, before any title
}

void FastSender::bytesArrived(std::string_view& bytes) {
    try {
        while (!bytes.empty() && state_ != State::Done) {
            if (const auto frame = decoder_.feed(bytes)) handleFrame(*frame);
        }
    } catch (const fast::FormatError&) {
        offerUnheard_ = state_ == State::Offering;
        fail(std::current_exception());
    } catch (const Exception&) {
        fail(std::current_exception());
    }
    bytes = {};
}

void FastSender::handleFrame(const fast::Frame& frame) {
    if (const auto* answer = std::get_if<fast::Answer>(&frame)) {
        if (state_ != State::Offering) throw fast::FormatError("an answer out of turn");
        handleAnswer(*answer);
    } else if (const auto* holdings = std::get_if<fast::Holdings>(&frame)) {
        if (state_ != State::Offering || offer_.version < fast::kHoldingsVersion || confirmed_)
            throw fast::FormatError("holdings out of turn");
        handleHoldings(*holdings);
    } else if (const auto* verdict = std::get_if<fast::Verdict>(&frame)) {
        if (state_ == State::Offering) throw fast::FormatError("a verdict before the answer");
        handleVerdict(*verdict);
    }
}

// Says for each holding whether the receiver's bytes are this copy's own
// first bytes; the receiver then asks its user about the others, so the
// answer may take as long again.
void FastSender::handleHoldings(const fast::Holdings& holdings) {
    fast::checkHoldingsFitOffer(offer_, holdings);
    confirmed_.emplace(offer_.entries.size());
    fast::HoldingsMatch match;
    for (const fast::Holding& holding : holdings.holdings) {
        const bool ours = ownFirstBytes(holding.index, holding.held);
        match.matches.push_back(ours);
        if (ours) (*confirmed_)[holding.index] = holding.held;
    }
    stream_.write(fast::encodeFrame(match));
    deadline_ = clock_.now() + settings_.limits.answer;
}

// Whether `held` are the first bytes of entry `index` as this copy has it
// now. A file read whole at opening has no descriptor to hash its first
// bytes from: what the receiver holds of it counts as other bytes.
bool FastSender::ownFirstBytes(std::size_t index, const fast::Resume& held) const {
    try {
        const BinaryFile file = BinaryFile::openForReading(files_.files[index].source);
        const int fd = file.descriptor();
        return fd >= 0 && file.size() == offer_.entries[index].size &&
               sha256OfPrefix(fd, held.offset) == held.heldDigest;
    } catch (const Exception&) {
        return false;  // the file's turn reports why it cannot be read
    }
}

void FastSender::handleAnswer(const fast::Answer& answer) {
    fast::checkAnswerFitsOffer(offer_, answer);
    if (answer.status != fast::AnswerStatus::Accepted) {
        outcome_.fastFailure = failureOfAnswer(answer.status);
        finish(SendOutcome::Result::Refused);
        return;
    }
    // With version 3 the receiver resumes only from bytes this copy found
    // to be its own.
    for (std::size_t i = 0; offer_.version >= fast::kHoldingsVersion && i < answer.resumes.size(); ++i) {
        const fast::Resume& resume = answer.resumes[i];
        if (resume.offset > 0 && (!confirmed_ || (*confirmed_)[i] != resume))
            throw fast::FormatError("an answer that resumes from bytes not checked");
    }
    resumes_ = answer.resumes;
    state_ = State::SendingData;
    outcome_.step = SendStep::Block;
    dataStartedAt_ = clock_.now();
    deadline_ = dataStartedAt_ + settings_.limits.progress;
    sendData();
}

void FastSender::handleVerdict(const fast::Verdict& verdict) {
    if (verdict.code != fast::VerdictCode::Ok) {
        // The receiver would not keep the files: a refusal of the peer's,
        // not a failure of this copy.
        outcome_.fastFailure = failureOfVerdict(verdict.code);
        outcome_.peerReason = verdict.reason;
        finish(SendOutcome::Result::Refused);
    } else if (state_ != State::AwaitingVerdict) {
        throw fast::FormatError("a verdict of success before the file's end");
    } else {
        outcome_.filesSent = outcome_.fileCount;
        finish(SendOutcome::Result::Completed);
    }
}

void FastSender::writable() {
    if (state_ == State::SendingData) sendData();
}

// Sends as much as the connection takes now, file by file and piece by
// piece, from the file where it has a descriptor, while the worker hashes
// the bytes the receiver holds and those that go; a file read whole at
// opening is hashed here, piece by piece. A file changed between the hash of
// the held bytes and the send shows as a digest that differs.
void FastSender::sendData() {
    try {
        while (state_ == State::SendingData) {
            if (!file_.isOpen()) openEntry();
            if (pieceSent_ < pieceSize_) {
                const std::size_t sent = sendPiece();
                if (sent == 0) return;  // writable() comes when there is room
                pieceSent_ += sent;
                outcome_.bytesSent += static_cast<std::int64_t>(sent);
                noteProgress();
            } else if (keptWhole_ || !nextPiece()) {
                if (!finishEntry()) return;  // checkDeadline() looks again
            }
        }
    } catch (const Exception&) {
        fail(std::current_exception());
    }
}

// Opens the next file and checks the bytes the receiver holds of it against
// its own first bytes. With version 2 it says what it found (Continue or
// Restart) and, when they differ, sends the whole file. A receiver of
// version 1 cannot be told: the send ends here (HeldBytesDiffer), before any
// byte of the file, which tells it to drop them.
void FastSender::openEntry() {
    const fast::Entry& entry = offer_.entries[entry_];
    outcome_.file = files_.files[entry_].source;
    file_ = BinaryFile::openForReading(outcome_.file);
    if (file_.size() != entry.size) throw InOutError(io_code::ReadBeyondEnd, texts::sizeChangedBeforeSend(entry.path));
    hash_ = Sha256();
    held_ = resumes_[entry_].offset;
    pieceOffset_ = 0;
    pieceSize_ = pieceSent_ = 0;
    // Checked before the answer; a file the receiver keeps whole needs only
    // its digest, which is the one checked.
    keptWhole_ = offer_.version >= fast::kHoldingsVersion && held_ > 0 && held_ == entry.size;
    if (held_ > 0 && offer_.version < fast::kHoldingsVersion) {
        settleHeldBytes(entry);
    } else {
        outcome_.bytesResumed += held_;
    }
    // The bytes held are read back; those sent are hashed as they go. Only
    // once settled: after a Restart none are held.
    if (!keptWhole_ && file_.descriptor() >= 0) fileHash_.emplace(*worker_, file_.descriptor(), held_, entry.size);
}

// A receiver before kHoldingsVersion named held bytes with its answer: are
// they this file's first ones? A file read whole at opening has no
// descriptor to hash its first bytes from: what the receiver holds of it
// counts as other bytes.
void FastSender::settleHeldBytes(const fast::Entry& entry) {
    const int fd = file_.descriptor();
    const bool ours = fd >= 0 && sha256OfPrefix(fd, held_) == resumes_[entry_].heldDigest;
    const auto index = static_cast<std::uint32_t>(entry_);
    if (ours) outcome_.bytesResumed += held_;
    if (offer_.version < 2) {
        if (!ours) throw HeldBytesDiffer(texts::peerHoldsOtherBytes(entry.path));
    } else if (ours) {
        stream_.write(fast::encodeFrame(fast::Continue{index}));
    } else {
        stream_.write(fast::encodeFrame(fast::Restart{index}));
        held_ = 0;
    }
}

// The next piece to send, after the bytes the receiver holds; false when
// the entry has no more.
bool FastSender::nextPiece() {
    if (file_.descriptor() < 0) return readNextPiece();
    const std::int64_t start = std::max(pieceOffset_ + static_cast<std::int64_t>(pieceSize_), held_);
    const std::int64_t left = offer_.entries[entry_].size - start;
    if (left <= 0) return false;
    pieceOffset_ = start;
    pieceSize_ = static_cast<std::size_t>(std::min<std::int64_t>(left, kPieceSize));
    pieceSent_ = 0;
    ++outcome_.block;
    return true;
}

// A file read whole at opening: its next piece, hashed here.
bool FastSender::readNextPiece() {
    const std::int64_t left = offer_.entries[entry_].size - file_.position();
    if (left <= 0) return false;
    std::int64_t wanted = std::min<std::int64_t>(left, kPieceSize);
    if (file_.position() < held_) wanted = std::min(wanted, held_ - file_.position());
    const auto size = static_cast<std::size_t>(wanted);
    if (piece_.size() < size) piece_.resize(size);
    pieceOffset_ = file_.position();
    pieceSize_ = file_.read({piece_.data(), size});
    if (pieceSize_ < size) throw InOutError(io_code::ReadBeyondEnd);  // the file shrank
    hash_.update({piece_.data(), pieceSize_});
    // Bytes the receiver holds are hashed, not sent.
    pieceSent_ = pieceOffset_ < held_ ? pieceSize_ : 0;
    if (pieceSent_ == 0) ++outcome_.block;
    return true;
}

std::size_t FastSender::sendPiece() {
    const std::size_t left = pieceSize_ - pieceSent_;
    const int fd = file_.descriptor();
    if (fd >= 0) {
        const std::int64_t offset = pieceOffset_ + static_cast<std::int64_t>(pieceSent_);
        bool shown = false;
        const std::size_t taken = stream_.sendFileRange(fd, offset, left, [&](std::string_view bytes) {
            shown = true;
            if (fileHash_) fileHash_->add(bytes);
        });
        // Sent from the file itself: the worker reads them back.
        if (!shown && taken > 0 && fileHash_) fileHash_->extend(offset + static_cast<std::int64_t>(taken));
        return taken;
    }
    // A file read whole at opening goes through the stream's buffer, one
    // piece at a time.
    if (stream_.pending() != 0) return 0;
    stream_.write({piece_.data() + pieceSent_, left});
    return left;
}

// Whether the worker has hashed the whole entry, after a short wait. A read
// that failed there (a file that shrank) leaves as its exception.
bool FastSender::entryHashed() {
    if (!fileHash_) return true;
    if (!fileHash_->complete()) worker_->waitIdle(kHashWait);
    worker_->rethrowFailure();
    return fileHash_->complete();
}

// Sends the entry's digest and goes on to the next; false, with nothing
// sent, while the worker still hashes the entry.
bool FastSender::finishEntry() {
    awaitingHash_ = !keptWhole_ && !entryHashed();
    if (awaitingHash_) return false;
    const fast::Digest digest = keptWhole_  ? resumes_[entry_].heldDigest
                                : fileHash_ ? fileHash_->finish()
                                            : hash_.finish();
    stream_.write(fast::encodeFrame(fast::FileDigest{static_cast<std::uint32_t>(entry_), digest}));
    doneBefore_ += offer_.entries[entry_].size;
    fileHash_.reset();
    file_ = BinaryFile{};
    pieceOffset_ = 0;
    pieceSize_ = pieceSent_ = 0;
    if (++entry_ < offer_.entries.size()) return true;
    state_ = State::AwaitingVerdict;
    outcome_.step = SendStep::Close;
    outcome_.block = 0;
    deadline_ = clock_.now() + settings_.limits.progress;
    return true;
}

// The progress is over the whole set; the rate shown is the average of the
// bytes sent since the first, in KiB/s.
void FastSender::noteProgress() {
    const auto now = clock_.now();
    deadline_ = now + settings_.limits.progress;
    if (offer_.totalSize == 0) return;
    const double seconds = std::max(std::chrono::duration<double>(now - dataStartedAt_).count(), kShortestSeconds);
    const double rate = static_cast<double>(outcome_.bytesSent) / (seconds * 1024);
    const std::int64_t done = doneBefore_ + pieceOffset_ + static_cast<std::int64_t>(pieceSent_);
    window_.setProgress(Progress::sending(done, offer_.totalSize, rate, settings_.decimalSeparator));
}

void FastSender::connectionClosed() {
    if (state_ == State::Done) return;
    offerUnheard_ = state_ == State::Offering;
    if (!offerUnheard_) outcome_.fastFailure = FastFailure::ConnectionLost;
    finish(SendOutcome::Result::Unanswered);
}

void FastSender::checkDeadline() {
    if (state_ == State::Idle || state_ == State::Done) return;
    if (awaitingHash_) {
        // This copy's own work, not the receiver's silence.
        deadline_ = clock_.now() + settings_.limits.progress;
        sendData();
        return;
    }
    if (clock_.now() <= deadline_) return;
    // Before the answer the receiving user is still choosing; after it the
    // receiver has stopped taking bytes or sending its verdict.
    outcome_.fastFailure = state_ == State::Offering ? FastFailure::StillAsking : FastFailure::NoResponse;
    finish(SendOutcome::Result::Unanswered);
}

void FastSender::finish(SendOutcome::Result result, std::exception_ptr error) {
    if (state_ == State::Done) return;
    state_ = State::Done;
    outcome_.result = result;
    outcome_.error = std::move(error);
    if (result == SendOutcome::Result::Completed) {
        outcome_.step = SendStep::None;
    } else {
        // The files whose bytes and digest went out; a Verdict that a digest
        // differs does not say which, so it may count one too many.
        outcome_.filesSent = entry_;
    }
    outcome_.elapsed = clock_.now() - startedAt_;
    worker_->cancel();
    fileHash_.reset();
    file_ = BinaryFile{};
    stream_.close();
    if (!offerUnheard_)
        window_.setStatusText(outcome_.completed() ? texts::kSendComplete
                                                   : texts::sendFailedTitle(outcome_.fastFailure));
}

}  // namespace transfer
