#include "transfer/sending_side.h"

#include "transfer/errors.h"
#include "transfer/running_copy.h"
#include "transfer/texts.h"
#include "transfer/wire.h"
#include "transfer_fakes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace transfer;
using namespace transfer::fakes;
using namespace test_support;
using wire::Kind;

namespace {

// The copy at the other end, as the sending side meets it: it answers every
// datagram the endpoint sends with "AK" unless told otherwise. The answer
// reaches the sending copy's own receiving side from the address last sent
// to, on the next wait for events, or at once from inside send when
// replyFromInsideSend is set.
class ScriptedPeer {
public:
    // AckTwice: the "AK" arrives twice (the network duplicated it); the copy
    // reaches the socket with the first.
    enum class Answer { Ack, Refuse, None, AckTwice };

    // Takes over the endpoint's onSend hook, so a test that sets its own hook afterwards cuts the
    // peer off. Window, endpoint and copy are held by reference or pointer and must outlive the
    // peer.
    ScriptedPeer(ScriptedWindow& window, ScriptedEndpoint& endpoint, RunningCopy& ownCopy)
        : window_(window), endpoint_(endpoint), ownCopy_(&ownCopy) {
        endpoint_.onSend = [this](std::string_view message) { answer(message); };
    }
    // The onSend hook and the queued replies hold this object's address; a copied peer would leave
    // them pointing at the first one.
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    // The answer to the index-th datagram (from 0) of a kind.
    std::function<Answer(wire::Kind, int index)> decide = [](wire::Kind, int) { return Answer::Ack; };
    // Runs just before an answer is delivered: changes the file being sent,
    // lets time pass, and so on.
    std::function<void(wire::Kind, int index)> beforeReply;
    // When true, the reply is delivered before the endpoint's send returns, so the sender has its
    // answer before it has started to wait.
    bool replyFromInsideSend = false;

    // The answers go to this copy from now on.
    void answerTo(RunningCopy& copy) { ownCopy_ = &copy; }

    // Answers nothing from the index-th datagram of `kind` on.
    void silentFrom(wire::Kind kind, int index) {
        // Replaces whatever decide held before. Other kinds are still acknowledged: with
        // Kind::Data and 0, the probe and the offer are accepted and each block goes unanswered.
        decide = [kind, index](wire::Kind k, int i) { return k == kind && i >= index ? Answer::None : Answer::Ack; };
    }

private:
    // Runs inside the endpoint's send. The answer is chosen now, but beforeReply and the delivery
    // belong to the reply, which normally runs in a later wait. With Answer::None neither happens,
    // though the datagram is still counted.
    void answer(std::string_view message) {
        const wire::Kind kind = wire::classify(message);
        // Counts from 0 for each kind over the whole life of the peer and is not reset between
        // sends. In a set of files the second file's offer therefore has index 1, and a test that
        // sends in a loop cannot use index 0 to mean "the first of this send".
        const int index = seen_[kind]++;
        const Answer a = decide(kind, index);
        if (a == Answer::None) return;
        // The decision is captured by value because the reply usually runs after this function has
        // returned. The sender's address is looked up only at delivery, after beforeReply, so it
        // is the host last sent to at that moment.
        auto reply = [this, kind, index, a] {
            if (beforeReply) beforeReply(kind, index);
            const std::string from = endpoint_.lastDestination().value_or("");
            // The duplicate is put in the socket's queue before the first "AK" is delivered. It is
            // thus already waiting when the sender acts on the first one, which is the moment a
            // stale reply could be mistaken for the answer to the next datagram.
            if (a == Answer::AckTwice)
                endpoint_.waiting.push_back([this, from] { deliver(*ownCopy_, endpoint_, wire::encodeAck(), from); });
            deliver(*ownCopy_, endpoint_, a == Answer::Refuse ? wire::encodeRefusal() : wire::encodeAck(), from);
        };
        if (replyFromInsideSend)
            reply();
        else
            window_.events.push_back(std::move(reply));
        // A copy nobody handled before the next wait is handled there.
        if (a == Answer::AckTwice) window_.events.push_back([this] { endpoint_.handleWaitingDatagrams(); });
    }

    ScriptedWindow& window_;
    ScriptedEndpoint& endpoint_;
    // A pointer and not a reference, because answerTo points it at another copy. Replies look it
    // up when they run, so one already queued goes to the new copy too.
    RunningCopy* ownCopy_;
    std::map<wire::Kind, int> seen_;
};

using Answer = ScriptedPeer::Answer;

const std::string kName = "資料.bin";
// A hex escape takes in as many hex digits as follow it. The dot ends the last one here; an ending
// that began with a letter from a to f would need the literal to be split.
const std::string kWireName = "\xB8\xEA\xAE\xC6.bin";  // the same name in Big5
// The expected titles are written out here in full, so a change of wording in the program shows up
// as a failing test.
const std::string kLooking = "尋找對方!";
const std::string kSendingFile = "傳送檔案:資料.bin";
const std::string kComplete = "傳送完成!";
const std::string kFailed = "傳送失敗!";

std::vector<Kind> kindsOf(const std::vector<std::string>& datagrams) {
    std::vector<Kind> kinds;
    for (const auto& d : datagrams) kinds.push_back(wire::classify(d));
    return kinds;
}

// The sending copy: its sending side, and the routing through which the
// scripted peer's replies arrive.
class Sending : public test_support::ScratchFolderTest {
protected:
    // The path is the same on each call and the old content is replaced, so a loop can call this
    // again to get back a full file after the previous round changed it.
    fs::path makeFile(const std::string& bytes) {
        const fs::path path = folder_ / kName;
        writeFile(path, bytes);
        return path;
    }
    // A send as the window makes it: a failure of the program leaves as its
    // exception, after the outcome has been kept.
    SendOutcome send(const fs::path& path, RunningCopy& sendingCopy) {
        // Queued ahead of the call, because send asks the window for a file and takes its scripted
        // answer from here.
        window.openAnswers.push_back(path);
        // Stored in the fixture before the rethrow, so a test that catches the exception can still
        // examine the outcome.
        outcome = sendingCopy.send();
        if (outcome.error) std::rethrow_exception(outcome.error);
        return outcome;
    }
    SendOutcome send(const fs::path& path) { return send(path, copy); }
    std::vector<std::string> sent() const { return endpoint.datagrams(); }

