// One running copy of the program on UDP: the endpoint, bound to its port,
// and the transfer core it feeds. Every front end (the window, the command
// line's send and receive, the test driver) runs on one of these, so the
// endpoint, both transfer sides and the routing of replies are wired here
// and nowhere else.
#pragma once

#include <optional>
#include <string>

#include "platform/event_pump.h"
#include "platform/host_name_lookups.h"
#include "platform/tnmudp.h"
#include "transfer/running_copy.h"
#include "transfer/wire.h"

class UdpCopy {
public:
    struct Settings {
        int localPort = transfer::wire::kPort;   // bound here (0: any free port)
        int remotePort = transfer::wire::kPort;  // sent to
        HostNameLookups::Resolver resolveHostName = HostNameLookups::systemResolver;
        std::string decimalSeparator = ".";  // the user's, used in the rate
        bool failWhenRefused = false;        // see transfer::SendSettings
    };

    // Raises UDPSockError when no socket can be created; a failed bind is
    // kept in endpoint().bindError(). Without `receiving` the copy only sends.
    UdpCopy(EventPump& pump, transfer::WindowOps& window, const Settings& settings,
            std::optional<transfer::RunningCopy::Receiving> receiving);
    UdpCopy(const UdpCopy&) = delete;
    UdpCopy& operator=(const UdpCopy&) = delete;

    TNMUDP& endpoint() noexcept { return endpoint_; }
    transfer::RunningCopy& core() noexcept { return core_; }

    // Where a failure of the copy's handling of a datagram goes: by default
    // it leaves the handler, to the event processing's reporter or to the
    // wait it came in; a front end that reports failures itself takes them.
    void setFailureHandler(std::function<void(std::exception_ptr)> handler) { onFailure_ = std::move(handler); }

private:
    void dataReceived(int numberBytes, const std::string& fromIP, int port);

    TNMUDP endpoint_;
    transfer::SteadyClock clock_;
    transfer::RunningCopy core_;
    std::function<void(std::exception_ptr)> onFailure_;
};
