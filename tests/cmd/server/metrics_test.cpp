/*
 * Checks the text served by the metrics handler by scraping it in-process and looking up single
 * series in the result. The path is the same in most tests: scrape() calls the handler with a fake
 * writer, samples() turns the text into a map, and value() reads one number from it. The histogram
 * and the published object layer are shared by the whole process, so tests compare readings before
 * and after, or withdraw the layer when done. Storage figures come from a fake object layer that
 * returns what the test gave it.
 */
#include "cmd/server/metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "cmd/objectlayer/fake_object_layer.h"
#include "cmd/util/http_stats.h"
#include "cmd/util/build_info.h"
#include "cmd/util/fake_response_writer.h"
#include "cmd/util/request_metrics.h"

namespace vorex {
namespace {

// An object layer that reports the storage figures a test sets.
class storageLayer final : public objtest::FakeObjectLayer {
public:
    explicit storageLayer(::vorex::StorageInfo si) : si_(std::move(si)) {}
    ::vorex::StorageInfo StorageInfo(const Context&) override { return si_; }

private:
    ::vorex::StorageInfo si_;
};

// Publishes a layer for one test and withdraws it after.
struct publishedLayer {
    explicit publishedLayer(std::shared_ptr<ObjectLayer> l) { setObjectLayer(std::move(l)); }
    ~publishedLayer() { setObjectLayer(nullptr); }
};

// The checks in here are non-fatal, so a wrong status or content type is recorded and the body
// still reaches the caller.
std::string scrape(const http::Handler& h) {
    http::Request r;
    r.Method = "GET";
    r.URL.Path = "/vorex/prometheus/metrics";
    utiltest::FakeResponseWriter w;
    h(w, r);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return w.body;
}

// Sample lines by series ("name{labels}"), with their values; a series seen
// twice fails the test.
std::map<std::string, std::string> samples(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Lines that start with # carry HELP and TYPE texts, not samples.
        if (line.empty() || line[0] == '#') continue;
        // The split is at the last space because a label value may itself hold spaces: `m{a="x y"}
        // 3` gives the series `m{a="x y"}` and the value `3`.
        const size_t sp = line.rfind(' ');
        const std::string series = line.substr(0, sp);
        EXPECT_TRUE(out.emplace(series, line.substr(sp + 1)).second) << "served twice: " << series;
    }
    return out;
}

// An absent series reads as -1, so "at least 0" proves that a series is served and "equal to -1"
// that it is not. This holds as long as the metrics asked for are never negative themselves.
double value(const std::map<std::string, std::string>& s, const std::string& series) {
    auto it = s.find(series);
    if (it == s.end()) return -1;
    return std::stod(it->second);
}

TEST(Metrics, BeforeTheObjectLayerNoDiskMetrics) {
    setObjectLayer(nullptr);
    // One observation makes sure that the GET series exists for the count check below.
    observeRequestDuration("GET", 0.002);
    http::Handler h = metricsHandler();
    const std::string text = scrape(h);
    auto s = samples(text);
    EXPECT_GE(value(s, "vorex_network_sent_bytes_total"), 0);
    EXPECT_GE(value(s, "vorex_network_received_bytes_total"), 0);
    // At least 1 and not exactly 1, because this gauge rises with each scrape.
    EXPECT_GE(value(s, "vorex_version_info{commit=\"" + std::string(buildCommitID) + "\",version=\"" +
                           std::string(buildVersion) + "\"}"),
              1);
    EXPECT_GE(value(s, "vorex_http_requests_duration_seconds_count{request_type=\"GET\"}"), 1);
    EXPECT_GE(value(s, "process_resident_memory_bytes"), 1);
    // The scrape counts itself as in flight while its own text is put together.
    EXPECT_GE(value(s, "metrics_handler_scrapes_in_flight"), 1);
    EXPECT_EQ(text.find("vorex_disk_"), std::string::npos);
    EXPECT_EQ(text.find("vorex_total_disks"), std::string::npos);
    EXPECT_EQ(text.find("vorex_offline_disks"), std::string::npos);
    // The help texts are the server's own.
    EXPECT_NE(text.find("# HELP vorex_network_sent_bytes_total Total number of bytes sent by current Vorex server "
                        "instance\n# TYPE vorex_network_sent_bytes_total counter\n"),
              std::string::npos);
    EXPECT_NE(text.find("# HELP vorex_http_requests_duration_seconds Time taken by requests served by current Vorex "
                        "server instance\n# TYPE vorex_http_requests_duration_seconds histogram\n"),
              std::string::npos);
}

TEST(Metrics, DiskFiguresByBackend) {
    // A single directory has no online or offline count, yet is served as 1 disk. For erasure the
    // total is the sum of both counts, so 3 online and 1 offline give 4.
    struct backendCase {
        const char* what;
        BackendType type;
        int online, offline;
        double disks, offlineDisks;  // -1: not served
    } cases[] = {
        {"one directory", BackendType::FS, 0, 0, 1, 0},
        {"4 drives, one gone", BackendType::Erasure, 3, 1, 4, 1},
        {"16 drives", BackendType::Erasure, 16, 0, 16, 0},
        {"no backend type", BackendType::Unknown, 0, 0, -1, -1},
    };
    http::Handler h = metricsHandler();
    for (const auto& c : cases) {
        ::vorex::StorageInfo si;
        si.Used = 100;
        si.Available = 900;
        si.Total = 1000;
        si.Backend.Type = c.type;
        si.Backend.OnlineDisks = c.online;
        si.Backend.OfflineDisks = c.offline;
        // Destroyed at the end of each pass, so the next case starts without this layer.
        publishedLayer p(std::make_shared<storageLayer>(si));
        auto s = samples(scrape(h));
        EXPECT_EQ(value(s, "vorex_total_disks"), c.disks) << c.what;
        EXPECT_EQ(value(s, "vorex_offline_disks"), c.offlineDisks) << c.what;
        // The storage figures are the same in all four cases, so the backend type alone decides
        // whether they are served.
        const bool served = c.disks >= 0;
        EXPECT_EQ(value(s, "vorex_disk_storage_used_bytes"), served ? 100 : -1) << c.what;
        EXPECT_EQ(value(s, "vorex_disk_storage_available_bytes"), served ? 900 : -1) << c.what;
        EXPECT_EQ(value(s, "vorex_disk_storage_total_bytes"), served ? 1000 : -1) << c.what;
        // No disk cache in this build.
        EXPECT_EQ(value(s, "vorex_disk_cache_storage_bytes"), -1) << c.what;
    }
}

TEST(Metrics, VersionGaugeGrowsWithEveryScrape) {
    http::Handler h = metricsHandler();
    const std::string series = "vorex_version_info{commit=\"" + std::string(buildCommitID) + "\",version=\"" +
                               std::string(buildVersion) + "\"}";
    double before = value(samples(scrape(h)), series);
    for (int i = 0; i < 3; ++i) {
        double now = value(samples(scrape(h)), series);
        // Strict growth is what counts here; the size of the step is left open.
        EXPECT_GT(now, before);
        before = now;
    }
}

// The statistics middleware's call with a measured duration of 2 ms.
TEST(Metrics, TwoMillisecondGetLandsInTheThreeMillisecondBucket) {
    http::Handler h = metricsHandler();
    // The bound is passed as text because it must match the label exactly as it is printed.
    auto bucket = [](const char* type, const char* le) {
        return std::string("vorex_http_requests_duration_seconds_bucket{request_type=\"") + type + "\",le=\"" + le +
               "\"}";
    };
    observeRequestDuration("GET", 0.0001);  // the series exists before the first reading
    // The histogram also holds GET observations from other tests, so the checks compare
    // differences and not absolute counts.
    auto before = samples(scrape(h));
    utiltest::FakeResponseWriter w;
    httpResponseRecorder rec(w);
    rec.WriteHeader(200);
    http::Request r;
    r.Method = "GET";
    requestStats.updateStats(r, rec, 0.002);
    auto after = samples(scrape(h));
    // Buckets are cumulative: 0.002 s is above 0.001, so that count stays, while each bound from
    // 0.003 up to +Inf rises by one.
    EXPECT_EQ(value(after, bucket("GET", "0.001")), value(before, bucket("GET", "0.001")));
    EXPECT_EQ(value(after, bucket("GET", "0.003")), value(before, bucket("GET", "0.003")) + 1);
    EXPECT_EQ(value(after, bucket("GET", "+Inf")), value(before, bucket("GET", "+Inf")) + 1);
    for (const char* le : {"0.005", "0.1", "0.5", "1"}) {
        EXPECT_EQ(value(after, bucket("GET", le)), value(before, bucket("GET", le)) + 1) << le;
    }

    // Methods the counters leave alone are observed under their own text.
    http::Request lower;
    lower.Method = "get";
    requestStats.updateStats(lower, rec, 0.002);
    http::Request options;
    options.Method = "OPTIONS";
    requestStats.updateStats(options, rec, 0.0005);
    auto s = samples(scrape(h));
    EXPECT_GE(value(s, bucket("get", "0.003")), 1);
    EXPECT_GE(value(s, bucket("OPTIONS", "0.001")), 1);
}

TEST(Metrics, InventedMethodsCannotGrowTheScrapeWithoutBound) {
    for (int i = 0; i < 500; ++i) observeRequestDuration("M" + std::to_string(i), 0.01);
    // PATCH comes after 500 invented names and must still get its own series. Of the invented ones
    // M0 comes early enough to be kept, while M499 arrives when the limit is used up.
    observeRequestDuration("PATCH", 0.01);
    auto& hist = *httpRequestDurationHistogram();
    EXPECT_LE(hist.Size(), 9 + requestTypeSeriesLimit);
    EXPECT_TRUE(hist.Has({"PATCH"}));
    EXPECT_TRUE(hist.Has({"M0"}));
    EXPECT_FALSE(hist.Has({"M499"}));
}

}  // namespace
}  // namespace vorex
