#include "platform/network_copy.h"

#include <array>

#include "transfer/sha256.h"

#include "platform/discovery/broadcast_interfaces.h"

NetworkCopy::NetworkCopy(EventPump& pump, transfer::WindowOps& window, const Settings& settings,
                         std::optional<transfer::RunningCopy::Receiving> receiving)
    : endpoint_(pump, settings.localPort, settings.resolveHostName),
      clock_(settings.clock),
      secure_(loadSecurePeers(settings)),
      fastLink_(pump, window, clock_, settings.decimalSeparator, settings.fastLimits),
      core_(window, endpoint_, clock_, sendSettings(settings), classicReceiving(receiving)) {
    endpoint_.RemotePort = settings.remotePort;
    fastLink_.secureWith(secure_.get());
    core_.probes().offerTls(secure_ != nullptr);
    endpoint_.setOnDataReceived(
        [this](int numberBytes, const std::string& fromIP, int port) { dataReceived(numberBytes, fromIP, port); });
    if (fastModeOn(settings)) transfer::Sha256::prepare();
    if (receiving && fastModeOn(settings)) startFastReceptions(pump, window, settings, receiving->events);
    if (settings.discovery.enabled) startDiscovery(settings, receiving.has_value());
}

NetworkCopy::~NetworkCopy() { core_.routeDiscoveryTo(nullptr); }

// A copy that receives announces the port its transfers come to: the fast
// mode's TCP port, or for a classic-only copy its UDP port (the same number
// by default). One whose port could not be bound announces nothing.
void NetworkCopy::startDiscovery(const Settings& settings, bool receives) {
    const int port = fastPort() != 0 ? fastPort() : endpoint_.boundPort();
    platform::discovery::CopyDiscovery::Settings own{
        .name = settings.discovery.name,
        // The key's fingerprint as a hint; none when the key could not be
        // used (this copy then takes no secure transfers).
        .fingerprintHex = secure_ ? transfer::toHex(secure_->own()) : std::string(),
        .announcedPort = static_cast<std::uint16_t>(receives && endpoint_.bindError() == 0 ? port : 0),
    };
    const int queryPort = settings.remotePort;
    discovery_.emplace(
        clock_, std::move(own),
        [this, queryPort](const std::string& address, const std::string& datagram) {
            endpoint_.broadcastTo(address, queryPort, datagram);
        },
        platform::discovery::broadcastInterfaces);
    core_.routeDiscoveryTo(&discovery_->fallback(), [this] { discovery_->fallbackHeard(); });
    if (secure_)
        secure_->setNameHints([this](const std::string& address, const platform::tls::Fingerprint& key) {
            return nameFoundFor(address, key);
        });
}

// The name a copy found at `address` announced with this very key: the
// handshake proved the key, so the name is as good as that copy's word.
std::string NetworkCopy::nameFoundFor(const std::string& address, const platform::tls::Fingerprint& key) const {
    const std::string hex = transfer::toHex(key);
    for (const transfer::discovery::Peer& peer : discovery_->peers())
        if (peer.address == address && peer.fingerprint == hex) return peer.name;
    return {};
}

// Loaded once for the copy's whole run. A refused file is kept as it is and
// named to the user; the copy then runs without the fast mode rather than
// with a key that is not the one its peers pinned.
std::unique_ptr<platform::tls::SecurePeers> NetworkCopy::loadSecurePeers(const Settings& settings) {
    if (!settings.fastMode) return nullptr;
    try {
        return std::make_unique<platform::tls::SecurePeers>(
            settings.identityFolder.value_or(platform::tls::Identity::defaultFolder()),
            settings.trust ? *settings.trust : refuseUnknown_);
    } catch (const transfer::Exception& error) {
        secureError_ = error.what();
        return nullptr;
    }
}

