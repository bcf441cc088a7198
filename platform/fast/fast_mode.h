// The fast mode of one running copy: the TCP link its sends use once a peer
// answered the fast-mode probe, and the receptions it takes over TCP. Both run
// the sessions of transfer/fast/ (sender.h, receiver.h) through the copy's own window
// operations, admission policy and reception events, so that a front end
// presents a fast transfer as it presents a classic one.
#pragma once

#include <QTimer>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/fast/tcp_connection.h"
#include "platform/tls/peer_trust.h"
#include "transfer/fast/code_opening.h"
#include "transfer/events.h"
#include "transfer/fast/link.h"
#include "transfer/fast/receiver.h"
#include "transfer/fast/sender.h"
#include "transfer/window_ops.h"
#include "transfer/clock.h"

class EventPump;

// Sends over TCP: connects to the peer that answered, runs a FastSender on
// the connection and waits for its end through the window's waits, as the
// classic send does. With `secure` (the copy's identity), a peer that runs
// TLS gets it: the handshake expects the key pinned for its address, the
// short code is traded, and a peer not pinned is trusted by the user before
// the offer goes; a pinned peer that runs none is sent to only with the
// user's yes.
class TcpFastLink final : public transfer::FastLink {
public:
    TcpFastLink(EventPump& pump, transfer::WindowOps& window, transfer::Clock& clock, std::string decimalSeparator,
                transfer::FastLimits limits = {});

    // The copy's identity and pins, once loaded; none: plain connections.
    void secureWith(platform::tls::SecurePeers* secure) { secure_ = secure; }

    std::optional<transfer::SendOutcome> send(const transfer::FastPeer& peer, const transfer::FileSet& files) override;

    // A fresh random nonce for a fast-mode probe.
    std::uint64_t newNonce() { return nonces_(); }

private:
    // Nothing when the connection is secure and its peer trusted; otherwise
    // the send's failure, which names why.
    std::optional<transfer::SendOutcome> openSecurely(TcpConnection& connection, const std::string& ip,
                                                      std::optional<transfer::CodeOpening>& opening);

    EventPump& pump_;
    transfer::WindowOps& window_;
    transfer::Clock& clock_;
    std::string decimalSeparator_;
    transfer::FastLimits limits_;
    platform::tls::SecurePeers* secure_ = nullptr;
    std::mt19937_64 nonces_{std::random_device{}()};
};

// Fresh random bytes for the short code, from OpenSSL's generator.
transfer::fast::CodeNonce newCodeNonce();
// What the short code binds from a connection whose handshake is done.
transfer::fast::CodeBinding codeBinding(const TcpConnection& connection, const platform::tls::Fingerprint& own);

// Takes fast-mode transfers: listens on a TCP port and runs a FastReceiver
// on each connection. The policy it is given decides about every offer; it
// tells the policy's owner whether a fast offer waits for its user and which
// fast reception is open, and ends that reception when asked (one reception
// at a time across both modes, see NetworkCopy).
class FastReceptions {
public:
    struct Shared {
        transfer::WindowOps& window;
        transfer::AdmissionPolicy& policy;
        transfer::ReceptionEvents& events;
        transfer::Clock& clock;
        std::function<std::optional<transfer::FileIdentity>()> fileBeingSent;
        // Whether an offer's nonce is that of a probe this copy answered (see
        // ProbeExchange::probeAnswered), over TLS or not.
        std::function<bool(std::uint64_t, bool)> probeAnswered;
        // Whether this copy answered a probe from the address within
        // kJustAnswered whose answer let no connection in yet; that answer
        // then has.
        std::function<bool(const std::string&)> takeJustAnswered;
        // Where a receiver's failure (a file that cannot be made or written)
        // goes; without it, to the event processing's reporter.
        std::function<void(std::exception_ptr)> failed;
        transfer::FastLimits limits{};
        // The copy's identity and pins; none: plain connections only.
        platform::tls::SecurePeers* secure = nullptr;
    };

    // The most connections held at once, and from one address: one more is
    // closed at once, so that a stranger's idle connections cannot hold
    // every place.
    static constexpr std::size_t kMaxConnections = 4;
    static constexpr std::size_t kMaxConnectionsPerAddress = 2;
    // A connection from an address whose probe this copy answered this
    // recently is the sender that asked: when no place is left for it, it
    // takes that of the oldest connection that has shown no nonce (from its
    // own address, when that address has none left). One connection per
    // answer: a stranger's new connections from the same address get none.
    static constexpr std::chrono::seconds kJustAnswered{2};

    // Listens on all addresses at `port`; raises TcpError when it cannot.
    FastReceptions(EventPump& pump, int port, Shared shared);
    FastReceptions(const FastReceptions&) = delete;
    FastReceptions& operator=(const FastReceptions&) = delete;
    ~FastReceptions();

    int port() const { return listener_.port(); }
    // A fast offer waits for the user's choice, or for its sender's word on
    // the files the folder holds.
    bool choosing() const;
    // The open fast reception, and how long since its sender last sent a
    // byte of it.
    const transfer::Reception* reception() const;
    std::chrono::nanoseconds quietFor() const;
    void stop();
    // Ends the open fast reception, its partial kept, for an offer taken in
    // its place.
    void giveWay();

private:
    class ChoosingWindow;
    class Reporting;
    struct Session;

    const transfer::FastReceiver* openReceiver() const;
    void accepted(std::unique_ptr<TcpConnection> connection);
    void opened(Session& session);
    void codeTraded(Session& session);
    bool peerTrusted(Session& session);
    void refuse(Session& session, transfer::fast::AnswerStatus status);
    void attachReceiver(Session& session, bool authenticated);
    void report(const platform::tls::TlsError& failure);
    bool hasPlaceFor(const std::string& from);
    std::size_t connectionsFrom(const std::string& from) const;
    void removeFinished();

    Shared shared_;
    std::unique_ptr<ChoosingWindow> window_;
    std::vector<std::unique_ptr<Session>> sessions_;
    QTimer sweeper_;
    TcpListener listener_;
};
