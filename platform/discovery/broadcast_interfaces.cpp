#include "platform/discovery/broadcast_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>

namespace platform::discovery {

namespace {

struct InterfaceListFree {
    void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

bool broadcastCapable(const ifaddrs& entry) {
    const unsigned flags = entry.ifa_flags;
    return entry.ifa_addr != nullptr && entry.ifa_addr->sa_family == AF_INET && entry.ifa_netmask != nullptr &&
           (flags & IFF_UP) != 0 && (flags & IFF_BROADCAST) != 0 && (flags & IFF_LOOPBACK) == 0;
}

in_addr ipv4Of(const sockaddr* address) { return reinterpret_cast<const sockaddr_in*>(address)->sin_addr; }

// The broadcast address the interface was given, or, where it was given
// none (an address added without "brd": the list then names 0.0.0.0 or the
// address itself, and a datagram sent there stays on this computer), the
// subnet's.
in_addr broadcastAddressOf(const ifaddrs& entry) {
    if (entry.ifa_broadaddr != nullptr && entry.ifa_broadaddr->sa_family == AF_INET) {
        const in_addr given = ipv4Of(entry.ifa_broadaddr);
        if (given.s_addr != htonl(INADDR_ANY) && given.s_addr != ipv4Of(entry.ifa_addr).s_addr) return given;
    }
    in_addr subnet{};
    subnet.s_addr = ipv4Of(entry.ifa_addr).s_addr | ~ipv4Of(entry.ifa_netmask).s_addr;
    return subnet;
}

}  // namespace

std::vector<transfer::discovery::Interface> broadcastInterfaces() {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) return {};
    const std::unique_ptr<ifaddrs, InterfaceListFree> list(raw);
    std::vector<transfer::discovery::Interface> interfaces;
    for (const ifaddrs* entry = raw; entry != nullptr; entry = entry->ifa_next) {
        if (!broadcastCapable(*entry)) continue;
        const in_addr address = broadcastAddressOf(*entry);
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) continue;
        // An interface with several addresses is queried once per subnet.
        transfer::discovery::Interface interface { std::string(entry->ifa_name) + "/" + text, text };
        if (std::ranges::find(interfaces, interface.name, &transfer::discovery::Interface::name) == interfaces.end())
            interfaces.push_back(std::move(interface));
    }
    return interfaces;
}

}  // namespace platform::discovery
