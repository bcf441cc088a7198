// One running copy of the program: its sending side, its receiving side and
// the routing between them over one endpoint. Every datagram the endpoint
// receives comes in through dataReceived: the peer's "AK" and "NK" are handed
// to the send that waits for them, everything else goes to the receiving
// side. Front ends own a copy, present its events and outcomes, and answer
// its questions through WindowOps and the admission policy.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "transfer/events.h"
#include "transfer/window_ops.h"
#include "transfer/clock.h"
#include "transfer/discovery/broadcast_discovery.h"
#include "transfer/endpoint_ops.h"
#include "transfer/fast/probe_exchange.h"
#include "transfer/receiving_side.h"
#include "transfer/sending_side.h"

namespace transfer {

class RunningCopy {
public:
    // What the receiving side of a copy is given; a copy without it only
    // sends, and takes nothing from the network but the replies to its send.
    struct Receiving {
        AdmissionPolicy& policy;
        ReceptionEvents& events;
        // Every reply goes to the host the datagram came from (port RemotePort),
        // so that one receiver answers each sender; otherwise replies go to
        // RemoteHost, as the window's IP box sets it, except to a copy of ours
        // that sent a fast-mode probe lately, which is answered at its source
        // (ProbingCopies).
        bool answerAtSource = false;
    };

    RunningCopy(WindowOps& window, EndpointOps& endpoint, Clock& clock, SendSettings settings,
                std::optional<Receiving> receiving);
    RunningCopy(const RunningCopy&) = delete;
    RunningCopy& operator=(const RunningCopy&) = delete;

    // The fast-mode probe exchange of this copy, both ways.
    ProbeExchange& probes() noexcept { return probes_; }

    // One whole send (see SendingSide::sendFile).
    SendOutcome send(SendEvents* events = nullptr) { return sender_.sendFile(events); }

    // The fallback discovery's queries and answers ("FD", "FE") go to
    // `discovery`, its answers back to their source, and `heard` is told
    // after each; without one they are dropped. They never reach the
    // receiving side, whatever the copy is doing.
    void routeDiscoveryTo(discovery::BroadcastDiscovery* discovery, std::function<void()> heard = {}) {
        discovery_ = discovery;
        discoveryHeard_ = std::move(heard);
    }

    // The endpoint's data-received event: reads the datagram and routes it.
    void dataReceived(int numberBytes, const std::string& fromIP, int port);

    bool sending() const noexcept { return sender_.sending(); }
    bool receiving() const noexcept { return receiver_ && receiver_->receiving(); }
    // A save dialog for a classic offer is shown.
    bool choosing() const noexcept { return receiver_ && receiver_->choosing(); }
    const std::optional<FileIdentity>& fileBeingSent() const noexcept { return sender_.fileBeingSent(); }
    const Reception* reception() const noexcept { return receiver_ ? receiver_->reception() : nullptr; }
    void checkStalled() {
        if (receiver_) receiver_->checkStalled();
    }
    void stopReception() {
        if (receiver_) receiver_->stop();
    }
    // Ends the open reception for an offer of the fast mode taken in its place.
    void giveWayReception() {
        if (receiver_) receiver_->giveWay();
    }
    // When the open reception's peer last sent a block.
    Clock::time_point lastBlockAt() const noexcept {
        return receiver_ ? receiver_->lastBlockAt() : Clock::time_point{};
    }

private:
    void replyReceived(Reply reply, const std::string& fromIP);
    void discoveryDatagram(std::string_view datagram, const std::string& fromIP, int port);

    EndpointOps& endpoint_;
    bool answerAtSource_ = false;
    ProbeExchange probes_;
    SendingSide sender_;
    std::unique_ptr<ReceivingSide> receiver_;
    discovery::BroadcastDiscovery* discovery_ = nullptr;
    std::function<void()> discoveryHeard_;
};

}  // namespace transfer
