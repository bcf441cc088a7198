/*
 * Resolves host names to IPv4 addresses on detached threads, so that answer() returns at once and
 * its caller asks again later. The first question starts a thread; a later one moves the finished
 * result into a cache with an expiry time. The maps are used only on the calling side, and a
 * thread shares just its Lookup, under that Lookup's mutex.
 */
#include "platform/host_name_lookups.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <system_error>
#include <thread>

// Owned jointly by running_ and the thread, so either may let go first. An empty answer means
// still running; an Answer without an address means not found.
struct HostNameLookups::Lookup {
    std::mutex mutex;
    std::optional<Answer> answer;
};

std::optional<in_addr> HostNameLookups::systemResolver(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
    // Copied out before the list that holds it is freed; only the first result counts.
    const in_addr address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return address;
}

std::optional<std::string> HostNameLookups::resolveNow(const std::string& host) {
    in_addr address{};
    if (::inet_aton(host.c_str(), &address) == 0) {
        const std::optional<in_addr> found = systemResolver(host);
        if (!found) return std::nullopt;
        address = *found;
    }
    std::array<char, INET_ADDRSTRLEN> text{};
    ::inet_ntop(AF_INET, &address, text.data(), text.size());
    return std::string(text.data());
}

HostNameLookups::HostNameLookups(Resolver resolver, transfer::Clock& clock)
    : resolver_(std::move(resolver)), clock_(clock) {}

// A lookup still running finishes on its own thread, which holds what it
// needs, and its answer is dropped.
HostNameLookups::~HostNameLookups() = default;

std::optional<HostNameLookups::Answer> HostNameLookups::answer(const std::string& name) {
    collectFinished();
    if (const auto kept = kept_.find(name); kept != kept_.end()) {
        if (clock_.now() < kept->second.until) return kept->second.answer;
        kept_.erase(kept);
    }
    // At the limit the name is not queued: the caller gets the same nullopt as for a running
    // lookup, and a later call tries again.
    if (!running_.contains(name) && running_.size() < kMaxRunning) start(name);
    return std::nullopt;
}

void HostNameLookups::collectFinished() {
    for (auto it = running_.begin(); it != running_.end();) {
        std::optional<Answer> answer;
        {
            const std::lock_guard lock(it->second->mutex);
            answer = it->second->answer;
        }
        if (!answer) {
            ++it;
            continue;
        }
        // Before the erase, because keep() gets a reference to this entry's key.
        keep(it->first, *answer);
        it = running_.erase(it);
    }
}

void HostNameLookups::keep(const std::string& name, const Answer& answer) {
    // A name already kept is overwritten in place and pushes nothing out.
    if (kept_.size() >= kMaxKept && !kept_.contains(name)) {
        // The answer that expires first makes room.
        kept_.erase(std::min_element(kept_.begin(), kept_.end(),
                                     [](const auto& a, const auto& b) { return a.second.until < b.second.until; }));
    }
    kept_[name] = Kept{answer, clock_.now() + kKeepAnswer};
}

void HostNameLookups::start(const std::string& name) {
    auto lookup = std::make_shared<Lookup>();
    try {
        std::thread([lookup, name, resolver = resolver_] {
            Answer answer;
            try {
                answer.address = resolver(name);
            } catch (...) {
                // A resolver that fails counts as a name not found.
            }
            // Locked only once the resolver has returned, so collectFinished() never waits out a
            // slow lookup.
            const std::lock_guard lock(lookup->mutex);
            lookup->answer = answer;
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the name counts as not found, for a while.
        keep(name, Answer{});
        return;
    }
    running_.emplace(name, std::move(lookup));
}
