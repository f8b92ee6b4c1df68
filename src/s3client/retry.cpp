#include "s3client/retry.h"

#include <array>

#include "base/http/client.h"
#include "base/task.h"

namespace vorex::s3client {

namespace {

constexpr std::array<std::string_view, 10> retryableCodes = {
    "RequestError",         "RequestTimeout", "Throttling",    "ThrottlingException",    "RequestLimitExceeded",
    "RequestThrottled",     "InternalError",  "ExpiredToken",  "ExpiredTokenException",  "SlowDown",
};

constexpr std::array<int, 5> retryableStatuses = {429, 500, 502, 503, 504};

// Texts of the HTTP client for failures that another attempt may cure. The
// lookup and connect texts stand for the inner DNS and network errors; the
// rest are the connection-drop and time-out texts.
constexpr std::string_view retryableTransportTexts[] = {
    "Could not resolve",  // name lookup failed
    "Failed to connect",  // refused, unreachable network
    "Couldn't connect",
    "Connection closed by foreign host",
    "Connection reset",
    "Connection was reset",
    "Empty reply from server",
    "Recv failure",
    "Send failure",
    "TLS handshake timeout",
    "SSL connection timeout",
    "i/o timeout",
    "connection timed out",
    "Connection timed out",
    "Operation timed out",
    "timeout awaiting response headers",
};

double clampJitter(double jitter) {
    if (!(jitter >= 0)) return NoJitter;  // NaN too
    if (jitter > MaxJitter) return MaxJitter;
    return jitter;
}

}  // namespace

std::shared_ptr<Chan<int>> newRetryTimer(int maxAttempts, Duration unit, Duration cap, double jitter,
                                         std::shared_ptr<const Signal> done, RetryTimerOptions options) {
    jitter = clampJitter(jitter);
    auto attempts = MakeChan<int>(0);
    go([attempts, maxAttempts, unit, cap, jitter, done = std::move(done), options = std::move(options)] {
        for (int i = 0; i < maxAttempts; ++i) {
            if (!attempts->SendUntil(i + 1, *done)) break;
            Duration d = retryTimerDelay(i, unit, cap, jitter, options.random);
            // A manual clock fires a zero wait only at its next Advance; skip it.
            if (d > Duration::zero() && !options.clock->Sleep(d, *done)) break;
        }
        attempts->Close();
    });
    return attempts;
}

std::shared_ptr<Chan<int>> newRetryTimerContinous(Duration unit, Duration cap, double jitter,
                                                  std::shared_ptr<const Signal> done,
                                                  RetryTimerOptions options) {
    // The shared timer hands out 0, 1, ... with the delay for n before n,
    // the exponent limited to 30: exactly this sequence.
    return newRetryTimerWithJitter(unit, cap, clampJitter(jitter), std::move(done), std::move(options));
}

bool isS3CodeRetryable(std::string_view code) {
    for (auto c : retryableCodes) {
        if (c == code) return true;
    }
    return false;
}

bool isHTTPStatusRetryable(int status) {
    for (int s : retryableStatuses) {
        if (s == status) return true;
    }
    return false;
}

bool isHTTPReqErrorRetryable(const Error& err) {
    if (!err) return false;
    auto* te = err.As<http::TransportError>();
    if (!te || te->Op.empty() || te->URL.empty()) return false;
    if (te->IsTimeout) return true;
    for (auto t : retryableTransportTexts) {
        if (te->Text.find(t) != std::string::npos) return true;
    }
    return false;
}

}  // namespace vorex::s3client
