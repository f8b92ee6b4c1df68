// A remote drive on loopback beside the local drive, in the same run:
// CreateFile and ReadFileStream of 10 MiB shards, StatFile and ReadAll of a
// 1 KiB file; and, for scale, bare HTTP round trips and a bare 10 MiB
// transfer from the same server over the same kind of pooled connection.
// BM_BareNodeRoundTrip is the bare round trip carrying what every node call
// carries (a storage call's request line behind a short prefix, the node
// token and the clock header), so the rest of a remote call's cost is the
// protocol's own work on the two ends.
//
// Goals: remote throughput at least half of local; a small remote call at
// most 1.5 times the bare round trip. Arg 0 is the local drive, 1 the remote;
// ReadFileStream's second arg 1 reads in 32 KiB pieces instead of 1 MiB.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes_reader.h"
#include "base/http/client.h"
#include "base/http/router.h"
#include "base/http/server.h"
#include "cmd/auth/node_auth.h"
#include "cmd/storage/posix.h"
#include "cmd/storage/storage_rest_client.h"
#include "cmd/storage/storage_rest_server.h"

namespace vorex {
namespace {

constexpr int64_t kShard = 10 << 20;
const OwnerCredentials kOwner{"benchowner", "benchsecret"};

std::string makeDir() {
    std::string root = getenv("VOREX_BENCH_DIR") ? getenv("VOREX_BENCH_DIR") : "/tmp";
    std::string tmpl = root + "/vorex-rest-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    return tmpl;
}

struct Setup {
    Setup() : localDir(makeDir()), remoteDir(makeDir()), shard(static_cast<size_t>(kShard)) {
        for (size_t i = 0; i < shard.size(); i++) shard[i] = static_cast<uint8_t>(i * 131 + (i >> 11));
        PosixOptions po;
        po.isMountPoint = [](const std::string&) { return true; };
        local = std::shared_ptr<StorageAPI>(std::move(*newPosix(localDir, po)));
        served = std::shared_ptr<StorageAPI>(std::move(*newPosix(remoteDir, po)));

        StorageRESTServerOptions so;
        so.credentials = [] { return kOwner; };
        servers = registerStorageRESTHandlers(router, {{remoteDir, served}}, so);
        // The bare round trips: an empty answer, and one of 1 KiB.
        router.NewRoute().Methods({"POST"}).Path("/ping").Handler(
            [](http::ResponseWriter&, http::Request&) {});
        // The bare transfer: a 10 MiB answer from memory.
        router.NewRoute().Methods({"POST"}).Path("/blob").Handler(
            [this](http::ResponseWriter& w, http::Request&) { ignoreError(w.Write(shard).err, "bench"); });
        // The same answers under any path below "/node".
        router.NewRoute()
            .Methods({"POST"})
            .PathPrefix("/node/empty")
            .Handler([](http::ResponseWriter&, http::Request&) {});
        router.NewRoute()
            .Methods({"POST"})
            .PathPrefix("/node/1k")
            .Handler([](http::ResponseWriter& w, http::Request&) {
                ignoreError(w.WriteString(std::string(1024, 'p')).err, "bench");
            });
        router.NewRoute().Methods({"POST"}).Path("/ping1k").Handler(
            [](http::ResponseWriter& w, http::Request&) {
                ignoreError(w.WriteString(std::string(1024, 'p')).err, "bench");
            });
        http::ServerOptions ho;
        ho.Handler = router.AsHandler();
        server = std::move(*http::SimpleServer::Start("127.0.0.1:0", ho));

        URL ep;
        ep.Scheme = "http";
        ep.Host = server->Addr();
        ep.Path = remoteDir;
        StorageRESTClientOptions co;
        co.newAuthToken = [] { return newAuthToken(kOwner, UTCNow()); };
        co.proxyFromEnvironment = false;
        remote = std::shared_ptr<StorageAPI>(std::move(*newStorageRESTClient(ep, co)));
        if (!remote->IsOnline()) std::abort();

        http::ClientOptions bo;
        bo.ProxyFromEnvironment = false;
        bare = std::make_unique<http::Client>(bo);

        for (StorageAPI* d : {local.get(), served.get()}) {
            if (d->MakeVol("bench")) std::abort();
            io::BytesReader r(shard);
            if (d->CreateFile("bench", "read/shard", kShard, r)) std::abort();
            std::vector<uint8_t> small(1024, 's');
            io::BytesReader s(small);
            if (d->WriteAll("bench", "small/xl.json", s)) std::abort();
        }
    }
    ~Setup() {
        remote.reset();
        server->Close();
        std::error_code ec;
        std::filesystem::remove_all(localDir, ec);
        std::filesystem::remove_all(remoteDir, ec);
    }

    StorageAPI& drive(int64_t which) { return which == 0 ? *local : *remote; }

