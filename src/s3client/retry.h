// Retry policy of the object-storage client: the bounded attempt sequence of
// every request, the endless one of notification listening, and which
// failures are worth another attempt.
//
// A sequence is an unbuffered queue fed by its own timer task: a number is
// handed out only when the consumer asks for it. The consumer closes `done`
// whenever it stops taking numbers, which ends the task.
//
// Thread safety: the tables are constant; the predicates are pure. One timer
// task per sequence, the consumer its only reader.
#pragma once

#include <memory>
#include <string_view>

#include "base/chan.h"
#include "base/error.h"
#include "base/retry_timer.h"
#include "base/sync.h"
#include "base/time.h"

namespace vorex::s3client {

// Attempts of a request whose body can be rewound (else 1).
inline constexpr int maxRetryAttempts = 10;
// The back-off the client passes everywhere: unit 1 s, cap 30 s, full jitter.
inline constexpr Duration DefaultRetryUnit = std::chrono::seconds(1);
inline constexpr Duration DefaultRetryCap = std::chrono::seconds(30);
inline constexpr double MaxJitter = 1.0;
inline constexpr double NoJitter = 0.0;

// The numbers 1 .. maxAttempts, with the delay for index i after number i+1;
// after the last number the task still waits its delay, then closes the
// sequence. Jitter is clamped to [0, 1].
std::shared_ptr<Chan<int>> newRetryTimer(int maxAttempts, Duration unit, Duration cap, double jitter,
                                         std::shared_ptr<const Signal> done, RetryTimerOptions options = {});
// The numbers 0, 1, 2, ... without end; the pause before n is the delay for n.
std::shared_ptr<Chan<int>> newRetryTimerContinous(Duration unit, Duration cap, double jitter,
                                                  std::shared_ptr<const Signal> done,
                                                  RetryTimerOptions options = {});

bool isS3CodeRetryable(std::string_view code);
bool isHTTPStatusRetryable(int status);
// True for transport failures worth another attempt: name lookups, refused
// or dropped connections and time-outs; false for any error that is not a
// transport error (whatever its text) and for TLS certificate refusals.
bool isHTTPReqErrorRetryable(const Error& err);

}  // namespace vorex::s3client
