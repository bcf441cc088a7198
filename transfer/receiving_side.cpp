#include "transfer/receiving_side.h"

#include <array>
#include <exception>
#include <limits>

#include "transfer/errors.h"
#include "transfer/names.h"
#include "transfer/texts.h"
#include "transfer/waits.h"
#include "transfer/wire.h"

namespace transfer {

namespace {

// An offer announces this for files of 2 GiB and more: their size is unknown.
constexpr std::int32_t kSizeUnknown = std::numeric_limits<std::int32_t>::max();

// Names the host whose offer waits for the user's choice, for as long as
// the save dialog is shown, however it ends.
class AwaitingChoice {
public:
    AwaitingChoice(std::optional<std::string>& offerer, const std::string& host) : offerer_(offerer) {
        offerer_ = host;
    }
    ~AwaitingChoice() { offerer_.reset(); }
    AwaitingChoice(const AwaitingChoice&) = delete;
    AwaitingChoice& operator=(const AwaitingChoice&) = delete;

private:
    std::optional<std::string>& offerer_;
};

}  // namespace

ReceivingSide::ReceivingSide(WindowOps& window, EndpointOps& endpoint, AdmissionPolicy& policy, ReceptionEvents& events,
                             Clock& clock, FileBeingSent fileBeingSent)
    : window_(window),
      endpoint_(endpoint),
      policy_(policy),
      events_(events),
      clock_(clock),
      fileBeingSent_(std::move(fileBeingSent)) {}

void ReceivingSide::datagramReceived(std::string_view datagram, std::size_t length, const Source& source,
                                     AnswerTo answerTo) {
    const bool fromPeer = ReceiveFileOpen && reception_.peer == source;
    const AnswerAt answerAt = answerTo == AnswerTo::Source ? AnswerAt(source) : std::nullopt;
    switch (wire::classify(datagram)) {
        case wire::Kind::Probe:
            answerProbe(source, answerAt);
            break;
        case wire::Kind::Offer:
            receiveOffer(datagram, source, answerAt);
            break;
        case wire::Kind::Data:
            // A block longer than the buffer is dropped whole rather than cut:
            // unanswered, it fails its sender's wait instead of leaving a hole.
            if (fromPeer && length <= wire::kReceiveBufferSize) receiveData(datagram);
            break;
        case wire::Kind::Close:
            if (fromPeer) receiveClose();
            break;
        case wire::Kind::Ack:
        case wire::Kind::Refusal:
        case wire::Kind::Unknown:
            break;
    }
}

// A probe's "AK" goes to the host in the IP box (or wherever the endpoint
// sends replies), and replies name no request: an "AK" that reaches a host
// waiting for the answer to one of its own requests passes for that answer.
// So a probe is left unanswered when its "AK" would reach
//  - a host whose offer waits for this user's choice: it would take the "AK"
//    as the acceptance of its offer, and the user's real answer later as the
//    acknowledgement of its first block, which is lost;
//  - the peer of the open reception, unless the probe comes from that peer
//    itself (its next send starts so): a stranger's probes, or those from
//    another port of the peer's host, would otherwise acknowledge blocks
//    this copy never received.
// Their senders try again later; probes answered elsewhere are answered as
// always.
void ReceivingSide::answerProbe(const Source& source, const AnswerAt& answerAt) {
    if (offererAwaitingChoice_ && answerCouldReach(*offererAwaitingChoice_, answerAt)) return;
    if (ReceiveFileOpen && source != reception_.peer && answerCouldReach(reception_.peer.ip, answerAt)) return;
    window_.setStatusText(texts::kReadyToReceive);
    reply(wire::encodeAck(), answerAt);
}

// A host name as the destination may name any host: only a lookup would tell.
bool ReceivingSide::answerCouldReach(const std::string& ip, const AnswerAt& answerAt) const {
    if (answerAt) return answerAt->ip == ip;
    const std::optional<std::string> destination = endpoint_.remoteAddress();
    return !destination || *destination == ip;
}

void ReceivingSide::receiveOffer(std::string_view datagram, const Source& source, const AnswerAt& answerAt) {
    const wire::Offer offer = wire::decodeOffer(datagram);
    const OfferArrival arrival{.name = names::big5ToUtf8(offer.name),
                               .suggestedName = names::suggestedFileName(offer.name),
                               .announcedSize = offer.size,
                               .source = source,
                               .size = offer.size};
    events_.offerArrived(arrival);
    const Admission admission = policy_.admit({.offer = arrival,
                                               .choicePending = offererAwaitingChoice_.has_value(),
                                               .current = reception(),
                                               .sinceLastBlock = clock_.now() - lastBlockAt_});
    // A declined offer leaves the dialog that is shown, and any reception,
    // as they are.
    if (!admission.admitted) {
        decline(arrival, DeclineReason::Policy, admission, answerAt);
        // The peer of a reception has left its file for the offered one.
        if (ReceiveFileOpen && reception_.peer == source) endReception(UnfinishedReason::ReplacedByOffer);
        return;
    }
    // An unfinished reception ends here, whatever the user decides next.
    endReception(UnfinishedReason::ReplacedByOffer);
    const std::optional<std::filesystem::path> path = askWhereToSave(arrival);
    // An answer its sender no longer waits for would reach it as the answer
    // to a later request of its own: none goes, and no file is made. The
    // front ends hear that the offer ended.
    if (senderStoppedWaiting()) {
        if (path) tellSenderLeft();
        events_.offerDeclined(arrival, DeclineReason::SenderLeft,
                              Admission::decline(Refusal::SenderLeft, texts::kSenderGone));
        return;
    }
    if (!path) {
        decline(arrival, DeclineReason::User, admission, answerAt);
        return;
    }
    // Only one receive file is ever open (a policy that admits offers while
    // the dialog is shown may have let one open meanwhile).
    endReception(UnfinishedReason::ReplacedByOffer);
    openReception(*path, arrival, admission, answerAt);
    reply(wire::encodeAck(), answerAt);
}

std::optional<std::filesystem::path> ReceivingSide::askWhereToSave(const OfferArrival& offer) {
    offerCameAt_ = clock_.now();
    choiceEnded_ = false;
    const AwaitingChoice awaiting(offererAwaitingChoice_, offer.source.ip);
    return window_.chooseSaveLocation(texts::kSaveDialogTitle, offer.suggestedName);
}

void ReceivingSide::decline(const OfferArrival& offer, DeclineReason reason, const Admission& admission,
                            const AnswerAt& answerAt) {
    reply(wire::encodeRefusal(), answerAt);
    events_.offerDeclined(offer, reason, admission);
}

void ReceivingSide::openReception(const std::filesystem::path& path, const OfferArrival& offer,
                                  const Admission& admission, const AnswerAt& answerAt) {
    // Never the file this copy is sending: emptying it would destroy the
    // source of the very data that is to be written to it.
    ReceiveFile = window_.openChosenFile(path, fileBeingSent_ ? fileBeingSent_() : std::nullopt);
    ReceiveFileOpen = true;
    ReceiveTotal = offer.announcedSize;
    ReceiveCount = 0;
    reception_ = Reception{path, offer.source, offer.announcedSize, 0, offer.announcedSize == kSizeUnknown};
    byteLimit_ = admission.byteLimit;
    receptionAnswerAt_ = answerAt;
    lastBlockAt_ = clock_.now();
    stallSecondsShown_ = 0;
    showReceptionText(texts::kReceivingFile + offer.name);
    events_.savingTo(reception_);
}

// A block is acknowledged before it is written: the write then overlaps the
// "AK"'s way to the sender and the sender's next block, instead of delaying
// every block by its own length. A write that fails still fails the transfer
// on both sides: it leaves as an exception here, and the reception answers
// nothing more, so that the sender's next request (a block or the close) goes
// unanswered. A reply that fails leaves after the write, as every reply does
// after its file operation.
void ReceivingSide::receiveData(std::string_view datagram) {
    const std::string_view block = wire::dataPayload(datagram);
    if (!passesLimit(block.size())) {
        endReception(UnfinishedReason::OverLimit);
        return;
    }
    std::exception_ptr replyFailure;
    try {
        reply(wire::encodeAck(), receptionAnswerAt_);
    } catch (...) {
        replyFailure = std::current_exception();
    }
    try {
        ReceiveFile.append(block);
    } catch (...) {
        endReception(UnfinishedReason::WriteFailed);
        throw;
    }
    ReceiveCount += static_cast<std::int64_t>(block.size());
    reception_.received = ReceiveCount;
    lastBlockAt_ = clock_.now();
    showBlockProgress();
    events_.blockReceived(reception_);
    if (replyFailure) std::rethrow_exception(replyFailure);
}

bool ReceivingSide::passesLimit(std::size_t blockSize) const {
    return !byteLimit_ || ReceiveCount + static_cast<std::int64_t>(blockSize) <= *byteLimit_;
}

void ReceivingSide::showBlockProgress() {
    if (ReceiveTotal != 0) {
        const Progress progress = Progress::receiving(ReceiveCount, ReceiveTotal);
        receptionText_.clear();  // made from the figures only when a stall needs it
        latestProgress_ = progress;
        window_.setProgress(progress);
    } else if (stallSecondsShown_ != 0) {
        window_.setStatusText(receptionText_);  // the stall note goes
    }
    stallSecondsShown_ = 0;
}

// The sender's wait began when it sent the offer, before the offer came.
bool ReceivingSide::senderStoppedWaiting() const { return clock_.now() - offerCameAt_ > kOfferAnswerWait; }

void ReceivingSide::tellSenderLeft() { window_.setStatusText(std::string(texts::kReceiveFailed) + texts::kSenderLeft); }

void ReceivingSide::checkStalled() {
    if (offererAwaitingChoice_ && !choiceEnded_ && senderStoppedWaiting()) {
        choiceEnded_ = true;
        tellSenderLeft();
        window_.endChoice();
    }
    if (!ReceiveFileOpen) return;
    const auto silent = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - lastBlockAt_);
    if (silent < kStallTime || silent.count() == stallSecondsShown_) return;
    stallSecondsShown_ = silent.count();
    const std::string& last = receptionText_.empty() ? latestProgress_.text() : receptionText_;
    window_.setStatusText(last + texts::kStalledFor + std::to_string(stallSecondsShown_) + texts::kStalledSeconds);
}

