// PUT and GET of objects through the S3 router and request authorisation,
// served over HTTP on loopback by 4 clients, beside the object layer called
// directly by 4 threads in the same run, on one erasure set of 4 drives
// (2 data + 2 parity) in folders under $TMPDIR (default /tmp):
// - 64 MiB objects (bytes per second of the objects);
// - 4 KiB objects (operations per second).
// Requests are V4-signed by the owner with an unsigned payload, as clients
// over TLS send them; the server checks the signature and the permission.
// Either side's reader takes the object's bytes into its own buffer, 1 MiB at
// a time, as a client of the object does. The 64 MiB GET has a second
// reference: a bare HTTP server answering with the same bytes from memory to
// the same client, the bound of any GET over this machine's loopback.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "../erasure/bench_set.h"
#include "bench_signer.h"
#include "base/bytes_reader.h"
#include "base/http/client.h"
#include "base/http/router.h"
#include "base/http/server.h"
#include "base/strings.h"
#include "cmd/api/api_router.h"
#include "cmd/auth/accounts.h"
#include "cmd/auth/signature_v4.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/process_init.h"
#include "cmd/sets/format_xl.h"
#include "cmd/util/server_values.h"
#include "pkg/hash/reader.h"

namespace vorex {
namespace {

constexpr int64_t kBig = 64 * 1048576;
constexpr int64_t kSmall = 4096;
constexpr int kClients = 4;
constexpr size_t kReadBuffer = 1 << 20;
const std::string kRegion = "us-east-1";

std::string benchRoot() {
    const char* t = std::getenv("TMPDIR");
    return std::string(t && *t ? t : "/tmp");
}

struct Fixture {
    Fixture() {
        processInitForTests();
        std::string tmpl = benchRoot() + "/vorex-obj-bench-XXXXXX";
        root = ::mkdtemp(tmpl.data()) ? tmpl : "";
        set = std::make_unique<bench::BenchSet>(root, 4, size_t(4 * 4 * kClients));
        // Formatted, as the drives of a running set are: bucket creation asks.
        const formatXLV3 format = newFormatXLV3(1, 4);
        for (size_t i = 0; i < set->disks->size(); i++) {
            formatXLV3 own = format;
            own.XL.This = format.XL.Sets[0][i];
            ignoreError(saveFormatXL(*(*set->disks)[i], own), "fresh drive");
        }
        if (Error err = set->xl.MakeBucketWithLocation(Context::Background(), "bucket", "");
            err) {
            std::fprintf(stderr, "bucket: %s\n", err.Message().c_str());
        }
        owner = *auth::CreateCredentials("benchowner01", "bench-owner-secret-1234");
        ownerCredential.store(std::make_shared<const auth::Credentials>(owner));
        serverRegion.Store(kRegion);
        setObjectLayer(std::shared_ptr<ObjectLayer>(std::shared_ptr<void>(), &set->xl));
        registerAPIRouter(router, true, false);
        http::ServerOptions o;
        o.Handler = [this](http::ResponseWriter& w, http::Request& r) { router.ServeHTTP(w, r); };
        auto s = http::SimpleServer::Start("127.0.0.1:0", std::move(o));
        if (s.ok()) server = std::move(*s);
        addr = server ? server->Addr() : "";
        http::ServerOptions bo;
        bo.Handler = [this](http::ResponseWriter& w, http::Request&) {
            w.Header().Set("Content-Length", std::to_string(big.size()));
            ignoreError(w.Write(big).err, "the client has gone");
        };
        auto b = http::SimpleServer::Start("127.0.0.1:0", std::move(bo));
        if (b.ok()) bare = std::move(*b);
        bareAddr = bare ? bare->Addr() : "";
        std::mt19937_64 rng(42);
        big.resize(size_t(kBig));
        for (size_t i = 0; i + 8 <= big.size(); i += 8) {
            uint64_t v = rng();
            std::memcpy(big.data() + i, &v, 8);
        }
        small.assign(big.begin(), big.begin() + kSmall);
    }
    ~Fixture() {
        if (server) server->Close();
        if (bare) bare->Close();
        setObjectLayer(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    // The headers of a V4 header signature by the owner, for the server's host.
    http::Header sign(const std::string& method, const std::string& path) {
        return bench::signV4(owner, kRegion, addr, method, path);
    }

    Error httpPut(http::Client& c, const std::string& object, const std::vector<uint8_t>& data) {
        http::ClientRequest req;
        req.Method = "PUT";
        req.URL = "http://" + addr + "/bucket/" + object;
        req.Header = sign("PUT", "/bucket/" + object);
        io::BytesReader body(data);
        req.Body = &body;
        req.ContentLength = int64_t(data.size());
        auto resp = c.Do(Context::Background(), std::move(req));
        if (!resp.ok()) return resp.err();
        ignoreError(io::Copy(io::Discard, *resp->Body).err, "answer drained");
        return resp->StatusCode == 200 ? Error{} : Error::New("PUT status " + std::to_string(resp->StatusCode));
    }
    // Reads `r` to its end into this thread's buffer.
    static io::CopyResult drain(io::Reader& r) {
        thread_local std::vector<uint8_t> buf(kReadBuffer);
        io::CopyResult res;
        for (;;) {
            io::ReadResult rr = r.Read(buf);
            res.n += int64_t(rr.n);
            if (rr.err) {
                if (rr.err != io::ErrEOF) res.err = std::move(rr.err);
                return res;
            }
        }
    }
    Error httpGet(http::Client& c, const std::string& object, int64_t want) {
        http::ClientRequest req;
        req.URL = "http://" + addr + "/bucket/" + object;
        req.Header = sign("GET", "/bucket/" + object);
        auto resp = c.Do(Context::Background(), std::move(req));
        if (!resp.ok()) return resp.err();
        io::CopyResult n = drain(*resp->Body);
        if (resp->StatusCode != 200 || n.n != want) return Error::New("GET failed");
        return n.err;
    }
    Error bareGet(http::Client& c) {
        http::ClientRequest req;
        req.URL = "http://" + bareAddr + "/big";
        auto resp = c.Do(Context::Background(), std::move(req));
        if (!resp.ok()) return resp.err();
        io::CopyResult n = drain(*resp->Body);
        if (resp->StatusCode != 200 || n.n != int64_t(big.size())) return Error::New("bare GET failed");
        return n.err;
    }
    Error directPut(const std::string& object, const std::vector<uint8_t>& data) {
        io::BytesReader src(data);
        auto hr = hash::NewReader(src, int64_t(data.size()), "", "", int64_t(data.size()), false);
        if (!hr.ok()) return hr.err();
        auto pr = NewPutObjReader(std::shared_ptr<hash::Reader>(std::move(*hr)));
        auto oi = set->xl.PutObject(Context::Background(), "bucket", object, *pr, {});
        return oi.ok() ? Error{} : oi.err();
    }
    Error directGet(const std::string& object, int64_t want) {
        auto gr = set->xl.GetObjectNInfo(Context::Background(), "bucket", object, nullptr, {}, LockType::readLock, {});
        if (!gr.ok()) return gr.err();
        io::CopyResult n = drain(**gr);
        ignoreError((*gr)->Close(), "read over");
        if (n.n != want) return Error::New("short read");
        return n.err;
    }

    std::string root;
    std::unique_ptr<bench::BenchSet> set;
    auth::Credentials owner;
    http::Router router;
    std::unique_ptr<http::SimpleServer> server;
    std::string addr;
    std::unique_ptr<http::SimpleServer> bare;
    std::string bareAddr;
    std::vector<uint8_t> big, small;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

enum class path { http, direct, bare };

double processCPUSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The CPU time of the whole process (clients, server, object layer) per GiB
// moved: on a machine whose cores are all busy the rates of two paths are in
// the inverse ratio of these. Thread 0 measures between the start and stop
// barriers, for all threads.
class cpuMeter {
public:
    explicit cpuMeter(benchmark::State& state) : state_(state) {}
    void start() {
        if (state_.thread_index() == 0) begin_ = processCPUSeconds();
    }
    void stop(int64_t size) {
        if (size < kBig) return;  // a small object's cost is its operations, not its bytes
        const double bytes = double(state_.iterations()) * double(size) * state_.threads();
        const double cpu = state_.thread_index() == 0 ? processCPUSeconds() - begin_ : 0;
        state_.counters["cpu_s_per_GiB"] = bytes > 0 ? cpu / (bytes / double(1 << 30)) : 0;
    }

private:
    benchmark::State& state_;
    double begin_ = 0;
};

void putBench(benchmark::State& state, path p, int64_t size) {
    auto& f = fixture();
    const auto& data = size == kBig ? f.big : f.small;
    const std::string name = "put-" + std::to_string(size) + "-" + std::to_string(state.thread_index());
    http::Client client;
    cpuMeter cpu(state);
    bool first = true;
    for (auto _ : state) {
        if (first) {
            cpu.start();
            first = false;
        }
        Error err = p == path::http ? f.httpPut(client, name, data) : f.directPut(name, data);
        if (err) state.SkipWithError(err.Message().c_str());
    }
    cpu.stop(size);
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void getBench(benchmark::State& state, path p, int64_t size) {
    auto& f = fixture();
    const std::string name = "get-" + std::to_string(size) + "-" + std::to_string(state.thread_index());
    if (p != path::bare) {
        if (Error err = f.directPut(name, size == kBig ? f.big : f.small)) state.SkipWithError(err.Message().c_str());
    }
    http::Client client;
    cpuMeter cpu(state);
    bool first = true;
    for (auto _ : state) {
        if (first) {
            cpu.start();
            first = false;
        }
        Error err = p == path::http   ? f.httpGet(client, name, size)
                    : p == path::bare ? f.bareGet(client)
                                      : f.directGet(name, size);
        if (err) state.SkipWithError(err.Message().c_str());
    }
    cpu.stop(size);
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_HTTPPut64MiB(benchmark::State& s) { putBench(s, path::http, kBig); }
void BM_DirectPut64MiB(benchmark::State& s) { putBench(s, path::direct, kBig); }
void BM_HTTPGet64MiB(benchmark::State& s) { getBench(s, path::http, kBig); }
void BM_DirectGet64MiB(benchmark::State& s) { getBench(s, path::direct, kBig); }
void BM_BareHTTPGet64MiB(benchmark::State& s) { getBench(s, path::bare, kBig); }
void BM_HTTPPut4KiB(benchmark::State& s) { putBench(s, path::http, kSmall); }
void BM_DirectPut4KiB(benchmark::State& s) { putBench(s, path::direct, kSmall); }
void BM_HTTPGet4KiB(benchmark::State& s) { getBench(s, path::http, kSmall); }
void BM_DirectGet4KiB(benchmark::State& s) { getBench(s, path::direct, kSmall); }

BENCHMARK(BM_HTTPPut64MiB)->Threads(kClients)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_DirectPut64MiB)->Threads(kClients)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_HTTPGet64MiB)->Threads(kClients)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_DirectGet64MiB)->Threads(kClients)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_BareHTTPGet64MiB)->Threads(kClients)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_HTTPPut4KiB)->Threads(kClients)->UseRealTime()->MinTime(3);
BENCHMARK(BM_DirectPut4KiB)->Threads(kClients)->UseRealTime()->MinTime(3);
BENCHMARK(BM_HTTPGet4KiB)->Threads(kClients)->UseRealTime()->MinTime(3);
BENCHMARK(BM_DirectGet4KiB)->Threads(kClients)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace vorex
