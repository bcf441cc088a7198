// One running copy of the program on the network: the UDP endpoint, bound
// to its port, the transfer core it feeds, and the fast mode's TCP side (the
// link its sends use and the receptions it takes). Every front end (the
// window, the command line's send and receive, the test driver) runs on one
// of these, so the endpoint, both transfer sides, both ways a send travels
// and the routing of replies are wired here and nowhere else.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/discovery/copy_discovery.h"
#include "platform/event_pump.h"
#include "platform/fast/fast_mode.h"
#include "platform/host_name_lookups.h"
#include "platform/tls/peer_trust.h"
#include "platform/tnmudp.h"
#include "transfer/running_copy.h"
#include "transfer/wire.h"

class NetworkCopy {
public:
    // Finding other copies and being found (platform/discovery/): off unless
    // the front end turns it on from its settings; off, the copy sends no
    // discovery datagram and publishes nothing.
    struct DiscoverySettings {
        bool enabled = false;
        std::string name;  // empty: the computer's name
    };

    struct Settings {
        int localPort = transfer::wire::kPort;   // bound here (0: any free port)
        int remotePort = transfer::wire::kPort;  // sent to
        HostNameLookups::Resolver resolveHostName = HostNameLookups::systemResolver;
        std::string decimalSeparator = ".";  // the user's, used in the rate
        bool failWhenRefused = false;        // see transfer::SendSettings
        // The fast mode: sends probe for it first, and a copy that receives
        // answers fast-mode probes and takes transfers over TCP at fastTcpPort
        // (0: the number of the UDP port bound).
        bool fastMode = true;
        int fastTcpPort = 0;
        // How long a classic send waits for each reply, and how long fast
        // sends and receptions wait for an offer, an answer and progress.
        transfer::SendLimits sendLimits{};
        transfer::FastLimits fastLimits{};
        // Every time the copy reads: its sends' deadlines and rates, how long
        // a reception has been quiet, how old an answered probe is. The
        // endpoint's arrival stamps stay on the steady clock, against which a
        // send tells a copy of an earlier reply.
        transfer::Clock& clock = transfer::steadyClock();
        // The fast mode's TLS: the folder of the installation's key and pinned
        // peers (by default Identity::defaultFolder()), and who answers the
        // questions about peers (by default no one: new keys are refused).
        std::optional<std::filesystem::path> identityFolder{};
        platform::tls::PeerTrust* trust = nullptr;
        // A copy that receives announces itself; every copy may browse.
        DiscoverySettings discovery{};
    };

    // Raises UDPSockError when no socket can be created; a failed bind is
    // kept in endpoint().bindError(). Without `receiving` the copy only sends.
    // With the fast mode, the identity is loaded here; a key or pin file that
    // is refused turns the fast mode off for this run (secureError() says
    // why, for the front end to tell), and the classic protocol still works.
    NetworkCopy(EventPump& pump, transfer::WindowOps& window, const Settings& settings,
                std::optional<transfer::RunningCopy::Receiving> receiving);
    ~NetworkCopy();
    NetworkCopy(const NetworkCopy&) = delete;
    NetworkCopy& operator=(const NetworkCopy&) = delete;

    TNMUDP& endpoint() noexcept { return endpoint_; }
    // The TCP port fast-mode transfers are taken on; 0 when the copy takes
    // none (it only sends, the fast mode is off, or the port could not be
    // bound), and then it does not answer fast-mode probes either.
    int fastPort() const { return fastReceptions_ ? fastReceptions_->port() : 0; }
    transfer::RunningCopy& core() noexcept { return core_; }
    // Why the fast mode is off although it was asked for: the key file or the
    // pinned peers' file was refused. Empty otherwise.
    const std::string& secureError() const noexcept { return secureError_; }
    // The identity and pins in use; none without the fast mode.
    platform::tls::SecurePeers* securePeers() noexcept { return secure_.get(); }
    // Nothing when discovery is off.
    platform::discovery::CopyDiscovery* discovery() noexcept { return discovery_ ? &*discovery_ : nullptr; }

    // Where a failure of the copy's handling of a datagram or of a fast
    // reception's connection goes (a file that cannot be made or written): by default
    // it leaves the handler, to the event processing's reporter or to the
    // wait it came in; a front end that reports failures itself takes them.
    void setFailureHandler(std::function<void(std::exception_ptr)> handler) { onFailure_ = std::move(handler); }

    // Ends the open reception, classic or fast, keeping what it has written:
    // the program is stopping it.
    void stopReception() {
        core_.stopReception();
        if (fastReceptions_) fastReceptions_->stop();
    }

    // The endpoint's data-received event, for the core; a failure goes to the
    // failure handler. A front end that takes the event itself hands it on to
    // this.
    void dataReceived(int numberBytes, const std::string& fromIP, int port);

private:
    // One reception at a time across both modes: every offer, classic or
    // fast, is put to the front end's policy with the dialog shown and the
    // reception open in either mode, and how long its sender has been quiet
    // (see OfferQuery); an offer it admits ends the open reception of the
    // other mode, and a fast offer any other fast one (a classic offer
    // replaces a classic reception by itself).
    class OneReception final : public transfer::AdmissionPolicy {
    public:
        OneReception(transfer::AdmissionPolicy& policy, NetworkCopy& copy) : policy_(policy), copy_(copy) {}
        transfer::Admission admit(const transfer::OfferQuery& query) override;

    private:
        transfer::AdmissionPolicy& policy_;
        NetworkCopy& copy_;
    };

    std::unique_ptr<platform::tls::SecurePeers> loadSecurePeers(const Settings& settings);
    bool fastModeOn(const Settings& settings) const { return settings.fastMode && secure_; }
    transfer::SendSettings sendSettings(const Settings& settings);
    std::optional<transfer::RunningCopy::Receiving> classicReceiving(
        const std::optional<transfer::RunningCopy::Receiving>& receiving);
    void startFastReceptions(EventPump& pump, transfer::WindowOps& window, const Settings& settings,
                             transfer::ReceptionEvents& events);
    void startDiscovery(const Settings& settings, bool receives);
    std::string nameFoundFor(const std::string& address, const platform::tls::Fingerprint& key) const;

    TNMUDP endpoint_;
    transfer::Clock& clock_;
    platform::tls::RefuseUnknownPeers refuseUnknown_;
    std::string secureError_;
    std::unique_ptr<platform::tls::SecurePeers> secure_;
    TcpFastLink fastLink_;
    std::optional<OneReception> oneReception_;
    transfer::RunningCopy core_;
    std::optional<FastReceptions> fastReceptions_;
    // After the core, which routes datagrams to it: gone first.
    std::optional<platform::discovery::CopyDiscovery> discovery_;
    std::function<void(std::exception_ptr)> onFailure_;
};
