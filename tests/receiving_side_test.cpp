#include "transfer/running_copy.h"

#include "transfer/errors.h"
#include "transfer/names.h"
#include "transfer/texts.h"
#include "transfer/waits.h"
#include "transfer/wire.h"
#include "transfer/fast/wire.h"
#include "read_only_mount.h"
#include "transfer_fakes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <optional>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace transfer;
using namespace transfer::fakes;
using namespace test_support;

namespace {

// kPeer is the default source of every datagram and kOther stands for a stranger. The one "AK"
// serves as the answer to a probe, an accepted offer, a block and a close alike, so the tests tell
// them apart only by counting.
const std::string kPeer = "10.0.0.5";
const std::string kOther = "10.0.0.6";
const std::string kAck = "AK";
const std::string kRefusal = "NK";

// A block carries no length of its own: it is whatever follows the two letters, so "DA" alone is
// an empty block.
std::string data(const std::string& block) { return "DA" + block; }
std::string closing(const std::string& name) { return wire::encodeClose(name); }

class Receiving : public test_support::ScratchFolderTest {
protected:
    // The address and port given here are only where the datagram seems to come from. They decide
    // whose data counts, while replies go to the endpoint's remoteHost and remotePort.
    void receive(const std::string& datagram, const std::string& ip = kPeer, int port = wire::kPort) {
        deliver(side, endpoint, datagram, ip, port);
    }
    // An offer from the peer, saved at `path`.
    void acceptOffer(const fs::path& path, std::int32_t size, const std::string& name = "a.bin",
                     const std::string& ip = kPeer) {
        // The answer must be queued first, because the dialog is run inside the receive() that
        // brings the offer and the reply is out when that call returns.
        window.saveAnswers.push_back({path, {}});
        receive(wire::encodeOffer(size, name), ip);
    }
    std::vector<std::string> sent() const { return endpoint.datagrams(); }
    // After a failure, a whole transfer from the peer still works.
    void expectNextTransferWorks(const fs::path& target) {
        // Earlier failures may have left replies behind. Clearing them lets the count below be
        // exact: one "AK" each for the offer, the block and the close.
        endpoint.sent.clear();
        acceptOffer(target, 4);
        receive(data("next"));
        receive(closing("a.bin"));
        EXPECT_EQ(readFile(target), "next");
        EXPECT_EQ(sent(), std::vector<std::string>(3, kAck));
        EXPECT_FALSE(side.receiving());
        EXPECT_EQ(window.statusTexts.back(), "接收完成!");
    }

    // Declaration order matters here: the window binds to the clock, and the copy under test is
    // built from everything above it, so it comes last and is destroyed first.
    FakeClock clock;
    ScriptedWindow window{clock};
    ScriptedEndpoint endpoint;
    OneChoiceAtATime policy;
    RecordedEvents events;
    RunningCopy side{window, endpoint, clock, {}, RunningCopy::Receiving{policy, events}};

    // Zero means either no reception or one without data yet, so tests that care about the
    // difference check receiving() as well.
    std::int64_t receivedBytes() const { return side.reception() ? side.reception()->received : 0; }
    std::int32_t announcedSize() const { return side.reception() ? side.reception()->announcedSize : 0; }
};

// The plain course of a whole transfer, with a Big5 name on the wire that has to come out as UTF-8
// in the title and in the dialog.
TEST_F(Receiving, AcceptsAFileBlockByBlock) {
    // Replies go wherever RemoteHost points, not to the datagram's source.
    endpoint.remoteHost = "10.0.0.99";
    endpoint.remotePort = 6668;
    const std::string name = names::utf8ToBig5("報告.txt");
    const std::string content = pattern(5000);
    const fs::path target = folder_ / "saved.bin";

    receive("OK");
    acceptOffer(target, 5000, name);
    EXPECT_TRUE(side.receiving());
    // 5000 bytes make four blocks of 1024 and a last one of 904; substr cuts the last one short by
    // itself.
    for (std::size_t at = 0; at < content.size(); at += wire::kBlockSize)
        receive(data(content.substr(at, wire::kBlockSize)));
    receive(closing(name));

    EXPECT_EQ(readFile(target), content);
    EXPECT_FALSE(side.receiving());
    EXPECT_EQ(openDescriptorsOf(target), 0);
    // Eight replies: one for the probe, one for the offer, five for the blocks and one for the
    // close.
    EXPECT_EQ(sent(), std::vector<std::string>(8, kAck));
    for (const auto& s : endpoint.sent) {
        EXPECT_EQ(s.host, "10.0.0.99");
        EXPECT_EQ(s.port, 6668);
    }
    // Percentages are cut, not rounded: 4096 of 5000 is 81.92 and shows as 81%.
    EXPECT_EQ(window.statusTexts, (std::vector<std::string>{
                                      "準備接收!",
                                      "接收檔案:報告.txt",
                                      "接收資料:1024/5000bytes 20%",
                                      "接收資料:2048/5000bytes 40%",
                                      "接收資料:3072/5000bytes 61%",
                                      "接收資料:4096/5000bytes 81%",
                                      "接收資料:5000/5000bytes 100%",
                                      "接收完成!",
                                  }));
    EXPECT_EQ(window.saveCalls, (std::vector<DialogCall>{{texts::kSaveDialogTitle, "報告.txt"}}));
}

// The title keeps the whole offered name, folders included, while the dialog gets only its last
// part. Splitting the raw bytes at the last 5C would cut 功 in half and suggest "能.txt" in the
// second case.
TEST_F(Receiving, SaveDialogSuggestsTheLastNameComponent) {
    const struct {
        std::string offered;     // Big5 on the wire
        std::string suggestion;  // UTF-8
        std::string title;
    } cases[] = {
        {"C:\\dir\\a.txt", "a.txt", "接收檔案:C:\\dir\\a.txt"},
        // 功 is A5 5C in Big5: its trail byte is not a folder separator.
        {names::utf8ToBig5("D:\\資料\\功能.txt"), "功能.txt", "接收檔案:D:\\資料\\功能.txt"},
    };
    // No close is sent, so the second case's offer arrives while the first case's reception is
    // still open and replaces it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        window.saveCalls.clear();
        window.statusTexts.clear();
        acceptOffer(folder_ / "x.bin", 10, c.offered);
        EXPECT_EQ(window.saveCalls, (std::vector<DialogCall>{{texts::kSaveDialogTitle, c.suggestion}}));
        EXPECT_EQ(window.statusTexts, std::vector<std::string>{c.title});
    }
}

