#include "platform/discovery/service_discovery.h"

#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>

#include <algorithm>
#include <string_view>

#include "platform/discovery/texts.h"
#include "transfer/discovery/wire.h"

namespace platform::discovery {

namespace {

namespace wire = transfer::discovery;

// A service is named by where it was seen and its full name: the same name
// on two interfaces is two entries, as the daemon reports them.
std::string serviceKey(AvahiIfIndex interface, AvahiProtocol protocol, const char* name, const char* type,
                       const char* domain) {
    return std::to_string(interface) + "/" + std::to_string(protocol) + "/" + name + "/" + type + "/" + domain;
}

// The fingerprint hint of a TXT record: the value of "fp=" when it is hex of
// at most 32 bytes, in lower case; nothing otherwise.
std::string fingerprintHint(AvahiStringList* txt) {
    AvahiStringList* item = avahi_string_list_find(txt, "fp");
    if (item == nullptr) return {};
    const std::string_view text(reinterpret_cast<const char*>(avahi_string_list_get_text(item)),
                                avahi_string_list_get_size(item));
    constexpr std::string_view kPrefix = "fp=";
    if (!text.starts_with(kPrefix)) return {};
    const auto bytes = wire::fromHex(text.substr(kPrefix.size()));
    return bytes ? wire::toHex(*bytes) : std::string();
}

// The name to publish: the user's, or the computer's, made a valid service
// name (UTF-8, at most 63 bytes, not empty).
std::string serviceName(const std::string& wanted, AvahiClient* client) {
    std::string name = wire::displayName(wanted);
    if (name.empty()) {
        const char* host = avahi_client_get_host_name(client);
        name = wire::displayName(host != nullptr ? host : "");
    }
    return name.empty() ? std::string("udpfiletransfer") : name;
}

std::string alternativeName(const std::string& name) {
    char* alternative = avahi_alternative_service_name(name.c_str());
    if (alternative == nullptr) return name + " (2)";
    std::string result = wire::displayName(alternative);
    avahi_free(alternative);
    return result;
}

}  // namespace

ServiceDiscovery::ServiceDiscovery(Settings settings) : settings_(std::move(settings)), peers_(settings_.maxPeers) {
    notify_.setSingleShot(true);
    notify_.setInterval(0);
    QObject::connect(&notify_, &QTimer::timeout, [this] {
        if (changed_) changed_();
    });
    reconnect_.setSingleShot(true);
    QObject::connect(&reconnect_, &QTimer::timeout, [this] {
        disconnect();
        connect();
    });
    connect();
}

ServiceDiscovery::~ServiceDiscovery() { disconnect(); }

void ServiceDiscovery::connect() {
    int error = 0;
    AvahiClient* made = avahi_client_new(poll_.api(), AVAHI_CLIENT_NO_FAIL, &clientChanged, this, &error);
    if (made == nullptr) {
        // No system bus at all, or no memory: try again later.
        client_ = nullptr;
        setState(State::NoDaemon);
        reconnect_.start(settings_.retryEvery);
        return;
    }
    owner_.reset(made);
    client_ = made;
}

void ServiceDiscovery::disconnect() {
    resolving_.clear();
    browser_.reset();
    group_.reset();
    owner_.reset();
    client_ = nullptr;
    if (peers_.size() > 0) changed();
    peers_.clear();
    turnedAway_ = false;
}

void ServiceDiscovery::publish(Announcement announcement) {
    announcement_ = std::move(announcement);
    publishedName_.clear();
    registerService();
}

void ServiceDiscovery::withdraw() {
    announcement_.reset();
    group_.reset();
    publishedName_.clear();
}

void ServiceDiscovery::startBrowsing() {
    browsing_ = true;
    startBrowser();
}

void ServiceDiscovery::stopBrowsing() {
    browsing_ = false;
    resolving_.clear();
    browser_.reset();
    peers_.clear();
    turnedAway_ = false;
    changed();
}

std::string ServiceDiscovery::stateText() const {
    switch (state_) {
        case State::Connecting:
            return texts::kConnecting;
        case State::NoDaemon:
            return texts::kNoDaemon;
        case State::Running:
            return turnedAway_ ? texts::kListFull : texts::kRunning;
        case State::Failed:
            return texts::failed(failure_);
    }
    return {};
}

// --- Avahi's callbacks: nothing may unwind into the C library ---

void ServiceDiscovery::clientChanged(AvahiClient* client, AvahiClientState state, void* self) noexcept {
    try {
        static_cast<ServiceDiscovery*>(self)->onClientState(client, state);
    } catch (...) {
        static_cast<ServiceDiscovery*>(self)->state_ = State::Failed;
    }
}

void ServiceDiscovery::groupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self) noexcept {
    try {
        static_cast<ServiceDiscovery*>(self)->onGroupState(group, state);
    } catch (...) {
        static_cast<ServiceDiscovery*>(self)->state_ = State::Failed;
    }
}

