// The UDP endpoint over real loopback sockets.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "platform/event_pump.h"
#include "platform/tnmudp.h"
#include "tests/socket_support.h"
#include "transfer/errors.h"

using test_support::PeerSocket;
using test_support::processEventsUntil;

namespace {

struct Received {
    int numberBytes = 0;
    std::string fromIP;
    int port = 0;
    std::string bytes;  // what the handler's read gave
};

struct EndpointFixture : ::testing::Test {
    std::vector<std::string> reported;
    EventPump pump{[this](const std::string& text) { reported.push_back(text); }};
    TNMUDP endpoint{pump, 0};
    PeerSocket peer;
    std::vector<Received> received;
    std::size_t readCapacity = 1034;

    EndpointFixture() {
        endpoint.setOnDataReceived([this](int n, const std::string& ip, int port) {
            std::string buffer(readCapacity + 8, '#');  // canary bytes past the capacity
            const int count = endpoint.read(std::span<char>(buffer.data(), readCapacity));
            EXPECT_EQ(buffer.substr(readCapacity), std::string(8, '#')) << "read wrote past the buffer";
            received.push_back({n, ip, port, count < 0 ? std::string("<failed>") : buffer.substr(0, count)});
        });
        endpoint.RemotePort = peer.port();
    }

    bool waitForDatagrams(std::size_t count) {
        return processEventsUntil([&] { return received.size() >= count; });
    }
};

TEST_F(EndpointFixture, EachDatagramRaisesOneEventWithItsLengthAndSource) {
    peer.sendTo(endpoint.boundPort(), "OK");
    peer.sendTo(endpoint.boundPort(), std::string("DA") + std::string(1024, 'x'));
    ASSERT_TRUE(waitForDatagrams(2));
    EXPECT_EQ(received[0].numberBytes, 2);
    EXPECT_EQ(received[0].fromIP, "127.0.0.1");
    EXPECT_EQ(received[0].port, peer.port());
    EXPECT_EQ(received[0].bytes, "OK");
    EXPECT_EQ(received[1].numberBytes, 1026);
    EXPECT_EQ(received[1].bytes.size(), 1026u);
}

TEST_F(EndpointFixture, ReadNeverWritesPastTheCallersBuffer) {
    readCapacity = 1034;
    peer.sendTo(endpoint.boundPort(), std::string(2048, 'y'));  // longest datagram that reads
    ASSERT_TRUE(waitForDatagrams(1));
    EXPECT_EQ(received[0].numberBytes, 2048);
    EXPECT_EQ(received[0].bytes, std::string(1034, 'y'));
}

TEST_F(EndpointFixture, ADatagramOver2048BytesIsAFailedRead) {
    peer.sendTo(endpoint.boundPort(), std::string(2049, 'z'));
    peer.sendTo(endpoint.boundPort(), "OK");
    ASSERT_TRUE(waitForDatagrams(2));
    EXPECT_EQ(received[0].numberBytes, -1);
    EXPECT_EQ(received[0].bytes, "<failed>");
    EXPECT_EQ(received[1].bytes, "OK") << "the endpoint goes on after a failed read";
}

// A reply and a copy of it that came with it are handled by the same wait,
// so the copy cannot pass for the reply to the next request.
TEST_F(EndpointFixture, OneWaitHandlesEveryDatagramAlreadyWaiting) {
    for (const char* datagram : {"AK", "AK", "OK"}) peer.sendTo(endpoint.boundPort(), datagram);
    pump.waitForEvents(std::chrono::seconds(10));
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[1].bytes, "AK");
    EXPECT_EQ(received[2].bytes, "OK");
    endpoint.handleWaitingDatagrams();
    EXPECT_EQ(received.size(), 3u) << "nothing is left waiting";
}

// A datagram's arrival time is when it reached the socket, not when it was
// handled: the sending side tells by it a copy of an answer that came before
// its request left. The endpoint's first receive has no earlier one to check
// the wall clock against, so its datagrams may come unstamped.
TEST_F(EndpointFixture, ADatagramsArrivalTimeIsWhenItReachedTheSocket) {
    std::vector<std::optional<transfer::Clock::time_point>> arrivals;
    endpoint.setOnDataReceived([&](int, const std::string&, int) { arrivals.push_back(endpoint.arrivalTime()); });
    peer.sendTo(endpoint.boundPort(), "OK");
    ASSERT_TRUE(processEventsUntil([&] { return arrivals.size() == 1; }));
    for (int i = 0; i < 3; ++i) {
        const auto before = std::chrono::steady_clock::now();
        peer.sendTo(endpoint.boundPort(), "AK");
        ::usleep(20000);  // the datagram waits in the socket
        const auto waited = std::chrono::steady_clock::now();
        ASSERT_TRUE(processEventsUntil([&] { return arrivals.size() == static_cast<std::size_t>(i + 2); }));
        ASSERT_TRUE(arrivals.back());
        EXPECT_GE(*arrivals.back(), before);
        EXPECT_LT(*arrivals.back(), waited);
    }
}

