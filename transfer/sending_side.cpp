#include "transfer/sending_side.h"

#include <utility>

#include "transfer/numbered_titles.h"
#include "transfer/scoped_value.h"
#include "transfer/texts.h"

namespace transfer {

namespace {

// Clears a flag when the scope ends, however it ends.
class FlagGuard {
public:
    explicit FlagGuard(bool& flag) : flag_(flag) { flag_ = true; }
    ~FlagGuard() { flag_ = false; }
    FlagGuard(const FlagGuard&) = delete;
    FlagGuard& operator=(const FlagGuard&) = delete;

private:
    bool& flag_;
};

ClassicLink::Settings classicSettings(const SendSettings& settings) {
    return {.decimalSeparator = settings.decimalSeparator,
            .limits = settings.limits,
            .failWhenRefused = settings.failWhenRefused};
}

// The fast link carried the whole set in one offer: the send ends as it did,
// with the bytes and time of the first file's send, which it took over.
void takeFastOutcome(SendOutcome& set, const SendOutcome& fast, const OpenedFile& first, const FileSet& files,
                     Clock::time_point end) {
    SendOutcome one = first.outcome;
    one.result = fast.result;
    one.mode = TransferMode::Fast;
    one.step = fast.step;
    one.block = fast.block;
    one.error = fast.error;
    one.bytesSent = fast.bytesSent;
    one.bytesResumed = fast.bytesResumed;
    one.fastFailure = fast.fastFailure;
    one.peerReason = fast.peerReason;
    if (files.files.size() > 1 && !fast.file.empty()) one.file = fast.file;
    one.elapsed = end - first.start;
    addFileOutcome(set, one, files.files.front().size);
    set.bytesResumed = one.bytesResumed;
    set.fastFailure = one.fastFailure;
    set.peerReason = one.peerReason;
    set.filesSent = fast.completed() ? files.files.size() : fast.filesSent;
}

}  // namespace

SendingSide::SendingSide(WindowOps& window, EndpointOps& endpoint, Clock& clock, ProbeExchange& probes,
                         SendSettings settings)
    : window_(window),
      endpoint_(endpoint),
      clock_(clock),
      probes_(probes),
      settings_(std::move(settings)),
      classic_(window, endpoint, clock, classicSettings(settings_), fileBeingSent_) {}

SendOutcome SendingSide::sendFile(SendEvents* events) {
    SendOutcome outcome;
    if (sending_) return outcome;
    const FlagGuard busy(sending_);

    const auto set = window_.chooseFilesToSend(texts::kOpenDialogTitle);
    if (!set || set->files.empty()) return outcome;
    outcome.host = window_.ipText();
    endpoint_.setRemoteHost(outcome.host);
    endpoint_.setRemotePort(settings_.remotePort);
    outcome.fileCount = set->files.size();
    outcome.size = set->totalSize();
    classic_.startSend();

    // A first file that cannot be opened ends the send before any title or
    // datagram.
    const SetEntry& firstEntry = set->files.front();
    if (events) events->fileStarted(firstEntry, 0, set->files.size());
    SendOutcome notOpened;
    auto first = ClassicLink::open(firstEntry, outcome.host, clock_, notOpened);
    if (!first) {
        addFileOutcome(outcome, notOpened, firstEntry.size);
        if (events) events->fileEnded(firstEntry, 0, notOpened);
        return outcome;
    }

    // The first file's send fails before its classic probe.
    const auto failBeforeProbe = [&](std::exception_ptr error) {
        first->outcome.result = SendOutcome::Result::Failed;
        first->outcome.step = SendStep::Probe;
        first->outcome.error = std::move(error);
        first->outcome.elapsed = clock_.now() - first->start;
        addFileOutcome(outcome, first->outcome, firstEntry.size);
        if (events) events->fileEnded(firstEntry, 0, first->outcome);
        window_.setStatusText(texts::kSendFailed);
        return outcome;
    };
    std::optional<SendOutcome> fast;
    try {
        fast = sendFast(*set, *first, outcome.host);
        if (!fast && settings_.mayGoClassic &&
            !settings_.mayGoClassic(endpoint_.lastDestination().value_or(outcome.host)))
            return failBeforeProbe(std::make_exception_ptr(Exception(texts::kClassicDeclined)));
    } catch (const Exception&) {
        // The probe could not be sent: the first file's send fails there.
        return failBeforeProbe(std::current_exception());
    } catch (...) {
        window_.setStatusText(texts::kSendFailed);
        throw;
    }
    if (fast)
        takeFastOutcome(outcome, *fast, *first, *set, clock_.now());
    else
        classic_.send(*set, std::move(*first), outcome, events);
    window_.setStatusText(outcome.completed() ? texts::kSendComplete : texts::sendFailedTitle(outcome.fastFailure));
    return outcome;
}

std::optional<SendOutcome> SendingSide::sendFast(const FileSet& files, const OpenedFile& first,
                                                 const std::string& host) {
    // Not numbered: the set may go as one fast transfer. A classic send of
    // several files numbers its titles from its own first probe on.
    window_.setStatusText(texts::kLookingForPeer);
    if (!settings_.fastLink) return std::nullopt;
    // The first file counts as the one being sent while the host is asked
    // and the set goes.
    const ScopedValue<FileIdentity> source(fileBeingSent_, first.file.identity());
    const auto peer = probes_.ask(
        host, [this](std::string_view probe) { handDatagram(endpoint_, probe, settings_.failWhenRefused); });
    if (!peer) return std::nullopt;
    auto fast = settings_.fastLink->send(*peer, files);
    // No copy took the offer, or the send failed: the next send asks the
    // host again.
    if (!fast || !fast->completed()) probes_.forget(host);
    return fast;
}

}  // namespace transfer
