#include "transfer/fast/probe_exchange.h"

#include <algorithm>
#include <utility>

#include "transfer/fast/wire.h"
#include "transfer/scoped_value.h"
#include "transfer/waits.h"

namespace transfer {

namespace {

// Drops what is older than FastPeerMemory::kKeepFor, then the oldest entries
// until there is room for one more under `max`.
template <class Map, class At>
void makeRoom(Map& map, std::size_t max, Clock::time_point now, At at) {
    std::erase_if(map, [&](const auto& entry) { return now - at(entry.second) > FastPeerMemory::kKeepFor; });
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
    answers_.erase(host);
    makeRoom(answers_, kMaxHosts, now, [](const Answer& a) { return a.at; });
    answers_[host] = Answer{std::move(answer), now};
}

void AnsweredProbes::add(std::uint64_t nonce, const std::string& from, Clock::time_point now, bool tls) {
    nonces_.erase(nonce);
    makeRoom(nonces_, kMaxNonces, now, [](const Answered& answered) { return answered.at; });
    nonces_[nonce] = Answered{from, now, false, tls};
}

bool AnsweredProbes::contains(std::uint64_t nonce, Clock::time_point now, bool overTls) const {
    const auto found = nonces_.find(nonce);
    return found != nonces_.end() && now - found->second.at <= FastPeerMemory::kKeepFor &&
           (overTls || !found->second.tls);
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

void ProbingCopies::remember(const std::string& host, Clock::time_point now) {
    probedAt_.erase(host);
    makeRoom(probedAt_, FastPeerMemory::kMaxHosts, now, [](Clock::time_point at) { return at; });
    probedAt_[host] = now;
}

bool ProbingCopies::contains(const std::string& host, Clock::time_point now) const {
    const auto found = probedAt_.find(host);
    return found != probedAt_.end() && now - found->second <= FastPeerMemory::kKeepFor;
}

ProbeExchange::ProbeExchange(WindowOps& window, EndpointOps& endpoint, Clock& clock,
                             std::function<std::uint64_t()> newNonce)
    : window_(window), endpoint_(endpoint), clock_(clock), newNonce_(std::move(newNonce)) {}

std::optional<FastPeer> ProbeExchange::ask(const std::string& host, const std::function<void(std::string_view)>& send) {
    const auto known = peers_.lookUp(host, clock_.now());
    if (known && !*known) return std::nullopt;
    const int waits = known ? kWaitsForAKnownCopy : 1;
    const std::uint64_t nonce = newNonce_();
    endpoint_.handleWaitingDatagrams();
    answer_.reset();
    // However the wait ends, no probe is left awaited.
    const ScopedValue<std::uint64_t> awaiting(awaitedNonce_, nonce);
    const std::string probe = fast::encodeProbe({fast::kVersion, nonce, tls_});
    for (int wait = 0; wait < waits && !answer_; ++wait) probeThroughOneWait(probe, send);
    peers_.remember(host, answer_, clock_.now());
    return std::exchange(answer_, std::nullopt);
}

void ProbeExchange::probeThroughOneWait(std::string_view probe, const std::function<void(std::string_view)>& send) {
    const auto start = clock_.now();
    for (int sent = 0; sent < kProbesPerWait && !answer_; ++sent) {
        send(probe);
        const auto until = start + kAnswerWait * (sent + 1) / kProbesPerWait;
        waitUntil(window_, clock_, until, [this] { return answer_.has_value(); });
    }
}

bool ProbeExchange::datagramReceived(std::string_view datagram, const std::string& fromIP, int port) {
    if (const auto answer = fast::decodeProbeAnswer(datagram)) {
        if (awaitedNonce_ && answer->nonce == *awaitedNonce_ && endpoint_.lastDestination() == fromIP)
            answer_ = FastPeer{fromIP, answer->tcpPort, answer->nonce, answer->version, tls_ && answer->tls};
        return true;
    }
    const auto probe = fast::decodeProbe(datagram);
    if (!probe) return false;
    if (tcpPort_ == 0) return true;
    answered_.add(probe->nonce, fromIP, clock_.now(), tls_ && probe->tls);
    probers_.remember(fromIP, clock_.now());
    const fast::ProbeAnswer answer{fast::kVersion, probe->nonce, static_cast<std::uint16_t>(tcpPort_), tls_};
    endpoint_.sendTo(fromIP, port, fast::encodeProbeAnswer(answer));
    return true;
}

}  // namespace transfer
