// The fast-mode probe exchange, both ways, in one place: a send asks the
// host whether it is a copy of this program ("FX", a wait for its "FY"), and
// a copy that takes fast transfers answers every valid probe at its source
// and remembers the nonce for the offer that follows over TCP. What each
// host answered lately, and which nonces this copy answered, are kept here
// too. Nothing else of the program reads or writes these datagrams.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "transfer/fast/link.h"
#include "transfer/window_ops.h"
#include "transfer/clock.h"
#include "transfer/endpoint_ops.h"

namespace transfer {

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

    // `tls`: the probe carried the TLS capability, and so did the answer.
    void add(std::uint64_t nonce, const std::string& from, Clock::time_point now, bool tls = false);
    // Whether `nonce` was answered lately; a plain connection (`overTls`
    // false) may not carry the nonce of a probe that agreed on TLS.
    bool contains(std::uint64_t nonce, Clock::time_point now, bool overTls = true) const;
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
        bool tls = false;
    };
    std::map<std::uint64_t, Answered> nonces_;
};

// The hosts whose fast-mode probe this copy answered lately: copies of ours,
// which answer a classic reply wherever it comes from. Their classic
// datagrams are answered at their source, so that a receiving user need not
// type the sender's address when the fast mode cannot reach it. Bounded like
// FastPeerMemory, and kept as long after each probe.
class ProbingCopies {
public:
    void remember(const std::string& host, Clock::time_point now);
    bool contains(const std::string& host, Clock::time_point now) const;

private:
    std::map<std::string, Clock::time_point> probedAt_;
};

class ProbeExchange {
public:
    // How long a send waits for a fast-mode answer before it goes on the
    // classic way. A copy of ours answers at once; a classic one never does,
    // and pays this wait once per FastPeerMemory::kKeepFor.
    static constexpr std::chrono::milliseconds kAnswerWait{200};
    // The probe goes this many times within the wait, evenly spaced, with
    // one nonce: one lost probe or answer (a lossy link) no longer sends a
    // copy of ours the classic way, which cannot recover a lost block. A
    // classic copy ignores them, and meets at most this many.
    static constexpr int kProbesPerWait = 3;
    // A host that answered within FastPeerMemory::kKeepFor is a copy of
    // ours: when it is silent through one wait, it is asked through this
    // many before the send goes the classic way.
    static constexpr int kWaitsForAKnownCopy = 2;

    // `newNonce` gives each probe's random nonce.
    ProbeExchange(WindowOps& window, EndpointOps& endpoint, Clock& clock, std::function<std::uint64_t()> newNonce);

    // --- A send asks ---

    // The answer to a probe sent now to `host` (RemoteHost, which the send
    // has set) through `send`, and again while no answer came, waited for at
    // most kAnswerWait (a host that answered lately: kWaitsForAKnownCopy of
    // them); nothing for a classic copy. A host that stayed silent lately is
    // not asked again, so a classic copy makes only one send wait. A copy of
    // ours is asked every time: it answers at once, and a fresh nonce still
    // counts after it restarted and forgot the ones it answered before.
    std::optional<FastPeer> ask(const std::string& host, const std::function<void(std::string_view)>& send);
    // The host's answer led to no transfer: the next send asks it again.
    void forget(const std::string& host) { peers_.forget(host); }

    // --- A copy that takes fast transfers answers ---

    // Probes are answered naming `tcpPort`, where the copy takes fast
    // transfers; 0 (as at first): they are not answered.
    void answerWith(int tcpPort) { tcpPort_ = tcpPort; }
    // Whether an offer's nonce is that of a probe this copy answered, and
    // (for a plain connection) one that did not agree on TLS.
    bool probeAnswered(std::uint64_t nonce, bool overTls = true) {
        return answered_.contains(nonce, clock_.now(), overTls);
    }

    // See AnsweredProbes::takeLatelyAnswered.
    bool takeLatelyAnswered(const std::string& from, std::chrono::nanoseconds within) {
        return answered_.takeLatelyAnswered(from, within, clock_.now());
    }
    // Whether this copy answered a probe from `host` lately (ProbingCopies).
    bool answeredProbeFrom(const std::string& host) const { return probers_.contains(host, clock_.now()); }

    // --- Both ---

    // This copy runs TLS on its fast connections: its probes and answers
    // carry fast::kTlsCapability. Off at first.
    void offerTls(bool on) { tls_ = on; }

    // Takes a datagram that is a fast-mode probe or answer, from `fromIP` and
    // `port`; false for any other, which is the classic protocol's. A probe
    // is answered at its source when this copy takes fast transfers, and is
    // never the classic side's either way. An answer counts only while a
    // send waits for the answer to its probe, with that probe's nonce, from
    // the host the probe went to.
    bool datagramReceived(std::string_view datagram, const std::string& fromIP, int port);

private:
    // Sends `probe` kProbesPerWait times over one kAnswerWait, until an
    // answer comes.
    void probeThroughOneWait(std::string_view probe, const std::function<void(std::string_view)>& send);

    WindowOps& window_;
    EndpointOps& endpoint_;
    Clock& clock_;
    std::function<std::uint64_t()> newNonce_;
    FastPeerMemory peers_;
    // The nonce of the probe being waited for, and its answer.
    std::optional<std::uint64_t> awaitedNonce_;
    std::optional<FastPeer> answer_;
    int tcpPort_ = 0;
    bool tls_ = false;
    AnsweredProbes answered_;
    ProbingCopies probers_;
};

}  // namespace transfer