transfer::SendSettings NetworkCopy::sendSettings(const Settings& settings) {
    transfer::SendSettings send;
    send.remotePort = settings.remotePort;
    send.decimalSeparator = settings.decimalSeparator;
    send.failWhenRefused = settings.failWhenRefused;
    send.limits = settings.sendLimits;
    if (fastModeOn(settings)) {
        send.fastLink = &fastLink_;
        send.newNonce = [this] { return fastLink_.newNonce(); };
        send.mayGoClassic = [this](const std::string& address) {
            return secure_->mayGoPlain(address, platform::tls::PlainReason::NoFastMode);
        };
    }
    return send;
}

std::optional<transfer::RunningCopy::Receiving> NetworkCopy::classicReceiving(
    const std::optional<transfer::RunningCopy::Receiving>& receiving) {
    if (!receiving) return std::nullopt;
    oneReception_.emplace(receiving->policy, *this);
    return transfer::RunningCopy::Receiving{*oneReception_, receiving->events, receiving->answerAtSource};
}

// Without a bound UDP port no probe reaches this copy, and without a TCP
// port no transfer: either way the copy stays classic.
void NetworkCopy::startFastReceptions(EventPump& pump, transfer::WindowOps& window, const Settings& settings,
                                      transfer::ReceptionEvents& events) {
    const int port = settings.fastTcpPort != 0 ? settings.fastTcpPort : endpoint_.boundPort();
    if (port == 0) return;
    FastReceptions::Shared shared{
        .window = window,
        .policy = *oneReception_,
        .events = events,
        .clock = clock_,
        .fileBeingSent = [this] { return core_.fileBeingSent(); },
        .probeAnswered = [this](std::uint64_t nonce,
                                bool overTls) { return core_.probes().probeAnswered(nonce, overTls); },
        .takeJustAnswered =
            [this](const std::string& from) {
                return core_.probes().takeLatelyAnswered(from, FastReceptions::kJustAnswered);
            },
        .failed =
            [this](std::exception_ptr failure) {
                if (!onFailure_) std::rethrow_exception(failure);
                onFailure_(failure);
            },
        .limits = settings.fastLimits,
        .secure = secure_.get(),
    };
    // A copy on a port the system chose has no number a firewall was opened
    // for: when a TCP socket happens to hold the same number, any other one
    // serves, since the probe's answer names it.
    const bool anyPortServes = settings.localPort == 0 && settings.fastTcpPort == 0;
    try {
        try {
            fastReceptions_.emplace(pump, port, shared);
        } catch (const TcpError&) {
            if (!anyPortServes) throw;
            fastReceptions_.emplace(pump, 0, shared);
        }
        core_.probes().answerWith(fastReceptions_->port());
    } catch (const TcpError&) {
        // Another program holds the port: this copy stays classic.
    }
}

transfer::Admission NetworkCopy::OneReception::admit(const transfer::OfferQuery& query) {
    transfer::RunningCopy& classic = copy_.core_;
    FastReceptions* fast = copy_.fastReceptions_ ? &*copy_.fastReceptions_ : nullptr;
    const bool fastOffer = query.offer.mode == transfer::TransferMode::Fast;
    transfer::OfferQuery asked = query;
    asked.choicePending = query.choicePending || classic.choosing() || (fast && fast->choosing());
    if (fast && fast->reception()) {
        asked.current = fast->reception();
        asked.sinceLastBlock = fast->quietFor();
    } else if (fastOffer && classic.reception()) {
        asked.current = classic.reception();
        asked.sinceLastBlock = copy_.clock_.now() - classic.lastBlockAt();
    }
    const transfer::Admission admission = policy_.admit(asked);
    if (admission.admitted) {
        if (fast) fast->giveWay();
        if (fastOffer) classic.giveWayReception();
    }
    return admission;
}

void NetworkCopy::dataReceived(int numberBytes, const std::string& fromIP, int port) {
    if (!onFailure_) return core_.dataReceived(numberBytes, fromIP, port);
    try {
        core_.dataReceived(numberBytes, fromIP, port);
    } catch (...) {
        onFailure_(std::current_exception());
    }
}
