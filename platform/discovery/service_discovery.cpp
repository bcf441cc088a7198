#include "platform/discovery/service_discovery.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "platform/discovery/texts.h"
#include "transfer/discovery/wire.h"
#include "transfer/unique_fd.h"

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

struct ThreadedPollFree {
    void operator()(AvahiThreadedPoll* poll) const { avahi_threaded_poll_free(poll); }
};
struct WatchFree {
    const AvahiPoll* api;
    void operator()(AvahiWatch* watch) const { api->watch_free(watch); }
};
struct TimeoutFree {
    const AvahiPoll* api;
    void operator()(AvahiTimeout* timeout) const { api->timeout_free(timeout); }
};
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

// Avahi's thread, running while this lives. Stopping it waits for the call
// it is in (a D-Bus round trip at worst) and joins it.
class PollThread {
public:
    explicit PollThread(AvahiThreadedPoll* poll) : poll_(poll) {
        if (avahi_threaded_poll_start(poll_) < 0) throw std::runtime_error("Avahi: no thread for its client");
    }
    ~PollThread() { avahi_threaded_poll_stop(poll_); }
    PollThread(const PollThread&) = delete;
    PollThread& operator=(const PollThread&) = delete;

private:
    AvahiThreadedPoll* poll_;
};

}  // namespace

// Everything that touches libavahi-client, on Avahi's thread. Its callbacks
// run there with Avahi's lock held; the program's thread reaches it only
// through wanted_ and latest_, under mutex_, which is never held while
// Avahi is called.
class ServiceDiscovery::Worker {
public:
    // `tell` is called on Avahi's thread when a new view waits in take(),
    // once until it is taken.
    Worker(const Settings& settings, std::function<void()> tell);
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Any thread: what is wanted from now on; Avahi's thread takes it in soon.
    void ask(const Wanted& wanted);
    // Any thread: the latest view, if one came since the last call.
    std::optional<View> take();

private:
    static void woken(AvahiWatch* watch, int fd, AvahiWatchEvent events, void* self) noexcept;
    static void retryDue(AvahiTimeout* timeout, void* self) noexcept;
    static void clientChanged(AvahiClient* client, AvahiClientState state, void* self) noexcept;
    static void groupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self) noexcept;
    static void browserEvent(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                             AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                             AvahiLookupResultFlags flags, void* self) noexcept;
    static void resolverEvent(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                              AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                              const char* hostName, const AvahiAddress* address, std::uint16_t port,
                              AvahiStringList* txt, AvahiLookupResultFlags flags, void* self) noexcept;
    // Runs one of Avahi's callbacks: nothing may unwind into the C library,
    // and what it changed is handed over when it is done.
    template <typename Handler>
    static void run(void* self, Handler&& handler) noexcept;

    void takeWanted();
    void connect();
    void disconnect();
    void retryIn(std::chrono::milliseconds delay);
    void onClientState(AvahiClient* client, AvahiClientState state);
    void onGroupState(AvahiEntryGroupState state);
    void onBrowserEvent(AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event, const char* name,
                        const char* type, const char* domain, AvahiLookupResultFlags flags);
    void onResolved(AvahiServiceResolver* resolver, AvahiResolverEvent event, const char* name,
                    const AvahiAddress* address, std::uint16_t port, AvahiStringList* txt,
                    AvahiLookupResultFlags flags);
    void registerService();
    void startBrowser();
    void forgetPeers();
    void setState(State state, std::string reason = {});
    void fail(const std::string& what, int error);
    void changed() { dirty_ = true; }
    void handOver() noexcept;

    const Settings settings_;
    const std::function<void()> tell_;

    std::mutex mutex_;
    Wanted wanted_;               // under mutex_
    std::optional<View> latest_;  // under mutex_: made, not taken yet

    // Avahi's thread only (and the constructor, before it starts).
    Wanted applied_;
    bool dirty_ = true;
    State state_ = State::Connecting;
    std::string failure_;
    std::string publishedName_;
    transfer::discovery::PeerList peers_;
    bool turnedAway_ = false;

    // Declared in the order they are made, so that each goes before what it
    // runs on; the thread is last, stopped before anything it uses goes.
    std::unique_ptr<AvahiThreadedPoll, ThreadedPollFree> poll_;
    const AvahiPoll* api_;
    UniqueFd wakeFd_;  // written by ask(), read on Avahi's thread
    std::unique_ptr<AvahiWatch, WatchFree> wake_;
    std::unique_ptr<AvahiTimeout, TimeoutFree> retry_;  // a new client, when due
    AvahiClient* client_ = nullptr;                     // the one owned by owner_, also while avahi_client_new runs
    std::unique_ptr<AvahiClient, ClientFree> owner_;
    std::unique_ptr<AvahiEntryGroup, GroupFree> group_;
    std::unique_ptr<AvahiServiceBrowser, BrowserFree> browser_;
    // The services being resolved, by the same key as their peers.
    std::map<std::string, ResolverPtr> resolving_;
    std::unique_ptr<PollThread> thread_;
};

