// Finding copies without a daemon: the query and answer datagrams, how often
// a copy sends and answers them, and the bounded list of what it heard,
// driven by a scripted clock.
#include "transfer/discovery/broadcast_discovery.h"
#include "transfer/discovery/peer_list.h"
#include "transfer/discovery/wire.h"
#include "transfer/fast/wire.h"
#include "transfer/running_copy.h"
#include "transfer/wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/transfer_fakes.h"

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace discovery = transfer::discovery;
using discovery::Answer;
using discovery::BroadcastDiscovery;
using discovery::Peer;
using discovery::PeerList;
using discovery::Query;
using discovery::QuerySchedule;
using transfer::fakes::FakeClock;

namespace {

const std::string kFingerprint(32, '\xAB');

// A valid answer of every field's greatest size, spelled out byte by byte.
std::string longestAnswer() {
    return "FE"s + "\x00\x01"s + "\x01\x02\x03\x04\x05\x06\x07\x08"s + "\x1A\x0C"s + "\x20"s + kFingerprint + "\x3F"s +
           std::string(63, 'n');
}

TEST(DiscoveryWire, QueryAndAnswerHaveTheirDocumentedBytes) {
    EXPECT_EQ(discovery::encodeQuery({1, 0x0102030405060708}), "FD\x00\x01\x01\x02\x03\x04\x05\x06\x07\x08"s);
    const Answer longest{1, 0x0102030405060708, 6668, kFingerprint, std::string(63, 'n')};
    EXPECT_EQ(discovery::encodeAnswer(longest), longestAnswer());
    EXPECT_EQ(longestAnswer().size(), discovery::kMaxAnswerSize);
    EXPECT_EQ(discovery::decodeAnswer(longestAnswer()), longest);
    const Answer empty{1, 7, 1, "", ""};
    EXPECT_EQ(discovery::decodeAnswer(discovery::encodeAnswer(empty)), empty);
    EXPECT_EQ(discovery::decodeQuery(discovery::encodeQuery({3, 9})), (Query{3, 9}));
}

// Classic copies and copies that know only the fast mode must drop both.
TEST(DiscoveryWire, OlderCopiesTakeNeitherDatagramForTheirs) {
    for (const std::string& datagram : {discovery::encodeQuery({1, 5}), longestAnswer()}) {
        EXPECT_EQ(transfer::wire::classify(datagram), transfer::wire::Kind::Unknown);
        EXPECT_FALSE(transfer::fast::decodeProbe(datagram));
        EXPECT_FALSE(transfer::fast::decodeProbeAnswer(datagram));
    }
}

TEST(DiscoveryWire, MalformedDatagramsAreNothing) {
    const std::string good = longestAnswer();
    const std::string head = good.substr(0, 14);  // tag, version, nonce, port
    const std::map<std::string, std::string> answers{
        {"cut short", good.substr(0, good.size() - 1)},
        {"a byte past its fields", head + "\x00\x00"s + "x"},
        {"shorter than its fixed fields", head + "\x00"s},
        {"a 33-byte fingerprint", head + "\x21"s + std::string(33, 'f') + "\x00"s},
        {"a 64-byte name", head + "\x00\x40"s + std::string(64, 'n')},
        {"port 0", "FE\x00\x01"s + std::string(8, 'x') + "\x00\x00\x00\x00"s},
        {"version 0", "FE\x00\x00"s + std::string(8, 'x') + "\x1A\x0C\x00\x00"s},
        {"a control character in the name", head + "\x00\x03"s + "a\nb"},
        {"a C1 control in the name", head + "\x00\x03"s + "a\xC2\x85"},
        {"a name that is not UTF-8", head + "\x00\x02"s + "\xA7\x41"},
        {"another tag", "FY" + good.substr(2)},
    };
    for (const auto& [what, datagram] : answers) EXPECT_FALSE(discovery::decodeAnswer(datagram)) << what;
    const std::string query = discovery::encodeQuery({1, 5});
    for (const std::string& bad : {query.substr(0, 11), query + "x", "FD\x00\x00"s + query.substr(4), "fd"s})
        EXPECT_FALSE(discovery::decodeQuery(bad));
    EXPECT_THROW(discovery::encodeAnswer({1, 1, 1, std::string(33, 'f'), "n"}), std::invalid_argument);
}

TEST(DiscoveryWire, NamesAreMadeFitToShowAndSend) {
    const std::string replacement = "\xEF\xBF\xBD";
    const std::map<std::string, std::string> cases{
        {"電腦 A", "電腦 A"},
        {"a\tb\x7F", "a" + replacement + "b" + replacement},
        {"\xA7\x41", replacement + "A"},  // a Big5 lead byte: not UTF-8
        {std::string(70, 'x'), std::string(63, 'x')},
        {std::string(62, 'x') + "電", std::string(62, 'x')},  // never half a character
    };
    for (const auto& [raw, shown] : cases) {
        EXPECT_EQ(discovery::displayName(raw), shown) << raw;
        // An announced name is made fit the same way, so that it decodes.
        const auto answer = discovery::decodeAnswer(discovery::encodeAnswer({1, 1, 1, "", raw}));
        ASSERT_TRUE(answer) << raw;
        EXPECT_EQ(answer->name, shown);
    }
}

TEST(DiscoveryWire, FingerprintsAsHex) {
    EXPECT_EQ(discovery::toHex("\x01\xAB"s), "01ab");
    EXPECT_EQ(discovery::fromHex("01aB"), "\x01\xAB"s);
    EXPECT_EQ(discovery::fromHex(""), "");
    EXPECT_EQ(discovery::fromHex(std::string(64, 'f')), std::string(32, '\xFF'));
    for (const std::string& bad : {"abc"s, "zz"s, "0x12"s, std::string(66, 'f')}) EXPECT_FALSE(discovery::fromHex(bad));
}

// The seconds from the start at which each interface was queried, stepping
// the clock by 100 ms; `opened` are the seconds the list is opened at.
std::map<std::string, std::vector<double>> queryTimes(const std::vector<std::vector<std::string>>& upBySecond,
                                                      const std::vector<double>& opened = {}) {
    FakeClock clock;
    const auto start = clock.now();
    QuerySchedule schedule(clock);
    std::map<std::string, std::vector<double>> times;
    for (int tenth = 0; tenth < 10 * static_cast<int>(upBySecond.size()); ++tenth) {
        const double seconds = tenth / 10.0;
        for (double at : opened)
            if (at == seconds) schedule.listOpened();
        for (const std::string& name : schedule.takeDue(upBySecond[tenth / 10]))
            times[name].push_back(std::chrono::duration<double>(clock.now() - start).count());
        const auto next = schedule.nextDue();
        EXPECT_TRUE(next && *next > clock.now());
        clock.advance(100ms);
    }
    return times;
}

std::vector<std::vector<std::string>> seconds(int count, std::vector<std::string> up) {
    return std::vector<std::vector<std::string>>(count, up);
}

TEST(QuerySchedule, ABurstOfThreeThenOneEveryThirtySeconds) {
    const auto times = queryTimes(seconds(100, {"eth0", "wlan0"}));
    const std::vector<double> expected{0, 1, 2, 32, 62, 92};
    EXPECT_EQ(times.at("eth0"), expected);
    EXPECT_EQ(times.at("wlan0"), expected);
}

TEST(QuerySchedule, OpeningTheListStartsABurstAtMostOncePerThirtySeconds) {
    // Opened at 10 s (too soon after the first burst), at 40 s and at 41 s.
    const auto times = queryTimes(seconds(80, {"eth0"}), {10, 40, 41});
    EXPECT_EQ(times.at("eth0"), (std::vector<double>{0, 1, 2, 32, 40, 41, 42, 72}));
}

TEST(QuerySchedule, AnInterfaceThatComesUpGetsItsOwnBurstAndOneThatGoesIsForgotten) {
    auto up = seconds(10, {"eth0"});
    for (int second = 5; second < 10; ++second) up[second] = {"eth0", "usb0"};
    up[7] = {"eth0"};  // usb0 unplugged for a second
    const auto times = queryTimes(up);
    EXPECT_EQ(times.at("eth0"), (std::vector<double>{0, 1, 2}));
    EXPECT_EQ(times.at("usb0"), (std::vector<double>{5, 6, 8, 9}));
}

TEST(QuerySchedule, AtMostThirtyTwoInterfacesAreQueried) {
    std::vector<std::string> many;
    for (int i = 0; i < 100; ++i) many.push_back("veth" + std::to_string(i));
    EXPECT_EQ(queryTimes(seconds(1, many)).size(), QuerySchedule::kMaxInterfaces);
}

TEST(AnswerLimiter, EightASecondInAllAndOneSourceOnceASecond) {
    FakeClock clock;
    discovery::AnswerLimiter limiter(clock);
    int answered = 0;
    // A flood of queries from forged sources, one every millisecond for 10 s.
    for (int i = 0; i < 10'000; ++i, clock.advance(1ms)) answered += limiter.mayAnswer("10.0.0." + std::to_string(i));
    EXPECT_LE(answered, 8 + 8 * 10);
    EXPECT_GE(answered, 8 * 10);

    clock.advance(10s);
    EXPECT_TRUE(limiter.mayAnswer("10.1.1.1"));
    clock.advance(999ms);
    EXPECT_FALSE(limiter.mayAnswer("10.1.1.1"));
    clock.advance(1ms);
    EXPECT_TRUE(limiter.mayAnswer("10.1.1.1"));
}

// Two copies on one scripted network: the datagrams each sends are handed
// to the other, as a broadcast would.
struct TwoCopies : ::testing::Test {
    FakeClock clock;
    std::uint64_t nextNonce = 100;
    BroadcastDiscovery::NonceSource nonces = [this] { return nextNonce++; };
    BroadcastDiscovery asker{clock, nonces};
    BroadcastDiscovery other{clock, nonces};
    const std::vector<discovery::Interface> up{{"eth0", "10.9.0.255"}};

    // Sends the asker's due queries to the other copy (and to itself, as a
    // broadcast loops back) and hands the answers back from 10.9.0.2.
    int exchange() {
        int answers = 0;
        for (const auto& query : asker.dueQueries(up)) {
            EXPECT_EQ(query.broadcastAddress, "10.9.0.255");
            EXPECT_FALSE(asker.datagramReceived(query.datagram, "10.9.0.1"));
            if (const auto answer = other.datagramReceived(query.datagram, "10.9.0.1")) {
                asker.datagramReceived(*answer, "10.9.0.2");
                ++answers;
            }
        }
        return answers;
    }
};

TEST_F(TwoCopies, AnAnnouncedCopyIsFoundAtItsSourceAddressAndExpiresWhenItGoesQuiet) {
    asker.announce({"asker", 6668, ""});
    other.announce({"辦公室", 7000, "\x12\x34"s});
    asker.startBrowsing();
    ASSERT_EQ(asker.nextWake(), clock.now());
    EXPECT_EQ(exchange(), 1);
    EXPECT_EQ(asker.peers().peers(),
              (std::vector<Peer>{{"辦公室", "10.9.0.2", 7000, "1234", discovery::HeardThrough::Broadcast}}));

    other.stopAnnouncing();
    for (int i = 0; i < 200 && asker.peers().size() == 1; ++i) {
        clock.advance(*asker.nextWake() - clock.now());
        exchange();
        asker.expire();
    }
    EXPECT_EQ(asker.peers().size(), 0u);
}

TEST_F(TwoCopies, AnswersToNoQueryOfOursAreIgnored) {
    other.announce({"other", 7000, ""});
    const std::string unsolicited = discovery::encodeAnswer({1, 12345, 7000, "", "stranger"});
    asker.startBrowsing();
    asker.datagramReceived(unsolicited, "10.9.0.66");
    EXPECT_EQ(asker.peers().size(), 0u);

    // An answer that comes after the asker stopped waiting for it.
    const auto queries = asker.dueQueries(up);
    const auto late = other.datagramReceived(queries.at(0).datagram, "10.9.0.1");
    clock.advance(BroadcastDiscovery::kAnswerWindow + 1s);
    asker.datagramReceived(*late, "10.9.0.2");
    EXPECT_EQ(asker.peers().size(), 0u);

    // Nothing is asked or taken while the list is closed.
    asker.stopBrowsing();
    clock.advance(1min);
    EXPECT_TRUE(asker.dueQueries(up).empty());
    EXPECT_FALSE(asker.nextWake());
}

TEST_F(TwoCopies, ACopyThatTakesNoTransfersAnswersNothing) {
    asker.startBrowsing();
    EXPECT_EQ(exchange(), 0);
    EXPECT_EQ(asker.peers().size(), 0u);
}

// A stranger who sees the query answers it from a thousand forged addresses.
TEST_F(TwoCopies, AFloodOfAnswersKeepsTheListBounded) {
    asker.startBrowsing();
    const auto query = discovery::decodeQuery(asker.dueQueries(up).at(0).datagram);
    for (int i = 0; i < 1000; ++i) {
        const std::string source = "10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        asker.datagramReceived(discovery::encodeAnswer({1, query->nonce, 6668, "", "fake" + std::to_string(i)}),
                               source);
    }
    EXPECT_EQ(asker.peers().size(), discovery::kMaxPeers);
    EXPECT_TRUE(asker.peers().overflowed());
}

TEST(PeerList, ReplacesByKeyRemovesAndExpires) {
    FakeClock clock;
    PeerList list(2);
    const auto at = clock.now();
    EXPECT_TRUE(list.update("a", {"A", "10.0.0.1", 1, "", {}}, at + 5s));
    EXPECT_TRUE(list.update("a", {"A2", "10.0.0.1", 1, "", {}}, at + 10s));
    EXPECT_TRUE(list.update("b", {"B", "10.0.0.2", 1, "", {}}));
    EXPECT_FALSE(list.update("c", {"C", "10.0.0.3", 1, "", {}}));
    EXPECT_TRUE(list.overflowed());
    EXPECT_EQ(list.nextExpiry(), at + 10s);
    EXPECT_FALSE(list.expire(at + 9s));
    EXPECT_TRUE(list.expire(at + 10s));
    EXPECT_EQ(list.peers(), (std::vector<Peer>{{"B", "10.0.0.2", 1, "", {}}}));
    EXPECT_TRUE(list.remove("b"));
    EXPECT_FALSE(list.remove("b"));
}

// A running copy hands the fallback's datagrams to its discovery, whatever
// it is doing, and answers at their source: the receiving side and the IP
// box never see them, and without a discovery they are dropped.
TEST(RunningCopyRouting, DiscoveryDatagramsGoToTheDiscoveryAndAnswersToTheirSource) {
    FakeClock clock;
    transfer::fakes::ScriptedWindow window(clock);
    transfer::fakes::ScriptedEndpoint endpoint;
    transfer::fakes::RecordedEvents events;
    transfer::OneChoiceAtATime policy;
    transfer::RunningCopy copy(window, endpoint, clock, {}, transfer::RunningCopy::Receiving{policy, events, true});
    endpoint.remoteHost = "10.0.0.1";
    const std::string query = discovery::encodeQuery({discovery::kVersion, 77});

    transfer::fakes::deliver(copy, endpoint, query, "10.0.0.7", 40000);
    EXPECT_TRUE(endpoint.sent.empty()) << "no discovery: dropped";

    std::uint64_t nonce = 500;
    BroadcastDiscovery fallback(clock, [&] { return nonce++; });
    int heard = 0;
    copy.routeDiscoveryTo(&fallback, [&] { ++heard; });
    fallback.announce({"甲", 6668, kFingerprint});
    transfer::fakes::deliver(copy, endpoint, query, "10.0.0.7", 40000);
    ASSERT_EQ(endpoint.sent.size(), 1u);
    EXPECT_EQ(endpoint.sent[0].host, "10.0.0.7");
    EXPECT_EQ(endpoint.sent[0].port, 40000);
    const auto answer = discovery::decodeAnswer(endpoint.sent[0].datagram);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->nonce, 77u);
    EXPECT_EQ(answer->name, "甲");

    // An answer to a query of ours lists its copy.
    fallback.startBrowsing();
    const auto queries = fallback.dueQueries({{"eth0", "10.0.0.255"}});
    ASSERT_EQ(queries.size(), 1u);
    transfer::fakes::deliver(copy, endpoint, discovery::encodeAnswer({discovery::kVersion, 500, 7000, "", "乙"}),
                             "10.0.0.8");
    EXPECT_EQ(fallback.peers().peers(),
              (std::vector<Peer>{{"乙", "10.0.0.8", 7000, "", discovery::HeardThrough::Broadcast}}));
    EXPECT_EQ(heard, 2);
    EXPECT_TRUE(events.log.empty()) << "the receiving side saw nothing";
    EXPECT_EQ(endpoint.remoteHost, "10.0.0.1") << "a stranger's query does not move where replies go";
}

}  // namespace
