// The copies of this program found on the network, as the IP box and the
// command line show them. Everything in an entry was heard from the network
// and is a hint: a name or a fingerprint proves nothing until the key is
// checked in a handshake. The list is bounded, so that a flood of announced
// names costs a fixed amount of memory: once it is full, new names are not
// taken until an entry goes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "transfer/clock.h"

namespace transfer::discovery {

inline constexpr std::size_t kMaxPeers = 64;

enum class HeardThrough { ServiceDiscovery, Broadcast };

struct Peer {
    std::string name;         // displayName(): UTF-8, bounded, no control characters
    std::string address;      // IPv4, "a.b.c.d"
    std::uint16_t port = 0;   // the copy's TCP port
    std::string fingerprint;  // lower-case hex, empty when none was given
    HeardThrough heardThrough = HeardThrough::ServiceDiscovery;
    bool operator==(const Peer&) const = default;
};

class PeerList {
public:
    using time_point = Clock::time_point;
    static constexpr time_point kNeverExpires = time_point::max();

    explicit PeerList(std::size_t capacity = kMaxPeers) : capacity_(capacity) {}

    // Adds or replaces the entry of `key` (who heard it and under which name
    // or address), to be dropped by expire() at `expires`. False when the
    // list is full and `key` is new: the peer is not taken, and overflowed()
    // says so from then on.
    bool update(const std::string& key, Peer peer, time_point expires = kNeverExpires);
    bool remove(const std::string& key);
    // Drops the entries whose time is up; true when any went.
    bool expire(time_point now);
    void clear();

    bool contains(const std::string& key) const { return entries_.contains(key); }
    bool full() const { return entries_.size() >= capacity_; }
    std::size_t size() const { return entries_.size(); }
    std::size_t capacity() const { return capacity_; }
    // Whether a peer was ever turned away for want of room.
    bool overflowed() const { return overflowed_; }
    // When the next entry expires, if one does.
    std::optional<time_point> nextExpiry() const;
    // The peers by name, then address.
    std::vector<Peer> peers() const;

private:
    struct Entry {
        Peer peer;
        time_point expires;
    };
    std::size_t capacity_;
    std::map<std::string, Entry> entries_;
    bool overflowed_ = false;
};

}  // namespace transfer::discovery
