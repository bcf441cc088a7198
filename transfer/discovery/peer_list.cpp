#include "transfer/discovery/peer_list.h"

#include <algorithm>
#include <tuple>

namespace transfer::discovery {

bool PeerList::update(const std::string& key, Peer peer, time_point expires) {
    const auto found = entries_.find(key);
    if (found != entries_.end()) {
        found->second = Entry{std::move(peer), expires};
        return true;
    }
    if (full()) {
        overflowed_ = true;
        return false;
    }
    entries_.emplace(key, Entry{std::move(peer), expires});
    return true;
}

bool PeerList::remove(const std::string& key) { return entries_.erase(key) > 0; }

bool PeerList::expire(time_point now) {
    return std::erase_if(entries_, [now](const auto& entry) { return entry.second.expires <= now; }) > 0;
}

void PeerList::clear() {
    entries_.clear();
    overflowed_ = false;
}

std::optional<PeerList::time_point> PeerList::nextExpiry() const {
    std::optional<time_point> next;
    for (const auto& [key, entry] : entries_) {
        if (entry.expires != kNeverExpires && (!next || entry.expires < *next)) next = entry.expires;
    }
    return next;
}

std::vector<Peer> PeerList::peers() const {
    std::vector<Peer> peers;
    peers.reserve(entries_.size());
    for (const auto& [key, entry] : entries_) peers.push_back(entry.peer);
    std::ranges::sort(peers, {}, [](const Peer& peer) { return std::tie(peer.name, peer.address, peer.port); });
    return peers;
}

}  // namespace transfer::discovery