// --- The program's thread ---

ServiceDiscovery::ServiceDiscovery(Settings settings) {
    view_.peers = transfer::discovery::PeerList(settings.maxPeers);
    notify_.setSingleShot(true);
    notify_.setInterval(0);
    QObject::connect(&notify_, &QTimer::timeout, [this] {
        if (changed_) changed_();
    });
    try {
        worker_ = std::make_unique<Worker>(settings, [this] {
            QMetaObject::invokeMethod(
                &receiver_, [this] { take(); }, Qt::QueuedConnection);
        });
    } catch (const std::exception& error) {
        // No thread or descriptor for Avahi: the copy runs on without
        // finding others, and says why.
        view_.state = State::Failed;
        view_.failure = error.what();
        changed();
    }
}

ServiceDiscovery::~ServiceDiscovery() = default;

void ServiceDiscovery::publish(Announcement announcement) {
    wanted_.announcement = std::move(announcement);
    ++wanted_.announced;
    view_.publishedName.clear();
    ask();
}

void ServiceDiscovery::withdraw() {
    wanted_.announcement.reset();
    ++wanted_.announced;
    view_.publishedName.clear();
    ask();
}

void ServiceDiscovery::startBrowsing() {
    wanted_.browsing = true;
    ask();
}

void ServiceDiscovery::stopBrowsing() {
    wanted_.browsing = false;
    ++wanted_.forgotten;
    view_.peers.clear();
    view_.turnedAway = false;
    changed();
    ask();
}

void ServiceDiscovery::ask() {
    ++wanted_.asked;
    if (worker_) worker_->ask(wanted_);
}

void ServiceDiscovery::take() {
    std::optional<View> view = worker_ ? worker_->take() : std::nullopt;
    // A view made before the last request may show what it undid (peers
    // forgotten, an old name); the one made after it follows.
    if (!view || view->asked < wanted_.asked) return;
    view_ = std::move(*view);
    changed();
}

void ServiceDiscovery::changed() { notify_.start(); }

std::string ServiceDiscovery::stateText() const {
    switch (view_.state) {
        case State::Connecting:
            return texts::kConnecting;
        case State::NoDaemon:
            return texts::kNoDaemon;
        case State::Running:
            return view_.turnedAway ? texts::kListFull : texts::kRunning;
        case State::Failed:
            return texts::failed(view_.failure);
    }
    return {};
}

// --- Between the threads ---