    // Members are built in this order and each one uses those above it: the window needs the
    // clock, the copy needs the window, endpoint, policy and events, and the peer needs the copy.
    // Reordering them would hand out references to objects not yet built.
    FakeClock clock;
    ScriptedWindow window{clock};
    ScriptedEndpoint endpoint;
    OneChoiceAtATime policy;
    RecordedEvents events;
    RunningCopy copy{window, endpoint, clock, {}, RunningCopy::Receiving{policy, events}};
    ScriptedPeer peer{window, endpoint, copy};
    SendOutcome outcome;
};

// One way for a send of 2048 bytes, that is two blocks, to fail. `sent` ends with the datagram
// that was not accepted, `waited` is 0ns for a refusal, and `progressTexts` equals the number of
// blocks acknowledged, since a progress title follows each accepted block.
struct Failure {
    const char* what;
    // GoogleTest finds this by argument-dependent lookup and prints the row's name in its
    // messages; without it the struct would be shown as raw bytes.
    friend void PrintTo(const Failure& f, std::ostream* out) { *out << f.what; }
    std::function<Answer(Kind, int)> decide;
    std::vector<Kind> sent;
    std::chrono::nanoseconds waited;  // the limit that ran out, if any
    std::size_t progressTexts;
};

class SendFailure : public Sending, public testing::WithParamInterface<Failure> {};

// Derives the expectations from the row alone: the last kind sent gives the step, the wait gives
// refused or unanswered, and the number of progress titles gives the bytes sent.
TEST_P(SendFailure, EndsTheSendAndShowsTheFailure) {
    const Failure& f = GetParam();
    peer.decide = f.decide;
    send(makeFile(pattern(2048)));

    EXPECT_EQ(kindsOf(sent()), f.sent);
    ASSERT_GE(window.statusTexts.size(), 2u);
    EXPECT_EQ(window.statusTexts.front(), kLooking);
    EXPECT_EQ(window.statusTexts.back(), kFailed);
    // The two titles around the progress: looking for the peer, the file's name.
    const std::size_t named = f.sent.size() > 1 ? 1 : 0;
    // The first and last titles are there in each row; the file's name appears once the offer has
    // gone out. For "second block refused" that makes 2 + 1 + 1 = 4 titles.
    EXPECT_EQ(window.statusTexts.size(), 2 + named + f.progressTexts);
    // A refusal ends the send at once, so the fake clock must not have moved at all.
    if (f.waited == 0ns) {
        EXPECT_EQ(clock.elapsed(), 0ns);
    } else {
        // The wait runs to its limit and ends on the first look after it.
        EXPECT_GT(clock.elapsed(), f.waited);
        EXPECT_LE(clock.elapsed(), f.waited + ScriptedWindow::kPollTime);
    }
    EXPECT_FALSE(copy.sending());

    // The outcome names the step that was not accepted.
    const Kind last = f.sent.back();
    const auto blocks = std::count(f.sent.begin(), f.sent.end(), Kind::Data);
    EXPECT_EQ(outcome.result, f.waited == 0ns ? SendOutcome::Result::Refused : SendOutcome::Result::Unanswered);
    const std::map<Kind, SendStep> steps{{Kind::Probe, SendStep::Probe},
                                         {Kind::Offer, SendStep::Offer},
                                         {Kind::Data, SendStep::Block},
                                         {Kind::Close, SendStep::Close}};
    EXPECT_EQ(outcome.step, steps.at(last));
    // Blocks are numbered from 1 in the outcome, so the number of Data datagrams sent is the
    // number of the failing block: 2 for "second block refused". For any other step it is 0.
    EXPECT_EQ(outcome.block, last == Kind::Data ? blocks : 0);
    // Only acknowledged blocks count as sent. In "second block refused" two blocks left but
    // bytesSent is 1024.
    EXPECT_EQ(outcome.bytesSent, static_cast<std::int64_t>(f.progressTexts * 1024));
    EXPECT_EQ(outcome.size, 2048);
    EXPECT_FALSE(outcome.error);
}

// Gives `answer` to exactly one datagram, the index-th of `kind`, and acknowledges the rest. `k`
// and `i` describe the datagram being answered.
Answer answerAt(Kind kind, int index, Answer answer, Kind k, int i) {
    return k == kind && i == index ? answer : Answer::Ack;
}

// The reply to the first datagram is duplicated, the second gets none: the
// copy must not count as the second's reply.
std::function<Answer(Kind, int)> duplicatedThenNone(Kind firstKind, int first, Kind secondKind, int second) {
    // Captures by value because the returned function is kept in the parameter table long after
    // the arguments are gone.
    return [=](Kind k, int i) {
        if (k == firstKind && i == first) return Answer::AckTwice;
        return answerAt(secondKind, second, Answer::None, k, i);
    };
}

// The limits differ by step: 3 seconds for the probe, 30 for the offer, 10 for a block or the
// close. In the "duplicated" rows a leftover "AK" taken as the next answer would let the send go
// one datagram further than `sent` allows, and the full wait would not pass.
INSTANTIATE_TEST_SUITE_P(
    Replies, SendFailure,
    testing::Values(Failure{"probe unanswered",
                            [](Kind k, int i) { return answerAt(Kind::Probe, 0, Answer::None, k, i); },
                            {Kind::Probe},
                            3s,
                            0},
                    Failure{"offer refused",
                            [](Kind k, int i) { return answerAt(Kind::Offer, 0, Answer::Refuse, k, i); },
                            {Kind::Probe, Kind::Offer},
                            0ns,
                            0},
                    Failure{"offer unanswered",
                            [](Kind k, int i) { return answerAt(Kind::Offer, 0, Answer::None, k, i); },
                            {Kind::Probe, Kind::Offer},
                            30s,
                            0},
                    Failure{"first block lost",
                            [](Kind k, int i) { return answerAt(Kind::Data, 0, Answer::None, k, i); },
                            {Kind::Probe, Kind::Offer, Kind::Data},
                            10s,
                            0},
                    Failure{"second block refused",
                            [](Kind k, int i) { return answerAt(Kind::Data, 1, Answer::Refuse, k, i); },
                            {Kind::Probe, Kind::Offer, Kind::Data, Kind::Data},
                            0ns,
                            1},
                    Failure{"close unanswered",
                            [](Kind k, int i) { return answerAt(Kind::Close, 0, Answer::None, k, i); },
                            {Kind::Probe, Kind::Offer, Kind::Data, Kind::Data, Kind::Close},
                            10s,
                            2},
                    Failure{"probe ack duplicated then offer unanswered",
                            duplicatedThenNone(Kind::Probe, 0, Kind::Offer, 0),
                            {Kind::Probe, Kind::Offer},
                            30s,
                            0},
                    Failure{"offer ack duplicated then first block lost",
                            duplicatedThenNone(Kind::Offer, 0, Kind::Data, 0),
                            {Kind::Probe, Kind::Offer, Kind::Data},
                            10s,
                            0},
                    Failure{"block ack duplicated then next block lost",
                            duplicatedThenNone(Kind::Data, 0, Kind::Data, 1),
                            {Kind::Probe, Kind::Offer, Kind::Data, Kind::Data},
                            10s,
                            1},
                    Failure{"last block ack duplicated then close lost",
                            duplicatedThenNone(Kind::Data, 1, Kind::Close, 0),
                            {Kind::Probe, Kind::Offer, Kind::Data, Kind::Data, Kind::Close},
                            10s,
                            2},
                    Failure{"close refused",
                            [](Kind k, int i) { return answerAt(Kind::Close, 0, Answer::Refuse, k, i); },
                            {Kind::Probe, Kind::Offer, Kind::Data, Kind::Data, Kind::Close},
                            0ns,
                            2}),
    [](const testing::TestParamInfo<Failure>& info) {
        // GoogleTest accepts only letters, digits and underscores in parameter names, and they
        // must be unique within the suite. A `what` with other punctuation would need replacing
        // here too.
        std::string name = info.param.what;
        for (char& c : name)
            if (c == ' ') c = '_';
        return name;
    });

// A wait that wakes at or past its deadline (on a busy machine this copy may
// not run for a while) still reads the reply that reached its socket
// meanwhile; with nothing there, the send fails then and waits no longer.
struct LateWake {
    const char* what;
    friend void PrintTo(const LateWake& c, std::ostream* out) { *out << c.what; }
    std::chrono::nanoseconds late;  // how far past the probe's deadline the wait wakes
    bool queued;                    // the probe's "AK" is waiting on the socket by then
};

class WaitWokenLate : public Sending, public testing::WithParamInterface<LateWake> {};

TEST_P(WaitWokenLate, ReadsTheReplyThatCameMeanwhile) {
    const LateWake& c = GetParam();
    peer.decide = [](Kind k, int) { return k == Kind::Probe ? Answer::None : Answer::Ack; };
    window.events.push_back([&] { clock.advance(3s + c.late); });
    if (c.queued) window.events.push_back([&] { deliver(copy, endpoint, "AK", *endpoint.lastDestination()); });
    send(makeFile("abc"));
    if (c.queued) {
        EXPECT_TRUE(outcome.completed());
        EXPECT_EQ(sent().size(), 4u);
        EXPECT_EQ(window.statusTexts.back(), kComplete);
    } else {
        EXPECT_EQ(outcome.result, SendOutcome::Result::Unanswered);
        EXPECT_EQ(outcome.step, SendStep::Probe);
        EXPECT_EQ(sent().size(), 1u);
        EXPECT_EQ(window.statusTexts.back(), kFailed);
        EXPECT_LE(clock.elapsed(), 3s + c.late + ScriptedWindow::kPollTime) << "one look, no further wait";
    }
}

INSTANTIATE_TEST_SUITE_P(Wakes, WaitWokenLate,
                         testing::Values(LateWake{"at the deadline", 0ns, true},
                                         LateWake{"just past the deadline", 1ns, true},
                                         LateWake{"long past the deadline", 5s, true},
                                         LateWake{"past the deadline with nothing there", 1ns, false}),
                         [](const testing::TestParamInfo<LateWake>& info) {
                             std::string name = info.param.what;
                             for (char& ch : name)
                                 if (ch == ' ') ch = '_';
                             return name;
                         });

TEST_F(Sending, UnopenableFileFailsBeforeAnything) {
    // The file is opened before the first title and the first datagram, so the exception leaves no
    // trace in the window or on the network. The outcome still says Failed, with no step reached.
    expectInOutError([&] { send(folder_ / "missing.bin"); }, io_code::FileNotFound, "File not found");
    EXPECT_EQ(outcome.result, SendOutcome::Result::Failed);
    EXPECT_EQ(outcome.step, SendStep::None);
    EXPECT_TRUE(window.statusTexts.empty());
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(copy.sending());
}

// Replies name no request: only one from the host this copy last sent to
// answers it.
TEST_F(Sending, OnlyRepliesFromTheHostSentToAnswerTheSend) {
    const struct {
        std::string datagram;
        std::string from;  // empty: the host sent to
        SendOutcome::Result result;
    } cases[] = {
        {"AK", "", SendOutcome::Result::Completed},
        {"AKwith a body", "", SendOutcome::Result::Completed},
        {"NK", "", SendOutcome::Result::Refused},
        {"AK", "10.0.0.77", SendOutcome::Result::Unanswered},
        {"NK", "10.0.0.77", SendOutcome::Result::Unanswered},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.datagram + " from " + c.from);
        // The probe is answered by hand, the rest by the peer.
        peer.decide = [](Kind k, int) { return k == Kind::Probe ? Answer::None : Answer::Ack; };
        // The destination is read when the event runs, since no datagram of this send has left
        // when it is queued. A reply from another host, even a refusal, is passed over and the
        // probe's wait runs out.
        window.events.push_back(
            [&] { deliver(copy, endpoint, c.datagram, c.from.empty() ? *endpoint.lastDestination() : c.from); });
        send(makeFile("abc"));
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(outcome.step, c.result == SendOutcome::Result::Completed ? SendStep::None : SendStep::Probe);
    }
}

