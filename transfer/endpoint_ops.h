// What the transfer sides need from the UDP endpoint: where datagrams go,
// sending and reading them, and when one reached the socket. The platform
// layer implements it on a POSIX socket, tests with scripts.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "transfer/clock.h"

namespace transfer {
class EndpointOps {
public:
    virtual ~EndpointOps() = default;

    virtual void setRemoteHost(const std::string& host) = 0;
    virtual void setRemotePort(int port) = 0;
    // Sends the bytes as one datagram to RemoteHost at RemotePort. Raises
    // Exception "Invalid stream" for an empty message and UDPSockError when
    // the host cannot be resolved or is 0.0.0.0.
    virtual void send(std::string_view message) = 0;
    // Sends the bytes as one datagram to `ip` ("a.b.c.d") at `port`, whatever
    // RemoteHost is: an answer to the source of a datagram. Nothing is sent
    // for an empty message or another address; a failure counts as lost.
    virtual void sendTo(const std::string& ip, int port, std::string_view message) = 0;
    // Copies the datagram read last into buffer, at most buffer.size() bytes,
    // and returns their number; -1 after a failed read.
    virtual int read(std::span<char> buffer) = 0;
    // When the datagram read last reached the socket, on the steady clock,
    // as the system stamped it; nothing when it was not stamped. Earlier than
    // the moment it is handled by however long it waited to be taken.
    virtual std::optional<Clock::time_point> arrivalTime() const { return std::nullopt; }
    // The address ("a.b.c.d") the endpoint last sent a datagram to, if any.
    virtual std::optional<std::string> lastDestination() const = 0;
    // The address ("a.b.c.d") a datagram sent now would go to, when RemoteHost
    // is an address; nothing when it is a host name, which only a lookup tells.
    virtual std::optional<std::string> remoteAddress() const = 0;
    // The errno of the last send when the system refused it for a reason a
    // retry would meet again (no route to the host, say); 0 when it went out
    // or was lost to a passing shortage (a full buffer), as on the way.
    virtual int lastSendRefusal() const { return 0; }
    // Handles, through the data-received event, every datagram the endpoint
    // has already taken from its socket and not handled yet. A receive takes
    // all the datagrams waiting with the one it waits for, so that none of
    // them is left behind for a later wait; this costs no system call.
    virtual void handleWaitingDatagrams() = 0;
};

// The answer to the sending side's last request: none yet, "AK" or "NK".
enum class Reply { None, Accepted, Refused };

}  // namespace transfer