ServiceDiscovery::Worker::Worker(const Settings& settings, std::function<void()> tell)
    : settings_(settings), tell_(std::move(tell)), peers_(settings.maxPeers), poll_(avahi_threaded_poll_new()) {
    if (!poll_) throw std::runtime_error("Avahi: no poll for its client");
    api_ = avahi_threaded_poll_get(poll_.get());
    wakeFd_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wakeFd_) throw std::runtime_error("Avahi: no eventfd for its thread");
    // Made before the thread runs, so without its lock.
    wake_ = {api_->watch_new(api_, wakeFd_.get(), AVAHI_WATCH_IN, &woken, this), WatchFree{api_}};
    timeval now{};
    retry_ = {api_->timeout_new(api_, avahi_elapse_time(&now, 0, 0), &retryDue, this), TimeoutFree{api_}};
    if (!wake_ || !retry_) throw std::runtime_error("Avahi: no watch for its thread");
    thread_ = std::make_unique<PollThread>(poll_.get());
}

void ServiceDiscovery::Worker::ask(const Wanted& wanted) {
    {
        const std::lock_guard lock(mutex_);
        wanted_ = wanted;
    }
    const std::uint64_t one = 1;
    // Never blocks: a counter that is already set stays set.
    [[maybe_unused]] const auto written = ::write(wakeFd_.get(), &one, sizeof one);
}

std::optional<ServiceDiscovery::View> ServiceDiscovery::Worker::take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(latest_, std::nullopt);
}

void ServiceDiscovery::Worker::handOver() noexcept {
    if (!dirty_) return;
    dirty_ = false;
    try {
        View view{applied_.asked, state_, failure_, publishedName_, peers_, turnedAway_};
        bool first = false;
        {
            const std::lock_guard lock(mutex_);
            first = !latest_;
            latest_ = std::move(view);
        }
        if (first) tell_();
    } catch (...) {
        // No memory for the copy or the queued call: the next callback
        // tries again.
        dirty_ = true;
        const std::lock_guard lock(mutex_);
        latest_.reset();
    }
}

// --- Avahi's thread: its callbacks ---

template <typename Handler>
void ServiceDiscovery::Worker::run(void* self, Handler&& handler) noexcept {
    auto* worker = static_cast<Worker*>(self);
    try {
        handler(*worker);
    } catch (...) {
        worker->state_ = State::Failed;
        worker->changed();
    }
    worker->handOver();
}

void ServiceDiscovery::Worker::woken(AvahiWatch*, int fd, AvahiWatchEvent, void* self) noexcept {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read(fd, &count, sizeof count);
    run(self, [](Worker& worker) { worker.takeWanted(); });
}

void ServiceDiscovery::Worker::retryDue(AvahiTimeout*, void* self) noexcept {
    run(self, [](Worker& worker) {
        worker.disconnect();
        worker.connect();
    });
}

void ServiceDiscovery::Worker::clientChanged(AvahiClient* client, AvahiClientState state, void* self) noexcept {
    run(self, [&](Worker& worker) { worker.onClientState(client, state); });
}

void ServiceDiscovery::Worker::groupChanged(AvahiEntryGroup*, AvahiEntryGroupState state, void* self) noexcept {
    run(self, [&](Worker& worker) { worker.onGroupState(state); });
}

void ServiceDiscovery::Worker::browserEvent(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                                            AvahiBrowserEvent event, const char* name, const char* type,
                                            const char* domain, AvahiLookupResultFlags flags, void* self) noexcept {
    run(self, [&](Worker& worker) { worker.onBrowserEvent(interface, protocol, event, name, type, domain, flags); });
}

void ServiceDiscovery::Worker::resolverEvent(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol,
                                             AvahiResolverEvent event, const char* name, const char*, const char*,
                                             const char*, const AvahiAddress* address, std::uint16_t port,
                                             AvahiStringList* txt, AvahiLookupResultFlags flags, void* self) noexcept {
    run(self, [&](Worker& worker) { worker.onResolved(resolver, event, name, address, port, txt, flags); });
}

// --- Avahi's thread: what each callback does ---