TEST_F(Sending, ACompletedSendSaysWhatItSent) {
    // Moves the clock before the send begins, so an elapsed time counted from the clock's start
    // would come out as 1060 ms.
    clock.advance(1s);
    peer.beforeReply = [&](Kind, int) { clock.advance(10ms); };
    send(makeFile(pattern(2500)));
    EXPECT_EQ(outcome.result, SendOutcome::Result::Completed);
    EXPECT_EQ(outcome.file, folder_ / kName);
    EXPECT_EQ(outcome.host, window.ip);
    EXPECT_EQ(outcome.size, 2500);
    EXPECT_EQ(outcome.bytesSent, 2500);
    // 2500 bytes make blocks of 1024, 1024 and 452, so there are six replies of 10 ms each.
    EXPECT_EQ(outcome.elapsed, 60ms) << "probe, offer, three blocks and the close";
}

TEST_F(Sending, CancelledOpenDialogDoesNothing) {
    window.openAnswers.push_back(std::nullopt);
    // Calls the copy directly: the helper would queue a path, and here the dialog has to return
    // nothing.
    EXPECT_FALSE(copy.send().started());
    EXPECT_EQ(window.openCalls, (std::vector<DialogCall>{{"請選擇傳送的檔案", ""}}));
    EXPECT_TRUE(window.statusTexts.empty());
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(copy.sending());
}

