// The receiving side of a transfer: answers probes, asks the admission policy
// and then the user where to save an offered file, writes the blocks, closes
// the file at the end, and tells the program around it what happened.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "transfer/binary_file.h"
#include "transfer/events.h"
#include "transfer/window_ops.h"
#include "transfer/clock.h"
#include "transfer/endpoint_ops.h"

namespace transfer {

// Where the answers to a datagram go: to RemoteHost at RemotePort, as the
// classic protocol answers, or to the datagram's own source, for a host known
// to be a copy of ours (ProbingCopies), which takes them from there.
enum class AnswerTo { RemoteHost, Source };

class ReceivingSide {
public:
    // The file this copy is sending, if any: a reception never creates it
    // anew or empties it.
    using FileBeingSent = std::function<std::optional<FileIdentity>()>;

    ReceivingSide(WindowOps& window, EndpointOps& endpoint, AdmissionPolicy& policy, ReceptionEvents& events,
                  Clock& clock = steadyClock(), FileBeingSent fileBeingSent = {});

    // A reception that has had no block from its peer for this long shows so
    // in the title, after its last text.
    static constexpr std::chrono::seconds kStallTime{30};

    // Handles one received datagram that is no reply: `datagram` holds its
    // first bytes (at most wire::kReceiveBufferSize), `length` says how long
    // it really was. Failures leave as exceptions, before any reply, except a
    // block's: its "AK" goes out before it is written (see receiveData). A
    // probe and an offer are answered as `answerTo` says; the blocks and the
    // close of a reception where its offer was answered, whatever comes
    // between.
    void datagramReceived(std::string_view datagram, std::size_t length, const Source& source,
                          AnswerTo answerTo = AnswerTo::RemoteHost);

    bool receiving() const noexcept { return ReceiveFileOpen; }
    // A save dialog for an offer is shown.
    bool choosing() const noexcept { return offererAwaitingChoice_.has_value(); }
    // The open reception; nothing when none is open.
    const Reception* reception() const noexcept { return ReceiveFileOpen ? &reception_ : nullptr; }

    // Called now and then while a reception is open: once no block has come
    // from the peer for kStallTime, the title tells for how long. The file
    // stays open, and the next block goes on as before. While a save dialog
    // is shown, ends it once the offer's sender no longer waits for the
    // answer (kOfferAnswerWait).
    void checkStalled();

    // Ends an open reception, keeping what it has written: the program is
    // stopping it.
    void stop();
    // The same for an offer of the fast mode taken in its place
    // (ReplacedByOffer).
    void giveWay();
    // When the open reception's peer last sent a block, or had its offer
    // accepted.
    Clock::time_point lastBlockAt() const noexcept { return lastBlockAt_; }

private:
    // Where an answer goes: a source, or nothing for RemoteHost.
    using AnswerAt = std::optional<Source>;

    void answerProbe(const Source& source, const AnswerAt& answerAt);
    bool answerCouldReach(const std::string& ip, const AnswerAt& answerAt) const;
    void receiveOffer(std::string_view datagram, const Source& source, const AnswerAt& answerAt);
    std::optional<std::filesystem::path> askWhereToSave(const OfferArrival& offer);
    bool senderStoppedWaiting() const;
    void tellSenderLeft();
    void decline(const OfferArrival& offer, DeclineReason reason, const Admission& admission, const AnswerAt& answerAt);
    void openReception(const std::filesystem::path& path, const OfferArrival& offer, const Admission& admission,
                       const AnswerAt& answerAt);
    void receiveData(std::string_view datagram);
    bool passesLimit(std::size_t blockSize) const;
    void showBlockProgress();
    void receiveClose();
    std::string completedText() const;
    // Closes an open reception's file; `why` is told unless the close came.
    void endReception(std::optional<UnfinishedReason> why);
    void reply(const std::string& message, const AnswerAt& answerAt);
    void showReceptionText(const std::string& text);

    WindowOps& window_;
    EndpointOps& endpoint_;
    AdmissionPolicy& policy_;
    ReceptionEvents& events_;
    Clock& clock_;
    FileBeingSent fileBeingSent_;

    BinaryFile ReceiveFile;
    bool ReceiveFileOpen = false;
    // The size field of the offer being handled, and the bytes written since
    // its acceptance, counted in 64 bits so that the progress of a file over
    // 2 GiB stays right. reception_ tells both, with the file and the peer.
    std::int32_t ReceiveTotal = 0;
    std::int64_t ReceiveCount = 0;
    Reception reception_;
    std::optional<std::int64_t> byteLimit_;
    // Where the open reception's offer was answered, and so its blocks are.
    AnswerAt receptionAnswerAt_;
    // The host whose offer waits for this user's choice in the save dialog.
    std::optional<std::string> offererAwaitingChoice_;
    // When that offer came, and whether its dialog was ended for it.
    Clock::time_point offerCameAt_{};
    bool choiceEnded_ = false;
    // The reception's own last title, when its peer last sent a block, and
    // the whole seconds of silence shown (0: none shown).
    std::string receptionText_;
    Progress latestProgress_;
    Clock::time_point lastBlockAt_{};
    std::int64_t stallSecondsShown_ = 0;
};

}  // namespace transfer