TEST_F(Receiving, DeclinedOfferRepliesNKAndIgnoresItsData) {
    // An answer without a path is the user dismissing the dialog. The one "NK" is then all the
    // peer hears: its block and close find no reception, no title appears and no file is created.
    window.saveAnswers.push_back({std::nullopt, {}});
    receive(wire::encodeOffer(5, "a.txt"));
    receive(data("hello"));
    receive(closing("a.txt"));

    EXPECT_EQ(sent(), std::vector<std::string>{kRefusal});
    EXPECT_TRUE(window.statusTexts.empty());
    EXPECT_FALSE(side.receiving());
    EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(Receiving, ZeroByteFile) {
    const fs::path target = folder_ / "empty.txt";
    writeFile(target, "old contents");  // an existing file is emptied
    acceptOffer(target, 0, "empty.txt");
    receive(closing("empty.txt"));

    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(fs::file_size(target), 0u);
    // With no block in between, only the offer and the close are answered, and no progress title
    // comes between the two titles.
    EXPECT_EQ(sent(), (std::vector<std::string>{kAck, kAck}));
    EXPECT_EQ(window.statusTexts, (std::vector<std::string>{"接收檔案:empty.txt", "接收完成!"}));
}

TEST_F(Receiving, EmptyBlockWritesNothingButIsAcknowledged) {
    const fs::path target = folder_ / "a.bin";
    acceptOffer(target, 100);
    receive(data(std::string(10, 'x')));
    receive("DA");

    EXPECT_EQ(readFile(target), std::string(10, 'x'));
    EXPECT_EQ(receivedBytes(), 10);
    // The empty block gets its "AK" like any other, since a sender that waits for one per block
    // would otherwise be stuck. Its progress title is shown again with the same numbers.
    EXPECT_EQ(sent(), std::vector<std::string>(3, kAck));
    EXPECT_EQ(window.statusTexts,
              (std::vector<std::string>{"接收檔案:a.bin", "接收資料:10/100bytes 10%", "接收資料:10/100bytes 10%"}));
}

TEST_F(Receiving, OfferedSizeZeroShowsNoProgress) {
    const fs::path target = folder_ / "a.bin";
    // A size field that does not read as a number counts as 0 as well.
    for (const std::string size : {"         0", "abcdefghij"}) {
        SCOPED_TRACE(size);
        window.statusTexts.clear();
        window.saveAnswers.push_back({target, {}});
        // The offer is put together by hand, because the size field has to hold text that no
        // number would produce. The field is ten characters wide and the name follows it directly.
        receive("OP" + size + "a.bin");
        EXPECT_EQ(announcedSize(), 0);
        receive(data("12345"));
        receive(closing("a.bin"));
        EXPECT_EQ(readFile(target), "12345");
        // A percentage of zero cannot be computed, so the block shows no progress title. The close
        // still compares the counts, 5 received against 0 announced.
        EXPECT_EQ(window.statusTexts,
                  (std::vector<std::string>{"接收檔案:a.bin", "接收完成! 但收到 5 bytes,對方宣告 0 bytes"}));
    }
}

TEST_F(Receiving, NegativeOfferedSizeShowsNegativeProgress) {
    // The field may be hexadecimal after a "$" and is read as a signed 32-bit number, so $FFFFFC00
    // is -1024. The percentages are cut toward zero: 1024 * 100 / -2048 gives -50, and the same
    // 102400 divided by -2147483648 gives 0, without a minus sign.
    const struct {
        std::string field;
        std::string progress;  // after one full block
    } cases[] = {
        {" $80000000", "接收資料:1024/-2147483648bytes 0%"},
        {" $FFFFFC00", "接收資料:1024/-1024bytes -100%"},
        {"     -2048", "接收資料:1024/-2048bytes -50%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        window.statusTexts.clear();
        window.saveAnswers.push_back({folder_ / "a.bin", {}});
        receive("OP" + c.field + "a.bin");
        receive(data(pattern(1024)));
        EXPECT_EQ(window.statusTexts, (std::vector<std::string>{"接收檔案:a.bin", c.progress}));
    }
}

TEST_F(Receiving, CompletionTellsWhenTheBytesDifferFromTheAnnouncedSize) {
    // The announced size changes only the final title; a mismatch neither refuses the close nor
    // keeps the reception open. 6024 is 5000 plus one more block of 1024, and 3976 is 5000 less
    // one.
    const struct {
        std::int32_t announced;
        std::size_t received;
        std::string title;
    } cases[] = {
        {5000, 5000, "接收完成!"},
        {5000, 6024, "接收完成! 但收到 6024 bytes,對方宣告 5000 bytes"},  // a block came twice
        {5000, 3976, "接收完成! 但收到 3976 bytes,對方宣告 5000 bytes"},  // a block is missing
        {-2048, 1024, "接收完成! 但收到 1024 bytes,對方宣告 -2048 bytes"},
        // Files of 2 GiB and more announce this: their size is not known.
        {2147483647, 1024, "接收完成!"},
    };
    const fs::path target = folder_ / "a.bin";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        endpoint.sent.clear();
        acceptOffer(target, c.announced);
        const std::string content = pattern(c.received);
        for (std::size_t at = 0; at < content.size(); at += wire::kBlockSize)
            receive(data(content.substr(at, wire::kBlockSize)));
        receive(closing("a.bin"));
        EXPECT_EQ(window.statusTexts.back(), c.title);
        EXPECT_EQ(sent().back(), kAck) << "the close is acknowledged as always";
        EXPECT_FALSE(side.receiving());
    }
}

TEST_F(Receiving, ABlockLongerThanTheBufferIsDroppedWhole) {
    const fs::path target = folder_ / "a.bin";
    acceptOffer(target, 2048);
    window.statusTexts.clear();
    // These lengths count the whole datagram, so the two letters of the kind are taken off to get
    // the block. The first is a single byte too long for the buffer.
    for (const std::size_t length : {wire::kReceiveBufferSize + 1, std::size_t{2048}}) {
        receive(data(pattern(length - 2)));
        // The only "AK" is still the offer's. Acknowledging a block that was not written would let
        // the sender go on with a hole in the file.
        EXPECT_EQ(sent(), std::vector<std::string>{kAck}) << length << " bytes: no answer";
    }
    EXPECT_EQ(readFile(target), "");
    EXPECT_EQ(receivedBytes(), 0);
    EXPECT_TRUE(window.statusTexts.empty());

    // A full block still fits, and the reception goes on.
    receive(data(pattern(wire::kBlockSize)));
    EXPECT_EQ(readFile(target), pattern(wire::kBlockSize));
    EXPECT_EQ(sent(), std::vector<std::string>(2, kAck));

    // Other over-long kinds act on the bytes kept: nothing they mean lies
    // past the buffer (an offer's name is cut, which its user sees).
    const std::string longName(1100, 'n');
    // The name in this close is not the offered "a.bin", and only 1024 of 2048 bytes have come,
    // yet it ends the reception: neither the name nor the size is a condition for closing.
    receive(closing(longName));
    EXPECT_EQ(sent(), std::vector<std::string>(3, kAck));
    EXPECT_FALSE(side.receiving());
    receive("OK" + std::string(1500, 'x'));
    EXPECT_EQ(sent(), std::vector<std::string>(4, kAck));
}

TEST_F(Receiving, AProbeWhileAnOfferAwaitsTheChoiceIsNotAnsweredToTheOfferer) {
    const struct {
        std::string remoteHost;  // where an answer would go; empty: a host name
        bool answered;
    } cases[] = {
        {kPeer, false},
        {"", false},  // it may name the offerer
        {kOther, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remoteHost);
        endpoint.remoteHost = c.remoteHost;
        endpoint.sent.clear();
        window.statusTexts.clear();
        std::vector<std::string> sentWhileShown;
        // The callback runs while the dialog is open, so its receive() is nested inside the one
        // that is still handling the offer. The replies are copied there, before the offer's own
        // answer joins them.
        window.saveAnswers.push_back({folder_ / "a.bin", [&] {
                                          receive("OK", "10.0.0.77");  // a stranger's probe
                                          sentWhileShown = sent();
                                      }});
        receive(wire::encodeOffer(4, "a.bin"));
        EXPECT_EQ(sentWhileShown, c.answered ? std::vector<std::string>{kAck} : std::vector<std::string>{});
        // The offer's title is set only after the user has chosen, so a probe that was answered
        // during the dialog has put its title in front of it.
        EXPECT_EQ(window.statusTexts.front(), c.answered ? "準備接收!" : "接收檔案:a.bin");

        // Once the user has chosen, the offerer's own probes are answered again.
        receive("OK", kPeer);
        EXPECT_EQ(sent().back(), kAck);
        EXPECT_EQ(window.statusTexts.back(), "準備接收!");
    }
}

// During a reception, an "AK" that reaches the peer passes there for the
// acknowledgement of its block: only the peer's own probe (its next send) may
// be answered to it.
TEST_F(Receiving, AProbeDuringAReceptionIsAnsweredToThePeerOnlyWhenItComesFromThePeer) {
    // A probe is left unanswered when both things hold: the answer could reach the peer, because
    // remoteHost is its address or a host name that may stand for it, and the probe did not come
    // from exactly the peer's address and port. The second row differs from the fourth in the port
    // alone.
    const struct {
        const char* label;
        std::string remoteHost;  // where an answer goes; empty: a host name
        std::string probeIp;
        int probePort;
        bool answered;
    } cases[] = {
        {"a stranger's, answered to the peer", kPeer, kOther, wire::kPort, false},
        {"from another port of the peer's host", kPeer, kPeer, 40000, false},
        {"a stranger's, answered to a host name", "", kOther, wire::kPort, false},
        {"the peer's own", kPeer, kPeer, wire::kPort, true},
        {"the peer's own, answered to a host name", "", kPeer, wire::kPort, true},
        {"a stranger's, answered elsewhere", kOther, kOther, wire::kPort, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        endpoint.remoteHost = c.remoteHost;
        acceptOffer(folder_ / "a.bin", 2048);
        receive(data(pattern(1024)));
        endpoint.sent.clear();
        window.statusTexts.clear();

        receive("OK", c.probeIp, c.probePort);
        EXPECT_EQ(sent(), c.answered ? std::vector<std::string>{kAck} : std::vector<std::string>{});
        EXPECT_EQ(window.statusTexts, c.answered ? std::vector<std::string>{"準備接收!"} : std::vector<std::string>{});

        // The reception goes on, and once it has ended every probe is answered.
        receive(data(pattern(1024)));
        // A probe left unanswered must not have disturbed the reception: both blocks are in the
        // file. After this close, no block's acknowledgement can be confused with the answer any
        // more, so the very same probe gets its "AK".
        receive(closing("a.bin"));
        EXPECT_EQ(readFile(folder_ / "a.bin"), pattern(1024) + pattern(1024));
        endpoint.sent.clear();
        receive("OK", c.probeIp, c.probePort);
        EXPECT_EQ(sent(), std::vector<std::string>{kAck});
    }
}

// A copy of ours that probed (FX) is answered at the source of each datagram,
// so that its receiving user need not type its address; every other host is
// answered at RemoteHost, as classic peers always were.
class ReceivingFromCopies : public Receiving {
protected:
    ReceivingFromCopies() {
        endpoint.remoteHost = "127.0.0.1";  // the IP box as it starts
        endpoint.remotePort = wire::kPort;
        side.probes().answerWith(6668);
    }
    void probeFast(const std::string& ip, int port) { receive(fast::encodeProbe({fast::kVersion, 7}), ip, port); }
    // Where each datagram sent since the last call went, as "host:port".
    std::vector<std::string> destinations() {
        std::vector<std::string> result;
        for (const auto& s : endpoint.sent) result.push_back(s.host + ":" + std::to_string(s.port));
        endpoint.sent.clear();
        return result;
    }
    // A whole classic send of four bytes from `ip`:`port`, saved at `target`.
    void classicSend(const std::string& ip, int port, const fs::path& target) {
        receive("OK", ip, port);
        window.saveAnswers.push_back({target, {}});
        receive(wire::encodeOffer(4, "a.bin"), ip, port);
        receive(data("abcd"), ip, port);
        receive(closing("a.bin"), ip, port);
        EXPECT_EQ(readFile(target), "abcd");
    }
};

TEST_F(ReceivingFromCopies, ACopyThatProbedIsAnsweredAtItsSourceAndAClassicPeerAtRemoteHost) {
    probeFast(kPeer, 7000);
    EXPECT_EQ(destinations(), std::vector<std::string>{kPeer + ":7000"});  // the FY
    classicSend(kPeer, 7000, folder_ / "copy.bin");
    EXPECT_EQ(destinations(), std::vector<std::string>(4, kPeer + ":7000"));

    // A host that sent no probe, even while another host is known.
    classicSend(kOther, 7000, folder_ / "classic.bin");
    EXPECT_EQ(destinations(), std::vector<std::string>(4, "127.0.0.1:6668"));

    // A declined offer's "NK" goes where an accepted one's "AK" would.
    window.saveAnswers.push_back({std::nullopt, {}});
    receive(wire::encodeOffer(4, "a.bin"), kPeer, 7000);
    EXPECT_EQ(endpoint.sent.back().datagram, kRefusal);
    EXPECT_EQ(destinations(), std::vector<std::string>{kPeer + ":7000"});

    // Known for as long as a probe's answer counts, from its last probe.
    clock.advance(FastPeerMemory::kKeepFor);
    receive("OK", kPeer, 7000);
    EXPECT_EQ(destinations(), std::vector<std::string>{kPeer + ":7000"});
    clock.advance(1s);
    receive("OK", kPeer, 7000);
    EXPECT_EQ(destinations(), std::vector<std::string>{"127.0.0.1:6668"});
}

TEST_F(ReceivingFromCopies, TheHostsKnownAreBoundedAndTheOldestGoesFirst) {
    for (std::size_t i = 0; i <= FastPeerMemory::kMaxHosts; ++i) {
        probeFast("10.1.0." + std::to_string(i), 6668);
        clock.advance(1ms);
    }
    endpoint.sent.clear();
    receive("OK", "10.1.0.0");
    receive("OK", "10.1.0.1");
    EXPECT_EQ(destinations(), (std::vector<std::string>{"127.0.0.1:6668", "10.1.0.1:6668"}));
}

// A probe with a forged source can make this copy answer that address, as a
// typed address can; it never moves the answers of a reception under way.
TEST_F(ReceivingFromCopies, AProbeDuringAReceptionLeavesWhereItsBlocksAreAnswered) {
    endpoint.remoteHost = kOther;
    window.saveAnswers.push_back({folder_ / "a.bin", {}});
    receive(wire::encodeOffer(8, "a.bin"), kOther, 7000);
    receive(data("abcd"), kOther, 7000);
    probeFast(kOther, 7000);
    destinations();
    receive(data("efgh"), kOther, 7000);
    receive(closing("a.bin"), kOther, 7000);
    EXPECT_EQ(readFile(folder_ / "a.bin"), "abcdefgh");
    EXPECT_EQ(destinations(), std::vector<std::string>(2, kOther + ":6668"));
}

// A classic reception from a copy may last longer than its probe is
// remembered: it is answered at its source to its end.
TEST_F(ReceivingFromCopies, AReceptionFromACopyIsAnsweredAtItsSourceToItsEnd) {
    probeFast(kPeer, 7000);
    window.saveAnswers.push_back({folder_ / "a.bin", {}});
    receive(wire::encodeOffer(8, "a.bin"), kPeer, 7000);
    receive(data("abcd"), kPeer, 7000);
    clock.advance(FastPeerMemory::kKeepFor + 1s);
    destinations();
    receive(data("efgh"), kPeer, 7000);
    receive(closing("a.bin"), kPeer, 7000);
    EXPECT_EQ(readFile(folder_ / "a.bin"), "abcdefgh");
    EXPECT_EQ(destinations(), std::vector<std::string>(2, kPeer + ":7000"));
}

// A classic sender waits kOfferAnswerWait for the answer to its offer. Once
// it no longer waits, the save dialog ends, and an answer given later makes
// no file and sends nothing: a reply would reach the sender as the answer to
// a later request of its own. The front ends hear that the offer ended.
TEST_F(Receiving, ASaveDialogOutlivingItsSendersWaitEndsAndMakesNoFile) {
    const std::string senderLeft = "接收失敗! 對方已不再等待回覆";
    const struct {
        const char* label;
        std::chrono::milliseconds shownFor;
        bool chosen;
        bool checkedWhileShown;  // the window's regular look came meanwhile
        bool accepted;
        std::optional<std::string> title;  // the last, when the offer was not accepted
        int ended;
    } cases[] = {
        {"chosen as the wait ends", kOfferAnswerWait, true, true, true, std::nullopt, 0},
        {"chosen later, before a look", kOfferAnswerWait + 1ms, true, false, false, senderLeft, 0},
        {"cancelled later", kOfferAnswerWait + 1ms, false, false, false, std::nullopt, 0},
        {"ended by a look", kOfferAnswerWait + 1ms, true, true, false, senderLeft, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path target = folder_ / "late.bin";
        fs::remove(target);
        endpoint.sent.clear();
        window.statusTexts.clear();
        window.choicesEnded = 0;
        window.saveAnswers.push_back({c.chosen ? std::optional(target) : std::nullopt, [&] {
                                          clock.advance(c.shownFor);
                                          if (c.checkedWhileShown) side.checkStalled();
                                      }});
        receive(wire::encodeOffer(4, "late.bin"));
        EXPECT_EQ(window.choicesEnded, c.ended);
        EXPECT_EQ(side.receiving(), c.accepted);
        EXPECT_EQ(fs::exists(target), c.accepted);
        EXPECT_EQ(sent(), c.accepted ? std::vector<std::string>{kAck} : std::vector<std::string>{});
        if (!c.accepted) {
            EXPECT_EQ(window.statusTexts, c.title ? std::vector<std::string>{*c.title} : std::vector<std::string>{});
        }
        EXPECT_EQ(events.log.back(), c.accepted ? "saving " + target.string() : "declined late.bin sender-left");
        side.stopReception();
    }
}

TEST_F(Receiving, DataAndCloseWithoutAReceptionAreIgnored) {
    receive(data("before any offer"));
    receive(closing("a.bin"));
    EXPECT_TRUE(sent().empty());

    const fs::path target = folder_ / "a.bin";
    acceptOffer(target, 3);
    receive(data("abc"));
    receive(closing("a.bin"));
    endpoint.sent.clear();
    window.statusTexts.clear();

    // A repeated close gets no second "AK", and the late block neither reopens nor lengthens the
    // finished file.
    receive(closing("a.bin"));  // a second close
    receive(data("late"));
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(window.statusTexts.empty());
    EXPECT_EQ(readFile(target), "abc");
}

TEST_F(Receiving, DataAndCloseFromAnotherSourceAreIgnored) {
    const fs::path target = folder_ / "a.bin";
    acceptOffer(target, 10);
    // The peer is known by address and port together: the first stranger differs in the address
    // alone, the second in the port alone. Their close must not end the reception either.
    const std::pair<std::string, int> strangers[] = {{kOther, wire::kPort}, {kPeer, wire::kPort + 1}};
    for (const auto& [ip, port] : strangers) {
        SCOPED_TRACE(ip + ":" + std::to_string(port));
        receive(data("xx"), ip, port);
        receive(closing("a.bin"), ip, port);
    }
    EXPECT_EQ(sent(), std::vector<std::string>{kAck});
    EXPECT_TRUE(side.receiving());
    EXPECT_EQ(receivedBytes(), 0);

    receive(data("ok"));
    receive(closing("a.bin"));
    EXPECT_EQ(readFile(target), "ok");
    EXPECT_EQ(sent(), std::vector<std::string>(3, kAck));
}

TEST_F(Receiving, NewOfferEndsTheUnfinishedReception) {
    for (const bool acceptSecond : {false, true}) {
        SCOPED_TRACE(acceptSecond ? "second offer accepted" : "second offer declined");
        const fs::path first = folder_ / "first.bin";
        const fs::path second = folder_ / "second.bin";
        endpoint.sent.clear();
        const std::string blocks = pattern(2048);
        acceptOffer(first, 5000);
        receive(data(blocks.substr(0, 1024)));
        receive(data(blocks.substr(1024)));

        // The old reception ends whichever way the user answers. Its file is closed and keeps the
        // 2048 bytes that came, short of the 5000 announced; after a declined second offer nothing
        // is being received at all.
        window.saveAnswers.push_back({acceptSecond ? std::optional(second) : std::nullopt, {}});
        receive(wire::encodeOffer(300, "second.bin"), kOther);
        EXPECT_EQ(openDescriptorsOf(first), 0);
        EXPECT_EQ(readFile(first), blocks);
        EXPECT_EQ(sent().back(), acceptSecond ? kAck : kRefusal);

        // The first peer's blocks no longer go anywhere.
        const std::size_t before = endpoint.sent.size();
        // This comes from the first peer, whose reception is gone. It must not land in the second
        // file just because some reception is running.
        receive(data("more"));
        EXPECT_EQ(endpoint.sent.size(), before);
        EXPECT_EQ(readFile(first), blocks);
        EXPECT_EQ(side.receiving(), acceptSecond);
        if (acceptSecond) {
            receive(data("new"), kOther);
            receive(closing("second.bin"), kOther);
            EXPECT_EQ(readFile(second), "new");
        }
    }
}

TEST_F(Receiving, OffersWhileTheSaveDialogIsShownAreRefusedAtOnce) {
    const fs::path outer = folder_ / "outer.bin";
    std::vector<std::string> answeredWhileShown;
    window.saveAnswers.push_back({outer, [&] {
                                      // Each of these offers arrives inside the outer receive().
                                      // Opening a dialog for each would stack them a thousand
                                      // deep, so they are refused without asking, even those from
                                      // the host whose offer is being shown.
                                      for (int i = 0; i < 1000; ++i)
                                          receive(wire::encodeOffer(500, "inner.bin"), i % 2 ? kOther : kPeer,
                                                  6668 + i);
                                      receive("OK", kOther);
                                      answeredWhileShown = sent();
                                  }});
    receive(wire::encodeOffer(3000, "outer.bin"));

    EXPECT_EQ(window.saveCalls.size(), 1u) << "one dialog, whatever arrives while it is shown";
    // The probe goes unanswered: its answer would go to the host in the IP
    // box, whose offer waits here, and would pass there for the acceptance.
    EXPECT_EQ(answeredWhileShown, std::vector<std::string>(1000, kRefusal));
    EXPECT_EQ(sent().back(), kAck) << "the shown dialog's offer is accepted";
    EXPECT_EQ(announcedSize(), 3000);

    receive(data(pattern(1024)));
    // A refused offer gives its sender no claim: the block from kOther is dropped and the file
    // holds only the first peer's data.
    receive(data("lost"), kOther);
    EXPECT_EQ(readFile(outer), pattern(1024));
    EXPECT_EQ(window.statusTexts, (std::vector<std::string>{"接收檔案:outer.bin", "接收資料:1024/3000bytes 34%"}));

    // Once the dialog is gone, the next offer gets one again.
    window.saveAnswers.push_back({std::nullopt, {}});
    receive(wire::encodeOffer(5, "next.bin"), kOther);
    EXPECT_EQ(window.saveCalls.size(), 2u);
}

TEST_F(Receiving, AStalledReceptionSaysSoUntilTheNextBlock) {
    // The stall text is added to the title that was showing, so the case without a size builds on
    // the file name instead of the progress.
    struct Case {
        std::int32_t announced;
        std::string quietTitle;  // the title once the peer has gone quiet
        std::string nextTitle;   // after the next block
        std::string closedTitle;
    };
    const Case cases[] = {
        {10240, "接收資料:2048/10240bytes 20%", "接收資料:3072/10240bytes 30%",
         "接收完成! 但收到 3072 bytes,對方宣告 10240 bytes"},
        {0, "接收檔案:a.bin", "接收檔案:a.bin",  // no progress text without a size
         "接收完成! 但收到 3072 bytes,對方宣告 0 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quietTitle);
        const fs::path target = folder_ / "a.bin";
        acceptOffer(target, c.announced);
        receive(data(pattern(1024)));
        receive(data(pattern(1024, 1)));
        window.statusTexts.clear();

        // The quiet time counts from the last block of the peer. It is now 29 s, then 29.999 s,
        // which is still silent, and the next millisecond makes it the full 30 s.
        clock.advance(29s);
        receive(data("forged"), kOther);  // only the peer's blocks count
        side.checkStalled();
        clock.advance(999ms);
        side.checkStalled();
        EXPECT_TRUE(window.statusTexts.empty());
        clock.advance(1ms);
        side.checkStalled();
        // Nothing has changed since the call before, so no second title is recorded. This keeps a
        // check that is called often from setting the same text over and over.
        side.checkStalled();
        // 31.5 s have passed by now, and whole seconds are shown: 31.
        clock.advance(1500ms);
        side.checkStalled();
        EXPECT_EQ(window.statusTexts, (std::vector<std::string>{c.quietTitle + " 已 30 秒未收到資料",
                                                                c.quietTitle + " 已 31 秒未收到資料"}));

        receive(data(pattern(1024, 2)));
        EXPECT_EQ(window.statusTexts.back(), c.nextTitle);
        EXPECT_EQ(readFile(target), pattern(1024) + pattern(1024, 1) + pattern(1024, 2));
        // Without the restart by the third block, the count would stand at 60.5 s here and the
        // stall title would be back.
        clock.advance(29s);
        side.checkStalled();
        EXPECT_EQ(window.statusTexts.back(), c.nextTitle) << "the block restarted the count";

        receive(closing("a.bin"));
        clock.advance(60s);
        side.checkStalled();
        EXPECT_EQ(window.statusTexts.back(), c.closedTitle) << "a finished reception never stalls";
    }
}

TEST_F(Receiving, ShortUnknownAndUnreadableDatagramsDoNothing) {
    const fs::path target = folder_ / "a.bin";
    acceptOffer(target, 100);
    window.statusTexts.clear();

    // Kinds are matched in upper case only, so the lower-case offer here opens no dialog. The last
    // entry gives its length because a literal with zero bytes would otherwise end at the first
    // one.
    const std::optional<std::string> junk[] = {
        std::nullopt,  // the read failed
        "",           "D",    "O",    "XX",
        "ok",         "da12", "cl",   "op         5b.bin",
        "ak",         "nk",   "Da12", std::string("\0\0x", 3),
    };
    endpoint.destination = kPeer;
    for (const auto& datagram : junk) {
        SCOPED_TRACE(datagram ? testing::PrintToString(*datagram) : "a failed read");
        // The copy is called directly here, since receive() takes a string and cannot express a
        // read that failed; that one is reported with length -1.
        endpoint.readLast = datagram;
        side.dataReceived(datagram ? static_cast<int>(datagram->size()) : -1, kPeer, wire::kPort);
    }
    EXPECT_EQ(sent(), std::vector<std::string>{kAck});
    EXPECT_TRUE(window.statusTexts.empty());
    EXPECT_EQ(window.saveCalls.size(), 1u);
    EXPECT_EQ(readFile(target), "");
    EXPECT_TRUE(side.receiving());
}

// Replies go to this copy's own send (see the sending side's tests): the
// receiving side answers none and shows nothing.
TEST_F(Receiving, RepliesAreNeitherAnsweredNorShown) {
    // Neither a reception nor a send is under way when these arrive. If a reply were itself
    // answered with "AK", two copies could go on answering each other without end.
    for (const std::string reply : {"AK", "NK", "AKwith a body"}) {
        for (const auto& destination : {std::optional<std::string>{}, std::optional(kPeer)}) {
            endpoint.destination = destination;
            receive(reply, kPeer);
            receive(reply, kOther);
        }
    }
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(window.statusTexts.empty());
    EXPECT_TRUE(events.log.empty());
}

TEST_F(Receiving, MissingFolderIsInvalidFilename) {
    // The failing offer comes while a reception is under way.
    const fs::path first = folder_ / "first.bin";
    acceptOffer(first, 100);
    receive(data("abc"));
    endpoint.sent.clear();
    window.statusTexts.clear();

    window.saveAnswers.push_back({folder_ / "missing" / "a.bin", {}});
    // The error leaves receive(), and the offerer gets neither "AK" nor "NK". The reception that
    // was under way is over all the same, with its file closed and its three bytes kept.
    expectInOutError([&] { receive(wire::encodeOffer(5, "a.bin")); }, 3, "Invalid filename");
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(window.statusTexts.empty());
    EXPECT_FALSE(side.receiving());
    EXPECT_EQ(openDescriptorsOf(first), 0);
    EXPECT_EQ(readFile(first), "abc");

    receive(data("12345"));
    EXPECT_TRUE(sent().empty());
    expectNextTransferWorks(folder_ / "next.bin");
}

// A folder in the test's folder with a read-only tmpfs mounted on it,
// unmounted afterwards.
class ReceivingIntoReadOnlyFolder : public Receiving {
protected:
    void SetUp() override {
        // The base class comes first, since the folder to mount on lies inside its scratch folder.
        // That is also why the mount is an optional: its path is not known when the fixture is
        // constructed.
        Receiving::SetUp();
        readOnly_ = folder_ / "read-only";
        fs::create_directory(readOnly_);
        mount_.emplace(readOnly_);
        // Skipping here leaves out the test's body, but TearDown still runs; a mount that failed
        // has nothing to undo there.
        if (!mount_->failure().empty()) GTEST_SKIP() << mount_->failure();
    }
    void TearDown() override {
        // The unmount must come before the base class cleans up, because a folder that is still a
        // mount point cannot be removed. The member's own destructor would run too late for that.
        mount_.reset();
        Receiving::TearDown();
    }

    fs::path readOnly_;
    std::optional<ReadOnlyMount> mount_;
};

TEST_F(ReceivingIntoReadOnlyFolder, IsFileAccessDenied) {
    window.saveAnswers.push_back({readOnly_ / "a.bin", {}});
    expectInOutError([&] { receive(wire::encodeOffer(5, "a.bin")); }, 5, "File access denied");
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(window.statusTexts.empty());
    EXPECT_FALSE(side.receiving());
    expectNextTransferWorks(folder_ / "a.bin");
}

// The block's "AK" is already out when its write fails: the reception then
// answers nothing more, so that the sender fails at its next block or at the
// close instead of reporting a complete send.
TEST_F(Receiving, FullDiskFailsTheTransferAndTheNextOfferStillWorks) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "/dev/full is not available";
    // /dev/full opens like an ordinary file and fails every write for lack of space, so the offer
    // is accepted and the trouble starts with the first block.
    acceptOffer("/dev/full", 3072);
    window.statusTexts.clear();

    // The error comes out of the receive() that brought the block, so the data must reach the
    // device within that call and not wait in a buffer until the close.
    expectInOutError([&] { receive(data(pattern(1024))); }, 101, "Disk full");
    EXPECT_EQ(sent(), std::vector<std::string>(2, kAck));
    EXPECT_TRUE(window.statusTexts.empty());
    // The reception ends there and its file is released at once.
    EXPECT_FALSE(side.receiving());
    EXPECT_EQ(openDescriptorsOf("/dev/full"), 0);
    // The block that failed is not counted: 0 bytes, although its "AK" went out.
    EXPECT_EQ(events.log.back(), "unfinished 0 write failed");

    receive(data(pattern(1024)));
    receive(closing("a.bin"));
    EXPECT_EQ(sent(), std::vector<std::string>(2, kAck));
    EXPECT_TRUE(window.statusTexts.empty());

    const fs::path target = folder_ / "a.bin";
    acceptOffer(target, 4);
    receive(data("data"));
    receive(closing("a.bin"));
    EXPECT_EQ(readFile(target), "data");
    // Two replies from the failed transfer and three from this one.
    EXPECT_EQ(sent(), std::vector<std::string>(5, kAck));
    EXPECT_EQ(openDescriptorsOf("/dev/full"), 0);
}

TEST_F(Receiving, FailedReplyLeavesAfterTheFileOperation) {
    const fs::path target = folder_ / "a.bin";
    endpoint.throwOnSend = true;
    window.saveAnswers.push_back({target, {}});
    // The steps depend on each other and run in this order. Each one's send throws, yet its work
    // on the file and the title is done by then: the block is written although its "AK" failed.
    // The error must therefore be held back until that work is finished, or a lost reply would
    // also lose data or leave the file open.
    const std::pair<std::string, std::function<void()>> steps[] = {
        {"OK", [&] { EXPECT_EQ(window.statusTexts.back(), "準備接收!"); }},
        {wire::encodeOffer(4, "a.bin"),
         [&] {
             EXPECT_TRUE(side.receiving());
             EXPECT_TRUE(fs::exists(target));
             EXPECT_EQ(window.statusTexts.back(), "接收檔案:a.bin");
         }},
        {data("data"),
         [&] {
             EXPECT_EQ(readFile(target), "data");
             EXPECT_EQ(receivedBytes(), 4);
         }},
        {closing("a.bin"),
         [&] {
             EXPECT_FALSE(side.receiving());
             EXPECT_EQ(openDescriptorsOf(target), 0);
             EXPECT_EQ(window.statusTexts.back(), "接收完成!");
         }},
    };
    for (const auto& [datagram, check] : steps) {
        SCOPED_TRACE(datagram);
        EXPECT_THROW(receive(datagram), UDPSockError);
        check();
    }
    EXPECT_TRUE(sent().empty());
}

}  // namespace

namespace {

// Declines what its table says and admits the rest, with an optional limit.
class TablePolicy : public AdmissionPolicy {
public:
    Admission admit(const OfferQuery& query) override {
        queries.push_back({query.offer.source.ip, query.choicePending, query.current != nullptr});
        if (query.offer.source.ip == declinedHost) return Admission::decline(Refusal::NotAllowed, "not from there");
        return Admission::admit(byteLimit);
    }
    struct Seen {
        std::string from;
        bool choicePending;
        bool receiving;
        bool operator==(const Seen&) const = default;
    };
    std::string declinedHost;
    std::optional<std::int64_t> byteLimit;
    std::vector<Seen> queries;
};

// The same arrangement as the fixture above with the policy exchanged; the policy's fields may be
// set at any time before the offer they are meant for.
class ReceivingWithPolicy : public test_support::ScratchFolderTest {
protected:
    void receive(const std::string& datagram, const std::string& ip = kPeer) { deliver(copy, endpoint, datagram, ip); }

    FakeClock clock;
    ScriptedWindow window{clock};
    ScriptedEndpoint endpoint;
    TablePolicy policy;
    RecordedEvents events;
    RunningCopy copy{window, endpoint, clock, {}, RunningCopy::Receiving{policy, events}};
};

}  // namespace

TEST_F(ReceivingWithPolicy, EventsTellHowEachReceptionEnded) {
    const fs::path first = folder_ / "first.bin";
    const fs::path second = folder_ / "second.bin";
    window.saveAnswers.push_back({first, {}});
    receive(wire::encodeOffer(5000, "first.bin"));
    receive(data(pattern(1024)));
    window.saveAnswers.push_back({second, {}});
    // The new offer is logged first, then the end of the old reception, then the new file. A log
    // read in order thus shows what replaced what.
    receive(wire::encodeOffer(3, "second.bin"), kOther);  // replaces the first
    receive(data("abcd"), kOther);
    receive(closing("second.bin"), kOther);  // one byte more than announced
    window.saveAnswers.push_back({std::nullopt, {}});
    receive(wire::encodeOffer(7, "third.bin"));
    window.saveAnswers.push_back({first, {}});
    receive(wire::encodeOffer(2, "fourth.bin"));
    receive(data("xy"));
    // Ending a reception from this side closes the file with the 2 bytes it has. It is logged as
    // unfinished even though all the announced bytes are there, because no close came.
    copy.stopReception();

    EXPECT_EQ(events.log, (std::vector<std::string>{
                              "offer first.bin 5000 from " + kPeer,
                              "saving " + first.string(),
                              "offer second.bin 3 from " + kOther,
                              "unfinished 1024 replaced",
                              "saving " + second.string(),
                              "completed 4/3 differ",
                              "offer third.bin 7 from " + kPeer,
                              "declined third.bin by the user",
                              "offer fourth.bin 2 from " + kPeer,
                              "saving " + first.string(),
                              "unfinished 2 stopped",
                          }));
    EXPECT_FALSE(copy.receiving());
    EXPECT_EQ(openDescriptorsOf(first), 0);
}

TEST_F(ReceivingWithPolicy, ADeclinedOfferLeavesTheReceptionAsItIs) {
    policy.declinedHost = kOther;
    const fs::path target = folder_ / "a.bin";
    window.saveAnswers.push_back({target, {}});
    receive(wire::encodeOffer(4, "a.bin"));
    receive(data("ab"));
    endpoint.sent.clear();

    // Unlike an offer that the user declines, one that the policy declines never touches the
    // running reception: its file stays open and the next block continues it.
    receive(wire::encodeOffer(10, "intruder.bin"), kOther);
    EXPECT_EQ(endpoint.datagrams(), std::vector<std::string>{kRefusal});
    EXPECT_EQ(window.saveCalls.size(), 1u) << "the user is not asked";
    EXPECT_EQ(events.log.back(), "declined intruder.bin not-allowed");
    // The policy was told that no dialog was open and that a reception was running.
    EXPECT_EQ(policy.queries.back(), (TablePolicy::Seen{kOther, false, true}));

    receive(data("cd"));
    receive(closing("a.bin"));
    EXPECT_EQ(readFile(target), "abcd");
    EXPECT_EQ(events.log.back(), "completed 4/4");
}

// The block that would pass the admitted limit, and everything after it, goes
// unanswered: the peer's send fails, and its close is no completion.
TEST_F(ReceivingWithPolicy, ALimitEndsTheReceptionAtTheBlockThatPassesIt) {
    policy.byteLimit = 1500;
    const fs::path target = folder_ / "a.bin";
    window.saveAnswers.push_back({target, {}});
    receive(wire::encodeOffer(1000, "a.bin"));  // the peer announces less than it sends
    receive(data(pattern(1024)));
    // 1024 + 1024 is 2048 and passes 1500, so this block is dropped whole instead of being written
    // up to the limit. It gets no "AK" either, so the limit is checked before the reply, unlike a
    // failed write, which is found out after it.
    receive(data(pattern(1024)));
    // These 10 bytes would still fit, as 1034 is below 1500, but the reception has ended and stays
    // so. Taking them would leave a gap in the file.
    receive(data(pattern(10)));
    receive(closing("a.bin"));

    EXPECT_EQ(endpoint.datagrams(), std::vector<std::string>(2, kAck));
    EXPECT_EQ(readFile(target), pattern(1024));
    EXPECT_EQ(events.log.back(), "unfinished 1024 over limit");
    EXPECT_FALSE(copy.receiving());
    // The limit applies to the bytes that arrive and not to the announced 1000, which may be
    // exceeded; the percentage simply goes past 100.
    EXPECT_EQ(window.statusTexts.back(), "接收資料:1024/1000bytes 102%");
}