TEST_F(Sending, FollowsAFileThatGrows) {
    const fs::path path = makeFile(pattern(1024));
    const std::string added = pattern(512, 9);
    // Appends after the whole of the original file has been sent but before that block is
    // acknowledged, so the sender must look for more data after the reply instead of relying on
    // the size it announced.
    peer.beforeReply = [&](Kind kind, int index) {
        if (kind == Kind::Data && index == 0) writeFile(path, added, true);
    };
    send(path);

    // The size in the offer is right-aligned in ten characters and is the size at opening, 1024,
    // though 1536 bytes follow.
    EXPECT_EQ(sent(), (std::vector<std::string>{"OK", "OP      1024" + kWireName, "DA" + pattern(1024), "DA" + added,
                                                "CL" + kWireName}));
    // Progress is measured against the size at opening, hence 1536/1024 and 150%. The clock stands
    // still, and the rates agree with each block's own size over ten microseconds: 1024 bytes give
    // 100000.0 and 512 give 50000.0.
    EXPECT_EQ(window.statusTexts, (std::vector<std::string>{
                                      kLooking,
                                      kSendingFile,
                                      "傳送資料:1024/1024bytes 100% 傳送速率:100000.0K/Sec",
                                      "傳送資料:1536/1024bytes 150% 傳送速率:50000.0K/Sec",
                                      kComplete,
                                  }));
}

// The next block is read while the one before it travels, so a change made
// then shows from the block after it on.
TEST_F(Sending, StopsWhereAShrunkFileNowEnds) {
    // The file starts as three blocks and shrinks when the first is answered, with the second
    // already read. At 2500 the third block has 2500 - 2048 = 452 bytes; at 2048 nothing is left
    // for it; at 100 the second still goes whole, as it was read before the cut.
    const struct {
        std::uintmax_t newSize;
        std::vector<std::size_t> blocks;
    } cases[] = {{2500, {1024, 1024, 452}}, {2048, {1024, 1024}}, {100, {1024, 1024}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.newSize);
        endpoint.sent.clear();
        window.statusTexts.clear();
        const fs::path path = makeFile(pattern(3072));
        peer.beforeReply = [&](Kind kind, int) {
            // The size check makes the cut happen once per round. The reply's index would not do,
            // as the peer keeps counting across the three sends.
            if (kind == Kind::Data && fs::file_size(path) == 3072) fs::resize_file(path, c.newSize);
        };
        send(path);

        std::vector<std::size_t> blocks;
        for (const auto& d : sent())
            if (wire::classify(d) == Kind::Data) blocks.push_back(d.size() - 2);
        EXPECT_EQ(blocks, c.blocks);
        EXPECT_EQ(kindsOf(sent()).back(), Kind::Close);
        // Ending short of the announced 3072 bytes is still a completed send.
        EXPECT_EQ(window.statusTexts.back(), kComplete);
    }
}

