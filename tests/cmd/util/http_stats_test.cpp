/*
 * Feeds made-up finished requests through a response recorder into per-method counters, then reads
 * back the totals, the averages and their JSON text. The status has to be on the recorder before
 * updateStats runs, because success is judged from it. The tests build their own counters, except
 * the handler test, which goes through the process-wide requestStats and so compares differences.
 * Connection byte counters are checked beside them, under threads and as JSON.
 */
#include "cmd/util/http_stats.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/server/http_middleware.h"
#include "cmd/util/fake_response_writer.h"

namespace vorex {
namespace {

struct finished {
    const char* method;
    int status;  // 0: the handler sets none
    // Handed straight to updateStats, so no clock is involved and the averages are the same on
    // every run.
    double seconds;
};

// Feeds the requests through a recorder as the statistics middleware does.
ServerHTTPStats record(const std::vector<finished>& reqs) {
    auto s = newHTTPStats();
    for (const auto& f : reqs) {
        // A recorder keeps the first status it is given, so each request needs one of its own.
        utiltest::FakeResponseWriter w;
        httpResponseRecorder rec(w);
        if (f.status != 0) rec.WriteHeader(f.status);
        http::Request r;
        r.Method = f.method;
        s->updateStats(r, rec, f.seconds);
    }
    return s->toServerHTTPStats();
}

TEST(HTTPStats, EmptyStatsAreZero) {
    // ordered_json keeps the fields in the order they were written, so the keys can be compared by
    // position. Checking the size first keeps keys[i] inside the array.
    nlohmann::ordered_json j = record({});
    ASSERT_EQ(j.size(), 10u);
    const char* keys[] = {"totalHEADs", "successHEADs", "totalGETs",    "successGETs",  "totalPUTs",
                          "successPUTs", "totalPOSTs",  "successPOSTs", "totalDELETEs", "successDELETEs"};
    size_t i = 0;
    for (auto it = j.begin(); it != j.end(); ++it, ++i) {
        EXPECT_EQ(it.key(), keys[i]);
        EXPECT_EQ(it.value().dump(), R"({"count":0,"avgDuration":"0s"})");
    }
}

TEST(HTTPStats, CountsByMethodAndSuccess) {
    // The 404 and the 304 count towards the GET total but not its successes, while 204 and 206 do
    // count as successes.
    ServerHTTPStats s = record({
        {"GET", 200, 1.2},
        {"GET", 200, 2.9},
        {"GET", 404, 10},
        {"GET", 304, 10},
        {"PUT", 200, 3},
        {"POST", 204, 7},
        {"DELETE", 500, 1},
        {"HEAD", 206, 65},
        {"OPTIONS", 200, 1},  // not counted
        {"get", 200, 1},      // methods match exactly
    });
    EXPECT_EQ(s.TotalGETStats.Count, 4u);
    EXPECT_EQ(s.TotalGETStats.AvgDuration, "6s");  // 24.1 / 4
    EXPECT_EQ(s.SuccessGETStats.Count, 2u);
    EXPECT_EQ(s.SuccessGETStats.AvgDuration, "2s");  // 4.1 / 2, truncated
    EXPECT_EQ(s.TotalPUTStats.Count, 1u);
    EXPECT_EQ(s.SuccessPUTStats.AvgDuration, "3s");
    EXPECT_EQ(s.SuccessPOSTStats.Count, 1u);
    EXPECT_EQ(s.SuccessPOSTStats.AvgDuration, "7s");
    EXPECT_EQ(s.TotalDELETEStats.Count, 1u);
    EXPECT_EQ(s.SuccessDELETEStats.Count, 0u);
    EXPECT_EQ(s.SuccessHEADStats.AvgDuration, "1m5s");
}

TEST(HTTPStats, AverageDurationText) {
    struct {
        double seconds;
        const char* text;
    } cases[] = {{0, "0s"}, {0.9, "0s"}, {65, "1m5s"}, {3725, "1h2m5s"}, {7200, "2h0m0s"}};
    // One request per row makes the average equal its duration: 0.9 is cut to 0s rather than
    // rounded, 3725 is 3600 + 2*60 + 5, and 7200 still spells out its zero minutes and seconds.
    for (const auto& c : cases) {
        EXPECT_EQ(record({{"GET", 200, c.seconds}}).TotalGETStats.AvgDuration, c.text) << c.seconds;
    }
}

TEST(HTTPStats, ImplicitStatusOfAWrittenBodyCountsAsSuccess) {
    auto s = newHTTPStats();
    http::Request r;
    r.Method = "GET";
    {
        utiltest::FakeResponseWriter w;
        httpResponseRecorder rec(w);
        ASSERT_FALSE(rec.WriteString("body").err);
        EXPECT_EQ(rec.respStatusCode, 200);
        rec.WriteHeader(500);  // too late: the wire has 200
        EXPECT_EQ(rec.respStatusCode, 200);
        s->updateStats(r, rec, 1);
    }
    {
        // The other order: an explicit 404 ahead of the body is not replaced by the implicit 200.
        utiltest::FakeResponseWriter w;
        httpResponseRecorder rec(w);
        rec.WriteHeader(404);
        ASSERT_FALSE(rec.WriteString("missing").err);
        EXPECT_EQ(rec.respStatusCode, 404);
        s->updateStats(r, rec, 1);
    }
    auto out = s->toServerHTTPStats();
    EXPECT_EQ(out.TotalGETStats.Count, 2u);
    EXPECT_EQ(out.SuccessGETStats.Count, 1u);
}

TEST(HTTPStats, ConcurrentAdditionsAreNotLost) {
    auto s = newHTTPStats();
    auto c = newConnStats();
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t) {
        // Each thread has its own recorder and request; only s and c are shared.
        ts.emplace_back([&] {
            utiltest::FakeResponseWriter w;
            httpResponseRecorder rec(w);
            rec.WriteHeader(200);
            http::Request r;
            r.Method = "PUT";
            for (int i = 0; i < 10000; ++i) {
                s->updateStats(r, rec, 0.5);
                c->incInputBytes(3);
                c->incOutputBytes(5);
            }
        });
    }
    for (auto& t : ts) t.join();
    // 8 threads of 10000 rounds give 80000 additions. 0.5 and its running sums are exact in
    // binary, so 40000.0 holds in whatever order they were added.
    EXPECT_EQ(s->successPUTs.Counter.load(), 80000u);
    EXPECT_DOUBLE_EQ(s->successPUTs.Duration(), 40000.0);
    EXPECT_EQ(c->getTotalInputBytes(), 240000u);
    EXPECT_EQ(c->getTotalOutputBytes(), 400000u);
}

TEST(ConnStats, JSONNeverHoldsThroughput) {
    auto c = newConnStats();
    c->incInputBytes(10);
    c->incOutputBytes(20);
    nlohmann::ordered_json j = c->toServerConnStats();
    // The whole text is compared, so one more field in the JSON would fail here.
    EXPECT_EQ(j.dump(), R"({"transferred":10,"received":20})");
    auto back = j.get<ServerConnStats>();
    EXPECT_EQ(back.TotalInputBytes, 10u);
    EXPECT_EQ(back.TotalOutputBytes, 20u);

    ServerHTTPStats h = record({{"GET", 200, 3}});
    nlohmann::ordered_json hj = h;
    auto hb = hj.get<ServerHTTPStats>();
    EXPECT_EQ(hb.SuccessGETStats.Count, 1u);
    EXPECT_EQ(hb.SuccessGETStats.AvgDuration, "3s");
}

TEST(HTTPStatsHandler, RecordsEveryRequestOnce) {
    // The counters keep what earlier requests in this process added, so only the growth since this
    // copy is checked.
    HTTPStats before = requestStats;
    auto h = setHTTPStatsHandler([](http::ResponseWriter& w, http::Request& r) {
        if (r.URL.Path == "/missing") w.WriteHeader(404);
        ignoreError(w.WriteString("x").err, "a fake writer does not fail");
    });
    for (const char* path : {"/a", "/missing", "/b"}) {
        utiltest::FakeResponseWriter w;
        http::Request r;
        r.Method = "DELETE";
        r.URL.Path = path;
        h(w, r);
    }
    EXPECT_EQ(requestStats.totalDELETEs.Counter.load() - before.totalDELETEs.Counter.load(), 3u);
    EXPECT_EQ(requestStats.successDELETEs.Counter.load() - before.successDELETEs.Counter.load(), 2u);
}

}  // namespace
}  // namespace vorex
