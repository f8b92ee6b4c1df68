/*
 * Checks that a repeated error is logged once per identifier until the registry is reset. Two
 * tests use a registry of their own, so nothing carries over between them, and the last goes
 * through the process-wide one. What got through is read back from a capturing target.
 */
#include "cmd/logger/logonce.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/sync.h"
#include "base/task.h"
#include "cmd/logger/logger_test_peer.h"

namespace vorex::logger {
namespace {

std::vector<std::string> messages(const CaptureTarget& t) {
    std::vector<std::string> out;
    for (const auto& e : t.LogEntries()) out.push_back(e.Trace->Message);
    return out;
}

TEST(LogOnceIf, RepeatsOfOneTextUnderOneIdLogOnce) {
    LoggerTestPeer::Scope scope;
    auto target = std::make_shared<CaptureTarget>();
    AddTarget(target);
    // The registry remembers the last text for each identifier, not all earlier ones, so a, b, a
    // under "disk1" logs three times.
    logOnceType registry;
    auto here = std::source_location::current();
    registry.logOnceIf(Context(), Error::New("a"), "disk1", here);
    registry.logOnceIf(Context(), Error::New("a"), "disk1", here);  // suppressed
    registry.logOnceIf(Context(), Error::New("b"), "disk1", here);  // a new text
    registry.logOnceIf(Context(), Error::New("a"), "disk1", here);  // differs from the last one again
    registry.logOnceIf(Context(), Error::New("a"), "disk2", here);  // another identifier
    // The integer 1 and the text "i:1" are separate identifiers, so both calls log. The empty
    // error after them does not, which makes six entries from eight calls.
    registry.logOnceIf(Context(), Error::New("a"), 1, here);
    registry.logOnceIf(Context(), Error::New("a"), "i:1", here);  // a text never equals an integer
    registry.logOnceIf(Context(), Error(), "disk3", here);
    EXPECT_EQ(messages(*target), (std::vector<std::string>{"a", "b", "a", "a", "a", "a"}));
}

TEST(LogOnceIf, ResetEvery30MinutesLogsTheSameTextAgain) {
    LoggerTestPeer::Scope scope;
    auto target = std::make_shared<CaptureTarget>();
    AddTarget(target);
    ManualClock clock;
    Signal stop;
    WaitGroup wg;
    logOnceType registry;
    auto here = std::source_location::current();

    registry.logOnceIf(Context(), Error::New("a"), "id", here);
    // The routine resets the registry first and sleeps afterwards, so a waiting timer proves that
    // the reset is done. Without the wait below, the next call could run before the reset and be
    // suppressed.
    wg.Go([&] { registry.cleanupRoutine(clock, logOnceType::kResetInterval, &stop); });
    clock.WaitForTimers(1);  // the first reset ran as the task started
    registry.logOnceIf(Context(), Error::New("a"), "id", here);
    registry.logOnceIf(Context(), Error::New("a"), "id", here);
    EXPECT_EQ(target->LogEntries().size(), 2u);

    // One second short of the interval the timer has not fired, so "a" is still suppressed.
    clock.Advance(logOnceType::kResetInterval - std::chrono::seconds(1));
    registry.logOnceIf(Context(), Error::New("a"), "id", here);
    EXPECT_EQ(target->LogEntries().size(), 2u);

    clock.Advance(std::chrono::seconds(1));
    clock.WaitForTimers(1);  // reset done, sleeping again
    registry.logOnceIf(Context(), Error::New("a"), "id", here);
    EXPECT_EQ(target->LogEntries().size(), 3u);

    // The stop signal must come before Wait, because the routine would otherwise go on sleeping
    // and resetting and the wait would not end.
    stop.Close();
    wg.Wait();
}

TEST(LogOnceIf, ProcessRegistryReportsTheCallersFrame) {
    LoggerTestPeer::Scope scope;
    auto target = std::make_shared<CaptureTarget>();
    AddTarget(target);
    static int run = 0;  // the process-wide registry remembers earlier runs of this test
    // The counter makes the text new on each run, so a repeated test is not suppressed by its
    // predecessor.
    Error err = Error::New("process-wide once " + std::to_string(++run));
    // The LogOnceIf call must stay on the next line, as the expected frame adds one to this line.
    // The frame has to name the caller, not a place inside the logger.
    auto loc = std::source_location::current();
    LogOnceIf(Context(), err, "logonce-test");
    auto entries = target->LogEntries();
    ASSERT_EQ(entries.size(), 1u);
    std::string want =
        "tests/cmd/logger/logonce_test.cpp:" + std::to_string(loc.line() + 1) +
        ":vorex::logger::{anonymous}::LogOnceIf_ProcessRegistryReportsTheCallersFrame_Test::TestBody()";
    EXPECT_EQ(entries[0].Trace->Source, std::vector<std::string>{want});
}

}  // namespace
}  // namespace vorex::logger
