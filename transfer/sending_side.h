// The sending side of a transfer: asks for a file, probes the peer, offers the
// file, sends it block by block with a wait for the acknowledgement after
// every datagram, ends with the outcome in the window title, and returns how
// the send ended. The peer's answers are handed to it with replyArrived.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "transfer/binary_file.h"
#include "transfer/events.h"
#include "transfer/fast/link.h"
#include "transfer/interfaces.h"
#include "transfer/numbered_titles.h"
#include "transfer/fast/probe_exchange.h"
#include "transfer/wire.h"

namespace transfer {

struct SendLimits {
    std::chrono::milliseconds probe{3000};
    std::chrono::milliseconds offer{30000};  // the peer's user chooses where to save
    std::chrono::milliseconds block{10000};
    std::chrono::milliseconds close{10000};
};

struct SendSettings {
    int remotePort = wire::kPort;
    std::string decimalSeparator = ".";  // the user's, used in the rate
    SendLimits limits;
    // A request the system refuses to send ends the send at once as Failed
    // (SendRefused), instead of waiting for a reply that cannot come. Off, a
    // refused datagram counts as lost on the way, as it always did.
    bool failWhenRefused = false;
    // The fast mode: the link that carries a fast send, and where each
    // fast-mode probe's random nonce comes from. Without a link every send
    // is classic and no fast-mode probe goes out.
    FastLink* fastLink = nullptr;
    std::function<std::uint64_t()> newNonce;
};

class SendingSide {
public:
    // `probes` asks each host whether it is a copy of ours (with a fast link).
    SendingSide(WindowOps& window, EndpointOps& endpoint, Clock& clock, ProbeExchange& probes,
                SendSettings settings = {});

    // One whole send, from the open dialog to the final title, and how it
    // ended. A second call while a send runs (from inside its waits) is
    // refused and returns NotStarted at once. The program's own failures
    // (a file that cannot be opened, a failed endpoint, a failure of a
    // handler run inside a wait) end the send as Failed with the error: after
    // the failure title, or before any title when the (first) file cannot be
    // opened. Anything else that leaves a wait (an interruption) goes on to
    // the caller after the failure title.
    //
    // Several files go to a copy of ours in one fast-mode offer; to a classic
    // peer one after another, each exactly as a send of that file alone
    // (probe, offer, blocks, close), with "(2/20) " before each of its titles.
    // The first file that does not go whole ends the send; `events` hears of
    // each file.
    SendOutcome sendFile(SendEvents* events = nullptr);

    // The peer's answer to the request this side waits for: "AK" or "NK". An
    // answer that comes while no request waits is forgotten when the next one
    // goes out, since replies name no request. One that cannot be the
    // request's answer, as it reached the socket before the request left or
    // much sooner after than any round trip of this send took, is a copy of
    // an earlier answer: it is ignored, and the wait goes on for the real one.
    void replyArrived(Reply reply) noexcept;

    // A reply counts as too soon for its request once this many round trips
    // of the send were measured, the shortest of which is more than
    // kTooSoonFactor times the reply's time since the request left.
    static constexpr int kRoundTripsToJudge = 8;
    static constexpr int kTooSoonFactor = 4;

    bool sending() const noexcept { return sending_; }
    // The file being sent, which no reception of this copy may create anew
    // or empty.
    const std::optional<FileIdentity>& fileBeingSent() const noexcept { return fileBeingSent_; }

private:
    // One file of the set, as a send of that file alone; with `fastSet`, the
    // whole set goes over the fast mode instead when the host has it.
    // `titled` is set once the file is open and its titles begin.
    SendOutcome sendEntry(const SetEntry& entry, const std::string& host, const FileSet* fastSet, bool& titled);
    void transferFile(BinaryFile& file, const std::string& wireName, SendOutcome& outcome, const FileSet* fastSet);
    // Sends the set over the fast mode when the host has it; false when the
    // send is to go on the classic way.
    bool sentFast(const FileSet& files, SendOutcome& outcome);
    // Where the titles of the file being sent go: the window, or its
    // numbered titles while a set of several files is sent.
    WindowOps& titles() noexcept { return numbered_ ? static_cast<WindowOps&>(*numbered_) : window_; }
    bool sendBlocks(BinaryFile& file, SendOutcome& outcome);
    // Sends a request and waits for its reply; true when the peer accepted.
    // Otherwise notes in `outcome` how this step ended.
    bool request(std::string_view message, std::chrono::milliseconds limit, SendOutcome& outcome,
                 bool roundTrip = true);
    // Hands the request over and notes when it left; `roundTrip` when the
    // time to its answer is a round trip of the path (not one that waits for
    // the peer's user).
    void handRequest(std::string_view message, bool roundTrip);
    void awaitReply(std::chrono::milliseconds limit);
    // Hands the message to the endpoint; see SendSettings::failWhenRefused.
    void hand(std::string_view message);
    void noteUnaccepted(SendOutcome& outcome) const;
    void showProgress(std::int64_t sent, std::int64_t size, double rate);

    WindowOps& window_;
    EndpointOps& endpoint_;
    Clock& clock_;
    ProbeExchange& probes_;
    SendSettings settings_;
    bool sending_ = false;
    // The answer to the request being waited for (one of the window's fixed
    // names, see CONTRIBUTING.md).
    Reply ReplyCode = Reply::None;
    // When the request being waited for was handed over, whether its answer
    // is a round trip, and the round trips of this send so far.
    Clock::time_point requestSent_{};
    bool roundTripRequest_ = false;
    Clock::time_point replyTime_{};
    int roundTrips_ = 0;
    std::chrono::nanoseconds shortestRoundTrip_ = std::chrono::nanoseconds::max();
    std::optional<FileIdentity> fileBeingSent_;
    std::optional<NumberedTitles> numbered_;
};

}  // namespace transfer
