// The classic way a send travels: file by file, each as a send of that file
// alone (probe "OK", offer, its blocks, close), with a wait for the
// acknowledgement after every datagram. The peer's answers are handed to it
// with replyArrived.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transfer/binary_file.h"
#include "transfer/events.h"
#include "transfer/file_set.h"
#include "transfer/window_ops.h"
#include "transfer/clock.h"
#include "transfer/endpoint_ops.h"
#include "transfer/numbered_titles.h"
#include "transfer/waits.h"
#include "transfer/wire.h"

namespace transfer {

struct SendLimits {
    std::chrono::milliseconds probe{3000};
    std::chrono::milliseconds offer{kOfferAnswerWait};  // the peer's user chooses where to save
    std::chrono::milliseconds block{kProgressWait};
    std::chrono::milliseconds close{kProgressWait};
};

// Hands a datagram to the endpoint. With `failWhenRefused`, one the system
// refuses to send ends the send at once (SendRefused), instead of a wait
// for a reply that cannot come; otherwise it counts as lost on the way.
void handDatagram(EndpointOps& endpoint, std::string_view message, bool failWhenRefused);

// Adds how one file's send ended to the send of the set: the set ends as its
// last file did, and counts the bytes and time of all. `foundSize` is the
// file's size when the set was made, which its size when opened replaces.
void addFileOutcome(SendOutcome& set, const SendOutcome& file, std::int64_t foundSize);

// One file of a send, opened: its outcome so far (the file, the host, its
// size when opened) and when its send began.
struct OpenedFile {
    BinaryFile file;
    SendOutcome outcome;
    Clock::time_point start{};
};

class ClassicLink {
public:
    struct Settings {
        std::string decimalSeparator = ".";  // the user's, used in the rate
        SendLimits limits;
        bool failWhenRefused = false;  // see handDatagram
    };

    // `beingSent` is where the file being sent is published, which no
    // reception of this copy may create anew or empty.
    ClassicLink(WindowOps& window, EndpointOps& endpoint, Clock& clock, Settings settings,
                std::optional<FileIdentity>& beingSent);

    // Opens the file for a send of it alone; nothing, with the failure in
    // `outcome`, when it cannot be opened (nothing of it went, and its title
    // stays as it is).
    static std::optional<OpenedFile> open(const SetEntry& entry, const std::string& host, Clock& clock,
                                          SendOutcome& outcome);

    // Sends the set's files one after another, into `set` (the send's
    // outcome), with "(2/20) " before each of its titles when they are
    // several; the first that does not go whole ends the send. The first file
    // comes opened, its "looking for the peer" title shown; `events` hears
    // of each file (but the first's start, told already).
    void send(const FileSet& files, OpenedFile first, SendOutcome& set, SendEvents* events);

    // The peer's answer to the request this side waits for: "AK" or "NK". An
    // answer that comes while no request waits is forgotten when the next one
    // goes out, since replies name no request. One that cannot be the
    // request's answer, as it reached the socket before the request left or
    // much sooner after than any round trip of this send took, is a copy of
    // an earlier answer: it is ignored, and the wait goes on for the real one.
    void replyArrived(Reply reply) noexcept;

    // A reply counts as too soon for its request once this many round trips
    // of the send were measured, the shortest of which is more than
    // kTooSoonFactor times the reply's time since the request left.
    static constexpr int kRoundTripsToJudge = 64;
    static constexpr int kTooSoonFactor = 4;

    // A new send: no round trip of the path is known yet.
    void startSend() {
        roundTrips_ = 0;
        shortestRoundTrip_ = std::chrono::nanoseconds::max();
    }

private:
    // One file as a send of it alone, from the probe on; `titled` once its
    // "looking for the peer" title shows.
    SendOutcome sendOpened(OpenedFile& opened, const SetEntry& entry, bool titled);
    void transferFile(BinaryFile& file, const std::string& wireName, SendOutcome& outcome, bool titled);
    // Where the titles of the file being sent go: the window, or its
    // numbered titles while a set of several files is sent.
    WindowOps& titles() noexcept { return numbered_ ? static_cast<WindowOps&>(*numbered_) : window_; }
    bool sendBlocks(BinaryFile& file, SendOutcome& outcome);
    // Sends a request and waits for its reply; true when the peer accepted.
    // Otherwise notes in `outcome` how this step ended.
    bool request(std::string_view message, std::chrono::milliseconds limit, SendOutcome& outcome,
                 bool roundTrip = true);
    // Hands the request over and notes when it left; `roundTrip` when the
    // time to its answer is a round trip of the path (not one that waits for
    // the peer's user).
    void handRequest(std::string_view message, bool roundTrip);
    void awaitReply(std::chrono::milliseconds limit);
    void noteUnaccepted(SendOutcome& outcome) const;
    void showProgress(std::int64_t sent, std::int64_t size, double rate);

    WindowOps& window_;
    EndpointOps& endpoint_;
    Clock& clock_;
    Settings settings_;
    std::optional<FileIdentity>& beingSent_;
    std::optional<NumberedTitles> numbered_;
    // The answer to the request being waited for (one of the window's fixed
    // names, see CONTRIBUTING.md).
    Reply ReplyCode = Reply::None;
    // When the request being waited for was handed over, whether its answer
    // is a round trip, and the round trips of this send so far.
    Clock::time_point requestSent_{};
    bool roundTripRequest_ = false;
    Clock::time_point replyTime_{};
    int roundTrips_ = 0;
    std::chrono::nanoseconds shortestRoundTrip_ = std::chrono::nanoseconds::max();
};

}  // namespace transfer
