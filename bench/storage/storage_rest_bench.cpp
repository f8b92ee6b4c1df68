// A remote drive on loopback beside the local drive, in the same run:
// CreateFile and ReadFileStream of 10 MiB shards (ReadFileStream also from a
// cold cache, and with the CPU time a read costs the whole process), StatFile
// and ReadAll of a 1 KiB file; and, for scale, bare HTTP round trips, a bare
// 10 MiB transfer from the same server over the same kind of pooled
// connection, and the same shard over a plain loopback TCP connection (what
// the machine itself moves over one connection). BM_BareNodeRoundTrip is the
// bare round trip carrying what every node call carries (a storage call's
// request line behind a short prefix, the node token and the clock header),
// so the rest of a remote call's cost is the protocol's own work on the two
// ends.
//
// Goals: remote throughput at least half of local; a small remote call at
// most 1.5 times the bare round trip. Arg 0 is the local drive, 1 the remote;
// ReadFileStream's second arg 1 reads in 32 KiB pieces instead of 1 MiB.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes_reader.h"
#include "base/http/client.h"
#include "base/http/plain_client.h"
#include "base/http/router.h"
#include "base/http/server.h"
#include "cmd/auth/node_auth.h"
#include "cmd/storage/posix.h"
#include "cmd/storage/storage_rest_client.h"
#include "cmd/storage/storage_rest_server.h"
#include "loopback_node.h"
#include "scratch_drive.h"

namespace vorex {
namespace {

constexpr int64_t kShard = 10 << 20;
using bench::kOwner;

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

        servers = bench::serveDrives(router, {{remoteDir, served}});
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
        server = bench::serveLoopback(router);
        remote = bench::connectDrive(server->Addr(), remoteDir);

        http::ClientOptions bo;
        bo.ProxyFromEnvironment = false;
        bare = std::make_unique<http::Client>(bo);
        barePlain = std::make_unique<http::PlainClient>(bo);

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
    std::vector<uint8_t> smallBuf = std::vector<uint8_t>(32 << 10);
    std::shared_ptr<StorageAPI> local, served, remote;
    http::Router router;
    std::vector<std::shared_ptr<storageRESTServer>> servers;
    std::unique_ptr<http::SimpleServer> server;
    std::unique_ptr<http::Client> bare;
    // The lean client the remote drive's calls go through.
    std::unique_ptr<http::PlainClient> barePlain;

    http::Client& client(http::Client*) { return *bare; }
    http::PlainClient& client(http::PlainClient*) { return *barePlain; }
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

// CPU seconds the whole process (client, server and drive threads) has used.
double processCPUSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto sec = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
    return sec(ru.ru_utime) + sec(ru.ru_stime);
}

void BM_ReadFileStream(benchmark::State& state) {
    Setup& s = setup();
    StorageAPI& d = s.drive(state.range(0));
    const double cpu0 = processCPUSeconds();
    for (auto _ : state) {
        auto r = d.ReadFileStream("bench", "read/shard", 0, kShard);
        if (!r.ok()) {
            state.SkipWithError(r.err().Message().c_str());
            break;
        }
        // Arg 1 set: drained in 32 KiB reads, as a small consumer's copy does.
        auto n = readThrough(**r, state.range(1) ? std::span<uint8_t>(s.smallBuf) : s.readBuf);
        ignoreError((*r)->Close(), "bench");
        if (n.err || n.n != kShard) state.SkipWithError("short read");
    }
    // Every thread's CPU time per read, in ms: what a read costs the machine.
    state.counters["cpu_ms"] =
        benchmark::Counter((processCPUSeconds() - cpu0) * 1e3, benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(state.iterations() * kShard);
    state.SetLabel(label(state.range(0)));
}

// The same reads from a cold cache: the shard's pages are dropped before
// each one, so the disk's rate and the overlap of reading and sending show.
void BM_ReadFileStreamCold(benchmark::State& state) {
    Setup& s = setup();
    StorageAPI& d = s.drive(state.range(0));
    const std::string file = (state.range(0) == 0 ? s.localDir : s.remoteDir) + "/bench/read/shard";
    for (auto _ : state) {
        state.PauseTiming();
        bench::evict(file);
        state.ResumeTiming();
        auto r = d.ReadFileStream("bench", "read/shard", 0, kShard);
        if (!r.ok()) {
            state.SkipWithError(r.err().Message().c_str());
            break;
        }
        auto n = readThrough(**r, s.readBuf);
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
template <class C>
void BM_BareRoundTrip(benchmark::State& state) {
    Setup& s = setup();
    C& bare = s.client(static_cast<C*>(nullptr));
    const std::string url = s.server->URL() + (state.range(0) ? "/ping1k" : "/ping");
    for (auto _ : state) {
        http::ClientRequest req;
        req.Method = "POST";
        req.URL = url;
        auto resp = bare.Do(Context::Background(), std::move(req));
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
template <class C>
void BM_BareNodeRoundTrip(benchmark::State& state) {
    Setup& s = setup();
    C& bare = s.client(static_cast<C*>(nullptr));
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
        auto resp = bare.Do(Context::Background(), std::move(req));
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
// The served shard file over a plain loopback TCP connection: a thread
// reads it in 1 MiB pieces and sends each (arg 0), or hands it to
// sendfile(2) a MiB at a time (arg 1); the benchmark's thread receives into
// the same 1 MiB buffer as above. No HTTP, no drive: the ceiling the kernel
// sets for one connection on this machine.
void BM_LoopbackTCP(benchmark::State& state) {
    const bool zeroCopy = state.range(0) == 1;
    Setup& s = setup();
    const std::string file = s.remoteDir + "/bench/read/shard";
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof addr;
    if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(lfd, 1) != 0 || ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0)
        std::abort();
    std::thread sender([&] {
        int c = ::accept(lfd, nullptr, nullptr);
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (c < 0 || fd < 0) std::abort();
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<uint8_t> buf(1 << 20);
        char go = 0;
        while (::recv(c, &go, 1, 0) == 1) {
            for (int64_t off = 0; off < kShard;) {
                if (zeroCopy) {
                    off_t from = off;
                    ssize_t n = ::sendfile(c, fd, &from, buf.size());
                    if (n <= 0) std::abort();
                    off += n;
                    continue;
                }
                ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
                if (n <= 0) std::abort();
                for (ssize_t sent = 0; sent < n;) {
                    ssize_t k = ::send(c, buf.data() + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
                    if (k <= 0) std::abort();
                    sent += k;
                }
                off += n;
            }
        }
        ::close(fd);
        ::close(c);
    });
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c < 0 || ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    for (auto _ : state) {
        if (::send(c, "g", 1, MSG_NOSIGNAL) != 1) std::abort();
        for (int64_t got = 0; got < kShard;) {
            ssize_t n = ::recv(c, s.readBuf.data(),
                               static_cast<size_t>(std::min<int64_t>(kShard - got, s.readBuf.size())), 0);
            if (n <= 0) std::abort();
            got += n;
        }
    }
    ::close(c);
    sender.join();
    ::close(lfd);
    state.SetBytesProcessed(state.iterations() * kShard);
}

BENCHMARK(BM_LoopbackTCP)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareTransfer)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreateFile)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFileStream)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFileStreamCold)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareRoundTrip<http::Client>)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareRoundTrip<http::PlainClient>)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareNodeRoundTrip<http::Client>)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareNodeRoundTrip<http::PlainClient>)
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StatFile)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadAll1KiB)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vorex
