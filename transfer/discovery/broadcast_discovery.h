// Finding copies of this program where no service discovery daemon runs:
// the queries and answers of wire.h, with how often a copy may send them.
// Pure and clock-driven, so that its limits are tested with a scripted
// clock; the program around it sends and receives the datagrams:
//
//  - every datagram tagged "FD" or "FE" that reaches the UDP endpoint goes
//    to datagramReceived(), with its source address; an answer it returns is
//    sent back to that source (address and port);
//  - a timer set to nextWake() calls dueQueries() with the interfaces that
//    are up and sends each query to its interface's broadcast address, UDP
//    port 6668, then expire() and nextWake() again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/clock.h"
#include "transfer/discovery/peer_list.h"

namespace transfer::discovery {

using namespace std::chrono_literals;

// When each interface is queried: a burst of kBurstQueries, kBurstSpacing
// apart, when the interface is first seen (the copy starts, a cable is
// plugged in) and when the list is opened, then one query every
// kSteadyInterval. A burst starts again at most once per kSteadyInterval, so
// that an interface never gets more than kBurstQueries in any such stretch
// however often the list is opened.
class QuerySchedule {
public:
    static constexpr int kBurstQueries = 3;
    static constexpr auto kBurstSpacing = 1s;
    static constexpr auto kSteadyInterval = 30s;
    // More interfaces than this are not queried: a machine has a handful.
    static constexpr std::size_t kMaxInterfaces = 32;

    explicit QuerySchedule(Clock& clock) : clock_(clock) {}

    void listOpened();
    // The interfaces of `up` that are due a query now, taken as sent.
    // Interfaces no longer up are forgotten.
    std::vector<std::string> takeDue(const std::vector<std::string>& up);
    // When the next interface seen so far is due, if any is.
    std::optional<Clock::time_point> nextDue() const;

private:
    struct Interface {
        Clock::time_point burstStart;
        Clock::time_point lastSent;
        int sentInBurst = 0;
    };
    static Clock::time_point dueAt(const Interface& interface);

    Clock& clock_;
    std::map<std::string, Interface> interfaces_;
};

// How many queries a copy answers: at most kPerSecond in all (a token
// bucket of that depth), and one source address at most once per
// kSourceQuiet, so that neither a flood of queries nor a forged source
// makes it send more than a trickle.
class AnswerLimiter {
public:
    static constexpr int kPerSecond = 8;
    static constexpr auto kSourceQuiet = 1s;

    explicit AnswerLimiter(Clock& clock);
    // Whether a query from `source` may be answered now; if so, it counts.
    bool mayAnswer(const std::string& source);

private:
    Clock& clock_;
    double tokens_ = kPerSecond;
    Clock::time_point refilled_;
    // The sources answered within kSourceQuiet: no more than the bucket
    // lets through in that time.
    std::map<std::string, Clock::time_point> recent_;
};

struct Interface {
    std::string name;
    std::string broadcastAddress;  // "a.b.c.d"
};

struct OutgoingQuery {
    std::string broadcastAddress;
    std::string datagram;
};

class BroadcastDiscovery {
public:
    // A peer heard is kept this long after its last answer: three missed
    // steady queries and some slack.
    static constexpr auto kPeerLifetime = 3 * QuerySchedule::kSteadyInterval + 5s;
    // Answers are taken for the queries of this long ago, at most
    // kMaxOwnQueries of them.
    static constexpr auto kAnswerWindow = 10s;
    static constexpr std::size_t kMaxOwnQueries = 64;

    struct Identity {
        std::string name;
        std::uint16_t tcpPort = 0;
        std::string fingerprint;  // raw digest bytes, empty for none
    };
    using NonceSource = std::function<std::uint64_t()>;

    BroadcastDiscovery(Clock& clock, NonceSource nonces);

    // Answer queries as this copy (one that takes transfers), or no more.
    void announce(Identity identity) { identity_ = std::move(identity); }
    void stopAnnouncing() { identity_.reset(); }

    // Send queries and take answers (the list is shown), or no more.
    void startBrowsing();
    void stopBrowsing();
    bool browsing() const { return browsing_; }

    // A query or an answer from `source` ("a.b.c.d"). Gives the answer to
    // send back to the source, if any.
    std::optional<std::string> datagramReceived(std::string_view datagram, const std::string& source);
    std::vector<OutgoingQuery> dueQueries(const std::vector<Interface>& up);
    // Drops the peers not heard for kPeerLifetime; true when any went.
    bool expire() { return peers_.expire(clock_.now()); }
    // When dueQueries() or expire() next has something to do (at once after
    // startBrowsing()).
    std::optional<Clock::time_point> nextWake() const;

    const PeerList& peers() const { return peers_; }

private:
    std::optional<std::string> answerQuery(std::string_view datagram, const std::string& source);
    void takeAnswer(std::string_view datagram, const std::string& source);
    bool isOwnQuery(std::uint64_t nonce);

    Clock& clock_;
    NonceSource nonces_;
    std::optional<Identity> identity_;
    bool browsing_ = false;
    QuerySchedule schedule_;
    AnswerLimiter limiter_;
    struct OwnQuery {
        std::uint64_t nonce;
        Clock::time_point sent;
    };
    std::deque<OwnQuery> ownQueries_;
    PeerList peers_;
    // When to look again for interfaces that came up: at once when browsing
    // starts, then with the steady rhythm.
    Clock::time_point lookForInterfacesAt_;
};

}  // namespace transfer::discovery
