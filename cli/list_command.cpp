// udpfiletransfer-cli list: the computers on this network that run the
// program, as the system's service discovery finds them within --wait.
#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

#include "cli/commands.h"
#include "platform/discovery/service_discovery.h"

namespace cli {

namespace {

// Not yet checked against a key the user pinned: the column says so.
constexpr const char* kNotPinned = "-";

void printPeers(const std::vector<transfer::discovery::Peer>& peers) {
    std::printf("名稱\t位址\t連接埠\t指紋\t已釘選\n");
    for (const auto& peer : peers) {
        std::printf("%s\t%s\t%u\t%s\t%s\n", peer.name.c_str(), peer.address.c_str(), peer.port,
                    peer.fingerprint.empty() ? "-" : peer.fingerprint.c_str(), kNotPinned);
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
