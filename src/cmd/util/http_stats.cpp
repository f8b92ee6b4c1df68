/*
 * Counts requests and their durations per HTTP method and turns the sums into averages and JSON.
 * httpResponseRecorder notes the status on its way to the client; updateStats later reads it to
 * decide whether the success pair moves along with the total pair. toServerHTTPStats copies the
 * live atomics into plain records, which the JSON functions write and read back. Two tables of
 * member pointers drive the loops, so the per-method steps are written once.
 */
#include "cmd/util/http_stats.h"

#include <bit>
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "cmd/util/request_metrics.h"

namespace vorex {

ConnStats connectionStats;
HTTPStats requestStats;

namespace {

// The one list of the ten pairs: JSON key, counter pair and outgoing field, in order.
struct pairField {
    const char* key;
    HTTPMethodStats HTTPStats::*stats;
    ServerHTTPMethodStats ServerHTTPStats::*out;
};

// A new method needs two rows here and one in kMethods; toServerHTTPStats and the JSON functions
// for ServerHTTPStats loop over this table and need no change.
constexpr pairField kPairs[] = {
    {"totalHEADs", &HTTPStats::totalHEADs, &ServerHTTPStats::TotalHEADStats},
    {"successHEADs", &HTTPStats::successHEADs, &ServerHTTPStats::SuccessHEADStats},
    {"totalGETs", &HTTPStats::totalGETs, &ServerHTTPStats::TotalGETStats},
    {"successGETs", &HTTPStats::successGETs, &ServerHTTPStats::SuccessGETStats},
    {"totalPUTs", &HTTPStats::totalPUTs, &ServerHTTPStats::TotalPUTStats},
    {"successPUTs", &HTTPStats::successPUTs, &ServerHTTPStats::SuccessPUTStats},
    {"totalPOSTs", &HTTPStats::totalPOSTs, &ServerHTTPStats::TotalPOSTStats},
    {"successPOSTs", &HTTPStats::successPOSTs, &ServerHTTPStats::SuccessPOSTStats},
    {"totalDELETEs", &HTTPStats::totalDELETEs, &ServerHTTPStats::TotalDELETEStats},
    {"successDELETEs", &HTTPStats::successDELETEs, &ServerHTTPStats::SuccessDELETEStats},
};

// The methods counted, each with its total and success pair.
struct methodPairs {
    const char* method;
    HTTPMethodStats HTTPStats::*total;
    HTTPMethodStats HTTPStats::*success;
};

constexpr methodPairs kMethods[] = {
    {"HEAD", &HTTPStats::totalHEADs, &HTTPStats::successHEADs},
    {"GET", &HTTPStats::totalGETs, &HTTPStats::successGETs},
    {"PUT", &HTTPStats::totalPUTs, &HTTPStats::successPUTs},
    {"POST", &HTTPStats::totalPOSTs, &HTTPStats::successPOSTs},
    {"DELETE", &HTTPStats::totalDELETEs, &HTTPStats::successDELETEs},
};

}  // namespace

std::unique_ptr<ConnStats> newConnStats() {
    return std::make_unique<ConnStats>();
}

std::unique_ptr<HTTPStats> newHTTPStats() {
    return std::make_unique<HTTPStats>();
}

// The sum is a double stored as its bits, so an integer fetch_add would corrupt it. Adding 0.5 to
// a stored 1.25 swaps in the bits of 1.75.
void HTTPMethodStats::add(double seconds) {
    uint64_t old = durationBits.load(std::memory_order_relaxed);
    for (;;) {
        uint64_t sum = std::bit_cast<uint64_t>(std::bit_cast<double>(old) + seconds);
        // A failed exchange loads the current bits into `old`, so the next round adds to what
        // another request just stored and no duration is lost.
        if (durationBits.compare_exchange_weak(old, sum, std::memory_order_relaxed)) return;
    }
}

double HTTPMethodStats::Duration() const {
    return std::bit_cast<double>(durationBits.load(std::memory_order_relaxed));
}

// A later code replaces an earlier one only while HeaderWritten() is false, so the test comes
// before the call is forwarded.
void httpResponseRecorder::WriteHeader(int code) {
    if (!HeaderWritten()) respStatusCode = code;
    http::ResponseWriterWrapper::WriteHeader(code);
}

io::WriteResult httpResponseRecorder::Write(std::span<const uint8_t> p) {
    // The first write sends the implicit 200; the client sees a success.
    if (respStatusCode == 0 && !HeaderWritten()) respStatusCode = http::StatusOK;
    return http::ResponseWriterWrapper::Write(p);
}

Error httpResponseRecorder::Flush() {
    if (respStatusCode == 0 && !HeaderWritten()) respStatusCode = http::StatusOK;
    return http::ResponseWriterWrapper::Flush();
}

void HTTPStats::updateStats(const http::Request& r, const httpResponseRecorder& w, double durationSecs) {
    // A 304 or a 404 moves only the total pair.
    const bool success = w.respStatusCode >= 200 && w.respStatusCode <= 299;
    // Runs before the table lookup, so a method without a row, such as OPTIONS, is still observed
    // here.
    observeRequestDuration(r.Method, durationSecs);
    for (const auto& m : kMethods) {
        if (r.Method != m.method) continue;
        HTTPMethodStats& total = this->*m.total;
        total.Counter.fetch_add(1, std::memory_order_relaxed);
        total.add(durationSecs);
        if (success) {
            HTTPMethodStats& ok = this->*m.success;
            ok.Counter.fetch_add(1, std::memory_order_relaxed);
            ok.add(durationSecs);
        }
        return;
    }
}

ServerHTTPStats HTTPStats::toServerHTTPStats() const {
    const HTTPStats& self = *this;
    ServerHTTPStats out;
    for (const auto& f : kPairs) {
        const HTTPMethodStats& s = self.*f.stats;
        // Loaded once, so the reported count and the divisor agree while other requests are being
        // added.
        uint64_t n = s.Counter.load(std::memory_order_relaxed);
        // The zero test avoids dividing by zero. Two requests summing to 131 s average 65.5, cut
        // to 65 and printed as "1m5s"; averages under a second become 0.
        int64_t avg = n == 0 ? 0 : static_cast<int64_t>(s.Duration() / static_cast<double>(n));
        out.*f.out = {n, DurationString(std::chrono::seconds(avg))};
    }
    return out;
}

void to_json(nlohmann::ordered_json& j, const ServerConnStats& v) {
    j = nlohmann::ordered_json::object();
    j["transferred"] = v.TotalInputBytes;
    j["received"] = v.TotalOutputBytes;
    // A key left out here reads back as 0 through the default in from_json.
    if (v.Throughput != 0) j["throughput"] = v.Throughput;
}

void from_json(const nlohmann::ordered_json& j, ServerConnStats& v) {
    v = {};
    v.TotalInputBytes = j.value("transferred", uint64_t{0});
    v.TotalOutputBytes = j.value("received", uint64_t{0});
    v.Throughput = j.value("throughput", uint64_t{0});
}

void to_json(nlohmann::ordered_json& j, const ServerHTTPStats& v) {
    j = nlohmann::ordered_json::object();
    // ordered_json keeps insertion order, so the rows of kPairs fix the order of the keys.
    for (const auto& f : kPairs) {
        const ServerHTTPMethodStats& s = v.*f.out;
        j[f.key] = {{"count", s.Count}, {"avgDuration", s.AvgDuration}};
    }
}

void from_json(const nlohmann::ordered_json& j, ServerHTTPStats& v) {
    v = {};
    for (const auto& f : kPairs) {
        auto it = j.find(f.key);
        // A missing or non-object pair keeps the zero count and empty text set by the reset above.
        if (it == j.end() || !it->is_object()) continue;
        ServerHTTPMethodStats& s = v.*f.out;
        s.Count = it->value("count", uint64_t{0});
        s.AvgDuration = it->value("avgDuration", std::string());
    }
}

}  // namespace vorex
