// Scripted stand-ins for the window, the UDP endpoint and the clock, shared by
// the tests of the receiving and the sending side. Everything they do is
// decided by the test beforehand, so every run takes the same path at once.
#pragma once

#include "cli/refusals.h"
#include "transfer/errors.h"
#include "transfer/window_ops.h"
#include "transfer/clock.h"
#include "transfer/endpoint_ops.h"
#include "transfer/running_copy.h"
#include "transfer/wire.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace transfer::fakes {

using namespace std::chrono_literals;

// A clock that moves only when told to.
class FakeClock : public Clock {
public:
    time_point now() override { return now_; }
    void advance(std::chrono::nanoseconds step) { now_ += step; }
    std::chrono::nanoseconds elapsed() const { return now_ - start_; }

private:
    time_point start_ = time_point{} + 1h;
    time_point now_ = start_;
};

struct DialogCall {
    std::string title;
    std::string suggestedName;
    bool operator==(const DialogCall&) const = default;
};

// The save dialog's answer; whileShown runs as if events arrived while the
// dialog was on the screen (a nested offer, say), before the answer is given.
struct SaveAnswer {
    std::optional<std::filesystem::path> path;
    std::function<void()> whileShown;
};

class ScriptedWindow : public WindowOps {
public:
    // A wait that finds no event takes the whole of maxWait, and a poll
    // (maxWait of zero) still takes this long, as a real one never takes no
    // time at all.
    static constexpr std::chrono::nanoseconds kPollTime = 1ms;

    explicit ScriptedWindow(FakeClock& clock) : clock_(clock) {}

    void setStatusText(const std::string& text) override { statusTexts.push_back(text); }
    std::string ipText() const override { return ip; }

    std::optional<std::filesystem::path> chooseFileToSend(const std::string& title) override {
        openCalls.push_back({title, {}});
        if (openAnswers.empty()) {
            ADD_FAILURE() << "open dialog shown without a scripted answer";
            return std::nullopt;
        }
        auto answer = std::move(openAnswers.front());
        openAnswers.pop_front();
        return answer;
    }

    // A set given here is the next send's choice, in place of the open
    // dialog (several files chosen or dropped).
    std::optional<FileSet> chooseFilesToSend(const std::string& title) override {
        if (setAnswers.empty()) return WindowOps::chooseFilesToSend(title);
        FileSet set = std::move(setAnswers.front());
        setAnswers.pop_front();
        return set;
    }

    // Answers are taken in the order the dialogs open: an outer dialog takes
    // its answer before a nested one shown from its whileShown.
    std::optional<std::filesystem::path> chooseSaveLocation(const std::string& title,
                                                            const std::string& suggestedName) override {
        saveCalls.push_back({title, suggestedName});
        if (saveAnswers.empty()) {
            ADD_FAILURE() << "save dialog shown without a scripted answer";
            return std::nullopt;
        }
        SaveAnswer answer = std::move(saveAnswers.front());
        saveAnswers.pop_front();
        const int endedBefore = choicesEnded;
        if (answer.whileShown) answer.whileShown();
        if (choicesEnded != endedBefore) return std::nullopt;  // ended as if cancelled
        return answer.path;
    }

    // A place given here is the next fast-mode file's, as a front end that
    // names the place itself gives it; otherwise the save dialog's answer.
    std::optional<SavePlace> chooseSavePlace(const std::string& title, const std::string& suggestedName) override {
        if (placeAnswers.empty()) return WindowOps::chooseSavePlace(title, suggestedName);
        saveCalls.push_back({title, suggestedName});
        SavePlace place = std::move(placeAnswers.front());
        placeAnswers.pop_front();
        return place;
    }

    // The folder dialog of a set: the scripted answer, or cancel when none.
    std::optional<std::filesystem::path> chooseSaveFolder(const std::string& title,
                                                          const std::string& summary) override {
        folderCalls.push_back({title, summary});
        if (folderAnswers.empty()) return std::nullopt;
        auto answer = std::move(folderAnswers.front());
        folderAnswers.pop_front();
        return answer;
    }
    bool confirmReplace(const std::vector<std::string>& existing) override {
        replaceCalls.push_back(existing);
        return replaceAnswer;
    }
    void endChoice() override { ++choicesEnded; }

    // Runs the next scripted event if there is one; otherwise nothing arrives
    // and the whole wait passes on the clock.
    void waitForEvents(std::chrono::nanoseconds maxWait) override {
        waits.push_back(maxWait);
        if (!events.empty()) {
            auto event = std::move(events.front());
            events.pop_front();
            event();
            return;
        }
        clock_.advance(std::max(maxWait, kPollTime));
    }

    std::string ip = "10.0.0.2";
    std::vector<std::string> statusTexts;
    std::deque<std::optional<std::filesystem::path>> openAnswers;
    std::deque<FileSet> setAnswers;
    std::deque<SaveAnswer> saveAnswers;
    std::deque<SavePlace> placeAnswers;
    std::vector<DialogCall> openCalls;
    std::vector<DialogCall> saveCalls;
    std::deque<std::optional<std::filesystem::path>> folderAnswers;
    std::vector<DialogCall> folderCalls;  // title and summary
    bool replaceAnswer = false;
    std::vector<std::vector<std::string>> replaceCalls;
    int choicesEnded = 0;
    std::deque<std::function<void()>> events;
    std::vector<std::chrono::nanoseconds> waits;

private:
    FakeClock& clock_;
};

