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

#include "cmd/storage/posix.h"
#include "loopback_node.h"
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

// The fixture's drive served over loopback, and a client of it.
struct Remote {
    Remote() {
        auto& f = fixture();
        // The fixture outlives the server: the served handle does not own the drive.
        std::shared_ptr<StorageAPI> served(f.drive.get(), [](StorageAPI*) {});
        servers = bench::serveDrives(router, {{f.dir + "/drive", served}});
        server = bench::serveLoopback(router);
        client = bench::connectDrive(server->Addr(), f.dir + "/drive");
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

// Walks all of `d` for the benchmark's iterations, taking one entry at a time.
void walkEntries(benchmark::State& state, StorageAPI& d) {
    for (auto _ : state) {
        auto ch = d.Walk(kVol, "", "", true, "xl.json", leafSize, std::make_shared<Signal>());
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

// The same walks with the entries handed over in batches, as the listing
// across sets takes them.
void walkBatches(benchmark::State& state, StorageAPI& d) {
    int64_t batches = 0;
    for (auto _ : state) {
        auto ch = d.WalkBatches(kVol, "", "", true, "xl.json", leafSize, std::make_shared<Signal>());
        if (!ch.ok()) {
            state.SkipWithError(ch.err().Message().c_str());
            break;
        }
        int64_t n = 0;
        while (auto batch = (*ch)->Recv()) {
            n += static_cast<int64_t>(batch->size());
            batches++;
        }
        if (n != kDirs * kPerDir) state.SkipWithError("wrong count");
    }
    state.SetItemsProcessed(state.iterations() * kDirs * kPerDir);
    const double entries = static_cast<double>(state.iterations()) * kDirs * kPerDir;
    state.counters["per_batch"] = batches > 0 ? entries / static_cast<double>(batches) : 0;
}

void BM_Walk100k(benchmark::State& state) {
    walkEntries(state, *fixture().drive);
}
void BM_WalkBatches100k(benchmark::State& state) {
    walkBatches(state, *fixture().drive);
}
// The same walks of the drive served over loopback.
void BM_RemoteWalk100k(benchmark::State& state) {
    walkEntries(state, *remote().client);
}
void BM_RemoteWalkBatches100k(benchmark::State& state) {
    walkBatches(state, *remote().client);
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