TEST_F(Sending, FileEmptyWhenOpenedThatGrowsIsSentWithoutProgress) {
    const fs::path path = makeFile("");
    const std::string grown = pattern(1500);
    // The content appears after the offer has announced 0 bytes and before the first block is
    // sent.
    peer.beforeReply = [&](Kind kind, int) {
        if (kind == Kind::Offer) writeFile(path, grown);
    };
    send(path);

    EXPECT_EQ(sent(), (std::vector<std::string>{"OK", "OP         0" + kWireName, "DA" + grown.substr(0, 1024),
                                                "DA" + grown.substr(1024), "CL" + kWireName}));
    // With a size of 0 at opening there is no total to take a percentage of, so both blocks go
    // without a progress title.
    EXPECT_EQ(window.statusTexts, (std::vector<std::string>{kLooking, kSendingFile, kComplete}));
}

TEST_F(Sending, FileThatGrowsAfterItsEndWasReadIsFollowed) {
    const std::string grown = pattern(2500);
    const fs::path path = makeFile(grown.substr(0, 1000));
    // The first block is short, 1000 bytes, because the file ended there. Reading must go on from
    // byte 1000, not from 1024, which gives blocks of 1000, 1024 and 476 bytes.
    peer.beforeReply = [&](Kind kind, int index) {
        if (kind == Kind::Data && index == 0) writeFile(path, grown);
    };
    send(path);

    EXPECT_EQ(sent(),
              (std::vector<std::string>{"OK", "OP      1000" + kWireName, "DA" + grown.substr(0, 1000),
                                        "DA" + grown.substr(1000, 1024), "DA" + grown.substr(2024), "CL" + kWireName}));
}

TEST_F(Sending, ReplyRecordedWhileTheEndpointHandsOverCounts) {
    // Each "AK" arrives while the endpoint is still inside its send. The sender must be ready to
    // record a reply before it hands the datagram over; if it cleared its record afterwards, the
    // answer would be lost and the wait would run out.
    peer.replyFromInsideSend = true;
    send(makeFile(pattern(2048)));
    EXPECT_EQ(sent().size(), 5u);
    EXPECT_EQ(window.statusTexts.back(), kComplete);
    // With each answer already there, no step waits for events or uses any time.
    EXPECT_TRUE(window.waits.empty());
    EXPECT_EQ(clock.elapsed(), 0ns);
}

TEST_F(Sending, SecondSendDuringAWaitIsRefused) {
    bool tried = false;
    peer.beforeReply = [&](Kind kind, int) {
        // Acts in the probe's wait only, so the nested call is made once, while the outer send is
        // still under way and has sent nothing but "OK".
        if (kind != Kind::Probe) return;
        EXPECT_TRUE(copy.sending());
        copy.send();  // no open answer is scripted: a dialog would fail the test
        tried = true;
        EXPECT_EQ(window.openCalls.size(), 1u);
        EXPECT_EQ(sent(), std::vector<std::string>{"OK"});
    };
    send(makeFile("abc"));
    EXPECT_TRUE(tried);
    EXPECT_EQ(sent().size(), 4u);
    EXPECT_EQ(window.statusTexts, (std::vector<std::string>{kLooking, kSendingFile,
                                                            "傳送資料:3/3bytes 100% 傳送速率:293.0K/Sec", kComplete}));
}

TEST_F(Sending, EndpointFailureShowsTheFailureBeforeLeaving) {
    const fs::path path = makeFile("abc");
    endpoint.throwOnSend = true;
    // Caught by hand because both the type and the message are checked, and the code below has to
    // run after the exception.
    try {
        send(path);
        ADD_FAILURE() << "no UDPSockError";
    } catch (const UDPSockError& error) {
        EXPECT_EQ(std::string(error.what()), "Null Remote Address");
    }
    EXPECT_EQ(window.statusTexts, (std::vector<std::string>{kLooking, kFailed}));
    EXPECT_FALSE(copy.sending());
    // The source file must be closed on the way out, or each failed send would keep a descriptor
    // open.
    EXPECT_EQ(openDescriptorsOf(path), 0);

    // The same copy sends again, which shows that the failure left no state behind that blocks a
    // later send.
    endpoint.throwOnSend = false;
    send(path);
    EXPECT_EQ(window.statusTexts.back(), kComplete);
}

TEST_F(Sending, FailureOfAHandlerDuringAWaitShowsTheFailureBeforeLeaving) {
    // While the first block waits, another copy offers a file and the user
    // picks a folder that does not exist: the receiving handler raises.
    const fs::path path = makeFile(pattern(2048));
    // The foreign offer is delivered from inside the wait, before the block's own "AK". The
    // exception passes through the wait and out of send, so that reply is never delivered and no
    // progress title appears.
    peer.beforeReply = [&](Kind kind, int) {
        if (kind != Kind::Data) return;
        window.saveAnswers.push_back({folder_ / "missing" / "x.bin", {}});
        deliver(copy, endpoint, wire::encodeOffer(1, "x.bin"), "10.0.0.77");
    };
    EXPECT_THROW(send(path), InOutError);
    EXPECT_EQ(kindsOf(sent()), (std::vector<Kind>{Kind::Probe, Kind::Offer, Kind::Data}));
    EXPECT_EQ(window.statusTexts, (std::vector<std::string>{kLooking, kSendingFile, kFailed}));
    EXPECT_FALSE(copy.sending());
    EXPECT_EQ(openDescriptorsOf(path), 0);
}

TEST_F(Sending, DuplicatedRepliesAloneChangeNothing) {
    // Each step gets a second "AK", yet the datagrams must be the same as with single replies:
    // none skipped and none repeated.
    peer.decide = [](Kind, int) { return Answer::AckTwice; };
    const std::string content = pattern(2500);
    send(makeFile(content));
    EXPECT_EQ(sent(), (std::vector<std::string>{"OK", "OP      2500" + kWireName, "DA" + content.substr(0, 1024),
                                                "DA" + content.substr(1024, 1024), "DA" + content.substr(2048),
                                                "CL" + kWireName}));
    EXPECT_EQ(window.statusTexts.back(), kComplete);
}

