// The sending side's search for the fast mode: "FX" probes before the
// classic "OK", a short wait for the "FY" answer, and what it remembers of
// each host. The peer, the fast link and the clock are scripted.
#include "transfer/fast/probe_exchange.h"
#include "transfer/fast/wire.h"
#include "transfer/running_copy.h"
#include "transfer/sending_side.h"
#include "transfer/texts.h"
#include "transfer/wire.h"
#include "transfer_fakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using namespace transfer;
using namespace transfer::fakes;
using namespace test_support;

namespace {

constexpr const char* kPeerIp = "10.0.0.2";
constexpr std::uint16_t kTcpPort = 7001;

// Stands for the TCP link: records each fast send and says how it ended.
class ScriptedLink : public FastLink {
public:
    std::optional<SendOutcome> send(const FastPeer& peer, const FileSet& files) override {
        calls.push_back(peer);
        sets.push_back(files);
        if (!connects) return std::nullopt;
        SendOutcome outcome;
        outcome.result = SendOutcome::Result::Completed;
        outcome.file = files.files.front().source;
        outcome.bytesSent = 3000;
        return outcome;
    }

    std::vector<FastPeer> calls;
    std::vector<FileSet> sets;
    bool connects = true;
};

// How the peer answers the fast-mode probe.
struct ProbeReply {
    bool answers = false;
    int lost = 0;  // the next this many probes (or their answers) are lost on the way
    bool wrongNonce = false;
    std::string fromIp = kPeerIp;
    std::uint16_t version = fast::kVersion;
    bool readLate = false;  // the answer is read only once the wait has woken past its end
};

class FastNegotiation : public ScratchFolderTest {
protected:
    FastNegotiation() {
        writeFile(source_, pattern(3000));
        window_.ip = kPeerIp;
        endpoint_.onSend = [this](std::string_view message) { answer(message); };
    }

    // A copy with the fast mode, or without (the classic send as it always was).
    RunningCopy& makeCopy(bool fastMode) {
        SendSettings settings;
        if (fastMode) {
            settings.fastLink = &link_;
            settings.newNonce = [this] { return ++nonce_; };
        }
        copy_.emplace(window_, endpoint_, clock_, settings, std::nullopt);
        return *copy_;
    }

    SendOutcome send() {
        window_.openAnswers.push_back(source_);
        return copy_->send();
    }

    // The classic peer acknowledges every classic datagram at once; the
    // probe's answer, if any, arrives on the sender's next wait.
    void answer(std::string_view message) {
        if (const auto probe = fast::decodeProbe(message)) {
            if (!reply.answers) return;
            if (reply.lost > 0) {
                --reply.lost;
                return;
            }
            const std::uint64_t nonce = reply.wrongNonce ? probe->nonce + 1 : probe->nonce;
            const std::string datagram = fast::encodeProbeAnswer({reply.version, nonce, kTcpPort});
            if (reply.readLate) window_.events.push_back([this] { clock_.advance(ProbeExchange::kAnswerWait); });
            window_.events.push_back([this, datagram] { deliver(*copy_, endpoint_, datagram, reply.fromIp, 40000); });
            return;
        }
        deliver(*copy_, endpoint_, "AK", kPeerIp);
    }

    ProbeReply reply;
    FakeClock clock_;
    ScriptedWindow window_{clock_};
    ScriptedEndpoint endpoint_;
    ScriptedLink link_;
    std::optional<RunningCopy> copy_;
    std::uint64_t nonce_ = 0x1234;

