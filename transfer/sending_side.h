// The sending side of a copy: asks for the files, then sends them to the
// host in the IP box the one way the host takes. It asks the host once
// whether it is a copy of this program (the probe exchange); with an answer
// the whole set goes over the fast link, otherwise over the classic link,
// file by file. The final title tells how the send ended, and the outcome
// says it as a value.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "transfer/classic_link.h"
#include "transfer/events.h"
#include "transfer/fast/link.h"
#include "transfer/window_ops.h"
#include "transfer/clock.h"
#include "transfer/endpoint_ops.h"
#include "transfer/fast/probe_exchange.h"
#include "transfer/wire.h"

namespace transfer {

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
    // Asked, with the address the probe went to, before a send that found no
    // copy of ours goes the classic way, which carries the files unencrypted:
    // false ends it there (the user would not send a pinned peer anything
    // in the clear). Unset: every send may.
    std::function<bool(const std::string& address)> mayGoClassic;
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

    // The peer's answer to the classic request this side waits for: "AK" or
    // "NK" (see ClassicLink::replyArrived).
    void replyArrived(Reply reply) noexcept { classic_.replyArrived(reply); }

    bool sending() const noexcept { return sending_; }
    // The file being sent, which no reception of this copy may create anew
    // or empty.
    const std::optional<FileIdentity>& fileBeingSent() const noexcept { return fileBeingSent_; }

private:
    // Shows the first file's "looking for the peer", asks the host whether it
    // is a copy of ours, and with an answer sends the set over the fast link:
    // its outcome, or nothing when the send is to go the classic way.
    std::optional<SendOutcome> sendFast(const FileSet& files, const OpenedFile& first, const std::string& host);

    WindowOps& window_;
    EndpointOps& endpoint_;
    Clock& clock_;
    ProbeExchange& probes_;
    SendSettings settings_;
    bool sending_ = false;
    std::optional<FileIdentity> fileBeingSent_;
    ClassicLink classic_;
};

}  // namespace transfer
