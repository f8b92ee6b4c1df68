// Traffic statistics of the HTTP server since the process started: bytes
// read from and written to client connections (ConnStats), and requests with
// their summed durations per method, all and successful (HTTPStats), with the
// records in which they leave the process (admin JSON, peer records).
//
// Thread safety: every counter is a lone atomic; any number of connections
// and requests update them at once without a lock. Readers see each value
// whole, but not one consistent moment across values.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/http/handler.h"

namespace vorex {

// JSON: "transferred" (the input total), "received" (the output total),
// "throughput" left out when zero (it always is).
struct ServerConnStats {
    uint64_t TotalInputBytes = 0;
    uint64_t TotalOutputBytes = 0;
    uint64_t Throughput = 0;
};

class ConnStats {
public:
    // Adds n (never negative) to the input or output total.
    void incInputBytes(int64_t n) { totalInputBytes.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed); }
    void incOutputBytes(int64_t n) { totalOutputBytes.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed); }
    uint64_t getTotalInputBytes() const { return totalInputBytes.load(std::memory_order_relaxed); }
    uint64_t getTotalOutputBytes() const { return totalOutputBytes.load(std::memory_order_relaxed); }
    ServerConnStats toServerConnStats() const { return {getTotalInputBytes(), getTotalOutputBytes(), 0}; }

private:
    std::atomic<uint64_t> totalInputBytes{0};
    std::atomic<uint64_t> totalOutputBytes{0};
};

std::unique_ptr<ConnStats> newConnStats();

// One counter pair: requests counted and the sum of their durations in seconds.
class HTTPMethodStats {
public:
    HTTPMethodStats() = default;
    HTTPMethodStats(const HTTPMethodStats& o) : Counter(o.Counter.load()), durationBits(o.durationBits.load()) {}
    HTTPMethodStats& operator=(const HTTPMethodStats&) = delete;

    void add(double seconds);
    double Duration() const;

    std::atomic<uint64_t> Counter{0};

private:
    std::atomic<uint64_t> durationBits{0};  // the bit pattern of a double; 0 is 0.0
};

// JSON: "count", "avgDuration" (whole seconds in the duration text form, "1m5s").
struct ServerHTTPMethodStats {
    uint64_t Count = 0;
    std::string AvgDuration;
};

// JSON keys "totalHEADs", "successHEADs", ... "successDELETEs", in this order.
struct ServerHTTPStats {
    ServerHTTPMethodStats TotalHEADStats;
    ServerHTTPMethodStats SuccessHEADStats;
    ServerHTTPMethodStats TotalGETStats;
    ServerHTTPMethodStats SuccessGETStats;
    ServerHTTPMethodStats TotalPUTStats;
    ServerHTTPMethodStats SuccessPUTStats;
    ServerHTTPMethodStats TotalPOSTStats;
    ServerHTTPMethodStats SuccessPOSTStats;
    ServerHTTPMethodStats TotalDELETEStats;
    ServerHTTPMethodStats SuccessDELETEStats;
};

// The response writer of the statistics middleware: remembers the status the
// answer carries. 0 until the handler sets one; a handler that writes (or
// flushes) without setting one sends 200, and that is what is recorded.
class httpResponseRecorder final : public http::ResponseWriterWrapper {
public:
    explicit httpResponseRecorder(http::ResponseWriter& w) : http::ResponseWriterWrapper(w) {}
    void WriteHeader(int code) override;
    io::WriteResult Write(std::span<const uint8_t> p) override;
    Error Flush() override;

    int respStatusCode = 0;
};

class HTTPStats {
public:
    // Counts one finished request by its method (exact, case-sensitive:
    // HEAD, GET, PUT, POST, DELETE; others change nothing); successful when
    // the recorded status is 2xx.
    void updateStats(const http::Request& r, const httpResponseRecorder& w, double durationSecs);
    // The averages, truncated to whole seconds.
    ServerHTTPStats toServerHTTPStats() const;

    HTTPMethodStats totalHEADs, successHEADs, totalGETs, successGETs, totalPUTs, successPUTs, totalPOSTs,
        successPOSTs, totalDELETEs, successDELETEs;
};

std::unique_ptr<HTTPStats> newHTTPStats();

// The process's counters, zero at start, never reset.
extern ConnStats connectionStats;
extern HTTPStats requestStats;

void to_json(nlohmann::ordered_json& j, const ServerConnStats& v);
void from_json(const nlohmann::ordered_json& j, ServerConnStats& v);
void to_json(nlohmann::ordered_json& j, const ServerHTTPStats& v);
void from_json(const nlohmann::ordered_json& j, ServerHTTPStats& v);

}  // namespace vorex
