#include "transfer/fast_session.h"

#include <sys/stat.h>

#include <algorithm>
#include <variant>

#include "transfer/errors.h"
#include "transfer/names.h"
#include "transfer/receiving_side.h"
#include "transfer/texts.h"
#include "transfer/wire.h"

namespace transfer {

namespace {

// As in the classic mode: a rate needs a duration above zero.
constexpr double kShortestSeconds = 0.00001;

std::int64_t modificationTimeNs(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

std::string verdictText(const fast::Verdict& verdict) {
    std::string text;
    switch (verdict.code) {
        case fast::VerdictCode::DigestMismatch:
            text = "The receiver's copy differs from the file sent (SHA-256)";
            break;
        case fast::VerdictCode::WriteError:
            text = "The receiver could not write the file";
            break;
        default:
            text = "The receiver stopped the transfer";
            break;
    }
    if (!verdict.reason.empty()) text += ": " + verdict.reason;
    return text;
}

}  // namespace

// --- The sending side ---

FastSender::FastSender(WindowOps& window, FastStream& stream, Clock& clock, FileSet files, Settings settings)
    : window_(window), stream_(stream), clock_(clock), settings_(std::move(settings)), files_(std::move(files)) {
    if (!files_.files.empty()) outcome_.file = files_.files.front().source;
    outcome_.fileCount = files_.files.size();
}

void FastSender::start() {
    if (state_ != State::Idle) return;
    startedAt_ = clock_.now();
    outcome_.step = SendStep::Offer;
    try {
        openFile();
    } catch (const Exception&) {
        // Nothing was offered: the title stays as it is, as in the classic mode.
        state_ = State::Done;
        outcome_.result = SendOutcome::Result::Failed;
        outcome_.error = std::current_exception();
        stream_.close();
        return;
    }
    window_.setStatusText(texts::kSendingFile + outcome_.file.filename().string());
    stream_.write(fast::encodeFrame(offer_));
    state_ = State::Offering;
    deadline_ = clock_.now() + settings_.limits.answer;
}

void FastSender::openFile() {
    file_ = BinaryFile::openForReading(outcome_.file);
    outcome_.size = file_.size();
    offer_ = fast::Offer{.nonce = settings_.nonce, .totalSize = outcome_.size, .entries = {}};
    offer_.entries.push_back({names::fastNameForPath(outcome_.file), outcome_.size, modificationTimeNs(outcome_.file)});
    fast::encodeFrame(offer_);  // a name the format cannot carry fails here, before any title
}

void FastSender::bytesArrived(std::string_view& bytes) {
    try {
        while (!bytes.empty() && state_ != State::Done) {
            if (const auto frame = decoder_.feed(bytes)) handleFrame(*frame);
        }
    } catch (const Exception&) {
        fail(std::current_exception());
    }
    bytes = {};
}

void FastSender::handleFrame(const fast::Frame& frame) {
    if (const auto* answer = std::get_if<fast::Answer>(&frame)) {
        if (state_ != State::Offering) throw fast::FormatError("an answer out of turn");
        handleAnswer(*answer);
    } else if (const auto* verdict = std::get_if<fast::Verdict>(&frame)) {
        if (state_ == State::Offering) throw fast::FormatError("a verdict before the answer");
        handleVerdict(*verdict);
    }
}

void FastSender::handleAnswer(const fast::Answer& answer) {
    fast::checkAnswerFitsOffer(offer_, answer);
    if (answer.status != fast::AnswerStatus::Accepted) {
        finish(SendOutcome::Result::Refused);
        return;
    }
    // This side always sends a whole file.
    if (answer.resumes.front().offset != 0) throw fast::FormatError("an answer that resumes the file");
    state_ = State::SendingData;
    outcome_.step = SendStep::Block;
    dataStartedAt_ = clock_.now();
    deadline_ = dataStartedAt_ + settings_.limits.progress;
    sendData();
}

void FastSender::handleVerdict(const fast::Verdict& verdict) {
    if (verdict.code != fast::VerdictCode::Ok) {
        fail(std::make_exception_ptr(PeerVerdictError(verdictText(verdict))));
    } else if (state_ != State::AwaitingVerdict) {
        throw fast::FormatError("a verdict of success before the file's end");
    } else {
        finish(SendOutcome::Result::Completed);
    }
}

void FastSender::writable() {
    if (state_ == State::SendingData) sendData();
}

// Sends as much as the connection takes now, piece by piece: each piece is
// read and hashed, then sent, straight from the file where it has a
// descriptor. A file changed between the two shows as a digest that differs.
void FastSender::sendData() {
    try {
        while (state_ == State::SendingData) {
            if (pieceSent_ == pieceSize_ && !readNextPiece()) {
                finishData();
                return;
            }
            const std::size_t sent = sendPiece();
            if (sent == 0) return;  // writable() comes when there is room
            pieceSent_ += sent;
            outcome_.bytesSent += static_cast<std::int64_t>(sent);
            noteProgress();
        }
    } catch (const Exception&) {
        fail(std::current_exception());
    }
}

bool FastSender::readNextPiece() {
    const std::int64_t left = outcome_.size - file_.position();
    if (left <= 0) return false;
    const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(left, kPieceSize));
    if (piece_.size() < wanted) piece_.resize(wanted);
    pieceOffset_ = file_.position();
    pieceSize_ = file_.read({piece_.data(), wanted});
    if (pieceSize_ < wanted) throw InOutError(io_code::ReadBeyondEnd);  // the file shrank
    pieceSent_ = 0;
    hash_.update({piece_.data(), pieceSize_});
    ++outcome_.block;
    return true;
}

std::size_t FastSender::sendPiece() {
    const std::size_t left = pieceSize_ - pieceSent_;
    const int fd = file_.descriptor();
    if (fd >= 0) return stream_.sendFileRange(fd, pieceOffset_ + static_cast<std::int64_t>(pieceSent_), left);
    // A file read whole at opening goes through the stream's buffer, one
    // piece at a time.
    if (stream_.pending() != 0) return 0;
    stream_.write({piece_.data() + pieceSent_, left});
    return left;
}

void FastSender::finishData() {
    stream_.write(fast::encodeFrame(fast::FileDigest{0, hash_.finish()}));
    state_ = State::AwaitingVerdict;
    outcome_.step = SendStep::Close;
    outcome_.block = 0;
    deadline_ = clock_.now() + settings_.limits.progress;
}

// The rate shown is the average since the first byte, in KiB/s.
void FastSender::noteProgress() {
    const auto now = clock_.now();
    deadline_ = now + settings_.limits.progress;
    if (outcome_.size == 0) return;
    const double seconds = std::max(std::chrono::duration<double>(now - dataStartedAt_).count(), kShortestSeconds);
    const double rate = static_cast<double>(outcome_.bytesSent) / (seconds * 1024);
    window_.setProgress(Progress::sending(outcome_.bytesSent, outcome_.size, rate, settings_.decimalSeparator));
}

void FastSender::connectionClosed() {
    if (state_ != State::Done) finish(SendOutcome::Result::Unanswered);
}

void FastSender::checkDeadline() {
    if (state_ == State::Idle || state_ == State::Done) return;
    if (clock_.now() > deadline_) finish(SendOutcome::Result::Unanswered);
}

void FastSender::finish(SendOutcome::Result result, std::exception_ptr error) {
    if (state_ == State::Done) return;
    state_ = State::Done;
    outcome_.result = result;
    outcome_.error = std::move(error);
    if (result == SendOutcome::Result::Completed) outcome_.step = SendStep::None;
    outcome_.elapsed = clock_.now() - startedAt_;
    file_ = BinaryFile{};
    stream_.close();
    window_.setStatusText(outcome_.completed() ? texts::kSendComplete : texts::kSendFailed);
}

// --- The receiving side ---

FastReceiver::FastReceiver(WindowOps& window, FastStream& stream, AdmissionPolicy& policy, ReceptionEvents& events,
                           Clock& clock, Source peer, Settings settings)
    : window_(window),
      stream_(stream),
      policy_(policy),
      events_(events),
      clock_(clock),
      peer_(std::move(peer)),
      settings_(std::move(settings)),
      offerDeadline_(clock_.now() + settings_.limits.offer) {}

// Bytes that break the format end the exchange quietly, as stray datagrams
// do in the classic mode; a reception they interrupt ends unfinished.
void FastReceiver::bytesArrived(std::string_view& bytes) {
    try {
        while (!bytes.empty() && state_ != State::Done) {
            switch (state_) {
                case State::AwaitingOffer:
                case State::AwaitingDigest:
                    if (const auto frame = decoder_.feed(bytes)) handleFrame(*frame);
                    break;
                case State::ReceivingData:
                    receiveData(bytes);
                    break;
                case State::Choosing:
                    throw fast::FormatError("bytes before the answer");
                case State::Done:
                    break;
            }
        }
    } catch (const fast::FormatError&) {
        end(UnfinishedReason::ConnectionLost, texts::kReceiveFailed);
    }
    bytes = {};
}

void FastReceiver::handleFrame(const fast::Frame& frame) {
    if (const auto* offer = std::get_if<fast::Offer>(&frame)) {
        if (state_ != State::AwaitingOffer) throw fast::FormatError("a second offer");
        handleOffer(*offer);
    } else if (const auto* digest = std::get_if<fast::FileDigest>(&frame)) {
        if (state_ != State::AwaitingDigest) throw fast::FormatError("a digest before the file's end");
        handleDigest(*digest);
    }
}

void FastReceiver::handleOffer(const fast::Offer& offer) {
    // A connection that names no probe this copy answered gets no answer.
    if (settings_.probeAnswered && !settings_.probeAnswered(offer.nonce)) {
        end(std::nullopt);
        return;
    }
    const fast::Entry& entry = offer.entries.front();
    size_ = entry.size;
    const OfferArrival arrival{entry.path, names::suggestedFileNameForPath(entry.path), wire::announcedSize(entry.size),
                               peer_, TransferMode::Fast};
    events_.offerArrived(arrival);
    if (offer.entries.size() != 1) {
        decline(arrival, DeclineReason::Policy, Admission::decline("several-files", texts::kSeveralFiles),
                fast::AnswerStatus::Declined);
        return;
    }
    const bool choicePending = settings_.choicePending && settings_.choicePending();
    const Admission admission = policy_.admit({.offer = arrival, .choicePending = choicePending});
    if (!admission.admitted) {
        const bool busy = admission.reason == "busy";
        decline(arrival, DeclineReason::Policy, admission,
                busy ? fast::AnswerStatus::Busy : fast::AnswerStatus::Declined);
        return;
    }
    state_ = State::Choosing;
    std::optional<std::filesystem::path> path;
    try {
        path = window_.chooseSaveLocation(texts::kSaveDialogTitle, arrival.suggestedName);
    } catch (...) {
        end(std::nullopt);
        throw;
    }
    if (state_ != State::Choosing) return;  // stopped while the user chose
    if (!path) {
        decline(arrival, DeclineReason::User, admission, fast::AnswerStatus::Declined);
        return;
    }
    accept(*path, arrival, admission);
}

void FastReceiver::decline(const OfferArrival& arrival, DeclineReason reason, const Admission& admission,
                           fast::AnswerStatus status) {
    stream_.write(fast::encodeFrame(fast::Answer{status, {}}));
    events_.offerDeclined(arrival, reason, admission);
    end(std::nullopt);
}

// A file that cannot be made leaves as an exception, for the program to
// report; the sender, given no answer, sees the connection end.
void FastReceiver::accept(const std::filesystem::path& path, const OfferArrival& arrival, const Admission& admission) {
    try {
        file_ = BinaryFile::create(path, settings_.fileBeingSent ? settings_.fileBeingSent() : std::nullopt);
    } catch (...) {
        end(std::nullopt);
        throw;
    }
    receiving_ = true;
    reception_ = Reception{path, peer_, arrival.announcedSize, 0, arrival.announcedSize != size_, TransferMode::Fast};
    byteLimit_ = admission.byteLimit;
    lastDataAt_ = clock_.now();
    stallSecondsShown_ = 0;
    receptionText_ = texts::kReceivingFile + arrival.name;
    window_.setStatusText(receptionText_);
    events_.savingTo(reception_);
    stream_.write(fast::encodeFrame(fast::Answer{fast::AnswerStatus::Accepted, {fast::Resume{}}}));
    state_ = size_ == 0 ? State::AwaitingDigest : State::ReceivingData;
}

void FastReceiver::receiveData(std::string_view& bytes) {
    const auto left = static_cast<std::uint64_t>(size_ - reception_.received);
    const std::string_view piece =
        bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(left, bytes.size())));
    bytes.remove_prefix(piece.size());
    if (byteLimit_ && reception_.received + std::ssize(piece) > *byteLimit_) {
        sendVerdict(fast::VerdictCode::Other, "over the size this copy takes");
        end(UnfinishedReason::OverLimit, texts::kReceiveFailed);
        return;
    }
    writePiece(piece);
    if (reception_.received == size_) state_ = State::AwaitingDigest;
}