void ServiceDiscovery::Worker::takeWanted() {
    Wanted wanted;
    {
        const std::lock_guard lock(mutex_);
        wanted = wanted_;
    }
    const bool republish = wanted.announced != applied_.announced;
    const bool forget = wanted.forgotten != applied_.forgotten;
    applied_ = std::move(wanted);
    changed();
    if (forget) forgetPeers();
    if (republish) {
        publishedName_.clear();
        if (applied_.announcement)
            registerService();
        else
            group_.reset();
    }
    if (applied_.browsing) startBrowser();
}

void ServiceDiscovery::Worker::connect() {
    int error = 0;
    AvahiClient* made = avahi_client_new(api_, AVAHI_CLIENT_NO_FAIL, &clientChanged, this, &error);
    if (made == nullptr) {
        // No system bus at all, or no memory: try again later.
        client_ = nullptr;
        setState(State::NoDaemon);
        retryIn(settings_.retryEvery);
        return;
    }
    owner_.reset(made);
    client_ = made;
}

void ServiceDiscovery::Worker::disconnect() {
    resolving_.clear();
    browser_.reset();
    group_.reset();
    owner_.reset();
    client_ = nullptr;
    if (peers_.size() > 0) changed();
    peers_.clear();
    turnedAway_ = false;
}

void ServiceDiscovery::Worker::retryIn(std::chrono::milliseconds delay) {
    timeval when{};
    api_->timeout_update(retry_.get(), avahi_elapse_time(&when, static_cast<unsigned>(delay.count()), 0));
}

void ServiceDiscovery::Worker::forgetPeers() {
    resolving_.clear();
    browser_.reset();
    peers_.clear();
    turnedAway_ = false;
    changed();
}

void ServiceDiscovery::Worker::onClientState(AvahiClient* client, AvahiClientState state) {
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
                // This one is freed from the poll, not inside its call.
                setState(State::NoDaemon);
                retryIn(0ms);
            } else {
                fail("Avahi", avahi_client_errno(client));
            }
            break;
        case AVAHI_CLIENT_CONNECTING:
            setState(State::NoDaemon);
            break;
    }
}

void ServiceDiscovery::Worker::onGroupState(AvahiEntryGroupState state) {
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
void ServiceDiscovery::Worker::registerService() {
    if (client_ == nullptr || state_ != State::Running || !applied_.announcement) return;
    if (!group_) {
        group_.reset(avahi_entry_group_new(client_, &groupChanged, this));
        if (!group_) return fail("publish", avahi_client_errno(client_));
    } else {
        avahi_entry_group_reset(group_.get());
    }
    if (publishedName_.empty()) publishedName_ = serviceName(applied_.announcement->name, client_);
    const std::string txt = "fp=" + applied_.announcement->fingerprintHex;
    // A name taken locally (another copy on this computer) is renamed at once.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int added = avahi_entry_group_add_service(group_.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                        static_cast<AvahiPublishFlags>(0), publishedName_.c_str(),
                                                        settings_.serviceType.c_str(), nullptr, nullptr,
                                                        applied_.announcement->port, txt.c_str(), nullptr);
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

void ServiceDiscovery::Worker::startBrowser() {
    if (client_ == nullptr || state_ != State::Running || !applied_.browsing || browser_) return;
    browser_.reset(avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, settings_.serviceType.c_str(),
                                             nullptr, static_cast<AvahiLookupFlags>(0), &browserEvent, this));
    if (!browser_) fail("browse", avahi_client_errno(client_));
}

void ServiceDiscovery::Worker::onBrowserEvent(AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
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

void ServiceDiscovery::Worker::onResolved(AvahiServiceResolver* resolver, AvahiResolverEvent event, const char* name,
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

void ServiceDiscovery::Worker::setState(State state, std::string reason) {
    if (state_ == state && failure_ == reason) return;
    state_ = state;
    failure_ = std::move(reason);
    changed();
}

void ServiceDiscovery::Worker::fail(const std::string& what, int error) {
    setState(State::Failed, what + ": " + avahi_strerror(error));
}

}  // namespace platform::discovery
