// Publishes and browses through the real ServiceDiscovery for the scripts
// in tests/, and writes what it sees, one line per change:
//   state TEXT
//   peers COUNT [overflowed]
//   peer NAME<tab>ADDRESS<tab>PORT<tab>FINGERPRINT
// and at the end "longest-gap MS", the longest its 100 ms timer waited
// beyond its interval: how long the event loop was held up.
//
//   discovery_driver [--publish NAME PORT FP] [--browse] [--for SECONDS]
#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/discovery/service_discovery.h"

namespace {

using Clock = std::chrono::steady_clock;
using platform::discovery::ServiceDiscovery;

void report(const ServiceDiscovery& discovery, std::string& lastState) {
    if (discovery.stateText() != lastState) {
        lastState = discovery.stateText();
        std::printf("state %s\n", lastState.c_str());
    }
    const auto peers = discovery.peers().peers();
    std::printf("peers %zu%s\n", peers.size(), discovery.overflowed() ? " overflowed" : "");
    for (const auto& peer : peers)
        std::printf("peer %s\t%s\t%u\t%s\n", peer.name.c_str(), peer.address.c_str(), peer.port,
                    peer.fingerprint.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    ServiceDiscovery discovery;
    std::string lastState;
    int seconds = 10;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--publish" && i + 3 < argc) {
            discovery.publish({argv[i + 1], static_cast<std::uint16_t>(std::atoi(argv[i + 2])), argv[i + 3]});
            i += 3;
        } else if (option == "--browse") {
            discovery.startBrowsing();
        } else if (option == "--for" && i + 1 < argc) {
            seconds = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "discovery_driver: bad argument %s\n", option.c_str());
            return 2;
        }
    }
    discovery.setChangeHandler([&] { report(discovery, lastState); });
    report(discovery, lastState);

    QTimer ticker;
    auto last = Clock::now();
    Clock::duration longest{};
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        longest = std::max(longest, now - last - std::chrono::milliseconds(100));
        last = now;
    });
    ticker.start(100);
    QTimer::singleShot(std::chrono::seconds(seconds), &application, &QCoreApplication::quit);
    const int status = application.exec();
    std::printf("longest-gap %lld\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));
    return status;
}
