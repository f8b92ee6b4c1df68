/*
 * Drives the self-tuning timeout through full rounds of 16 outcomes and checks the value after
 * each. A round with many failures raises the timeout by a quarter, one with few moves it halfway
 * towards the average success time plus a quarter, and the minimum bounds it from below. Nothing
 * changes until the sixteenth outcome arrives, so the tests count their outcomes exactly. The
 * remaining tests cover growth at the integer limit, logging from several threads and the starting
 * values of the shared lock timeouts.
 */
#include "cmd/util/dynamic_timeout.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/sync.h"

namespace vorex {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Failures are logged before successes, and `took` applies to the successes alone.
void logRound(dynamicTimeout& dt, int failures, int successes, Duration took) {
    for (int i = 0; i < failures; ++i) dt.LogFailure();
    for (int i = 0; i < successes; ++i) dt.LogSuccess(took);
}

TEST(DynamicTimeout, RoundsRetune) {
    struct Case {
        const char* name;
        Duration timeout, minimum;
        int failures, successes;
        Duration took;
        Duration want;
    };
    // Worked values: 2 s successes average 2 s, plus a quarter is 2.5 s, and halfway from 600 s is
    // 301.25 s. With one failure the 15 successes still average 4 s, giving 5 s and then 302.5 s.
    // Six failures of 16 raise 600 s to 750 s, while five change nothing.
    const std::vector<Case> cases = {
        {"fast successes stay at the floor", minutes(10), minutes(10), 0, 16, seconds(2), minutes(10)},
        {"fast successes halve towards the average", minutes(10), minutes(1), 0, 16, seconds(2),
         milliseconds(301250)},
        {"six failures grow by a quarter", minutes(10), minutes(10), 6, 10, seconds(2), milliseconds(750000)},
        {"five failures leave it", minutes(10), minutes(1), 5, 11, seconds(2), minutes(10)},
        {"one failure averages the rest", minutes(10), minutes(1), 1, 15, seconds(4), milliseconds(302500)},
        {"one failure is floored", minutes(10), minutes(10), 1, 15, seconds(4), minutes(10)},
        {"all failures grow by a quarter", minutes(10), minutes(10), 16, 0, seconds(0), milliseconds(750000)},
    };
    for (const auto& c : cases) {
        dynamicTimeout dt(c.timeout, c.minimum);
        // One success is held back to show that 15 outcomes leave the timeout alone. With no
        // successes the count is -1, the loop does not run, and the 16 failures have already
        // closed the round.
        logRound(dt, c.failures, c.successes - 1, c.took);
        if (c.successes > 0) {
            EXPECT_EQ(dt.Timeout(), c.timeout) << c.name << ": changed before the round was full";
            dt.LogSuccess(c.took);
        }
        EXPECT_EQ(dt.Timeout(), c.want) << c.name;
    }
}

TEST(DynamicTimeout, RoundsFollowEachOther) {
    dynamicTimeout dt(minutes(10), minutes(10));
    logRound(dt, 16, 0, {});
    logRound(dt, 16, 0, {});
    EXPECT_EQ(dt.Timeout(), milliseconds(937500));  // 10 min x 1.25 x 1.25
}

TEST(DynamicTimeout, GrowthSaturatesInsteadOfWrapping) {
    Duration huge(std::numeric_limits<int64_t>::max() / 2);
    dynamicTimeout dt(huge, huge);
    // Starting at half the integer limit, three rounds reach about 0.98 of it and the fourth would
    // reach 1.22, so only the last one has to saturate.
    for (int round = 0; round < 4; ++round) logRound(dt, 16, 0, {});
    EXPECT_EQ(dt.Timeout(), dynamicTimeoutFailure);
    // Successes near the limit do not overflow the average either.
    dynamicTimeout dt2(huge, Duration(0));
    // A sum of 16 such durations exceeds 64 bits; a wrapped average could pull the timeout below
    // its start.
    logRound(dt2, 0, 16, dynamicTimeoutFailure - Duration(1));
    EXPECT_GT(dt2.Timeout(), huge);
}

TEST(DynamicTimeout, ConcurrentOutcomesKeepItConsistent) {
    dynamicTimeout dt(minutes(10), minutes(1));
    WaitGroup wg;
    for (int t = 0; t < 8; ++t) {
        wg.Go([&] {
            // The eight threads log 1280 outcomes, which is 80 full rounds, so round ends are also
            // contended.
            for (int i = 0; i < 160; ++i) dt.LogSuccess(seconds(2));
        });
    }
    wg.Wait();
    // Every round had only 2 s successes, so it only ever moved down towards the floor.
    EXPECT_LE(dt.Timeout(), minutes(10));
    EXPECT_GE(dt.Timeout(), minutes(1));
}

TEST(DynamicTimeout, ProcessWideLockTimeouts) {
    // These objects are shared by the process, so the check holds only while no earlier test has
    // completed a round on them.
    EXPECT_EQ(objectLockTimeout.Timeout(), minutes(10));
    EXPECT_EQ(operationLockTimeout.Timeout(), minutes(10));
    EXPECT_EQ(partsListLockTimeout.Timeout(), minutes(10));
    EXPECT_EQ(healLockTimeout.Timeout(), minutes(30));
    EXPECT_EQ(newDynamicTimeout(seconds(5), seconds(1))->Timeout(), seconds(5));
}

}  // namespace
}  // namespace vorex