// A copy of a block's "AK" that reaches the sending copy only after the next
// block left, while that block is lost: taken for its answer, it would pass
// a block that never arrived. Every answer takes kRoundTrip.
constexpr auto kRoundTrip = 20us;
constexpr int kJudged = ClassicLink::kRoundTripsToJudge;
constexpr auto kTooSoon = kRoundTrip / ClassicLink::kTooSoonFactor;

struct LateCopy {
    const char* what;
    friend void PrintTo(const LateCopy& c, std::ostream* out) { *out << c.what; }
    int copied;                             // the block (from 0) whose "AK" comes twice; the block after it is lost
    std::chrono::nanoseconds handledAfter;  // when the copy is handled, after the next block left
    std::optional<std::chrono::nanoseconds> stamped;  // the system's arrival time, relative to that; nothing: none
    bool ignored;                                     // the copy is not taken for the lost block's answer
};

class LateCopyOfAnAnswer : public Sending, public testing::WithParamInterface<LateCopy> {};

TEST_P(LateCopyOfAnAnswer, FailsTheSendWhenItCannotBeTheAnswer) {
    const LateCopy& c = GetParam();
    const int lost = c.copied + 1;
    peer.decide = [lost](Kind k, int i) { return k == Kind::Data && i == lost ? Answer::None : Answer::Ack; };
    peer.beforeReply = [&](Kind k, int i) {
        clock.advance(kRoundTrip);
        if (k != Kind::Data || i != c.copied) return;
        // The next event: handled in the first wait for the next block.
        window.events.push_back([&] {
            clock.advance(c.handledAfter);
            if (c.stamped) endpoint.arrival = clock.now() - c.handledAfter + *c.stamped;
            deliver(copy, endpoint, wire::encodeAck(), "10.0.0.2");
            endpoint.arrival.reset();
        });
    };
    const int blocks = kJudged + 3;
    send(makeFile(pattern(blocks * 1024)));

    if (c.ignored) {
        EXPECT_EQ(outcome.result, SendOutcome::Result::Unanswered);
        EXPECT_EQ(outcome.step, SendStep::Block);
        EXPECT_EQ(outcome.block, lost + 1);
        EXPECT_EQ(outcome.bytesSent, lost * 1024);
        EXPECT_EQ(sent().size(), static_cast<std::size_t>(2 + lost + 1));
        EXPECT_GT(clock.elapsed(), 10s);  // the lost block's whole wait, as for any lost answer
        EXPECT_EQ(window.statusTexts.back(), kFailed);
    } else {
        EXPECT_TRUE(outcome.completed());
        EXPECT_EQ(sent().size(), static_cast<std::size_t>(2 + blocks + 1));
    }
}

// The probe's round trip counts with the blocks': the copy of the "AK" to
// block kJudged - 2 comes after kJudged round trips.
INSTANTIATE_TEST_SUITE_P(
    Copies, LateCopyOfAnAnswer,
    testing::Values(
        LateCopy{"stamped before the block left, with no round trips to judge by", 0, kRoundTrip, -1us, true},
        LateCopy{"stamped as the block left", kJudged - 3, kRoundTrip, 0us, false},
        LateCopy{"handled just sooner than too soon", kJudged - 2, kTooSoon - 1ns, std::nullopt, true},
        LateCopy{"handled as soon as a real answer may come", kJudged - 2, kTooSoon, std::nullopt, false},
        LateCopy{"stamped too soon, handled a round trip later", kJudged - 2, 2 * kRoundTrip, kTooSoon / 2, true},
        LateCopy{"too soon, with too few round trips to judge by", kJudged - 3, kTooSoon / 2, std::nullopt, false},
        LateCopy{"too soon, late in the file", kJudged + 1, kTooSoon / 2, std::nullopt, true}),
    [](const testing::TestParamInfo<LateCopy>& info) {
        std::string name = info.param.what;
        for (char& c : name)
            if (c == ' ' || c == ',' || c == '-') c = '_';
        return name;
    });

// The shortest round trip so far sets what is too soon, so a path whose
// first round trips were long (a first contact, a busy peer) and that then
// speeds up, by less than the factor at each step, loses no answer.
TEST_F(Sending, AnswersOfAPathThatSpeedsUpCount) {
    std::vector<std::chrono::nanoseconds> roundTrips{5ms};  // the probe's, with the address resolution
    for (auto r = std::chrono::nanoseconds(2ms); r > 1us; r = r / ClassicLink::kTooSoonFactor + 1ns)
        for (int i = 0; i < kJudged; ++i) roundTrips.push_back(r);
    std::size_t next = 0;
    peer.beforeReply = [&](Kind k, int) {
        if (k == Kind::Offer) return;  // the user's choice, no round trip
        clock.advance(roundTrips.at(std::min(next++, roundTrips.size() - 1)));
    };
    send(makeFile(pattern((roundTrips.size() - 1) * 1024)));
    EXPECT_TRUE(outcome.completed());
    EXPECT_EQ(next, roundTrips.size() + 1);  // the close's answer too
}

// A peer just started on a busy machine answers the probe and its first
// blocks slowly, then all at once much faster: no answer is lost to the
// sudden speed-up.
TEST_F(Sending, AnswersOfAPeerThatWarmsUpCount) {
    constexpr int kSlow = 9;  // the probe's and the first blocks'
    int answered = 0;
    peer.beforeReply = [&](Kind k, int) {
        if (k == Kind::Offer) return;
        clock.advance(answered++ < kSlow ? 12ms : 2ms);
    };
    send(makeFile(pattern(30 * 1024)));
    EXPECT_TRUE(outcome.completed());
    EXPECT_EQ(outcome.bytesSent, 30 * 1024);
}

