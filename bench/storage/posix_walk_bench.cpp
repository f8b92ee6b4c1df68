// Listing a volume of 100k objects with the local drive's Walk (recursive,
// leaf file "xl.json", the leaf's bytes read and handed to the metadata
// reader) beside `find -type f` over the same folder in the same run, both
// with a warm cache. The goal is a Walk time of at most 3 times find's;
// compare BM_Walk100k with BM_Find100k. BM_WalkBatches100k is the batched
// walk of the listing across sets.
//
// BM_RemoteWalkBatches100k is that batched walk of the same drive served over
// loopback by the storage REST server and read through the storage REST
// client, as the listing across sets walks another node's drive;
// BM_RemoteWalk100k is the remote one-entry Walk, for scale.
//
// The scratch directory is that of scratch_drive.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "base/http/router.h"
#include "base/http/server.h"
#include "cmd/auth/node_auth.h"
#include "cmd/storage/posix.h"
#include "cmd/storage/storage_rest_client.h"
#include "cmd/storage/storage_rest_server.h"
#include "scratch_drive.h"

namespace vorex {
namespace {

constexpr int kDirs = 100;
constexpr int kPerDir = 1000;
const std::string kVol = "bench";

// One drive holding kDirs * kPerDir objects ("dNNN/oNNNN/xl.json"), made once
// for the whole run with plain system calls.
struct Fixture : bench::ScratchDrive {
    Fixture() : bench::ScratchDrive("walk-bench", kVol) {
        const std::string vol = local(kVol, "");
        const std::string meta = R"({"version":"1.0.1","format":"xl"})";
        char name[64];
        for (int i = 0; i < kDirs; i++) {
            std::snprintf(name, sizeof name, "d%03d", i);
            const std::string d1 = vol + name;
            if (::mkdir(d1.c_str(), 0777) != 0) std::abort();
            for (int j = 0; j < kPerDir; j++) {
                std::snprintf(name, sizeof name, "/o%04d", j);
                const std::string obj = d1 + name;
                if (::mkdir(obj.c_str(), 0777) != 0) std::abort();
                const int fd = ::open((obj + "/xl.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
                if (fd < 0 || ::write(fd, meta.data(), meta.size()) != static_cast<ssize_t>(meta.size())) {
                    std::abort();
                }
                ::close(fd);
            }
        }
    }
};

// The entry of an object: its name and the size of its leaf file.
Result<FileInfo> leafSize(std::span<const uint8_t> buf, const std::string& volume, const std::string& name) {
    FileInfo fi;
    fi.Volume = volume;
    fi.Name = name;
    fi.Size = static_cast<int64_t>(buf.size());
    return fi;
}

Fixture& fixture() {
    static Fixture* f = new Fixture();
    return *f;
}

const OwnerCredentials kOwner{"benchowner", "benchsecret"};

// The fixture's drive served over loopback, and a client of it.
struct Remote {
    Remote() {
        auto& f = fixture();
        // The fixture outlives the server: the served handle does not own the drive.
        std::shared_ptr<StorageAPI> served(f.drive.get(), [](StorageAPI*) {});
        StorageRESTServerOptions so;
        so.credentials = [] { return kOwner; };
        servers = registerStorageRESTHandlers(router, {{f.dir + "/drive", served}}, so);
        http::ServerOptions ho;
        ho.Handler = router.AsHandler();
        server = std::move(*http::SimpleServer::Start("127.0.0.1:0", ho));

        URL ep;
        ep.Scheme = "http";
        ep.Host = server->Addr();
        ep.Path = f.dir + "/drive";
        StorageRESTClientOptions co;
        co.newAuthToken = [] { return newAuthToken(kOwner, UTCNow()); };
        co.proxyFromEnvironment = false;
        client = std::move(*newStorageRESTClient(ep, co));
        if (!client->IsOnline()) std::abort();
    }

    http::Router router;
    std::vector<std::shared_ptr<storageRESTServer>> servers;
    std::unique_ptr<http::SimpleServer> server;
    std::unique_ptr<storageRESTClient> client;
};

Remote& remote() {
    static Remote* r = new Remote();
    return *r;
}

// Counts the entries of a batched walk; false when it did not start.
bool countBatches(benchmark::State& state, const Result<WalkBatchResults>& ch) {
    if (!ch.ok()) {
        state.SkipWithError(ch.err().Message().c_str());
        return false;
    }
    int64_t n = 0, batches = 0;
    while (auto batch = (*ch)->Recv()) {
        n += static_cast<int64_t>(batch->size());
        batches++;
    }
    if (n != kDirs * kPerDir) state.SkipWithError("wrong count");
    state.counters["per_batch"] = batches > 0 ? static_cast<double>(n) / static_cast<double>(batches) : 0;
    return true;
}

void BM_Walk100k(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto ch = f.drive->Walk(kVol, "", "", true, "xl.json", leafSize, std::make_shared<Signal>());
        if (!ch.ok()) {
            state.SkipWithError(ch.err().Message().c_str());
            break;
        }
        int64_t n = 0;
        while (auto fi = (*ch)->Recv()) n++;
        if (n != kDirs * kPerDir) state.SkipWithError("wrong count");
    }
    state.SetItemsProcessed(state.iterations() * kDirs * kPerDir);
}

// The same walk with its entries handed over in batches, as the listing
// across sets takes them.
void BM_WalkBatches100k(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        if (!countBatches(state, f.drive->WalkBatches(kVol, "", "", true, "xl.json", leafSize,
                                                      std::make_shared<Signal>()))) {
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kDirs * kPerDir);
}

// The same batched walk of a drive served over loopback.
void BM_RemoteWalkBatches100k(benchmark::State& state) {
    auto& r = remote();
    for (auto _ : state) {
        if (!countBatches(state, r.client->WalkBatches(kVol, "", "", true, "xl.json", leafSize,
                                                       std::make_shared<Signal>()))) {
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kDirs * kPerDir);
}

// The one-entry Walk of the drive served over loopback, for scale.
void BM_RemoteWalk100k(benchmark::State& state) {
    auto& r = remote();
    for (auto _ : state) {
        auto ch = r.client->Walk(kVol, "", "", true, "xl.json", leafSize, std::make_shared<Signal>());
        if (!ch.ok()) {
            state.SkipWithError(ch.err().Message().c_str());
            break;
        }
        int64_t n = 0;
        while (auto fi = (*ch)->Recv()) n++;
        if (n != kDirs * kPerDir) state.SkipWithError("wrong count");
    }
    state.SetItemsProcessed(state.iterations() * kDirs * kPerDir);
}

void BM_Find100k(benchmark::State& state) {
    auto& f = fixture();
    const std::string cmd = "find " + f.local(kVol, "") + " -type f > /dev/null";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("find failed");
    }
    state.SetItemsProcessed(state.iterations() * kDirs * kPerDir);
}

// Interleaved, so that both see the same cache.
BENCHMARK(BM_Find100k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_Walk100k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_WalkBatches100k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_Find100k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_RemoteWalkBatches100k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_RemoteWalk100k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
}  // namespace vorex
