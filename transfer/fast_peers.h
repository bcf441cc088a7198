// What the sending side knows of the fast mode: the link that carries a fast
// send, and what each host answered to a fast-mode probe lately.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "transfer/events.h"
#include "transfer/fast_wire.h"
#include "transfer/file_set.h"
#include "transfer/interfaces.h"

namespace transfer {

// A copy that answered a fast-mode probe: where its answer came from, the
// TCP port it named, the probe's nonce, which its offer repeats, and the
// highest version it speaks.
struct FastPeer {
    std::string ip;
    int tcpPort = 0;
    std::uint64_t nonce = 0;
    std::uint16_t version = fast::kVersion;
    bool operator==(const FastPeer&) const = default;
};

// Carries one send over a fast-mode connection (the platform layer's TCP).
class FastLink {
public:
    virtual ~FastLink() = default;
    // Sends the files to the peer in one offer, handling the program's events
    // meanwhile, and returns how the send ended; nothing when no copy of ours
    // took the offer (no connection could be made, or it ended or carried
    // something else before an answer), so that the send goes on the classic
    // way.
    virtual std::optional<SendOutcome> send(const FastPeer& peer, const FileSet& files) = 0;
};

// What each host answered to the fast-mode probe, kept for a while so that a
// later send to it starts at once and a classic copy makes only the first
// send wait for an answer that never comes. Bounded: the oldest answer gives
// way to a new host.
class FastPeerMemory {
public:
    static constexpr std::chrono::minutes kKeepFor{10};
    static constexpr std::size_t kMaxHosts = 64;

    // What the host answered within kKeepFor: a FastPeer, or nothing when it
    // did not answer. Nothing at all when it was not asked lately.
    std::optional<std::optional<FastPeer>> lookUp(const std::string& host, Clock::time_point now) const;
    void remember(const std::string& host, std::optional<FastPeer> answer, Clock::time_point now);
    void forget(const std::string& host) { answers_.erase(host); }

private:
    struct Answer {
        std::optional<FastPeer> peer;
        Clock::time_point at;
    };
    std::map<std::string, Answer> answers_;
};

// The nonces of the probes this copy answered lately: an offer over TCP must
// repeat one of them. Bounded like FastPeerMemory, and kept as long.
class AnsweredProbes {
public:
    static constexpr std::size_t kMaxNonces = 256;

    void add(std::uint64_t nonce, const std::string& from, Clock::time_point now);
    bool contains(std::uint64_t nonce, Clock::time_point now) const;
    // Whether a probe from the address `from` was answered within `within`
    // whose answer has not let a connection in yet; that answer then has.
    // Each answer lets in one connection that finds no place, the one its
    // sender makes next, not any number from its address.
    bool takeLatelyAnswered(const std::string& from, std::chrono::nanoseconds within, Clock::time_point now);

private:
    struct Answered {
        std::string from;
        Clock::time_point at;
        bool taken = false;
    };
    std::map<std::uint64_t, Answered> nonces_;
};

}  // namespace transfer