TEST_F(EndpointFixture, DatagramsTakenWithOneWhoseHandlerRunsALoopOrFailsAreHandledInOrder) {
    // The first handler runs an event loop of its own, as a save dialog does:
    // the datagrams that came with it are handled inside that loop.
    bool nestedSawTheRest = false;
    endpoint.setOnDataReceived([&](int, const std::string&, int) {
        std::array<char, 16> buffer{};
        const int n = endpoint.read(buffer);
        received.push_back({n, {}, 0, std::string(buffer.data(), static_cast<std::size_t>(n))});
        if (received.size() == 1) nestedSawTheRest = processEventsUntil([&] { return received.size() == 3; });
        if (received.back().bytes == "XX") throw transfer::Exception("handler failed");
    });
    for (const char* datagram : {"OP", "DA", "CL"}) peer.sendTo(endpoint.boundPort(), datagram);
    ASSERT_TRUE(waitForDatagrams(3));
    EXPECT_TRUE(nestedSawTheRest);
    EXPECT_EQ(received[1].bytes, "DA");
    EXPECT_EQ(received[2].bytes, "CL");

    // A handler that fails ends the wait; the datagrams after it stay in
    // order and are handled later.
    received.clear();
    received.push_back({});  // no nested loop this time
    for (const char* datagram : {"XX", "AK", "OK"}) peer.sendTo(endpoint.boundPort(), datagram);
    EXPECT_THROW(pump.waitForEvents(std::chrono::seconds(10)), transfer::Exception);
    ASSERT_EQ(received.size(), 2u);
    endpoint.handleWaitingDatagrams();
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(received[2].bytes, "AK");
    EXPECT_EQ(received[3].bytes, "OK");
}

TEST_F(EndpointFixture, NumericHostFormsAreTakenAsAddressesBeforeAnyLookup) {
    for (const char* host : {"127.0.0.1", "127.1", "0x7f.1", "0177.0.0.1", "2130706433", "0x7f000001"}) {
        SCOPED_TRACE(host);
        endpoint.RemoteHost = host;
        endpoint.send("OK");
        EXPECT_EQ(peer.receive(), std::optional<std::string>("OK"));
        EXPECT_EQ(endpoint.lastDestination(), std::optional<std::string>("127.0.0.1"));
        EXPECT_EQ(endpoint.remoteAddress(), std::optional<std::string>("127.0.0.1"));
    }
    endpoint.RemoteHost = "localhost";
    EXPECT_EQ(endpoint.remoteAddress(), std::nullopt) << "a host name needs a lookup";
}

TEST_F(EndpointFixture, SendFailuresRaiseTheirTexts) {
    EXPECT_EQ(endpoint.lastDestination(), std::nullopt);
    struct Case {
        const char* host;
        std::string_view message;
        const char* text;
        bool socketError;
    };
    for (const Case& c :
         {Case{"127.0.0.1", "", "Invalid stream", false}, Case{"0.0.0.0", "OK", "Null Remote Address", true},
          Case{"0", "AK", "Null Remote Address", true},
          Case{"no-such-host.invalid", "OK", "Host Lookup Canceled", true}}) {
        SCOPED_TRACE(c.host);
        endpoint.RemoteHost = c.host;
        try {
            endpoint.send(c.message);
            ADD_FAILURE() << "no exception";
        } catch (const transfer::UDPSockError& error) {
            EXPECT_TRUE(c.socketError);
            EXPECT_STREQ(error.what(), c.text);
        } catch (const transfer::Exception& error) {
            EXPECT_FALSE(c.socketError);
            EXPECT_STREQ(error.what(), c.text);
        }
    }
    EXPECT_EQ(endpoint.lastDestination(), std::nullopt) << "nothing was sent";
    EXPECT_FALSE(peer.tryReceive().has_value());
}

// The name that fails above, and one that the system's resolver answers
// from the hosts file on every machine.
TEST_F(EndpointFixture, AHostNameIsLookedUpWithTheSystemsResolver) {
    endpoint.RemoteHost = "localhost";
    endpoint.send("OK");
    EXPECT_EQ(peer.receive(), std::optional<std::string>("OK"));
    EXPECT_EQ(endpoint.lastDestination(), std::optional<std::string>("127.0.0.1"));
}

TEST_F(EndpointFixture, APortInUseIsKeptAsTheBindError) {
    TNMUDP second(pump, endpoint.boundPort());
    EXPECT_EQ(second.bindError(), EADDRINUSE);
    EXPECT_EQ(second.boundPort(), 0);
    EXPECT_EQ(endpoint.bindError(), 0);
}

// The system refuses a datagram to port 0 (EINVAL): send() goes on as for a
// datagram lost on the way, and the error is kept until one goes out.
TEST_F(EndpointFixture, ADatagramTheSystemRefusesIsKeptAsTheLastSendError) {
    EXPECT_EQ(endpoint.lastSendError(), 0);
    endpoint.RemoteHost = "127.0.0.1";
    endpoint.RemotePort = 0;
    EXPECT_NO_THROW(endpoint.send("OK"));
    EXPECT_EQ(endpoint.lastSendError(), EINVAL);
    endpoint.RemotePort = peer.port();
    endpoint.send("AK");
    EXPECT_EQ(endpoint.lastSendError(), 0);
    EXPECT_EQ(peer.receive(), std::optional<std::string>("AK"));
}

TEST(EndpointCreation, NoSocketRaisesUnknownErrorWithTheErrorNumber) {
    EventPump pump{[](const std::string&) {}};
    // One endpoint made first: under UndefinedBehaviorSanitizer, the first
    // check of a TNMUDP's dynamic type opens a pipe, which the lowered limit
    // below would deny, and the check would then report a false error.
    { TNMUDP warmUp(pump, 0); }
    // Lower the descriptor limit to the lowest free descriptor: the next
    // socket cannot be created.
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    const int lowestFree = ::dup(0);
    ::close(lowestFree);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    try {
        TNMUDP endpoint(pump, 0);
        ::setrlimit(RLIMIT_NOFILE, &saved);
        FAIL() << "the socket was created";
    } catch (const transfer::UDPSockError& error) {
        ::setrlimit(RLIMIT_NOFILE, &saved);
        EXPECT_EQ(std::string(error.what()), "Unknown Error No. " + std::to_string(EMFILE));
    }
}

}  // namespace
