// How one running copy finds the others and lets itself be found: through
// the Avahi daemon when there is one, and only where there is none, through
// the fallback's broadcast queries on the copy's UDP endpoint. A copy that
// takes transfers announces itself both ways; one that looks for others
// (the window, a send to a copy named by its name) browses. With a daemon
// nothing is sent on the UDP port at all: the fallback is for minimal
// systems, and a classic peer never sees its datagrams there.
#pragma once

#include <QTimer>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/discovery/service_discovery.h"
#include "transfer/clock.h"
#include "transfer/discovery/broadcast_discovery.h"

namespace platform::discovery {

class CopyDiscovery {
public:
    struct Settings {
        std::string name;            // empty: the computer's name
        std::string fingerprintHex;  // the key's, as a hint; empty: none
        // The port announced (the copy's TCP port); 0: the copy takes no
        // transfers and announces nothing.
        std::uint16_t announcedPort = 0;
    };
    // Sends a fallback query to a broadcast address, on the copy's endpoint
    // so that the answers come back to it.
    using Broadcast = std::function<void(const std::string& address, const std::string& datagram)>;
    using Interfaces = std::function<std::vector<transfer::discovery::Interface>()>;

    CopyDiscovery(transfer::Clock& clock, Settings settings, Broadcast broadcast, Interfaces interfaces);
    CopyDiscovery(const CopyDiscovery&) = delete;
    CopyDiscovery& operator=(const CopyDiscovery&) = delete;

    // Starts looking for other copies, or (already looking) the list was
    // opened: the fallback then queries again, within its limits.
    void startBrowsing();
    // Looks no more; the copies found so far stay listed.
    void stopBrowsing();

    // Where the endpoint's "FD" and "FE" datagrams go (RunningCopy).
    transfer::discovery::BroadcastDiscovery& fallback() noexcept { return fallback_; }
    // After the fallback took a datagram: tells the change handler when its
    // list changed.
    void fallbackHeard();

    // The copies found so far, as hints.
    std::vector<transfer::discovery::Peer> peers() const;
    // Why the copy cannot find others (or not all of them), in the
    // program's language; empty while it can.
    std::string problemText() const;
    bool fallbackActive() const noexcept { return fallbackActive_; }

    // Called from the event loop after the peers or the problem changed.
    void setChangeHandler(std::function<void()> handler) { changed_ = std::move(handler); }

private:
    void serviceChanged();
    void setFallbackActive(bool active);
    void runFallback();
    void armFallback();
    void tell();

    transfer::Clock& clock_;
    Settings settings_;
    Broadcast broadcast_;
    Interfaces interfaces_;
    bool browsing_ = false;
    bool fallbackActive_ = false;
    bool noInterface_ = false;
    std::function<void()> changed_;
    std::vector<transfer::discovery::Peer> fallbackPeers_;  // as last told
    transfer::discovery::BroadcastDiscovery fallback_;
    QTimer fallbackTimer_;  // single shot, at the fallback's next wake
    QTimer notify_;         // 0 ms, single shot: tells the change handler
    ServiceDiscovery service_;
};

}  // namespace platform::discovery
