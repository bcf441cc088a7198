// The receiving side of a transfer: answers probes, asks the user where to
// save an offered file, writes the blocks, closes the file at the end, and
// records the replies "AK" and "NK" for this copy's own sending side.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "transfer/binary_file.h"
#include "transfer/interfaces.h"

namespace transfer {

class ReceivingSide {
public:
    ReceivingSide(WindowOps& window, EndpointOps& endpoint, Replies& replies, Clock& clock = steadyClock());

    // A reception that has had no block from its peer for this long shows so
    // in the title, after its last text.
    static constexpr std::chrono::seconds kStallTime{30};

    // Handles one received datagram of `numberBytes` bytes (-1 after a failed
    // read) from fromIP:port. Failures leave as exceptions, before any reply,
    // except a block's: its "AK" goes out before it is written (see
    // receiveData).
    void dataReceived(int numberBytes, const std::string& fromIP, int port);

    bool receiving() const noexcept { return ReceiveFileOpen; }
    std::int32_t announcedSize() const noexcept { return ReceiveTotal; }
    std::int64_t receivedBytes() const noexcept { return ReceiveCount; }

    // Called now and then while a reception is open: once no block has come
    // from the peer for kStallTime, the title tells for how long. The file
    // stays open, and the next block goes on as before.
    void checkStalled();

private:
    struct Source {
        std::string ip;
        int port = 0;
        bool operator==(const Source&) const = default;
    };

    void recordReply(Reply code, const std::string& fromIP);
    void answerProbe(const Source& source);
    bool answerCouldReach(const std::string& ip) const;
    void receiveOffer(std::string_view datagram, const Source& source);
    void receiveData(std::string_view datagram);
    void showBlockProgress();
    void receiveClose();
    std::string completedText() const;
    void endReception() noexcept;
    void reply(const std::string& message);
    void showReceptionText(const std::string& text);

    WindowOps& window_;
    EndpointOps& endpoint_;
    Replies& replies_;
    Clock& clock_;

    BinaryFile ReceiveFile;
    bool ReceiveFileOpen = false;
    // A block of this reception could not be written: nothing more of it is
    // acknowledged.
    bool writeFailed_ = false;
    std::int32_t ReceiveTotal = 0;
    // Counted in 64 bits so that the progress of a file over 2 GiB stays right.
    std::int64_t ReceiveCount = 0;
    std::optional<Source> peer_;  // source of the offer that opened ReceiveFile
    // The host whose offer waits for this user's choice in the save dialog.
    // One save dialog at a time: an offer that comes while it is shown is
    // refused at once, so that a stream of offers cannot pile up dialogs.
    std::optional<std::string> offererAwaitingChoice_;
    // The reception's own last title, when its peer last sent a block, and
    // the whole seconds of silence shown (0: none shown).
    std::string receptionText_;
    Progress latestProgress_;
    Clock::time_point lastBlockAt_{};
    std::int64_t stallSecondsShown_ = 0;
};

}  // namespace transfer
