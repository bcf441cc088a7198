// Host-name lookups: bounded whatever arrives, and the endpoint's wait for
// one handles no datagram, so that replies cannot nest lookups.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "platform/event_pump.h"
#include "platform/host_name_lookups.h"
#include "platform/tnmudp.h"
#include "tests/gated_resolver.h"
#include "tests/polling_script.h"
#include "tests/socket_support.h"
#include "tests/transfer_fakes.h"
#include "transfer/errors.h"

using test_support::GatedResolver;
using test_support::PeerSocket;
using test_support::PollingScript;
using test_support::processEventsUntil;
using namespace std::chrono_literals;

namespace {

in_addr loopback() {
    in_addr address{};
    address.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Asks until the answer is there; the lookup runs on its own thread.
HostNameLookups::Answer awaitAnswer(HostNameLookups& lookups, const std::string& name) {
    for (;;) {
        if (auto answer = lookups.answer(name)) return *answer;
        std::this_thread::sleep_for(1ms);
    }
}

int threadCount() {
    return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}));
}

TEST(HostNameLookups, OneLookupPerNameABoundedNumberInAllAndAnswersKeptAWhile) {
    transfer::fakes::FakeClock clock;
    GatedResolver gate;
    HostNameLookups lookups(gate.resolver(), clock);
    const int threadsBefore = threadCount();

    for (int i = 0; i < 1000; ++i)
        for (const char* name : {"a.example", "b.example", "c.example"}) EXPECT_FALSE(lookups.answer(name));
    processEventsUntil([&] { return gate.calls() == 2; });
    // A lookup's thread exists once answer() has returned: none was started for the third.
    EXPECT_LE(threadCount(), threadsBefore + static_cast<int>(HostNameLookups::kMaxRunning));
    EXPECT_EQ(gate.calls(), 2) << "one lookup for each of the first two names, none for the third yet";

    gate.open(loopback());
    EXPECT_EQ(awaitAnswer(lookups, "a.example").address->s_addr, loopback().s_addr);
    EXPECT_EQ(awaitAnswer(lookups, "c.example").address->s_addr, loopback().s_addr);
    const int calls = gate.calls();
    EXPECT_EQ(calls, 3);

    // Kept, found or not, until kKeepAnswer has passed; then asked anew.
    clock.advance(HostNameLookups::kKeepAnswer - 1ms);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(lookups.answer("a.example"));
    EXPECT_EQ(gate.calls(), calls);
    clock.advance(1ms);
    EXPECT_FALSE(lookups.answer("a.example"));
    awaitAnswer(lookups, "a.example");
    EXPECT_EQ(gate.calls(), calls + 1);
}

TEST(HostNameLookups, AFailedLookupIsKeptToo) {
    transfer::fakes::FakeClock clock;
    GatedResolver gate;
    gate.open(std::nullopt);
    HostNameLookups lookups(gate.resolver(), clock);
    EXPECT_FALSE(awaitAnswer(lookups, "nowhere.example").address);
    for (int i = 0; i < 1000; ++i) ASSERT_FALSE(lookups.answer("nowhere.example")->address);
    EXPECT_EQ(gate.calls(), 1);
}

// An endpoint whose handler answers every datagram at RemoteHost, a name
// whose lookup does not end until the test opens the gate.
struct SilentNameServer : ::testing::Test {
    GatedResolver gate;
    std::vector<std::string> reported;
    EventPump pump{[this](const std::string& text) { reported.push_back(text); }};
    TNMUDP endpoint{pump, 0, gate.resolver()};
    PeerSocket peer;
    int depth = 0;
    int deepest = 0;
    int handled = 0;

    SilentNameServer() {
        endpoint.RemoteHost = "silent.example";
        endpoint.RemotePort = peer.port();
        endpoint.setOnDataReceived([this](int, const std::string&, int) {
            ++handled;
            ++depth;
            deepest = std::max(deepest, depth);
            struct Leave {
                int& depth;
                ~Leave() { --depth; }
            } leave{depth};
            endpoint.send("AK");
        });
    }
    ~SilentNameServer() override { gate.open(std::nullopt); }  // lets a lookup still running end
};

TEST_F(SilentNameServer, AFloodDuringTheLookupNeitherNestsNorStartsThreads) {
    const int threadsBefore = threadCount();
    std::vector<std::unique_ptr<PeerSocket>> sources;
    for (int i = 0; i < 4; ++i) sources.push_back(std::make_unique<PeerSocket>());
    int maxThreads = 0;
    int handledDuringLookup = 0;
    // Runs inside the first reply's wait for the lookup.
    PollingScript flood([&] {
        if (gate.calls() == 0) return false;
        for (int i = 0; i < 3000; ++i) {
            sources[i % 4]->sendTo(endpoint.boundPort(), i % 3 == 0   ? std::string("OK")
                                                         : i % 3 == 1 ? std::string("OP   5x")
                                                                      : std::string(1, 'z'));
            if (i % 100 == 0) {
                QCoreApplication::processEvents();
                maxThreads = std::max(maxThreads, threadCount());
            }
        }
        handledDuringLookup = handled;
        gate.open(loopback());
        return true;
    });
    sources[0]->sendTo(endpoint.boundPort(), "OK");
    ASSERT_TRUE(processEventsUntil([&] { return flood.done() && peer.tryReceive(); }));
    EXPECT_EQ(handledDuringLookup, 1) << "no datagram is handled while the lookup runs";
    EXPECT_LE(maxThreads, threadsBefore + 1);

    // The datagrams that waited in the socket are handled now, each answered
    // at the kept address, none nested in another.
    ASSERT_TRUE(processEventsUntil([&] { return handled > 1; }));
    sources[1]->sendTo(endpoint.boundPort(), "OK");
    const int before = handled;
    ASSERT_TRUE(processEventsUntil([&] { return handled > before; }));
    EXPECT_EQ(deepest, 1);
    EXPECT_EQ(gate.calls(), 1) << "the answer is kept";
    EXPECT_TRUE(reported.empty());
    EXPECT_LE(threadCount(), threadsBefore);
}

TEST_F(SilentNameServer, AFailedLookupFailsEachReplyWithoutAskingAgain) {
    PeerSocket source;
    PollingScript fail([&] {
        if (gate.calls() == 0) return false;
        gate.open(std::nullopt);
        return true;
    });
    source.sendTo(endpoint.boundPort(), "OK");
    ASSERT_TRUE(processEventsUntil([&] { return reported.size() == 1; }));
    for (std::size_t round = 1; round <= 10; ++round) {
        for (int i = 0; i < 20; ++i) source.sendTo(endpoint.boundPort(), "OK");
        ASSERT_TRUE(processEventsUntil([&] { return reported.size() == 1 + 20 * round; }));
    }
    EXPECT_EQ(reported.front(), "Host Lookup Canceled");
    EXPECT_EQ(gate.calls(), 1);
    EXPECT_EQ(deepest, 1);
}

}  // namespace
