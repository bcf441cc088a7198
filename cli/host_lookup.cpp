/*
 * Turns a host into dotted IPv4 text, parsing numeric forms directly and asking the system
 * resolver for the first match otherwise; nullopt means the lookup failed.
 */
#include <arpa/inet.h>
#include <netdb.h>

#include "cli/commands.h"

namespace cli {

std::optional<std::string> resolveHost(const std::string& host) {
    in_addr address{};
    // Numeric forms as the endpoint reads them ("127.1" too).
    if (::inet_aton(host.c_str(), &address) != 0) return std::string(::inet_ntoa(address));
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
    // Copied out before freeaddrinfo releases the list that found->ai_addr points into.
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return std::string(::inet_ntoa(address));
}

}  // namespace cli
