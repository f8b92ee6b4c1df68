/*
 * Drives the retry timer with a manual clock, checking which attempt numbers arrive and after what
 * wait, then checks which S3 codes, HTTP statuses and transport errors count as worth retrying.
 * Most timer tests pass their clock and channel to observe and compare the numbers and waits it
 * collects. Closing the done signal ends a sequence, including the one that has no last number.
 * The retry checks at the end need no clock and run over tables of inputs.
 */
#include "s3client/retry.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/http/client.h"

namespace vorex::s3client {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Takes numbers from `attempts` on a manual clock and returns the pause
// before each one after the first, found by advancing the clock one delay at
// a time: a pause of d means nothing arrives at d - 1ns and the number does at d.
struct Observed {
    std::vector<int> numbers;
    // Holds one entry fewer than numbers once a number has arrived; a wait that ends in a close
    // goes to tail instead.
    std::vector<Duration> pauses;
    Duration tail{};  // the wait after the last number, before the close
};

// The waits in expect are tried in order. For a single attempt with expect {1s}, it receives 1,
// advances 1s, finds the channel closed and returns numbers {1}, no pauses and a tail of 1s. If
// the sequence outlasts expect, tail stays zero.
Observed observe(ManualClock& clock, Chan<int>& attempts, const std::vector<Duration>& expect) {
    Observed o;
    auto first = attempts.Recv();
    if (!first) return o;
    o.numbers.push_back(*first);
    for (size_t i = 0; i <= expect.size(); ++i) {
        // The task must have set its timer before the clock moves, or the advance would not count
        // towards that wait.
        clock.WaitForTimers(1);
        Duration want = i < expect.size() ? expect[i] : seconds(0);
        // Reached only when each expected wait brought a number; the sequence is left running for
        // the caller to stop.
        if (i == expect.size()) break;
        clock.Advance(want - nanoseconds(1));
        EXPECT_FALSE(attempts.TryRecv()) << "early at pause " << i;
        clock.Advance(nanoseconds(1));
        auto n = attempts.Recv();
        if (!n) {
            o.tail = want;
            break;
        }
        o.numbers.push_back(*n);
        o.pauses.push_back(want);
    }
    return o;
}

TEST(RetryTimer, NoJitterPausesAreExact) {
    ManualClock clock;
    auto done = std::make_shared<Signal>();
    auto attempts = newRetryTimer(maxRetryAttempts, DefaultRetryUnit, DefaultRetryCap, NoJitter, done,
                                  {.clock = &clock, .random = {}});
    // Doubling gives 1, 2, 4, 8 and 16 seconds; the next value, 32, is cut to the cap of 30 and
    // stays there. Ten numbers have nine pauses between them.
    std::vector<Duration> want = {seconds(1),  seconds(2),  seconds(4),  seconds(8), seconds(16),
                                  seconds(30), seconds(30), seconds(30), seconds(30)};
    auto expect = want;
    expect.push_back(seconds(30));  // the tenth delay, then the close
    Observed o = observe(clock, *attempts, expect);
    EXPECT_EQ(o.numbers, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(o.pauses, want);
    EXPECT_EQ(o.tail, seconds(30));
    EXPECT_FALSE(attempts->Recv());
    done->Close();
}

TEST(RetryTimer, JitterIsClamped) {
    // A jitter of 2 acts as full jitter: a draw of 0.5 halves every delay.
    ManualClock clock;
    auto done = std::make_shared<Signal>();
    auto attempts = newRetryTimer(3, DefaultRetryUnit, DefaultRetryCap, 2.0, done,
                                  {.clock = &clock, .random = [] { return 0.5; }});
    // The full delays of 1s, 2s and 4s are halved by the draw. Three attempts use two of them as
    // pauses, and the third passes before the close.
    Observed o = observe(clock, *attempts, {std::chrono::milliseconds(500), seconds(1), seconds(2)});
    EXPECT_EQ(o.numbers, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(o.tail, seconds(2));
    done->Close();

    // A jitter of -1 acts as none: the draw is never used.
    auto done2 = std::make_shared<Signal>();
    auto attempts2 = newRetryTimer(2, DefaultRetryUnit, DefaultRetryCap, -1.0, done2,
                                   {.clock = &clock, .random = [] { return 0.9; }});
    Observed o2 = observe(clock, *attempts2, {seconds(1), seconds(2)});
    EXPECT_EQ(o2.numbers, (std::vector<int>{1, 2}));
    EXPECT_EQ(o2.tail, seconds(2));
    done2->Close();
}

TEST(RetryTimer, SingleAttemptClosesAfterOneDelay) {
    ManualClock clock;
    auto done = std::make_shared<Signal>();
    auto attempts = newRetryTimer(1, DefaultRetryUnit, DefaultRetryCap, NoJitter, done, {.clock = &clock, .random = {}});
    Observed o = observe(clock, *attempts, {seconds(1)});
    EXPECT_EQ(o.numbers, std::vector<int>{1});
    EXPECT_EQ(o.tail, seconds(1));
    done->Close();
}

TEST(RetryTimer, DoneWhileWaitingToHandOutEndsTheSequence) {
    ManualClock clock;
    auto done = std::make_shared<Signal>();
    auto attempts = newRetryTimer(maxRetryAttempts, DefaultRetryUnit, DefaultRetryCap, NoJitter, done,
                                  {.clock = &clock, .random = {}});
    ASSERT_EQ(attempts->Recv(), 1);
    clock.WaitForTimers(1);
    clock.Advance(seconds(1));  // the task now waits to hand out 2
    done->Close();
    // Either nothing more, or at most the number it had already offered; never past it.
    std::vector<int> rest;
    while (auto n = attempts->Recv()) rest.push_back(*n);
    EXPECT_LE(rest.size(), 1u);
    EXPECT_TRUE(attempts->IsClosed());
}

TEST(RetryTimer, ContinuousStartsAtZeroAndIsCapped) {
    ManualClock clock;
    auto done = std::make_shared<Signal>();
    auto attempts = newRetryTimerContinous(DefaultRetryUnit, DefaultRetryCap, NoJitter, done,
                                           {.clock = &clock, .random = {}});
    // The wait after number n is 2^(n+1) seconds up to 30, so 0 is followed by 2s, and 4 by 30s
    // instead of 32s. The bounded timer above starts with 1s.
    std::vector<Duration> expect = {seconds(2), seconds(4), seconds(8), seconds(16), seconds(30), seconds(30)};
    Observed o = observe(clock, *attempts, expect);
    EXPECT_EQ(o.numbers, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(o.pauses, expect);
    // With no last number, only done ends this sequence; the loop then drains what was offered
    // until the channel closes.
    done->Close();
    while (attempts->Recv()) {
    }
}

TEST(Retryable, CodesAndStatuses) {
    for (const char* c : {"RequestError", "RequestTimeout", "Throttling", "ThrottlingException", "RequestLimitExceeded",
                          "RequestThrottled", "InternalError", "ExpiredToken", "ExpiredTokenException", "SlowDown"}) {
        EXPECT_TRUE(isS3CodeRetryable(c)) << c;
    }
    // Codes match by exact case: SlowDown is retried, slowdown is not.
    for (const char* c : {"NoSuchKey", "AccessDenied", "", "slowdown"}) EXPECT_FALSE(isS3CodeRetryable(c)) << c;
    for (int s : {429, 500, 502, 503, 504}) EXPECT_TRUE(isHTTPStatusRetryable(s)) << s;
    for (int s : {200, 400, 403, 404, 501, 505}) EXPECT_FALSE(isHTTPStatusRetryable(s)) << s;
}

TEST(Retryable, TransportErrors) {
    auto te = [](std::string text, bool timeout = false) -> Error {
        return http::TransportError("Get", "http://h:9000/b", std::move(text), timeout);
    };
    // The last two cases speak of a timeout yet are not retried: one is a plain Error, the other a
    // transport error with empty method and URL.
    struct Case {
        Error err;
        bool want;
    } cases[] = {
        {Error(), false},
        {te("Could not resolve host: nowhere.invalid"), true},
        {te("Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server"), true},
        {te("Connection closed by foreign host"), true},
        {te("read: i/o timeout"), true},
        {te("timeout awaiting response headers", true), true},
        {te("Operation timed out after 30000 milliseconds", true), true},
        {te("SSL certificate problem: unable to get local issuer certificate"), false},
        {Error::New("i/o timeout"), false},
        {http::TransportError("", "", "i/o timeout", false), false},
    };
    for (const auto& c : cases) EXPECT_EQ(isHTTPReqErrorRetryable(c.err), c.want) << (c.err ? c.err.Message() : "none");
}

}  // namespace
}  // namespace vorex::s3client
