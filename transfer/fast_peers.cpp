#include "transfer/fast_peers.h"

#include <algorithm>

namespace transfer {

namespace {

// Drops what is older than FastPeerMemory::kKeepFor, then the oldest entries
// until there is room for one more under `max`.
template <class Map, class At>
void makeRoom(Map& map, std::size_t max, Clock::time_point now, At at) {
    std::erase_if(map, [&](const auto& entry) { return now - at(entry.second) > FastPeerMemory::kKeepFor; });
    // Leaves at most max - 1 entries: with 64 held and a max of 64, one goes. A max of zero would
    // end up erasing from an empty map.
    while (map.size() >= max) {
        const auto oldest = std::min_element(map.begin(), map.end(),
                                             [&](const auto& a, const auto& b) { return at(a.second) < at(b.second); });
        map.erase(oldest);
    }
}

}  // namespace

std::optional<std::optional<FastPeer>> FastPeerMemory::lookUp(const std::string& host, Clock::time_point now) const {
    const auto found = answers_.find(host);
    if (found == answers_.end() || now - found->second.at > kKeepFor) return std::nullopt;
    return found->second.peer;
}

void FastPeerMemory::remember(const std::string& host, std::optional<FastPeer> answer, Clock::time_point now) {
    // Erased first, so that renewing a known host in a full map evicts no other.
    answers_.erase(host);
    makeRoom(answers_, kMaxHosts, now, [](const Answer& a) { return a.at; });
    answers_[host] = Answer{std::move(answer), now};
}

void AnsweredProbes::add(std::uint64_t nonce, const std::string& from, Clock::time_point now) {
    nonces_.erase(nonce);
    makeRoom(nonces_, kMaxNonces, now, [](const Answered& answered) { return answered.at; });
    nonces_[nonce] = Answered{from, now};
}

bool AnsweredProbes::contains(std::uint64_t nonce, Clock::time_point now) const {
    const auto found = nonces_.find(nonce);
    return found != nonces_.end() && now - found->second.at <= FastPeerMemory::kKeepFor;
}

bool AnsweredProbes::takeLatelyAnswered(const std::string& from, std::chrono::nanoseconds within,
                                        Clock::time_point now) {
    const auto found = std::find_if(nonces_.begin(), nonces_.end(), [&](const auto& entry) {
        return !entry.second.taken && entry.second.from == from && now - entry.second.at <= within;
    });
    if (found == nonces_.end()) return false;
    found->second.taken = true;
    return true;
}

}  // namespace transfer
