// The interfaces a fallback query is broadcast on: IPv4, up, able to
// broadcast and not the loopback, each with its broadcast address, in the
// order the system lists them.
#pragma once

#include <vector>

#include "transfer/discovery/broadcast_discovery.h"

namespace platform::discovery {

// Empty when the system cannot list its interfaces.
std::vector<transfer::discovery::Interface> broadcastInterfaces();

}  // namespace platform::discovery