void ReceivingSide::showReceptionText(const std::string& text) {
    receptionText_ = text;
    window_.setStatusText(text);
}

void ReceivingSide::receiveClose() {
    // A failed close still releases the file and ends the reception; the
    // close goes unanswered, so that the sender fails too.
    try {
        ReceiveFile.close();
    } catch (...) {
        endReception(UnfinishedReason::CloseFailed);
        throw;
    }
    ReceiveFileOpen = false;
    window_.setStatusText(completedText());
    reply(wire::encodeAck(), receptionAnswerAt_);
    events_.completed(reception_);
}

// The blocks carry no numbers: a duplicated block, a lost one taken as
// acknowledged, or a file changed while it was sent shows only as a count
// that differs from the announced size. The user is told so.
std::string ReceivingSide::completedText() const {
    if (reception_.sizesAgree()) return texts::kReceiveComplete;
    return texts::kReceiveComplete + (texts::kButReceived + std::to_string(ReceiveCount)) + texts::kPeerAnnounced +
           std::to_string(ReceiveTotal) + texts::kBytes;
}

void ReceivingSide::endReception(std::optional<UnfinishedReason> why) {
    if (!ReceiveFileOpen) return;
    try {
        ReceiveFile.close();
    } catch (const Exception&) {
        // The file is incomplete anyway; nothing more can be done with it.
    }
    ReceiveFileOpen = false;
    if (why) events_.unfinished(reception_, *why);
}

void ReceivingSide::stop() { endReception(UnfinishedReason::Stopped); }

void ReceivingSide::giveWay() { endReception(UnfinishedReason::ReplacedByOffer); }

void ReceivingSide::reply(const std::string& message, const AnswerAt& answerAt) {
    if (answerAt)
        endpoint_.sendTo(answerAt->ip, answerAt->port, message);
    else
        endpoint_.send(message);
}

}  // namespace transfer