TEST_F(Sending, ASaveOverTheFileBeingSentFailsTheSendAndLeavesTheSourceWhole) {
    // The copy sends to itself and its user saves over the source, by its own
    // path or by another name of the same file.
    const std::string content = pattern(3000);
    const fs::path source = makeFile(content);
    const fs::path hardLink = folder_ / "hard.bin";
    const fs::path symbolicLink = folder_ / "symbolic.bin";
    fs::create_hard_link(source, hardLink);
    fs::create_symlink(source, symbolicLink);
    // The hard link has a path of its own and the symbolic link is another file name entirely, so
    // comparing path texts would not recognise either of them as the file being sent.
    for (const fs::path& target : {source, hardLink, symbolicLink}) {
        SCOPED_TRACE(target);
        window.statusTexts.clear();
        peer.beforeReply = [&](Kind kind, int) {
            // Acts when the offer is answered: the source is open for sending but no block has
            // left. The copy's own offer is then delivered back to it, with a save answer that
            // names the source.
            if (kind != Kind::Offer) return;
            window.saveAnswers.push_back({target, {}});
            deliver(copy, endpoint, sent().back(), *endpoint.lastDestination());
        };
        expectInOutError([&] { send(source); }, io_code::AccessDenied, "File access denied");
        EXPECT_EQ(window.statusTexts.back(), kFailed);
        // Opening the target for writing would have cut the file to nothing, so the refusal has to
        // come before that.
        EXPECT_EQ(readFile(source), content);
        EXPECT_FALSE(copy.receiving());
        EXPECT_EQ(openDescriptorsOf(source), 0);
    }
    // Once the send has ended, the file may be received over as any other.
    peer.beforeReply = {};
    // The hook was cleared first because it refers to the loop's target, which no longer exists.
    // An accepted offer now empties the file at once, before any block arrives.
    window.saveAnswers.push_back({source, {}});
    deliver(copy, endpoint, wire::encodeOffer(0, "x"), "10.0.0.5");
    EXPECT_TRUE(copy.receiving());
    EXPECT_EQ(readFile(source), "");
}

// The parameter is a file size in bytes: the largest value a signed 32-bit number holds, one above
// it, and 3 GiB. The offer must carry 2147483647 for each of them.
class LargeFile : public Sending, public testing::WithParamInterface<std::int64_t> {};

TEST_P(LargeFile, AnnouncesTheLargestSizeTheFieldHolds) {
    const std::int64_t size = GetParam();
    const fs::path path = makeFile("");
    std::error_code error;
    // Extending the file this way normally takes up no disk space. Where the file system cannot do
    // it, the test is skipped, not failed.
    fs::resize_file(path, static_cast<std::uintmax_t>(size), error);
    if (error) GTEST_SKIP() << "cannot make a sparse file of " << size << " bytes: " << error.message();

    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    EXPECT_EQ(wire::announcedSize(size), kMax);
    // Leaves the first block unanswered, so the send ends after three datagrams and does not go
    // through gigabytes.
    peer.silentFrom(Kind::Data, 0);
    send(path);

    ASSERT_EQ(sent().size(), 3u);
    EXPECT_EQ(sent()[1], "OP2147483647" + kWireName);
    // The part of a file added by extending it reads as zero bytes.
    EXPECT_EQ(sent()[2], "DA" + std::string(1024, '\0'));
    EXPECT_EQ(window.statusTexts.back(), kFailed);
}

INSTANTIATE_TEST_SUITE_P(Sizes, LargeFile,
                         testing::Values(std::int64_t{2147483647}, std::int64_t{2147483648}, std::int64_t{3} << 30));

// --- Sets of several files to a classic peer ---

// Records what the send tells of each file.
class RecordedSendEvents : public SendEvents {
public:
    // The index counts from 0 here, while the window's titles count from 1: "start set/a 0/3" goes
    // with "(1/3)".
    void fileStarted(const SetEntry& entry, std::size_t index, std::size_t count) override {
        told.push_back("start " + entry.relativePath + " " + std::to_string(index) + "/" + std::to_string(count));
    }
    // The outcome passed here covers this one file, so its bytesSent is the file's own count and
    // not the running total of the set.
    void fileEnded(const SetEntry& entry, std::size_t index, const SendOutcome& outcome) override {
        told.push_back("end " + entry.relativePath + " " + std::to_string(index) + " " +
                       (outcome.completed() ? "sent" : "not sent") + " " + std::to_string(outcome.bytesSent));
    }
    std::vector<std::string> told;
};

// A set sent by the same copy, with the events each file tells.
class SendingSet : public Sending {
protected:
    // Files named a, b, c... of these sizes, collected as a chosen folder.
    void makeSet(const std::vector<std::size_t>& sizes) {
        fs::create_directories(folder_ / "set");
        for (std::size_t i = 0; i < sizes.size(); ++i)
            writeFile(folder_ / "set" / std::string(1, static_cast<char>('a' + i)), pattern(sizes[i], i));
        const std::vector<fs::path> chosen{folder_ / "set"};
        window.setAnswers.push_back(collectFiles(chosen));
    }
    // Does not rethrow, unlike Sending::send: an error stays in the outcome, where a test can
    // check it beside the number of files sent.
    SendOutcome sendSet() {
        outcome = copy.send(&told);
        return outcome;
    }

    RecordedSendEvents told;
};

