/*
 * Exercises metric registration, gathering, text rendering and HTTP serving through their public
 * results. Samples start in a labelled vector or a collector with canned samples, pass through a
 * registry's Gather into families plus a list of errors, and are compared as rendered text or as a
 * recorded HTTP response. Each test builds its own registries, except the last, which reads the
 * process-wide default one. Gathering reports a bad sample as an error and still returns the good
 * ones, and several tests check both halves of that result.
 */
#include "pkg/prometheus/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "pkg/prometheus/http.h"

namespace vorex::prometheus {
namespace {

// In-memory response that keeps the first status code it is given. A Write before any WriteHeader
// sets 200, so a later code can't replace it, and status 0 means nothing has been sent yet.
class recorder final : public http::ResponseWriter {
public:
    http::Header& Header() override { return header; }
    void WriteHeader(int code) override {
        if (status == 0) status = code;
    }
    io::WriteResult Write(std::span<const uint8_t> p) override {
        if (status == 0) status = 200;
        body.append(reinterpret_cast<const char*>(p.data()), p.size());
        return {p.size(), {}};
    }
    Error Flush() override { return {}; }
    bool ClientGone() const override { return false; }
    bool HeaderWritten() const override { return status != 0; }

    http::Header header;
    std::string body;
    int status = 0;
};

// A collector of fixed samples.
class fixedCollector final : public Collector {
public:
    fixedCollector(DescPtr d, std::vector<Sample> s) : d_(std::move(d)), s_(std::move(s)) {}
    // Announces only d_, while the samples may carry other descriptors. Tests use this to get
    // repeated or malformed series past registration, so that the problem first shows up in
    // Gather.
    void Describe(std::vector<DescPtr>& out) const override { out.push_back(d_); }
    // Appends copies and leaves s_ intact, so repeated gathers yield the same samples.
    void Collect(std::vector<Sample>& out) override { out.insert(out.end(), s_.begin(), s_.end()); }

private:
    DescPtr d_;
    std::vector<Sample> s_;
};

TEST(PrometheusText, FamiliesInTheExpositionFormat) {
    Registry reg;
    // The bounds are given out of order on purpose; the expected output lists them ascending.
    auto h = NewHistogramVec({"", "", "req_seconds", "Time taken", {0.5, 0.125, 0.25}}, {"method"});
    h->WithLabelValues({"GET"}).Observe(0.0625);
    h->WithLabelValues({"GET"}).Observe(0.25);  // a bound counts in its own bucket
    h->WithLabelValues({"GET"}).Observe(7);
    // The labels are declared as version, commit but rendered sorted by name, so commit comes
    // first. The empty middle part of the name adds no extra underscore.
    auto g = NewGaugeVec({"app", "", "version_info", "Version, \\ and\nnewline"}, {"version", "commit"});
    g->WithLabelValues({"v\"1\"\\\n", "abc"}).Set(3);
    auto d = NewDesc("app_net_sent_bytes_total", "Bytes sent");
    reg.MustRegister(h);
    reg.MustRegister(g);
    reg.MustRegister(std::make_shared<fixedCollector>(
        NewDesc("app_stats", "Stats"), std::vector<Sample>{NewConstMetric(d, MetricType::Counter, 1e21)}));
    GatherResult res = reg.Gather();
    EXPECT_TRUE(res.errors.empty());
    // Families come out sorted by name, not in registration order. Bucket counts are cumulative:
    // 0.0625 falls under 0.125, giving 1; 0.25 raises the next bucket to 2; 0.5 adds nothing; 7 is
    // counted only in +Inf, giving 3. The sum is 0.0625 + 0.25 + 7 = 7.3125, values a double holds
    // exactly, so comparing text is reliable.
    EXPECT_EQ(WriteText(res.families),
              "# HELP app_net_sent_bytes_total Bytes sent\n"
              "# TYPE app_net_sent_bytes_total counter\n"
              "app_net_sent_bytes_total 1e+21\n"
              "# HELP app_version_info Version, \\\\ and\\nnewline\n"
              "# TYPE app_version_info gauge\n"
              "app_version_info{commit=\"abc\",version=\"v\\\"1\\\"\\\\\\n\"} 3\n"
              "# HELP req_seconds Time taken\n"
              "# TYPE req_seconds histogram\n"
              "req_seconds_bucket{method=\"GET\",le=\"0.125\"} 1\n"
              "req_seconds_bucket{method=\"GET\",le=\"0.25\"} 2\n"
              "req_seconds_bucket{method=\"GET\",le=\"0.5\"} 2\n"
              "req_seconds_bucket{method=\"GET\",le=\"+Inf\"} 3\n"
              "req_seconds_sum{method=\"GET\"} 7.3125\n"
              "req_seconds_count{method=\"GET\"} 3\n");
}

TEST(PrometheusText, Values) {
    // 18446744073709551615.0 has no exact double and rounds to 2^64, which is why its expected
    // text ends in 6.
    const struct {
        double v;
        const char* text;
    } cases[] = {
        {0, "0"},
        {4, "4"},
        {0.003, "0.003"},
        {-2.5, "-2.5"},
        {18446744073709551615.0, "18446744073709551616"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::nan(""), "NaN"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatValue(c.v), c.text) << c.v;
}

TEST(PrometheusRegistry, RefusesBadAndDuplicateCollectors) {
    Registry reg;
    auto a = NewGaugeVec({"", "", "x_total", "x"}, {});
    // Register returns an error that tests false on success, so EXPECT_FALSE here means the
    // collector was accepted.
    EXPECT_FALSE(reg.Register(a));
    EXPECT_TRUE(reg.Register(a));                                     // twice
    EXPECT_TRUE(reg.Register(NewGaugeVec({"", "", "x_total", "other"}, {})));  // same name
    EXPECT_TRUE(reg.Register(NewGaugeVec({"", "", "1x", "bad name"}, {})));
    EXPECT_TRUE(reg.Register(NewGaugeVec({"", "", "y", "bad label"}, {"a-b"})));
    EXPECT_TRUE(reg.Register(NewGaugeVec({"", "", "z", "reserved label"}, {"__z"})));
    EXPECT_TRUE(reg.Register(nullptr));
    // A second registry takes the same collector.
    Registry other;
    EXPECT_FALSE(other.Register(a));
}

TEST(PrometheusRegistry, GatherReportsRepeatsAndBadCardinality) {
    auto d = NewDesc("dup", "dup", {"k"});
    Registry reg;
    // The first sample is kept. The second repeats k="a" and the third gives two values for one
    // label, so each adds one error and the family keeps the single value 1.
    reg.MustRegister(std::make_shared<fixedCollector>(
        NewDesc("c", "c"),
        std::vector<Sample>{NewConstMetric(d, MetricType::Gauge, 1, {"a"}), NewConstMetric(d, MetricType::Gauge, 2, {"a"}),
                            NewConstMetric(d, MetricType::Gauge, 3, {"a", "extra"})}));
    GatherResult res = reg.Gather();
    EXPECT_EQ(res.errors.size(), 2u);
    // The size checks are ASSERTs because the lines after them index into these vectors.
    ASSERT_EQ(res.families.size(), 1u);
    ASSERT_EQ(res.families[0].Metrics.size(), 1u);
    EXPECT_EQ(res.families[0].Metrics[0].Value, 1);
}

TEST(PrometheusGatherers, FirstCopyOfASeriesWins) {
    auto g = NewGaugeVec({"", "", "shared", "shared"}, {"k"});
    g->WithLabelValues({"a"}).Set(1);
    // A separate descriptor object with the same name, help and label as g's; the two still merge
    // into one family.
    auto second = NewDesc("shared", "shared", {"k"});
    auto r1 = std::make_shared<Registry>();
    auto r2 = std::make_shared<Registry>();
    r1->MustRegister(g);
    r2->MustRegister(std::make_shared<fixedCollector>(
        NewDesc("c", "c"), std::vector<Sample>{NewConstMetric(second, MetricType::Gauge, 9, {"a"}),
                                               NewConstMetric(second, MetricType::Gauge, 5, {"b"})}));
    // Order matters: r1 comes first, so its a=1 stays and r2's a=9 becomes the one error, while
    // b=5 has no rival and is added.
    Gatherers both({r1, r2});
    GatherResult res = both.Gather();
    EXPECT_EQ(res.errors.size(), 1u);
    EXPECT_EQ(WriteText(res.families),
              "# HELP shared shared\n# TYPE shared gauge\nshared{k=\"a\"} 1\nshared{k=\"b\"} 5\n");
}

TEST(PrometheusHTTP, ContinueOnErrorServesWhatWasGathered) {
    auto d = NewDesc("dup", "dup");
    auto reg = std::make_shared<Registry>();
    // Two samples of one unlabelled series: the first is served and the second causes a gather
    // error, which the two handler modes below treat differently.
    reg->MustRegister(std::make_shared<fixedCollector>(
        NewDesc("c", "c"),
        std::vector<Sample>{NewConstMetric(d, MetricType::Gauge, 1), NewConstMetric(d, MetricType::Gauge, 2)}));
    http::Request r;
    r.Method = "GET";
    {
        recorder w;
        HandlerFor(reg, {ErrorHandling::ContinueOnError})(w, r);
        EXPECT_EQ(w.status, 200);
        EXPECT_EQ(w.header.Get("Content-Type"), textContentType);
        EXPECT_EQ(w.body, "# HELP dup dup\n# TYPE dup gauge\ndup 1\n");
    }
    {
        recorder w;
        HandlerFor(reg, {ErrorHandling::HTTPErrorOnError})(w, r);
        EXPECT_EQ(w.status, 500);
    }
    // Nothing gathered at all: an error even when continuing.
    auto empty = std::make_shared<Registry>();
    // The descriptor has no labels, so a sample with one label value is rejected and no family
    // remains.
    empty->MustRegister(std::make_shared<fixedCollector>(
        NewDesc("c", "c"), std::vector<Sample>{NewConstMetric(d, MetricType::Gauge, 1, {"no such label"})}));
    recorder w;
    HandlerFor(empty, {ErrorHandling::ContinueOnError})(w, r);
    EXPECT_EQ(w.status, 500);
}

TEST(PrometheusHTTP, InstrumentationCountsScrapesByStatus) {
    auto reg = std::make_shared<Registry>();
    // The handler's own metrics are registered in the same registry it serves, so they appear in
    // its scrapes.
    InstrumentedHandler ih = InstrumentMetricHandler(*reg, HandlerFor(reg, {ErrorHandling::ContinueOnError}));
    ASSERT_FALSE(ih.err);
    http::Request r;
    r.Method = "GET";
    recorder w1, w2;
    ih.handler(w1, r);
    ih.handler(w2, r);
    // The second scrape sees the first one counted and itself in flight.
    EXPECT_NE(w2.body.find("metrics_handler_scrapes_total{code=\"200\"} 1\n"), std::string::npos) << w2.body;
    // The in-flight value of 1 is the second scrape itself; the first has already left the gauge.
    EXPECT_NE(w2.body.find("metrics_handler_scrapes_in_flight 1\n"), std::string::npos) << w2.body;
    // Registering twice in one registry fails and leaves the handler bare.
    InstrumentedHandler again = InstrumentMetricHandler(*reg, [](http::ResponseWriter&, http::Request&) {});
    EXPECT_TRUE(again.err);
    EXPECT_TRUE(again.handler);
}

TEST(PrometheusHistogram, ConcurrentObservationsAreAllCounted) {
    // The observed 0.002 lies between the two bounds, so the first bucket must stay at 0 and the
    // second must hold every observation.
    auto h = NewHistogramVec({"", "", "h", "h", {0.001, 0.003}}, {"m"});
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        ts.emplace_back([&, t] {
            // The series is looked up on each pass, so the threads also race on creating it. Odd t
            // uses GET and even t PUT, which gives each series two threads and 2 * 10000 = 20000
            // observations.
            for (int i = 0; i < 10000; ++i) h->WithLabelValues({t % 2 ? "GET" : "PUT"}).Observe(0.002);
        });
    }
    // Joining before Collect ensures that no observation is still under way when the totals are
    // read.
    for (auto& t : ts) t.join();
    std::vector<Sample> out;
    h->Collect(out);
    ASSERT_EQ(out.size(), 2u);
    for (const Sample& s : out) {
        EXPECT_EQ(s.metric.SampleCount, 20000u);
        EXPECT_EQ(s.metric.Buckets[0].CumulativeCount, 0u);
        EXPECT_EQ(s.metric.Buckets[1].CumulativeCount, 20000u);
        // 20000 * 0.002 = 40, with a tolerance because 0.002 is inexact in binary and rounding
        // errors build up over the additions.
        EXPECT_NEAR(s.metric.SampleSum, 40.0, 1e-6);
    }
    EXPECT_EQ(h->Size(), 2u);
}

TEST(PrometheusProcess, DefaultRegistryHoldsTheProcessFigures) {
    std::string text = WriteText(DefaultRegistry().Gather().families);
    for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
                             "process_max_fds", "process_start_time_seconds", "process_virtual_memory_bytes"}) {
        // The trailing space makes the whole name match, not just the start of a longer one.
        // Values are left unchecked because they vary by machine and run.
        EXPECT_NE(text.find(std::string("# TYPE ") + name + " "), std::string::npos) << name;
    }
}

}  // namespace
}  // namespace vorex::prometheus
