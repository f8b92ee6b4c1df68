// An admin heal sequence over a bucket of N objects of 1 MiB on one erasure
// set of 4 drives (2 data + 2 parity) in folders on one disk, with one drive
// wiped (its format too) before each heal (not timed): the sequence heals
// the format, then the bucket and every object onto the drive. Beside it, in
// the same run, the GET of all N objects and the disk's bound for the heal's
// writes. The sequence runs as the admin API runs it: recursive, through the
// heal worker, its results popped as they come (the buffer holds 1000). N is
// the benchmark's argument (1000 and 10000).
// Drives live under $TMPDIR (default /tmp), which must be a real disk.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../erasure/bench_set.h"
#include "base/bytes_reader.h"
#include "base/task.h"
#include "cmd/heal/background_heal.h"
#include "cmd/heal/heal_sequence.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/sets/format_xl.h"
#include "cmd/sets/xl_sets.h"
#include "cmd/storage/posix.h"
#include "cmd/util/server_values.h"
#include "pkg/hash/reader.h"

namespace vorex {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kObject = 1048576;
constexpr int kDrives = 4;

std::string objectName(int i) {
    return "dir" + std::to_string(i % 100) + "/obj" + std::to_string(i);
}

Result<std::shared_ptr<StorageAPI>> openDrive(const Endpoint& e) {
    PosixOptions o;
    o.isMountPoint = [](const std::string&) { return true; };
    auto d = newPosix(e.URL.Path, o);
    if (!d.ok()) return d.err();
    return std::shared_ptr<StorageAPI>(std::move(*d));
}

struct HealFixture : bench::ScratchRoot {
    explicit HealFixture(int n) : ScratchRoot("vorex-admin-heal-bench"), count(n) {
        EndpointList endpoints;
        for (int i = 0; i < kDrives; i++) {
            Endpoint e;
            e.URL.Path = root + "/d" + std::to_string(i);
            e.IsLocal = true;
            fs::create_directories(e.URL.Path);
            endpoints.push_back(e);
        }
        auto disks = initStorageDisks(endpoints, openDrive);
        if (!disks.ok()) std::abort();
        auto ref = initFormatXL(Context(), *disks, 1, kDrives);
        closeStorageDisks(*disks);
        if (!ref.ok()) std::abort();
        xlSetsOptions o;
        o.newStorage = openDrive;
        auto made = newXLSets(endpoints, *ref, 1, kDrives, o);
        if (!made.ok()) std::abort();
        sets = *made;
        erasureSetDriveCount = kDrives;
        if (sets->MakeBucketWithLocation(Context::Background(), "bucket", "")) std::abort();
        lastDrive = endpoints.back().URL.Path;

        std::vector<uint8_t> data(static_cast<size_t>(kObject));
        std::mt19937_64 rng(42);
        for (size_t i = 0; i + 8 <= data.size(); i += 8) {
            uint64_t v = rng();
            std::memcpy(data.data() + i, &v, 8);
        }
        for (int i = 0; i < n && err.empty(); i++) {
            io::BytesReader src(data);
            auto hr = hash::NewReader(src, kObject, "", "", kObject, false);
            auto pr = NewPutObjReader(std::shared_ptr<hash::Reader>(std::move(*hr)));
            auto oi = sets->PutObject(Context::Background(), "bucket", objectName(i), *pr, {});
            if (!oi.ok()) err = oi.err().Message();
        }
        layer = sets;
        healingEnv env;
        env.objectLayer = [l = layer] { return l; };
        worker = std::make_shared<healRoutine>(env);
        go([w = worker] { w->run(); });
    }
    ~HealFixture() {
        worker->doneCh->Close();
        layer.reset();
        sets.reset();
    }

    // Everything on the last drive goes, its format included.
    void wipe() const {
        for (const auto& e : fs::directory_iterator(lastDrive)) fs::remove_all(e.path());
    }

