#include "platform/discovery/copy_discovery.h"

#include <QSysInfo>

#include <algorithm>
#include <random>

#include "platform/discovery/texts.h"
#include "transfer/discovery/wire.h"

namespace platform::discovery {

namespace {

namespace wire = transfer::discovery;

// A query's nonce is what keeps a stranger off the path from passing an
// answer for ours: it comes from the system's random source.
std::uint64_t randomNonce() {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
}

// The fallback's name: the user's, or the computer's.
std::string fallbackName(const std::string& wanted) {
    std::string name = wire::displayName(wanted);
    if (name.empty()) name = wire::displayName(QSysInfo::machineHostName().toStdString());
    return name.empty() ? std::string("udpfiletransfer") : name;
}

}  // namespace

CopyDiscovery::CopyDiscovery(transfer::Clock& clock, Settings settings, Broadcast broadcast, Interfaces interfaces)
    : clock_(clock),
      settings_(std::move(settings)),
      broadcast_(std::move(broadcast)),
      interfaces_(std::move(interfaces)),
      fallback_(clock, randomNonce) {
    fallbackTimer_.setSingleShot(true);
    QObject::connect(&fallbackTimer_, &QTimer::timeout, [this] { runFallback(); });
    notify_.setSingleShot(true);
    notify_.setInterval(0);
    QObject::connect(&notify_, &QTimer::timeout, [this] {
        if (changed_) changed_();
    });
    service_.setChangeHandler([this] { serviceChanged(); });
    if (settings_.announcedPort != 0)
        service_.publish({settings_.name, settings_.announcedPort, settings_.fingerprintHex});
    serviceChanged();
}

void CopyDiscovery::startBrowsing() {
    if (!browsing_) service_.startBrowsing();
    browsing_ = true;
    if (fallbackActive_) {
        fallback_.startBrowsing();
        runFallback();
    }
}

void CopyDiscovery::stopBrowsing() {
    browsing_ = false;
    fallback_.stopBrowsing();
}

void CopyDiscovery::fallbackHeard() {
    if (!fallbackActive_) return;
    const auto peers = fallback_.peers().peers();
    if (peers == fallbackPeers_) return;
    fallbackPeers_ = peers;
    armFallback();  // a new peer's lifetime may end before the next query
    tell();
}

std::vector<transfer::discovery::Peer> CopyDiscovery::peers() const {
    std::vector<transfer::discovery::Peer> peers = service_.peers().peers();
    if (fallbackActive_) std::ranges::copy(fallbackPeers_, std::back_inserter(peers));
    return peers;
}

std::string CopyDiscovery::problemText() const {
    switch (service_.state()) {
        case State::NoDaemon:
            return noInterface_ ? texts::kNoBroadcastInterface : texts::kNoDaemon + texts::kFallbackOnly;
        case State::Failed:
            return service_.stateText();
        case State::Connecting:
        case State::Running:
            break;
    }
    return service_.overflowed() ? texts::kListFull : std::string();
}

// Only without a daemon does the fallback run: with one, not a datagram of
// it goes out, and the answers a copy without a daemon might want are left
// to that copy's own daemon-less neighbours.
void CopyDiscovery::serviceChanged() {
    setFallbackActive(service_.state() == State::NoDaemon);
    tell();
}

void CopyDiscovery::setFallbackActive(bool active) {
    if (active == fallbackActive_) return;
    fallbackActive_ = active;
    if (!active) {
        fallback_.stopAnnouncing();
        fallback_.stopBrowsing();
        fallbackTimer_.stop();
        fallbackPeers_.clear();
        return;
    }
    if (settings_.announcedPort != 0) {
        fallback_.announce({fallbackName(settings_.name), settings_.announcedPort,
                            wire::fromHex(settings_.fingerprintHex).value_or(std::string())});
    }
    if (browsing_) {
        fallback_.startBrowsing();
        runFallback();
    }
}

void CopyDiscovery::runFallback() {
    if (!fallbackActive_) return;
    if (fallback_.browsing()) {
        const auto up = interfaces_();
        if (up.empty() != noInterface_) tell();
        noInterface_ = up.empty();
        for (const auto& query : fallback_.dueQueries(up)) broadcast_(query.broadcastAddress, query.datagram);
    }
    if (fallback_.expire()) fallbackHeard();
    armFallback();
}

void CopyDiscovery::armFallback() {
    const auto wake = fallback_.nextWake();
    if (!wake) {
        fallbackTimer_.stop();
        return;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*wake - clock_.now());
    fallbackTimer_.start(std::max(wait, std::chrono::milliseconds(0)));
}

void CopyDiscovery::tell() { notify_.start(); }

}  // namespace platform::discovery