void ServiceDiscovery::browserEvent(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                                    AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                                    AvahiLookupResultFlags flags, void* self) noexcept {
    try {
        static_cast<ServiceDiscovery*>(self)->onBrowserEvent(interface, protocol, event, name, type, domain, flags);
    } catch (...) {
        static_cast<ServiceDiscovery*>(self)->state_ = State::Failed;
    }
}

void ServiceDiscovery::resolverEvent(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol,
                                     AvahiResolverEvent event, const char* name, const char*, const char*, const char*,
                                     const AvahiAddress* address, std::uint16_t port, AvahiStringList* txt,
                                     AvahiLookupResultFlags flags, void* self) noexcept {
    try {
        static_cast<ServiceDiscovery*>(self)->onResolved(resolver, event, name, address, port, txt, flags);
    } catch (...) {
        static_cast<ServiceDiscovery*>(self)->state_ = State::Failed;
    }
}

// --- What each callback does ---

void ServiceDiscovery::onClientState(AvahiClient* client, AvahiClientState state) {
    // The first call comes from inside avahi_client_new, before it returned.
    client_ = client;
    switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            setState(State::Running);
            registerService();
            startBrowser();
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The host name is changing: the service is added again once the
            // daemon runs under its new name.
            if (group_) avahi_entry_group_reset(group_.get());
            break;
        case AVAHI_CLIENT_FAILURE:
            if (avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED) {
                // The daemon went: a new client waits for it to come back.
                // This one is freed from the event loop, not inside its call.
                setState(State::NoDaemon);
                reconnect_.start(0);
            } else {
                fail("Avahi", avahi_client_errno(client));
            }
            break;
        case AVAHI_CLIENT_CONNECTING:
            setState(State::NoDaemon);
            break;
    }
}

void ServiceDiscovery::onGroupState(AvahiEntryGroup*, AvahiEntryGroupState state) {
    switch (state) {
        case AVAHI_ENTRY_GROUP_COLLISION:
            // Another computer has the name: the daemon's next choice, "NAME #2".
            publishedName_ = alternativeName(publishedName_);
            registerService();
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            fail("publish", avahi_client_errno(client_));
            break;
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            changed();
            break;
        default:
            break;
    }
}

void ServiceDiscovery::registerService() {
    if (client_ == nullptr || state_ != State::Running || !announcement_) return;
    if (!group_) {
        group_.reset(avahi_entry_group_new(client_, &groupChanged, this));
        if (!group_) return fail("publish", avahi_client_errno(client_));
    } else {
        avahi_entry_group_reset(group_.get());
    }
    if (publishedName_.empty()) publishedName_ = serviceName(announcement_->name, client_);
    const std::string txt = "fp=" + announcement_->fingerprintHex;
    // A name taken locally (another copy on this computer) is renamed at once.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int added = avahi_entry_group_add_service(group_.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                        static_cast<AvahiPublishFlags>(0), publishedName_.c_str(),
                                                        settings_.serviceType.c_str(), nullptr, nullptr,
                                                        announcement_->port, txt.c_str(), nullptr);
        if (added == AVAHI_ERR_COLLISION) {
            publishedName_ = alternativeName(publishedName_);
            continue;
        }
        if (added < 0) return fail("publish", added);
        const int committed = avahi_entry_group_commit(group_.get());
        if (committed < 0) return fail("publish", committed);
        changed();
        return;
    }
    fail("publish", AVAHI_ERR_COLLISION);
}