    // One admin sequence over the bucket, popped until it ends; the number
    // of objects whose last drive reads "ok" after the heal.
    int heal() {
        healSequenceEnv env;
        env.worker = worker;
        env.objectLayer = [l = layer] { return l; };
        vadmin::HealOpts opts;
        opts.Recursive = true;
        auto h = newHealSequence("bucket", "", "bench", kDrives, opts, false, env);
        if (state.LaunchNewHealSequence(h).code != ErrNone) return -1;
        int healed = 0;
        for (;;) {
            const bool ended = h->hasEnded();
            healStatusPop p = state.PopHealStatusJSON(h->path, h->clientToken);
            for (size_t at = p.body.find("\"type\":\"object\""); at != std::string::npos;
                 at = p.body.find("\"type\":\"object\"", at + 1)) {
                healed++;
            }
            if (ended) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return healed;
    }

    const int count;
    std::string err;
    std::string lastDrive;
    std::shared_ptr<ObjectLayer> sets;
    std::shared_ptr<ObjectLayer> layer;
    std::shared_ptr<healRoutine> worker;
    allHealState state;
};

HealFixture& fixture(int n) {
    static std::map<int, std::unique_ptr<HealFixture>> all;
    auto& f = all[n];
    if (!f) {
        all.clear();  // one data set on the disk at a time
        auto& g = all[n];
        g = std::make_unique<HealFixture>(n);
        return *g;
    }
    return *f;
}

void BM_AdminHealOneDriveWiped(benchmark::State& state) {
    auto& f = fixture(int(state.range(0)));
    if (!f.err.empty()) state.SkipWithError(f.err.c_str());
    for (auto _ : state) {
        state.PauseTiming();
        f.wipe();
        state.ResumeTiming();
        const int healed = f.heal();
        if (healed != f.count) {
            state.SkipWithError(("healed " + std::to_string(healed) + " objects").c_str());
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * f.count * kObject);
    state.counters["objects/s"] =
        benchmark::Counter(double(state.iterations()) * f.count, benchmark::Counter::kIsRate);
}

void BM_GetAllObjects(benchmark::State& state) {
    auto& f = fixture(int(state.range(0)));
    if (!f.err.empty()) state.SkipWithError(f.err.c_str());
    bench::discardWriter out;
    for (auto _ : state) {
        for (int i = 0; i < f.count; i++) {
            if (Error err =
                    f.sets->GetObject(Context::Background(), "bucket", objectName(i), 0, -1, out, "", {})) {
                state.SkipWithError(err.Message().c_str());
                return;
            }
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * f.count * kObject);
    state.counters["objects/s"] =
        benchmark::Counter(double(state.iterations()) * f.count, benchmark::Counter::kIsRate);
}
// The disk's bound for the heal's writes: per object one shard file of half
// the object written with direct I/O and synced, as the heal writes it.
void BM_SyncedShardWritesBound(benchmark::State& state) {
    auto& f = fixture(int(state.range(0)));
    constexpr size_t kShard = size_t(kObject / 2);
    void* mem = nullptr;
    if (::posix_memalign(&mem, 4096, kShard) != 0) std::abort();
    std::unique_ptr<void, decltype(&std::free)> buf(mem, &std::free);
    std::memset(buf.get(), 0x5a, kShard);
    const std::string dir = f.root + "/bound";
    fs::create_directories(dir);
    for (auto _ : state) {
        for (int i = 0; i < f.count; i++) {
            const std::string p = dir + "/" + std::to_string(i);
            int fd = ::open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_DIRECT, 0644);
            if (fd < 0 || ::write(fd, buf.get(), kShard) != ssize_t(kShard) || ::fsync(fd) != 0) {
                state.SkipWithError("shard write failed");
                if (fd >= 0) ::close(fd);
                return;
            }
            ::close(fd);
        }
    }
    fs::remove_all(dir);
    state.counters["objects/s"] =
        benchmark::Counter(double(state.iterations()) * f.count, benchmark::Counter::kIsRate);
}

// Each size's heal, GET and disk bound run back to back over one data set.
BENCHMARK(BM_AdminHealOneDriveWiped)->Arg(1000)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_GetAllObjects)->Arg(1000)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_SyncedShardWritesBound)->Arg(1000)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_AdminHealOneDriveWiped)->Arg(10000)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_GetAllObjects)->Arg(10000)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SyncedShardWritesBound)->Arg(10000)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace vorex
