// The sending side of a transfer: asks for a file, probes the peer, offers the
// file, sends it block by block with a wait for the acknowledgement after
// every datagram, and ends with the outcome in the window title.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "transfer/binary_file.h"
#include "transfer/interfaces.h"
#include "transfer/wire.h"

namespace transfer {

struct SendLimits {
    std::chrono::milliseconds probe{3000};
    std::chrono::milliseconds offer{30000};  // the peer's user chooses where to save
    std::chrono::milliseconds block{10000};
    std::chrono::milliseconds close{10000};
};

struct SendSettings {
    int remotePort = wire::kPort;
    std::string decimalSeparator = ".";  // the user's, used in the rate
    SendLimits limits;
};

class SendingSide {
public:
    SendingSide(WindowOps& window, EndpointOps& endpoint, Replies& replies, Clock& clock, SendSettings settings = {});

    // One whole send, from the open dialog to the final title. A second call
    // while a send runs (from inside its waits) is refused and returns at once.
    // A file that cannot be opened raises before anything is sent; any other
    // exception leaves after the failure title has been set.
    void sendFile();

    bool sending() const noexcept { return sending_; }

private:
    bool transferFile(BinaryFile& file, const std::string& displayName, const std::string& wireName, std::int64_t size);
    bool sendBlocks(BinaryFile& file, std::int64_t size);
    // Sends a request and waits for its reply; true when the peer accepted.
    bool request(std::string_view message, std::chrono::milliseconds limit);
    void awaitReply(std::chrono::milliseconds limit);
    void showProgress(std::int64_t sent, std::int64_t size, double rate);

    WindowOps& window_;
    EndpointOps& endpoint_;
    Replies& replies_;
    Clock& clock_;
    SendSettings settings_;
    bool sending_ = false;
};

}  // namespace transfer
