// The HTTP server side of the load benchmarks (bench/http/run.sh): a trivial
// handler, a discarding upload handler and a 1 GiB download from memory, on
// the node's own server (its listener, deadlines, request count and traffic
// statistics) until SIGINT or SIGTERM.
//
//   vorex_http_bench_server 127.0.0.1:8080 [--trace]
//
// With --trace the handler runs under the trace wrapper with one subscriber
// attached (a task that takes records as fast as it can; with --trace-json
// it also writes each as JSON, as the trace streams do), and
// "/vorex/prometheus/metrics" serves the metrics.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <thread>

#include "base/lossy_queue.h"
#include "cmd/http/server.h"
#include "cmd/peer/peer_rest_server.h"
#include "cmd/server/http_middleware.h"
#include "cmd/server/metrics.h"
#include "cmd/util/http_stats.h"
#include "cmd/util/http_trace.h"
#include "pkg/trace/trace.h"

using namespace vorex;

int main(int argc, char** argv) {
    std::string addr = argc > 1 ? argv[1] : "127.0.0.1:0";
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

    static const std::vector<uint8_t> block(1 << 20, 'x');
    auto handler = [](http::ResponseWriter& w, http::Request& r) {
        const std::string& path = r.URL.Path;
        if (path == "/discard") {
            std::vector<uint8_t> buf(1 << 20);
            int64_t n = 0;
            for (;;) {
                auto res = r.Body->Read(buf);
                n += static_cast<int64_t>(res.n);
                if (res.err) break;
            }
            w.Header().Set("X-Received", std::to_string(n));
            w.WriteHeader(http::StatusNoContent);
            return;
        }
        if (path == "/1g") {
            const int64_t total = int64_t{1} << 30;
            w.Header().Set("Content-Length", std::to_string(total));
            for (int64_t sent = 0; sent < total; sent += static_cast<int64_t>(block.size())) {
                if (w.Write(block).err) return;
            }
            return;
        }
        w.Header().Set("Content-Type", "text/plain");
        ignoreError(w.WriteString("ok").err, "the client is gone");
    };
    const std::string mode = argc > 2 ? argv[2] : "";
    const bool traced = mode == "--trace" || mode == "--trace-json";
    const bool json = mode == "--trace-json";
    http::Handler served = handler;
    std::shared_ptr<LossyQueue<TraceRecord>> records;
    pubsub::Subscription sub;
    std::thread subscriber;
    if (traced) {
        registerDefaultMetrics();
        http::Handler metrics = metricsHandler();
        http::Handler traceOK = httpTraceHdrs("objectAPIHandlers.GetObjectHandler", handler);
        served = [metrics, traceOK](http::ResponseWriter& w, http::Request& r) {
            if (r.URL.Path == "/vorex/prometheus/metrics") {
                metrics(w, r);
                return;
            }
            traceOK(w, r);
        };
        records = std::make_shared<LossyQueue<TraceRecord>>(peerRESTTraceQueue);
        sub = traceHub.Subscribe(records);
        subscriber = std::thread([records, json] {
            size_t n = 0, bytes = 0;
            while (auto rec = records->Recv()) {
                ++n;
                if (json) bytes += trace::ToJSON(**rec).size();
                recycleTraceInfo(std::move(*rec));
            }
            std::printf("trace subscriber took %zu records (%zu bytes of JSON)\n", n, bytes);
        });
    }
    auto srv = httpserver::NewServer({addr}, setHTTPStatsHandler(served));
    srv->UpdateBytesReadFunc = [](int64_t n) { connectionStats.incInputBytes(n); };
    srv->UpdateBytesWrittenFunc = [](int64_t n) { connectionStats.incOutputBytes(n); };
    Error startErr;
    std::thread serving([&] { startErr = srv->Start(); });
    while (srv->ListenerAddrs().empty()) {
        if (startErr) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (startErr) {
        serving.join();
        std::fprintf(stderr, "bench server: %s\n", startErr.Message().c_str());
        return 1;
    }
    std::printf("listening on %s\n", srv->ListenerAddrs()[0].c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    ignoreError(srv->Shutdown(), "the benchmark is over");
    serving.join();
    if (traced) {
        sub.Cancel();
        records->Close();
        subscriber.join();
    }
    return 0;
}
