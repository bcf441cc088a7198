// The link that carries a send to a copy of ours in the fast mode, and the
// peer it goes to, as the probe exchange found it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "transfer/events.h"
#include "transfer/fast/wire.h"
#include "transfer/file_set.h"
#include "transfer/window_ops.h"

namespace transfer {

// A copy that answered a fast-mode probe: where its answer came from, the
// TCP port it named, the probe's nonce, which its offer repeats, and the
// highest version it speaks, and whether both ends run TLS on the connection.
struct FastPeer {
    std::string ip;
    int tcpPort = 0;
    std::uint64_t nonce = 0;
    std::uint16_t version = fast::kVersion;
    bool tls = false;
    bool operator==(const FastPeer&) const = default;
};

// Carries one send over a fast-mode connection (the platform layer's TCP).
class FastLink {
public:
    virtual ~FastLink() = default;
    // Sends the files to the peer in one offer, handling the program's events
    // meanwhile, and returns how the send ended; nothing when no copy of ours
    // took the offer (no connection could be made, or it ended or carried
    // something else before an answer), so that the send goes on the classic
    // way.
    virtual std::optional<SendOutcome> send(const FastPeer& peer, const FileSet& files) = 0;
};

}  // namespace transfer
