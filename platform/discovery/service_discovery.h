// Announcing this copy and finding the others through the system's DNS-SD
// service (mDNS through the Avahi daemon).
//
// A copy that takes transfers publishes one service of type kServiceType,
// named after the computer unless told otherwise, with its TCP port and a
// TXT record "fp=HEX", the fingerprint of its key as a hint ("fp=" while it
// has none). Browsing resolves each service of that type to its IPv4
// address and keeps it in a bounded PeerList until the daemon says it went:
// a flood of announced names costs a fixed amount of memory and a map
// look-up per name, and the front end hears of changes at most once per
// turn of the event loop. Our own service is not listed.
//
// Many of libavahi-client's calls wait for the daemon's answer over D-Bus,
// up to 25 s when it is busy or stuck, so the client lives on a thread of
// its own (Avahi's threaded poll). The program's thread never calls into
// Avahi nor waits for that thread while it runs: it says what it wants (a
// publication, browsing) and reads a copy of what the thread last found,
// delivered through its event loop.
//
// Without a daemon (a minimal system) state() says so, and the copy waits
// for one to appear; when the daemon stops or restarts it reconnects and
// publishes and browses again.
#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "transfer/discovery/peer_list.h"

namespace platform::discovery {

using namespace std::chrono_literals;

inline constexpr char kServiceType[] = "_udpfiletransfer._tcp";

enum class State {
    Connecting,  // waiting for the daemon's first answer
    NoDaemon,    // no Avahi daemon (or no system bus): nothing is found
    Running,
    Failed,  // the daemon refused; stateText() says why
};

struct Announcement {
    std::string name;  // empty: the computer's name
    std::uint16_t port = 0;
    std::string fingerprintHex;  // empty: none yet
};

class ServiceDiscovery {
public:
    struct Settings {
        std::string serviceType = kServiceType;
        std::size_t maxPeers = transfer::discovery::kMaxPeers;
        // How often to try again when the system bus itself is missing;
        // a missing daemon on a running bus is waited for without polling.
        std::chrono::milliseconds retryEvery = 30s;
    };

    explicit ServiceDiscovery(Settings settings);
    ServiceDiscovery() : ServiceDiscovery(Settings{}) {}
    ~ServiceDiscovery();
    ServiceDiscovery(const ServiceDiscovery&) = delete;
    ServiceDiscovery& operator=(const ServiceDiscovery&) = delete;

    // Announces this copy (again, with new details), or no more.
    void publish(Announcement announcement);
    void withdraw();
    // The name published under, after the daemon's renames on collisions.
    const std::string& publishedName() const { return view_.publishedName; }

    void startBrowsing();
    void stopBrowsing();  // and forgets the peers found

    State state() const { return view_.state; }
    // The state as the front end shows it, in the program's language.
    std::string stateText() const;
    const transfer::discovery::PeerList& peers() const { return view_.peers; }
    // Whether a service was turned away because the list was full.
    bool overflowed() const { return view_.turnedAway; }

    // Called from the event loop after the state, the peers or the
    // published name changed; several changes are told once. Never called
    // from inside Avahi, so that the handler may do anything, a dialog
    // included.
    void setChangeHandler(std::function<void()> handler) { changed_ = std::move(handler); }

private:
    // What the program's thread wants of Avahi's, and what Avahi's thread
    // found: both are handed over as values.
    struct Wanted {
        std::uint64_t asked = 0;      // one more for every request
        std::uint64_t announced = 0;  // one more for every publish() and withdraw()
        std::uint64_t forgotten = 0;  // one more for every stopBrowsing()
        std::optional<Announcement> announcement;
        bool browsing = false;
    };
    struct View {
        std::uint64_t asked = 0;  // the last request Avahi's thread had taken in
        State state = State::Connecting;
        std::string failure;
        std::string publishedName;
        transfer::discovery::PeerList peers;
        bool turnedAway = false;
    };
    class Worker;  // the client and what it made, on Avahi's thread

    void ask();
    void take();
    void changed();

    std::function<void()> changed_;
    Wanted wanted_;
    View view_;
    QTimer notify_;  // 0 ms, single shot: tells the change handler
    // Lives on the program's thread: Avahi's thread's news is delivered to
    // it as a queued call, and dropped with it.
    QObject receiver_;
    // Last: its thread is stopped and joined before anything above goes.
    std::unique_ptr<Worker> worker_;
};

}  // namespace platform::discovery