class ScriptedEndpoint : public EndpointOps {
public:
    struct Sent {
        std::string datagram;
        std::string host;  // RemoteHost and RemotePort when it was sent
        int port = 0;
    };

    void setRemoteHost(const std::string& host) override { remoteHost = host; }
    void setRemotePort(int port) override { remotePort = port; }

    // Records the datagram and, as the real endpoint does, remembers RemoteHost
    // as the address last sent to; then runs onSend, if set.
    void send(std::string_view message) override {
        if (throwOnSend) throw UDPSockError("Null Remote Address");
        sent.push_back({std::string(message), remoteHost, remotePort});
        destination = remoteHost;
        if (onSend) onSend(message);
    }

    // Records the datagram as sent to `ip` and `port`; RemoteHost stays.
    void sendTo(const std::string& ip, int port, std::string_view message) override {
        sent.push_back({std::string(message), ip, port});
    }

    int read(std::span<char> buffer) override {
        if (!readLast) return -1;
        const std::size_t n = std::min(buffer.size(), readLast->size());
        std::copy_n(readLast->data(), n, buffer.data());
        return static_cast<int>(n);
    }

    std::optional<Clock::time_point> arrivalTime() const override { return arrival; }
    std::optional<std::string> lastDestination() const override { return destination; }
    // RemoteHost, taken as an address; an empty one stands for a host name.
    std::optional<std::string> remoteAddress() const override {
        if (remoteHost.empty()) return std::nullopt;
        return remoteHost;
    }
    void handleWaitingDatagrams() override {
        while (!waiting.empty()) {
            auto datagram = std::move(waiting.front());
            waiting.pop_front();
            datagram();
        }
    }

    // The datagrams alone, in the order they were sent.
    std::vector<std::string> datagrams() const {
        std::vector<std::string> result;
        for (const Sent& s : sent) result.push_back(s.datagram);
        return result;
    }

    std::string remoteHost;
    int remotePort = 0;
    std::vector<Sent> sent;
    std::optional<std::string> readLast;  // nothing: the read fails
    // When the system says the datagram read last reached the socket;
    // nothing: it was not stamped.
    std::optional<Clock::time_point> arrival;
    std::optional<std::string> destination;
    bool throwOnSend = false;
    std::function<void(std::string_view)> onSend;
    // Datagrams taken from the socket with an earlier one and not handled yet.
    std::deque<std::function<void()>> waiting;
};

// Hands `datagram` to the copy as the endpoint's data-received event would.
inline void deliver(RunningCopy& copy, ScriptedEndpoint& endpoint, const std::string& datagram,
                    const std::string& fromIP, int port = wire::kPort) {
    endpoint.readLast = datagram;
    copy.dataReceived(static_cast<int>(datagram.size()), fromIP, port);
}

// Every reception event as one line of text, in order.
class RecordedEvents : public ReceptionEvents {
public:
    void offerArrived(const OfferArrival& offer) override {
        log.push_back("offer " + offer.name + " " + std::to_string(offer.announcedSize) + " from " + offer.source.ip);
    }
    void offerDeclined(const OfferArrival& offer, DeclineReason reason, const Admission& admission) override {
        log.push_back("declined " + offer.name +
                      (reason == DeclineReason::User ? std::string(" by the user")
                                                     : std::string(" ") + cli::refusalKey(admission.reason)));
        lastDeclineText = admission.text;
    }
    void savingTo(const Reception& reception) override { log.push_back("saving " + reception.path.string()); }
    void blockReceived(const Reception& reception) override { lastCount = reception.received; }
    void completed(const Reception& reception) override {
        log.push_back("completed " + std::to_string(reception.received) + "/" +
                      std::to_string(reception.announcedSize) + (reception.sizesAgree() ? "" : " differ"));
    }
    void unfinished(const Reception& reception, UnfinishedReason why) override {
        lastUnfinished = reception.path;
        lastPartial = reception.partial;
        static constexpr const char* kWhy[] = {"replaced", "write failed",    "close failed",    "over limit",
                                               "stopped",  "connection lost", "content differs", "no progress"};
        log.push_back("unfinished " + std::to_string(reception.received) + " " + kWhy[static_cast<int>(why)]);
    }
    void brokenFrames(const Source& peer, const std::string&) override {
        log.push_back("broken frames from " + peer.ip);
    }

    std::vector<std::string> log;
    std::string lastDeclineText;  // the admission's text of the last decline
    std::int64_t lastCount = 0;
    std::filesystem::path lastUnfinished;              // the path of the last reception that ended unfinished
    std::optional<std::filesystem::path> lastPartial;  // the partial file it kept
};

// Bytes 0..255 over and over, zero bytes and Big5 lead bytes among them.
inline std::string pattern(std::size_t size, unsigned seed = 0) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + seed) & 0xFF);
    return bytes;
}

// How many descriptors of this process are open on the file.
inline int openDescriptorsOf(const std::filesystem::path& path) {
    const auto target = std::filesystem::weakly_canonical(path);
    int count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored) == target) ++count;
    }
    return count;
}

}  // namespace transfer::fakes
