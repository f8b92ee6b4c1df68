// The client side of the load benchmarks (bench/http/run.sh): vorex's HTTP
// client against a URL, for comparison with the curl command-line tool and wrk
// on the same server in the same run.
//
//   vorex_http_bench_client get URL        one GET read to the end; prints bytes/s
//   vorex_http_bench_client rtt URL N      N sequential GETs; prints mean µs per call
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/http/client.h"
#include "base/io.h"

using namespace vorex;

namespace {

int64_t getOnce(http::Client& c, const std::string& url, std::vector<uint8_t>& buf) {
    http::ClientRequest req;
    req.URL = url;
    auto resp = c.Do(Context(), req);
    if (!resp.ok()) {
        std::fprintf(stderr, "bench client: %s\n", resp.err().Message().c_str());
        std::exit(1);
    }
    int64_t n = 0;
    for (;;) {
        auto r = resp->Body->Read(buf);
        n += static_cast<int64_t>(r.n);
        if (r.err == io::ErrEOF) break;
        if (r.err) {
            std::fprintf(stderr, "bench client: %s\n", r.err.Message().c_str());
            std::exit(1);
        }
    }
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s get URL | rtt URL N\n", argv[0]);
        return 2;
    }
    std::string mode = argv[1], url = argv[2];
    http::ClientOptions o;
    o.ProxyFromEnvironment = false;
    http::Client c(o);
    std::vector<uint8_t> buf(1 << 20);
    using clk = std::chrono::steady_clock;
    if (mode == "get") {
        auto t0 = clk::now();
        int64_t n = getOnce(c, url, buf);
        double s = std::chrono::duration<double>(clk::now() - t0).count();
        std::printf("%.0f\n", static_cast<double>(n) / s);
        return 0;
    }
    int n = argc > 3 ? std::atoi(argv[3]) : 10000;
    getOnce(c, url, buf);  // the connection is made outside the timing
    auto t0 = clk::now();
    for (int i = 0; i < n; i++) getOnce(c, url, buf);
    double us = std::chrono::duration<double, std::micro>(clk::now() - t0).count() / n;
    std::printf("%.1f\n", us);
    return 0;
}