    std::string localDir, remoteDir;
    std::vector<uint8_t> shard;
    // Reads go through a buffer of an erasure block's size, as the erasure reader's do.
    std::vector<uint8_t> readBuf = std::vector<uint8_t>(1 << 20);
    std::shared_ptr<StorageAPI> local, served, remote;
    http::Router router;
    std::vector<std::shared_ptr<storageRESTServer>> servers;
    std::unique_ptr<http::SimpleServer> server;
    std::unique_ptr<http::Client> bare;
};

Setup& setup() {
    static Setup* s = new Setup();  // lives to the end of the process
    return *s;
}

// Reads `r` to its end through `buf`, as the erasure reader fills its block
// buffer (a copy to Discard would read in the discarder's own small pieces).
io::CopyResult readThrough(io::Reader& r, std::span<uint8_t> buf) {
    io::CopyResult res;
    for (;;) {
        auto rr = r.Read(buf);
        res.n += static_cast<int64_t>(rr.n);
        if (rr.err) {
            if (rr.err != io::ErrEOF) res.err = rr.err;
            return res;
        }
    }
}

const char* label(int64_t which) {
    return which == 0 ? "local" : "remote";
}

void BM_CreateFile(benchmark::State& state) {
    Setup& s = setup();
    StorageAPI& d = s.drive(state.range(0));
    int i = 0;
    for (auto _ : state) {
        std::string path = "write/shard-" + std::to_string(i++);
        io::BytesReader r(s.shard);
        if (Error err = d.CreateFile("bench", path, kShard, r)) state.SkipWithError(err.Message().c_str());
        state.PauseTiming();
        ignoreError(d.DeleteFile("bench", path), "bench clean-up");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kShard);
    state.SetLabel(label(state.range(0)));
}

void BM_ReadFileStream(benchmark::State& state) {
    Setup& s = setup();
    StorageAPI& d = s.drive(state.range(0));
    for (auto _ : state) {
        auto r = d.ReadFileStream("bench", "read/shard", 0, kShard);
        if (!r.ok()) {
            state.SkipWithError(r.err().Message().c_str());
            break;
        }
        // Arg 1 set: drained in 32 KiB reads, as io::Copy does.
        auto n = state.range(1) ? io::Copy(io::Discard, **r) : readThrough(**r, s.readBuf);
        ignoreError((*r)->Close(), "bench");
        if (n.err || n.n != kShard) state.SkipWithError("short read");
    }
    state.SetBytesProcessed(state.iterations() * kShard);
    state.SetLabel(label(state.range(0)));
}

void BM_StatFile(benchmark::State& state) {
    StorageAPI& d = setup().drive(state.range(0));
    for (auto _ : state) {
        auto st = d.StatFile("bench", "small/xl.json");
        if (!st.ok()) state.SkipWithError(st.err().Message().c_str());
        benchmark::DoNotOptimize(st);
    }
    state.SetLabel(label(state.range(0)));
}

void BM_ReadAll1KiB(benchmark::State& state) {
    StorageAPI& d = setup().drive(state.range(0));
    for (auto _ : state) {
        auto b = d.ReadAll("bench", "small/xl.json");
        if (!b.ok() || b->size() != 1024) state.SkipWithError("ReadAll failed");
        benchmark::DoNotOptimize(b);
    }
    state.SetLabel(label(state.range(0)));
}

// One POST on a pooled loopback connection to the same server, with an empty
// answer (arg 0) or a 1 KiB one (arg 1), read to its end.
void BM_BareRoundTrip(benchmark::State& state) {
    Setup& s = setup();
    const std::string url = s.server->URL() + (state.range(0) ? "/ping1k" : "/ping");
    for (auto _ : state) {
        http::ClientRequest req;
        req.Method = "POST";
        req.URL = url;
        auto resp = s.bare->Do(Context::Background(), std::move(req));
        if (!resp.ok() || resp->StatusCode != 200) {
            state.SkipWithError("round trip failed");
            break;
        }
        http::DrainBody(resp->Body.get());
    }
}

// BM_BareRoundTrip with the request line and header fields of a remote
// StatFile: the same drive path, method and query, and a node token and
// clock made per call as the remote client makes them.
void BM_BareNodeRoundTrip(benchmark::State& state) {
    Setup& s = setup();
    Values q;
    q.Set(storageRESTVolume, "bench");
    q.Set(storageRESTFilePath, "small/xl.json");
    q.Set(storageRESTInstanceID, s.servers[0]->instanceID);
    const std::string url = s.server->URL() + (state.range(0) ? "/node/1k" : "/node/empty") +
                            storageRESTDrivePath(s.remoteDir) + "/" + std::string(storageRESTMethodStatFile) +
                            "?" + q.Encode();
    for (auto _ : state) {
        http::ClientRequest req;
        req.Method = "POST";
        req.URL = url;
        req.Header.Set("Authorization", "Bearer " + newAuthToken(kOwner, UTCNow()));
        req.Header.Set("X-Vorex-Time", FormatRFC3339(UTCNow()));
        auto resp = s.bare->Do(Context::Background(), std::move(req));
        if (!resp.ok() || resp->StatusCode != 200) {
            state.SkipWithError("round trip failed");
            break;
        }
        http::DrainBody(resp->Body.get());
    }
}

// The 10 MiB answer read through the same buffer: what the HTTP client itself
// moves over loopback, the ceiling of a remote read.
void BM_BareTransfer(benchmark::State& state) {
    Setup& s = setup();
    const std::string url = s.server->URL() + "/blob";
    for (auto _ : state) {
        http::ClientRequest req;
        req.Method = "POST";
        req.URL = url;
        auto resp = s.bare->Do(Context::Background(), std::move(req));
        auto n = readThrough(*resp->Body, s.readBuf);
        if (n.n != kShard) state.SkipWithError("short");
        ignoreError(resp->Body->Close(), "");
    }
    state.SetBytesProcessed(state.iterations() * kShard);
}
BENCHMARK(BM_BareTransfer)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreateFile)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFileStream)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareRoundTrip)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareNodeRoundTrip)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StatFile)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadAll1KiB)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vorex
