// udpfiletransfer-cli list: the computers on this network that run the
// program, as the system's service discovery finds them within --wait.
#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <set>
#include <string>
#include <utility>

#include "cli/commands.h"
#include "platform/discovery/service_discovery.h"
#include "platform/tls/pins.h"

namespace cli {

namespace {

// The fingerprints the user pinned, as lower-case hex, each with the address
// it was pinned at. A pin file that cannot be read is told, and then no peer
// is marked.
std::set<std::pair<std::string, std::string>> pinnedFingerprints() {
    std::set<std::pair<std::string, std::string>> pinned;
    try {
        for (const auto& pin : platform::tls::PinStore(platform::tls::Identity::defaultFolder()).all())
            pinned.emplace(transfer::toHex(pin.fingerprint), pin.addressHint);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "udpfiletransfer-cli: %s\n", error.what());
    }
    return pinned;
}

// "yes" when the fingerprint a peer announced is one the user pinned at the
// address it announces from. The announcement proves nothing (the key is
// checked when the copies connect), and anyone can copy a pinned peer's
// fingerprint into theirs: one heard from elsewhere is not marked.
void printPeers(const std::vector<transfer::discovery::Peer>& peers) {
    const auto pinned = pinnedFingerprints();
    std::printf("名稱\t位址\t連接埠\t指紋\t已釘選\n");
    for (const auto& peer : peers) {
        const bool isPinned = !peer.fingerprint.empty() && pinned.contains({peer.fingerprint, peer.address});
        std::printf("%s\t%s\t%u\t%s\t%s\n", peer.name.c_str(), peer.address.c_str(), peer.port,
                    peer.fingerprint.empty() ? "-" : peer.fingerprint.c_str(), isPinned ? "yes" : "-");
    }
}

}  // namespace

int runList(const ListOptions& options) {
    platform::discovery::ServiceDiscovery discovery;
    discovery.startBrowsing();
    QTimer::singleShot(options.wait, QCoreApplication::instance(), &QCoreApplication::quit);
    QCoreApplication::exec();
    using platform::discovery::State;
    if (discovery.state() == State::NoDaemon || discovery.state() == State::Failed) {
        std::fprintf(stderr, "udpfiletransfer-cli: %s\n", discovery.stateText().c_str());
        return kExitTransferFailed;
    }
    printPeers(discovery.peers().peers());
    if (discovery.overflowed()) std::fprintf(stderr, "udpfiletransfer-cli: %s\n", discovery.stateText().c_str());
    return kExitDone;
}

}  // namespace cli
