// Publishes and browses through the real ServiceDiscovery for the scripts
// in tests/, and writes what it sees, one line per change:
//   state TEXT
//   peers COUNT [overflowed]
//   peer NAME<tab>ADDRESS<tab>PORT<tab>FINGERPRINT
// and at the end "longest-gap MS", the longest its 100 ms timer waited
// beyond its interval: how long the event loop was held up.
//
// With --commands it also takes lines on its standard input, each read in
// the event loop: "publish NAME PORT FP"; "gap", which writes the longest
// gap so far; "destroy", which destroys the ServiceDiscovery and writes
// "destroyed" once its destructor has returned. It ends at the end of its
// input.
//
//   discovery_driver [--publish NAME PORT FP] [--browse] [--commands] [--for SECONDS]
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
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

long long milliseconds(Clock::duration duration) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

// Runs the commands read from standard input, whole lines at a time.
class Commands {
public:
    Commands(std::unique_ptr<ServiceDiscovery>& discovery, const Clock::duration& longest)
        : discovery_(discovery), longest_(longest), notifier_(STDIN_FILENO, QSocketNotifier::Read) {
        QObject::connect(&notifier_, &QSocketNotifier::activated, [this] { readSome(); });
    }

private:
    void readSome() {
        char buffer[4096];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            notifier_.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        pending_.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending_.find('\n')) != std::string::npos; pending_.erase(0, end + 1))
            run(pending_.substr(0, end));
    }

    void run(const std::string& line) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "publish" && discovery_) {
            std::string name, fingerprint;
            unsigned port = 0;
            words >> name >> port >> fingerprint;
            discovery_->publish({name, static_cast<std::uint16_t>(port), fingerprint});
        } else if (command == "gap") {
            std::printf("gap %lld\n", milliseconds(longest_));
        } else if (command == "destroy") {
            discovery_.reset();
            std::printf("destroyed\n");
        }
        std::fflush(stdout);
    }

    std::unique_ptr<ServiceDiscovery>& discovery_;
    const Clock::duration& longest_;
    QSocketNotifier notifier_;
    std::string pending_;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    auto discovery = std::make_unique<ServiceDiscovery>();
    std::string lastState;
    int seconds = 10;
    bool commands = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--publish" && i + 3 < argc) {
            discovery->publish({argv[i + 1], static_cast<std::uint16_t>(std::atoi(argv[i + 2])), argv[i + 3]});
            i += 3;
        } else if (option == "--browse") {
            discovery->startBrowsing();
        } else if (option == "--commands") {
            commands = true;
        } else if (option == "--for" && i + 1 < argc) {
            seconds = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "discovery_driver: bad argument %s\n", option.c_str());
            return 2;
        }
    }
    discovery->setChangeHandler([&] { report(*discovery, lastState); });
    report(*discovery, lastState);

    QTimer ticker;
    auto last = Clock::now();
    Clock::duration longest{};
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        longest = std::max(longest, now - last - std::chrono::milliseconds(100));
        last = now;
    });
    ticker.start(100);
    std::unique_ptr<Commands> reader;
    if (commands) reader = std::make_unique<Commands>(discovery, longest);
    QTimer::singleShot(std::chrono::seconds(seconds), &application, &QCoreApplication::quit);
    const int status = application.exec();
    std::printf("longest-gap %lld\n", milliseconds(longest));
    return status;
}
