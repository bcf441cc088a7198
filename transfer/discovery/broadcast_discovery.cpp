#include "transfer/discovery/broadcast_discovery.h"

#include <algorithm>
#include <set>

#include "transfer/discovery/wire.h"

namespace transfer::discovery {

// --- QuerySchedule ---

Clock::time_point QuerySchedule::dueAt(const Interface& interface) {
    if (interface.sentInBurst == 0) return interface.burstStart;
    if (interface.sentInBurst < kBurstQueries) return interface.lastSent + kBurstSpacing;
    return interface.lastSent + kSteadyInterval;
}

void QuerySchedule::listOpened() {
    const auto now = clock_.now();
    for (auto& [name, interface] : interfaces_) {
        if (now - interface.burstStart < kSteadyInterval) continue;
        interface.burstStart = now;
        interface.sentInBurst = 0;
    }
}

std::vector<std::string> QuerySchedule::takeDue(const std::vector<std::string>& up) {
    const auto now = clock_.now();
    const std::set<std::string> upNames(up.begin(), up.begin() + std::min(up.size(), kMaxInterfaces));
    std::erase_if(interfaces_, [&](const auto& entry) { return !upNames.contains(entry.first); });
    std::vector<std::string> due;
    for (const std::string& name : upNames) {
        auto [found, isNew] = interfaces_.try_emplace(name, Interface{now, now, 0});
        Interface& interface = found->second;
        if (dueAt(interface) > now) continue;
        // A burst that was not finished within its stretch (the copy was
        // busy, the machine asleep) ends; the steady rhythm goes on.
        if (interface.sentInBurst < kBurstQueries && now - interface.burstStart >= kBurstQueries * kBurstSpacing)
            interface.sentInBurst = kBurstQueries;
        else
            ++interface.sentInBurst;
        interface.lastSent = now;
        due.push_back(name);
    }
    return due;
}

std::optional<Clock::time_point> QuerySchedule::nextDue() const {
    std::optional<Clock::time_point> next;
    for (const auto& [name, interface] : interfaces_) {
        const auto at = dueAt(interface);
        if (!next || at < *next) next = at;
    }
    return next;
}

// --- AnswerLimiter ---

AnswerLimiter::AnswerLimiter(Clock& clock) : clock_(clock), refilled_(clock.now()) {}

bool AnswerLimiter::mayAnswer(const std::string& source) {
    const auto now = clock_.now();
    const std::chrono::duration<double> elapsed = now - refilled_;
    tokens_ = std::min<double>(kPerSecond, tokens_ + elapsed.count() * kPerSecond);
    refilled_ = now;
    std::erase_if(recent_, [now](const auto& entry) { return now - entry.second >= kSourceQuiet; });
    if (tokens_ < 1 || recent_.contains(source)) return false;
    tokens_ -= 1;
    recent_.emplace(source, now);
    return true;
}

// --- BroadcastDiscovery ---

BroadcastDiscovery::BroadcastDiscovery(Clock& clock, NonceSource nonces)
    : clock_(clock), nonces_(std::move(nonces)), schedule_(clock), limiter_(clock) {}

void BroadcastDiscovery::startBrowsing() {
    browsing_ = true;
    schedule_.listOpened();
    lookForInterfacesAt_ = clock_.now();
}

void BroadcastDiscovery::stopBrowsing() { browsing_ = false; }

std::optional<std::string> BroadcastDiscovery::datagramReceived(std::string_view datagram, const std::string& source) {
    if (datagram.starts_with(kQueryTag)) return answerQuery(datagram, source);
    if (datagram.starts_with(kAnswerTag)) takeAnswer(datagram, source);
    return std::nullopt;
}

bool BroadcastDiscovery::isOwnQuery(std::uint64_t nonce) {
    const auto now = clock_.now();
    while (!ownQueries_.empty() && now - ownQueries_.front().sent > kAnswerWindow) ownQueries_.pop_front();
    return std::ranges::any_of(ownQueries_, [nonce](const OwnQuery& query) { return query.nonce == nonce; });
}

std::optional<std::string> BroadcastDiscovery::answerQuery(std::string_view datagram, const std::string& source) {
    const auto query = decodeQuery(datagram);
    if (!identity_ || !query || isOwnQuery(query->nonce) || !limiter_.mayAnswer(source)) return std::nullopt;
    return encodeAnswer(Answer{kVersion, query->nonce, identity_->tcpPort, identity_->fingerprint, identity_->name});
}

void BroadcastDiscovery::takeAnswer(std::string_view datagram, const std::string& source) {
    const auto answer = decodeAnswer(datagram);
    if (!browsing_ || !answer || !isOwnQuery(answer->nonce)) return;
    Peer peer{answer->name, source, answer->tcpPort, toHex(answer->fingerprint), HeardThrough::Broadcast};
    // One entry per address and port: a copy that renames itself replaces
    // its entry instead of adding one.
    const std::string key = source + ":" + std::to_string(answer->tcpPort);
    peers_.update(key, std::move(peer), clock_.now() + kPeerLifetime);
}

std::vector<OutgoingQuery> BroadcastDiscovery::dueQueries(const std::vector<Interface>& up) {
    if (!browsing_) return {};
    lookForInterfacesAt_ = clock_.now() + QuerySchedule::kSteadyInterval;
    std::vector<std::string> names;
    for (const Interface& interface : up) names.push_back(interface.name);
    std::vector<OutgoingQuery> queries;
    for (const std::string& name : schedule_.takeDue(names)) {
        const auto interface = std::ranges::find(up, name, &Interface::name);
        const std::uint64_t nonce = nonces_();
        if (ownQueries_.size() >= kMaxOwnQueries) ownQueries_.pop_front();
        ownQueries_.push_back({nonce, clock_.now()});
        queries.push_back({interface->broadcastAddress, encodeQuery({kVersion, nonce})});
    }
    return queries;
}

std::optional<Clock::time_point> BroadcastDiscovery::nextWake() const {
    std::optional<Clock::time_point> next = peers_.nextExpiry();
    if (browsing_) {
        const auto due = std::min(schedule_.nextDue().value_or(lookForInterfacesAt_), lookForInterfacesAt_);
        if (!next || due < *next) next = due;
    }
    return next;
}

}  // namespace transfer::discovery
