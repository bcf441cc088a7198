// Announcing this copy and finding the others through the system's DNS-SD
// service (mDNS through the Avahi daemon), in Qt's event loop.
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
// Without a daemon (a minimal system) state() says so, and the copy waits
// for one to appear; when the daemon stops or restarts it reconnects and
// publishes and browses again.
#pragma once

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>

#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/discovery/avahi_qt_poll.h"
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
    const std::string& publishedName() const { return publishedName_; }

    void startBrowsing();
    void stopBrowsing();  // and forgets the peers found

    State state() const { return state_; }
    // The state as the front end shows it, in the program's language.
    std::string stateText() const;
    const transfer::discovery::PeerList& peers() const { return peers_; }
    // Whether a service was turned away because the list was full.
    bool overflowed() const { return turnedAway_; }

    // Called from the event loop after the state, the peers or the
    // published name changed; several changes are told once. Never called
    // from inside Avahi, so that the handler may do anything, a dialog
    // included.
    void setChangeHandler(std::function<void()> handler) { changed_ = std::move(handler); }

private:
    struct ClientFree {
        void operator()(AvahiClient* client) const { avahi_client_free(client); }
    };
    struct GroupFree {
        void operator()(AvahiEntryGroup* group) const { avahi_entry_group_free(group); }
    };
    struct BrowserFree {
        void operator()(AvahiServiceBrowser* browser) const { avahi_service_browser_free(browser); }
    };
    struct ResolverFree {
        void operator()(AvahiServiceResolver* resolver) const { avahi_service_resolver_free(resolver); }
    };
    using ResolverPtr = std::unique_ptr<AvahiServiceResolver, ResolverFree>;

    static void clientChanged(AvahiClient* client, AvahiClientState state, void* self) noexcept;
    static void groupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self) noexcept;
    static void browserEvent(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                             AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                             AvahiLookupResultFlags flags, void* self) noexcept;
    static void resolverEvent(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                              AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                              const char* hostName, const AvahiAddress* address, std::uint16_t port,
                              AvahiStringList* txt, AvahiLookupResultFlags flags, void* self) noexcept;

    void connect();
    void disconnect();
    void onClientState(AvahiClient* client, AvahiClientState state);
    void onGroupState(AvahiEntryGroup* group, AvahiEntryGroupState state);
    void onBrowserEvent(AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event, const char* name,
                        const char* type, const char* domain, AvahiLookupResultFlags flags);
    void onResolved(AvahiServiceResolver* resolver, AvahiResolverEvent event, const char* name,
                    const AvahiAddress* address, std::uint16_t port, AvahiStringList* txt,
                    AvahiLookupResultFlags flags);
    void registerService();
    void startBrowser();
    void setState(State state, std::string reason = {});
    void fail(const std::string& what, int error);
    void changed();

    Settings settings_;
    std::function<void()> changed_;
    State state_ = State::Connecting;
    std::string failure_;
    std::optional<Announcement> announcement_;
    std::string publishedName_;
    bool browsing_ = false;
    transfer::discovery::PeerList peers_;
    bool turnedAway_ = false;

    // Declared in the order they are made: the client is freed after what
    // it made and before the poll it runs on.
    AvahiQtPoll poll_;
    AvahiClient* client_ = nullptr;  // the one owned by owner_, also while avahi_client_new runs
    std::unique_ptr<AvahiClient, ClientFree> owner_;
    std::unique_ptr<AvahiEntryGroup, GroupFree> group_;
    std::unique_ptr<AvahiServiceBrowser, BrowserFree> browser_;
    // The services being resolved, by the same key as their peers.
    std::map<std::string, ResolverPtr> resolving_;

    QTimer notify_;     // 0 ms, single shot: tells the change handler
    QTimer reconnect_;  // single shot: a new client after a failure
};

}  // namespace platform::discovery
