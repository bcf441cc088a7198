#include "platform/poll_before_sleep.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs a number of waits against a peer whose answers either come within the
// poll ('f': found) or later ('m': missed), one letter per wait in turn, and
// returns a letter per wait: what its poll found, or '-' for a wait that
// skipped the poll and slept at once.
std::string run(const std::string& answers) {
    PollBeforeSleep policy;
    std::string seen;
    for (const char answer : answers) {
        if (!policy.shouldPoll()) {
            seen += '-';
            continue;
        }
        policy.polled(answer == 'f');
        seen += answer;
    }
    return seen;
}

TEST(PollBeforeSleep, AFastPeerIsPolledForAtEveryWait) { EXPECT_EQ(run("ffffffff"), "ffffffff"); }

TEST(PollBeforeSleep, EachMissInARowDoublesTheWaitsThatSleepAtOnce) {
    // 1, 3, 7, 15 waits skipped after the first, second, third, fourth miss.
    EXPECT_EQ(run(std::string(1 + 1 + 1 + 3 + 1 + 7 + 1 + 15 + 1, 'm')), "m-m---m-------m---------------m");
}

TEST(PollBeforeSleep, TheBackOffStopsAt63SkippedWaits) {
    // A peer that never answers within the poll: after six misses, every
    // further poll comes after 63 waits that slept at once.
    const std::string seen = run(std::string(1000, 'm'));
    const std::string sixMisses = "m-m---m-------m---------------m" + std::string(31, '-') + "m";
    const std::string skips63(63, '-');
    ASSERT_EQ(seen.substr(0, sixMisses.size()), sixMisses);
    for (std::size_t at = sixMisses.size(); at + 64 <= seen.size(); at += 64)
        EXPECT_EQ(seen.substr(at, 64), skips63 + "m") << "at wait " << at;
}

TEST(PollBeforeSleep, AFoundAnswerEndsTheBackOff) {
    // After two misses and their skips, a found answer: the next miss backs
    // off by one wait again, not by seven. ('x': a wait expected to skip.)
    EXPECT_EQ(run("mxmxxxfmxm"), "m-m---fm-m");
}

}  // namespace
