// Exceptions from handlers that Qt dispatches never unwind through Qt: they
// reach our own caller of event processing, or the error reporter.
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "platform/event_pump.h"

using namespace std::chrono_literals;

namespace {

struct PumpFixture : ::testing::Test {
    std::vector<std::string> reported;
    EventPump pump{[this](const std::string& text) { reported.push_back(text); }};

    // Posts a handler that Qt will dispatch through the pump.
    void postHandler(std::function<void()> handler) {
        QTimer::singleShot(0, [this, handler] { pump.dispatch(handler); });
    }
};

TEST_F(PumpFixture, AtTheMainLoopAnExceptionIsReportedAndProcessingGoesOn) {
    pump.dispatch([] { throw std::runtime_error("Disk full"); });
    EXPECT_EQ(reported, std::vector<std::string>{"Disk full"});
    bool ran = false;
    pump.dispatch([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST_F(PumpFixture, AnExceptionDuringAWaitGoesToTheWaitsCaller) {
    postHandler([] { throw std::runtime_error("Null Remote Address"); });
    try {
        for (int pass = 0; pass < 100; ++pass) pump.waitForEvents(50ms);
        FAIL() << "the handler's exception did not reach the wait";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Null Remote Address");
    }
    EXPECT_TRUE(reported.empty());
}

TEST_F(PumpFixture, WhileAnExceptionIsOnItsWayNoOtherHandlerRuns) {
    bool secondRan = false;
    postHandler([] { throw std::runtime_error("first"); });
    postHandler([&] { secondRan = true; });
    EXPECT_THROW(
        {
            for (int pass = 0; pass < 100; ++pass) pump.waitForEvents(50ms);
        },
        std::runtime_error);
    EXPECT_FALSE(secondRan);
}

TEST_F(PumpFixture, AnExceptionInANestedLoopEndsTheLoopAndIsRethrown) {
    QEventLoop loop;  // what a modal dialog runs
    bool ended = false;
    postHandler([] { throw std::runtime_error("Invalid filename"); });
    try {
        pump.runNested([&] { return loop.exec(); },
                       [&] {
                           ended = true;
                           loop.exit(1);
                       });
        FAIL() << "the nested loop returned without the exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Invalid filename");
    }
    EXPECT_TRUE(ended);
}

// With no event to handle, the wake-up timer alone ends the sleep: a wait
// neither returns before its time nor sleeps on without end. The late bound
// is generous, so that a loaded machine passes.
TEST_F(PumpFixture, AWaitWithNothingToDoReturnsAfterItsTime) {
    pump.waitForEvents(0ms);  // handles whatever earlier tests left queued
    const struct {
        std::chrono::milliseconds wait;
        std::chrono::milliseconds atLeast;
    } cases[] = {{20ms, 20ms}, {0ms, 0ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE("a wait of " + std::to_string(c.wait.count()) + " ms");
        const auto start = std::chrono::steady_clock::now();
        pump.waitForEvents(c.wait);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_GE(elapsed, c.atLeast);
        EXPECT_LT(elapsed, c.wait + 2s);
    }
}

}  // namespace