// Each file goes as a send of its own (its probe, offer, blocks and close,
// under its own name), and each title of it says which file of how many.
TEST_F(SendingSet, SendsEachFileAsItsOwnClassicTransferWithNumberedTitles) {
    makeSet({1500, 0, 10});
    sendSet();

    std::vector<std::string> expected;
    const auto file = [&](const std::string& name, std::size_t size, unsigned seed) {
        const std::string bytes = pattern(size, seed);
        expected.push_back("OK");
        expected.push_back(wire::encodeOffer(static_cast<std::int32_t>(size), name));
        for (std::size_t at = 0; at < size; at += 1024) expected.push_back("DA" + bytes.substr(at, 1024));
        expected.push_back("CL" + name);
    };
    file("a", 1500, 0);
    file("b", 0, 1);
    file("c", 10, 2);
    EXPECT_EQ(sent(), expected);

    // While it is not known whether the set goes as one fast transfer, the
    // title is not numbered. Then per file: looking for the peer, its name, a
    // progress per block; then the end.
    ASSERT_EQ(window.statusTexts.size(), 1u + 4u + 2u + 3u + 1u);
    EXPECT_EQ(window.statusTexts[0], kLooking);
    EXPECT_EQ(window.statusTexts[1], "(1/3) " + kLooking);
    EXPECT_EQ(window.statusTexts[2], "(1/3) 傳送檔案:a");
    EXPECT_EQ(window.statusTexts[3].rfind("(1/3) 傳送資料:1024/1500bytes 68% 傳送速率:", 0), 0u);
    EXPECT_EQ(window.statusTexts[4].rfind("(1/3) 傳送資料:1500/1500bytes 100% 傳送速率:", 0), 0u);
    EXPECT_EQ(window.statusTexts[5], "(2/3) " + kLooking);
    EXPECT_EQ(window.statusTexts[6], "(2/3) 傳送檔案:b");
    EXPECT_EQ(window.statusTexts[7], "(3/3) " + kLooking);
    EXPECT_EQ(window.statusTexts[8], "(3/3) 傳送檔案:c");
    EXPECT_EQ(window.statusTexts[9].rfind("(3/3) 傳送資料:10/10bytes 100% 傳送速率:", 0), 0u);
    EXPECT_EQ(window.statusTexts.back(), kComplete);

    EXPECT_EQ(outcome.result, SendOutcome::Result::Completed);
    EXPECT_EQ(outcome.fileCount, 3u);
    EXPECT_EQ(outcome.filesSent, 3u);
    EXPECT_EQ(outcome.bytesSent, 1510);
    EXPECT_EQ(outcome.size, 1510);
    EXPECT_EQ(outcome.file, folder_ / "set" / "c");
    EXPECT_EQ(told.told, (std::vector<std::string>{"start set/a 0/3", "end set/a 0 sent 1500", "start set/b 1/3",
                                                   "end set/b 1 sent 0", "start set/c 2/3", "end set/c 2 sent 10"}));
}

// One way for the second of three files to fail. Each file has 100 bytes, so a file that goes
// whole takes exactly one block.
struct SetStop {
    const char* what;
    friend void PrintTo(const SetStop& s, std::ostream* out) { *out << s.what; }
    std::function<Answer(Kind, int)> decide;
    std::vector<Kind> sent;
    SendOutcome::Result result;
    SendStep step;
};

class SetStops : public SendingSet, public testing::WithParamInterface<SetStop> {};

// The first file that does not go whole ends the send: the rest are not
// offered, and the outcome names the file it ended with and how many went.
TEST_P(SetStops, TheFirstFileThatDoesNotGoWholeStopsTheRest) {
    const SetStop& s = GetParam();
    makeSet({100, 100, 100});
    peer.decide = s.decide;
    sendSet();

    EXPECT_EQ(kindsOf(sent()), s.sent);
    EXPECT_EQ(outcome.result, s.result);
    EXPECT_EQ(outcome.step, s.step);
    EXPECT_EQ(outcome.filesSent, 1u);
    EXPECT_EQ(outcome.fileCount, 3u);
    EXPECT_EQ(outcome.file, folder_ / "set" / "b");
    // These 100 bytes are those of the first file; the second was stopped before any block, so its
    // own event reports 0.
    EXPECT_EQ(outcome.bytesSent, 100);
    EXPECT_EQ(window.statusTexts.back(), kFailed);
    EXPECT_EQ(told.told.back(), "end set/b 1 not sent 0");
    EXPECT_FALSE(copy.sending());
}

// Index 1 means the second file, because the peer counts offers and probes across the whole set.
INSTANTIATE_TEST_SUITE_P(
    Answers, SetStops,
    testing::Values(SetStop{"second offer declined",
                            [](Kind k, int i) { return answerAt(Kind::Offer, 1, Answer::Refuse, k, i); },
                            {Kind::Probe, Kind::Offer, Kind::Data, Kind::Close, Kind::Probe, Kind::Offer},
                            SendOutcome::Result::Refused,
                            SendStep::Offer},
                    SetStop{"second probe unanswered",
                            [](Kind k, int i) { return answerAt(Kind::Probe, 1, Answer::None, k, i); },
                            {Kind::Probe, Kind::Offer, Kind::Data, Kind::Close, Kind::Probe},
                            SendOutcome::Result::Unanswered,
                            SendStep::Probe}));

TEST_F(SendingSet, AFileGoneSinceItWasFoundEndsTheSendAfterTheOnesBefore) {
    makeSet({100, 100, 100});
    // Removed after the set was collected, so the send meets a missing file only when its turn
    // comes.
    fs::remove(folder_ / "set" / "b");
    sendSet();

    // There is no second probe: the missing file is found out before anything is sent for it.
    EXPECT_EQ(kindsOf(sent()), (std::vector<Kind>{Kind::Probe, Kind::Offer, Kind::Data, Kind::Close}));
    EXPECT_EQ(outcome.result, SendOutcome::Result::Failed);
    EXPECT_TRUE(outcome.error);
    EXPECT_EQ(outcome.filesSent, 1u);
    EXPECT_EQ(outcome.file, folder_ / "set" / "b");
    // A failure title is shown here, unlike for a single file that cannot be opened, because the
    // window was already showing the progress of the set.
    EXPECT_EQ(window.statusTexts.back(), kFailed);
}

}  // namespace