// A write that fails stops the sender with a Verdict, and leaves as an
// exception for the program to report, as in the classic mode.
void FastReceiver::writePiece(std::string_view piece) {
    try {
        file_.append(piece);
    } catch (const Exception&) {
        sendVerdict(fast::VerdictCode::WriteError, {});
        end(UnfinishedReason::WriteFailed, texts::kReceiveFailed);
        throw;
    }
    hash_.update(piece);
    reception_.received += std::ssize(piece);
    lastDataAt_ = clock_.now();
    showProgress();
    events_.blockReceived(reception_);
}

void FastReceiver::showProgress() {
    receptionText_.clear();  // made from the figures only when a stall needs it
    stallSecondsShown_ = 0;
    window_.setProgress(Progress::receiving(reception_.received, size_));
}

void FastReceiver::handleDigest(const fast::FileDigest& digest) {
    if (digest.index != 0) throw fast::FormatError("a digest of another entry");
    try {
        closeFile();
    } catch (const Exception&) {
        sendVerdict(fast::VerdictCode::WriteError, {});
        end(UnfinishedReason::CloseFailed, texts::kReceiveFailed);
        throw;
    }
    if (hash_.finish() != digest.digest) {
        sendVerdict(fast::VerdictCode::DigestMismatch, {});
        end(UnfinishedReason::ContentDiffers, std::string(texts::kReceiveFailed) + texts::kContentDiffers);
        return;
    }
    receiving_ = false;
    window_.setStatusText(texts::kReceiveComplete);
    sendVerdict(fast::VerdictCode::Ok, {});
    events_.completed(reception_);
    end(std::nullopt);
}

