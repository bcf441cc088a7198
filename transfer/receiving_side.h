// The receiving side of a transfer: answers probes, asks the user where to
// save an offered file, writes the blocks, closes the file at the end, and
// records the replies "AK" and "NK" for this copy's own sending side.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "transfer/binary_file.h"
#include "transfer/interfaces.h"

namespace transfer {

class ReceivingSide {
public:
    ReceivingSide(WindowOps& window, EndpointOps& endpoint, Replies& replies);

    // Handles one received datagram of `numberBytes` bytes (-1 after a failed
    // read) from fromIP:port. Failures leave as exceptions, before any reply.
    void dataReceived(int numberBytes, const std::string& fromIP, int port);

    bool receiving() const noexcept { return ReceiveFileOpen; }
    std::int32_t announcedSize() const noexcept { return ReceiveTotal; }
    std::int64_t receivedBytes() const noexcept { return ReceiveCount; }

private:
    struct Source {
        std::string ip;
        int port = 0;
        bool operator==(const Source&) const = default;
    };

    void recordReply(std::int32_t code, const std::string& fromIP);
    void answerProbe();
    bool answerWouldReachAWaitingOfferer() const;
    void receiveOffer(std::string_view datagram, const Source& source);
    void receiveData(std::string_view datagram);
    void receiveClose();
    std::string completedText() const;
    void endReception() noexcept;
    void reply(const std::string& message);

    WindowOps& window_;
    EndpointOps& endpoint_;
    Replies& replies_;

    BinaryFile ReceiveFile;
    bool ReceiveFileOpen = false;
    std::int32_t ReceiveTotal = 0;
    // Counted in 64 bits so that the progress of a file over 2 GiB stays right.
    std::int64_t ReceiveCount = 0;
    std::optional<Source> peer_;  // source of the offer that opened ReceiveFile
    // The hosts whose offers wait for this user's choice in a save dialog.
    std::vector<std::string> offerersAwaitingChoice_;
};

}  // namespace transfer