void ServiceDiscovery::startBrowser() {
    if (client_ == nullptr || state_ != State::Running || !browsing_ || browser_) return;
    browser_.reset(avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, settings_.serviceType.c_str(),
                                             nullptr, static_cast<AvahiLookupFlags>(0), &browserEvent, this));
    if (!browser_) fail("browse", avahi_client_errno(client_));
}

void ServiceDiscovery::onBrowserEvent(AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                                      const char* name, const char* type, const char* domain,
                                      AvahiLookupResultFlags flags) {
    switch (event) {
        case AVAHI_BROWSER_NEW: {
            if ((flags & AVAHI_LOOKUP_RESULT_OUR_OWN) != 0) return;
            const std::string key = serviceKey(interface, protocol, name, type, domain);
            if (peers_.contains(key) || resolving_.contains(key)) return;
            // Room is kept for the ones being resolved, so that a flood
            // starts no more resolvers than the list can hold.
            if (peers_.size() + resolving_.size() >= peers_.capacity()) {
                if (!turnedAway_) changed();
                turnedAway_ = true;
                return;
            }
            ResolverPtr resolver(avahi_service_resolver_new(client_, interface, protocol, name, type, domain,
                                                            AVAHI_PROTO_INET, static_cast<AvahiLookupFlags>(0),
                                                            &resolverEvent, this));
            if (resolver) resolving_.emplace(key, std::move(resolver));
            break;
        }
        case AVAHI_BROWSER_REMOVE: {
            const std::string key = serviceKey(interface, protocol, name, type, domain);
            resolving_.erase(key);
            if (peers_.remove(key)) changed();
            break;
        }
        case AVAHI_BROWSER_FAILURE:
            fail("browse", avahi_client_errno(client_));
            break;
        default:
            break;
    }
}

void ServiceDiscovery::onResolved(AvahiServiceResolver* resolver, AvahiResolverEvent event, const char* name,
                                  const AvahiAddress* address, std::uint16_t port, AvahiStringList* txt,
                                  AvahiLookupResultFlags flags) {
    const auto found =
        std::ranges::find_if(resolving_, [resolver](const auto& entry) { return entry.second.get() == resolver; });
    if (found == resolving_.end()) return;
    const std::string key = found->first;
    // One answer is enough: the resolver goes, as Avahi allows from its own
    // callback, and the service stays listed until the daemon removes it.
    resolving_.erase(found);
    const bool usable = event == AVAHI_RESOLVER_FOUND && address != nullptr && address->proto == AVAHI_PROTO_INET &&
                        port != 0 && (flags & AVAHI_LOOKUP_RESULT_OUR_OWN) == 0;
    if (!usable) return;
    char text[AVAHI_ADDRESS_STR_MAX] = {};
    avahi_address_snprint(text, sizeof text, address);
    transfer::discovery::Peer peer{wire::displayName(name), text, port, fingerprintHint(txt),
                                   transfer::discovery::HeardThrough::ServiceDiscovery};
    if (peers_.update(key, std::move(peer))) changed();
}

void ServiceDiscovery::setState(State state, std::string reason) {
    if (state_ == state && failure_ == reason) return;
    state_ = state;
    failure_ = std::move(reason);
    changed();
}

void ServiceDiscovery::fail(const std::string& what, int error) {
    setState(State::Failed, what + ": " + avahi_strerror(error));
}

void ServiceDiscovery::changed() { notify_.start(); }

}  // namespace platform::discovery