    // How many datagrams at the front are probes; each must be the same
    // probe, with the send's one nonce.
    static std::size_t leadingProbes(const std::vector<std::string>& datagrams) {
        std::size_t count = 0;
        while (count < datagrams.size() && fast::decodeProbe(datagrams[count])) {
            EXPECT_EQ(datagrams[count], datagrams.front());
            ++count;
        }
        return count;
    }
    const std::filesystem::path source_ = folder_ / "source.bin";
};

TEST_F(FastNegotiation, AnAnsweredProbeSendsOverTheLinkAndEachSendAsksAgain) {
    makeCopy(true);
    reply.answers = true;

    auto start = clock_.now();
    const SendOutcome first = send();
    EXPECT_LT(clock_.now() - start, ProbeExchange::kAnswerWait) << "the answer ends the wait";
    EXPECT_TRUE(first.completed());
    EXPECT_EQ(first.bytesSent, 3000);
    ASSERT_EQ(link_.calls.size(), 1U);
    EXPECT_EQ(link_.calls[0], (FastPeer{kPeerIp, kTcpPort, nonce_}));
    const auto datagrams = std::exchange(endpoint_.sent, {});
    ASSERT_EQ(datagrams.size(), 1U) << "only the probe goes over UDP";
    EXPECT_EQ(fast::decodeProbe(datagrams[0].datagram), (fast::Probe{fast::kVersion, nonce_}));
    EXPECT_EQ(datagrams[0].host, kPeerIp);
    EXPECT_EQ(datagrams[0].port, wire::kPort);
    EXPECT_EQ(window_.statusTexts.back(), texts::kSendComplete);

    // The next send asks again with a fresh nonce (a copy that restarted
    // meanwhile knows only the nonces it answered since), and the answer
    // ends the wait at once. The version it names goes to the link with it
    // (here an older copy's).
    reply.version = 1;
    start = clock_.now();
    EXPECT_TRUE(send().completed());
    EXPECT_LT(clock_.now() - start, ProbeExchange::kAnswerWait);
    ASSERT_EQ(endpoint_.sent.size(), 1U);
    ASSERT_EQ(link_.calls.size(), 2U);
    EXPECT_EQ(link_.calls[1], (FastPeer{kPeerIp, kTcpPort, nonce_, 1}))
        << "the new probe's nonce ties the connection to it";
    EXPECT_NE(link_.calls[1].nonce, link_.calls[0].nonce);
}

// A classic peer sees a few probes (which it ignores), then exactly the
// datagrams of a classic send; the next send to it goes classic at once.
TEST_F(FastNegotiation, AClassicPeerPaysTheWaitOnce) {
    makeCopy(false);
    send();
    const auto classic = endpoint_.datagrams();
    endpoint_.sent.clear();

    makeCopy(true);
    auto start = clock_.now();
    EXPECT_TRUE(send().completed());
    EXPECT_GE(clock_.now() - start, ProbeExchange::kAnswerWait);
    auto datagrams = endpoint_.datagrams();
    const std::size_t probes = leadingProbes(datagrams);
    EXPECT_EQ(probes, static_cast<std::size_t>(ProbeExchange::kProbesPerWait));
    datagrams.erase(datagrams.begin(), datagrams.begin() + static_cast<std::ptrdiff_t>(probes));
    EXPECT_EQ(datagrams, classic);
    EXPECT_TRUE(link_.calls.empty());

    endpoint_.sent.clear();
    start = clock_.now();
    EXPECT_TRUE(send().completed());
    EXPECT_LT(clock_.now() - start, ProbeExchange::kAnswerWait);
    EXPECT_EQ(endpoint_.datagrams(), classic);
}

// An answer counts only with the probe's nonce and from the host probed.
TEST_F(FastNegotiation, AnswersToAnotherProbeOrFromAnotherHostAreIgnored) {
    const std::vector<std::pair<const char*, ProbeReply>> cases = {
        {"wrong nonce", {.answers = true, .wrongNonce = true}},
        {"another host", {.answers = true, .fromIp = "10.0.0.9"}},
    };
    for (const auto& [name, scripted] : cases) {
        SCOPED_TRACE(name);
        makeCopy(true);
        reply = scripted;
        endpoint_.sent.clear();
        EXPECT_TRUE(send().completed());
        EXPECT_TRUE(link_.calls.empty());
        const auto datagrams = endpoint_.datagrams();
        const std::size_t probes = leadingProbes(datagrams);
        EXPECT_EQ(probes, static_cast<std::size_t>(ProbeExchange::kProbesPerWait));
        ASSERT_GT(datagrams.size(), probes);
        EXPECT_EQ(datagrams[probes], wire::encodeProbe());
    }
}

// On a lossy link a lost probe or answer costs a third of the wait, not the
// fast mode: the probe goes again, and an answer to any of them counts.
TEST_F(FastNegotiation, ALostProbeIsSentAgainWithinTheWait) {
    for (const int lost : {1, ProbeExchange::kProbesPerWait - 1}) {
        SCOPED_TRACE(lost);
        makeCopy(true);
        reply = {.answers = true, .lost = lost};
        endpoint_.sent.clear();
        link_.calls.clear();
        const auto start = clock_.now();
        const SendOutcome outcome = send();
        EXPECT_LT(clock_.now() - start, ProbeExchange::kAnswerWait);
        EXPECT_EQ(outcome.mode, TransferMode::Fast);
        ASSERT_EQ(link_.calls.size(), 1U);
        EXPECT_EQ(link_.calls[0].nonce, nonce_);
        const auto datagrams = endpoint_.datagrams();
        EXPECT_EQ(leadingProbes(datagrams), static_cast<std::size_t>(lost + 1));
        EXPECT_EQ(datagrams.size(), static_cast<std::size_t>(lost + 1)) << "nothing classic";
    }
}

// The answer to the last probe of the wait, read only once this copy ran
// again past the wait's end (a busy machine), came in time: the send goes
// fast.
TEST_F(FastNegotiation, AnAnswerWaitingWhenTheWaitWakesLateCounts) {
    makeCopy(true);
    reply = {.answers = true, .lost = ProbeExchange::kProbesPerWait - 1, .readLate = true};
    const SendOutcome outcome = send();
    EXPECT_EQ(outcome.mode, TransferMode::Fast);
    EXPECT_EQ(link_.calls.size(), 1U);
    EXPECT_EQ(endpoint_.sent.size(), static_cast<std::size_t>(ProbeExchange::kProbesPerWait)) << "nothing classic";
}

// A host that answered lately is a copy of ours: a wait it stays silent
// through is followed by another before the send goes the classic way, and
// only a host silent through both is taken for classic.
TEST_F(FastNegotiation, ACopyThatAnsweredLatelyIsAskedThroughAnotherWait) {
    makeCopy(true);
    reply = {.answers = true};
    ASSERT_EQ(send().mode, TransferMode::Fast);

    constexpr int kPerWait = ProbeExchange::kProbesPerWait;
    reply.lost = kPerWait;  // the whole first wait's probes
    endpoint_.sent.clear();
    EXPECT_EQ(send().mode, TransferMode::Fast);
    EXPECT_EQ(leadingProbes(endpoint_.datagrams()), static_cast<std::size_t>(kPerWait + 1));
    EXPECT_EQ(endpoint_.sent.size(), static_cast<std::size_t>(kPerWait + 1));

    reply.lost = kPerWait * ProbeExchange::kWaitsForAKnownCopy;
    endpoint_.sent.clear();
    const auto start = clock_.now();
    const SendOutcome classic = send();
    EXPECT_EQ(classic.mode, TransferMode::Classic);
    EXPECT_TRUE(classic.completed());
    EXPECT_GE(clock_.now() - start, ProbeExchange::kAnswerWait * ProbeExchange::kWaitsForAKnownCopy);
    const auto datagrams = endpoint_.datagrams();
    const std::size_t probes = leadingProbes(datagrams);
    EXPECT_EQ(probes, static_cast<std::size_t>(kPerWait * ProbeExchange::kWaitsForAKnownCopy));
    ASSERT_GT(datagrams.size(), probes);
    EXPECT_EQ(datagrams[probes], wire::encodeProbe());

    // Silent through both: the next send takes it for classic at once.
    endpoint_.sent.clear();
    EXPECT_EQ(send().mode, TransferMode::Classic);
    EXPECT_EQ(leadingProbes(endpoint_.datagrams()), 0U);
}

// No connection: the send goes on the classic way, and the next send asks
// the host again rather than trusting the old answer.
TEST_F(FastNegotiation, ALinkThatCannotConnectFallsBackToTheClassicSend) {
    makeCopy(true);
    reply.answers = true;
    link_.connects = false;

    EXPECT_TRUE(send().completed());
    auto datagrams = endpoint_.datagrams();
    ASSERT_GE(datagrams.size(), 3U);
    EXPECT_TRUE(fast::decodeProbe(datagrams[0]));
    EXPECT_EQ(datagrams[1], wire::encodeProbe());
    EXPECT_EQ(link_.calls.size(), 1U);

    endpoint_.sent.clear();
    link_.connects = true;
    EXPECT_TRUE(send().completed());
    ASSERT_EQ(endpoint_.sent.size(), 1U);
    EXPECT_TRUE(fast::decodeProbe(endpoint_.sent[0].datagram));
    EXPECT_EQ(link_.calls.size(), 2U);
}

// Several files go to a copy of ours in one offer; without a connection
// they go one by one the classic way, each with its own probe.
TEST_F(FastNegotiation, ASetGoesInOneFastSendOrFileByFileWithoutAConnection) {
    writeFile(folder_ / "second.bin", pattern(10));
    const std::vector<std::filesystem::path> chosen{source_, folder_ / "second.bin"};
    const FileSet set = collectFiles(chosen);
    makeCopy(true);
    reply.answers = true;

    window_.setAnswers.push_back(set);
    const SendOutcome fast = copy_->send();
    EXPECT_TRUE(fast.completed());
    EXPECT_EQ(fast.mode, TransferMode::Fast);
    EXPECT_EQ(fast.filesSent, 2U);
    ASSERT_EQ(link_.sets.size(), 1U);
    EXPECT_EQ(link_.sets[0].files.size(), 2U);
    EXPECT_EQ(link_.sets[0].files[1].relativePath, "second.bin");
    EXPECT_EQ(endpoint_.sent.size(), 1U) << "only the probe goes over UDP";

    endpoint_.sent.clear();
    link_.connects = false;
    window_.setAnswers.push_back(set);
    const SendOutcome classic = copy_->send();
    EXPECT_TRUE(classic.completed());
    EXPECT_EQ(classic.mode, TransferMode::Classic);
    EXPECT_EQ(classic.filesSent, 2U);
    EXPECT_EQ(link_.calls.size(), 2U) << "one try for the whole set";
    const auto datagrams = endpoint_.datagrams();
    ASSERT_FALSE(datagrams.empty());
    EXPECT_TRUE(fast::decodeProbe(datagrams[0]));
    EXPECT_EQ(std::count(datagrams.begin(), datagrams.end(), wire::encodeProbe()), 2);
    EXPECT_EQ(datagrams.back(), "CLsecond.bin");
}

// What is remembered of hosts and answered probes stays bounded and ages.
TEST(FastPeerMemoryTest, ForgetsOldAnswersAndTheOldestHostWhenFull) {
    FastPeerMemory memory;
    const Clock::time_point t0{};
    memory.remember("a", FastPeer{"10.0.0.1", 1, 1}, t0);
    memory.remember("b", std::nullopt, t0 + 1s);
    EXPECT_EQ(memory.lookUp("a", t0 + 1min), std::optional<std::optional<FastPeer>>(FastPeer{"10.0.0.1", 1, 1}));
    EXPECT_EQ(memory.lookUp("b", t0 + 1min), std::optional<std::optional<FastPeer>>(std::in_place, std::nullopt));
    EXPECT_FALSE(memory.lookUp("c", t0 + 1min));
    EXPECT_FALSE(memory.lookUp("a", t0 + FastPeerMemory::kKeepFor + 1s));

    for (std::size_t i = 0; i < FastPeerMemory::kMaxHosts; ++i)
        memory.remember("host" + std::to_string(i), std::nullopt, t0 + 2s + std::chrono::seconds(i));
    EXPECT_FALSE(memory.lookUp("a", t0 + 5min)) << "the oldest gave way";
    EXPECT_TRUE(memory.lookUp("host0", t0 + 5min));

    AnsweredProbes probes;
    for (std::uint64_t nonce = 0; nonce <= AnsweredProbes::kMaxNonces; ++nonce)
        probes.add(nonce, "10.0.0.1", t0 + std::chrono::seconds(nonce));
    const auto later = t0 + std::chrono::seconds(AnsweredProbes::kMaxNonces) + 1s;
    EXPECT_FALSE(probes.contains(0, later));
    EXPECT_TRUE(probes.contains(1, later));
    EXPECT_FALSE(probes.contains(AnsweredProbes::kMaxNonces + 1, later));
    EXPECT_FALSE(probes.contains(1, later + FastPeerMemory::kKeepFor));
}

}  // namespace