void FastReceiver::sendVerdict(fast::VerdictCode code, std::string_view reason) {
    stream_.write(fast::encodeFrame(fast::Verdict{code, std::string(reason)}));
}

void FastReceiver::connectionClosed() { end(UnfinishedReason::ConnectionLost, texts::kReceiveFailed); }

void FastReceiver::checkDeadline() {
    const auto now = clock_.now();
    if (state_ == State::AwaitingOffer && now > offerDeadline_) {
        end(std::nullopt);
        return;
    }
    if (state_ != State::ReceivingData && state_ != State::AwaitingDigest) return;
    const auto silent = std::chrono::duration_cast<std::chrono::seconds>(now - lastDataAt_);
    if (silent < ReceivingSide::kStallTime || silent.count() == stallSecondsShown_) return;
    stallSecondsShown_ = silent.count();
    const std::string last =
        receptionText_.empty() ? Progress::receiving(reception_.received, size_).text() : receptionText_;
    window_.setStatusText(last + texts::kStalledFor + std::to_string(stallSecondsShown_) + texts::kStalledSeconds);
}

void FastReceiver::stop() { end(UnfinishedReason::Stopped); }

void FastReceiver::closeFile() {
    if (!file_.isOpen()) return;
    file_.close();
}

void FastReceiver::end(std::optional<UnfinishedReason> why, const std::string& title) {
    if (state_ == State::Done) return;
    state_ = State::Done;
    const bool wasReceiving = std::exchange(receiving_, false);
    try {
        closeFile();
    } catch (const Exception&) {
        // The file is incomplete anyway; nothing more can be done with it.
    }
    stream_.close();
    if (!wasReceiving) return;
    if (!title.empty()) window_.setStatusText(title);
    if (why) events_.unfinished(reception_, *why);
}

}  // namespace transfer
