// Host-name lookups for the endpoint. The system's resolver blocks, for many
// seconds when a name server does not answer, so each lookup runs on a thread
// of its own while the GUI thread goes on. What arrives from the network
// cannot multiply them: there is at most one lookup of a name at a time,
// whoever asks for it, at most kMaxRunning lookups at all, and an answer,
// found or not, is kept for kKeepAnswer, so that a stream of messages to one
// name looks it up once.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "transfer/clock.h"

class HostNameLookups {
public:
    // Looks a name up, blocking; nothing when it cannot be resolved.
    using Resolver = std::function<std::optional<in_addr>(const std::string& name)>;
    // The first IPv4 address the system's resolver gives.
    static std::optional<in_addr> systemResolver(const std::string& name);
    // The address of a host as the endpoint reads it ("a.b.c.d"), at once:
    // numeric forms as inet_aton reads them ("127.1"; "10.0.0.010" is
    // 10.0.0.8), other names through the system's resolver, which blocks.
    // Nothing when it cannot be resolved.
    static std::optional<std::string> resolveNow(const std::string& host);

    static constexpr std::chrono::seconds kKeepAnswer{5};
    static constexpr std::size_t kMaxRunning = 2;
    static constexpr std::size_t kMaxKept = 16;

    explicit HostNameLookups(Resolver resolver = systemResolver, transfer::Clock& clock = transfer::steadyClock());
    ~HostNameLookups();
    HostNameLookups(const HostNameLookups&) = delete;
    HostNameLookups& operator=(const HostNameLookups&) = delete;

    struct Answer {
        std::optional<in_addr> address;  // nothing: the name could not be resolved
    };
    // The answer for `name` when one is known. Otherwise starts its lookup,
    // unless it is already running or too many others are, and gives nothing:
    // the caller asks again later.
    std::optional<Answer> answer(const std::string& name);

private:
    struct Lookup;  // shared with the thread that runs it
    struct Kept {
        Answer answer;
        transfer::Clock::time_point until;
    };

    void collectFinished();
    void keep(const std::string& name, const Answer& answer);
    void start(const std::string& name);

    Resolver resolver_;
    transfer::Clock& clock_;
    std::map<std::string, std::shared_ptr<Lookup>> running_;
    std::map<std::string, Kept> kept_;
};
