// The generic listing of a 100 000-object namespace on a local drive, page
// after page (each page resuming the walk the previous one parked), beside
// `find DIR -type f` over the same tree in the same run.
//
// The tree is 100 directories of 1000 empty files each, under
// $VOREX_BENCH_DIR, else $TMPDIR, else /tmp. BM_ListObjects looks every
// object up with the drive's StatFile, as a backend's object information
// does; BM_ListObjectsPlainStat with one stat(2) call; BM_ListObjectsNoLookup
// measures the walk and the pages alone. The goal is the listing within
// twice BM_FindTypeF's time.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../storage/scratch_drive.h"
#include "base/clock.h"
#include "cmd/objectlayer/object_api_listing.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/process_init.h"
#include "cmd/storage/posix.h"
// The test fake answers GetBucketInfo, the argument check's only call.
#include "../../tests/cmd/objectlayer/fake_object_layer.h"

namespace vorex {
namespace {

namespace fs = std::filesystem;

constexpr int kDirs = 100;
constexpr int kPerDir = 1000;
const std::string kBucket = "bucket";

struct Fixture : bench::ScratchDrive {
    Fixture() : bench::ScratchDrive("listing-bench", kBucket) {
        for (int i = 0; i < kDirs; ++i) {
            char sub[32];
            std::snprintf(sub, sizeof sub, "/dir%03d", i);
            const std::string d = bucketDir() + sub;
            fs::create_directories(d);
            for (int j = 0; j < kPerDir; ++j) {
                char name[32];
                std::snprintf(name, sizeof name, "/object%04d", j);
                std::ofstream(d + name);
            }
        }
    }
    std::string bucketDir() const { return dir + "/drive/" + kBucket; }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// How each object is looked up.
enum class lookupKind { driveStatFile, plainStat, none };

void listAll(benchmark::State& state, lookupKind lookup) {
    Fixture& f = fixture();
    posix& disk = *f.drive;
    ListDirFunc listDir = [&disk](const std::string& bucket, const std::string& dir,
                                  const std::string& prefix) {
        auto entries = disk.ListDir(bucket, dir, -1, "");
        if (!entries.ok()) return std::vector<std::string>{};
        std::sort(entries->begin(), entries->end());
        return filterMatchingPrefix(std::move(*entries), prefix);
    };
    const std::string root = f.bucketDir() + "/";
    ObjectInfoFunc info = [&disk, lookup, &root](const Context&, const std::string& bucket,
                                                 const std::string& name) -> Result<ObjectInfo> {
        ObjectInfo oi;
        oi.Bucket = bucket;
        oi.Name = name;
        if (lookup == lookupKind::driveStatFile) {
            auto fi = disk.StatFile(bucket, name);
            if (!fi.ok()) return fi.err();
            oi.Size = fi->Size;
            oi.ModTime = fi->ModTime;
        } else if (lookup == lookupKind::plainStat) {
            struct stat st;
            if (::stat((root + name).c_str(), &st) != 0) return Error::New("stat failed");
            oi.Size = st.st_size;
        }
        return oi;
    };
    objtest::FakeObjectLayer obj;
    TreeWalkPool pool(globalLookupTimeout);
    for (auto _ : state) {
        size_t n = 0;
        std::string marker;
        for (;;) {
            auto page = listObjects(Context::Background(), obj, kBucket, "", marker, "", 1000, pool, listDir,
                                    info, {info});
            if (!page.ok()) {
                state.SkipWithError(page.err().Message().c_str());
                return;
            }
            n += page->Objects.size();
            if (!page->IsTruncated) break;
            marker = page->NextMarker;
        }
        if (n != static_cast<size_t>(kDirs * kPerDir)) {
            state.SkipWithError("wrong object count");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kDirs * kPerDir);
}

void BM_ListObjects(benchmark::State& state) {
    listAll(state, lookupKind::driveStatFile);
}
void BM_ListObjectsPlainStat(benchmark::State& state) {
    listAll(state, lookupKind::plainStat);
}
void BM_ListObjectsNoLookup(benchmark::State& state) {
    listAll(state, lookupKind::none);
}

void BM_FindTypeF(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string cmd = "find '" + f.bucketDir() + "' -type f | wc -l";
    for (auto _ : state) {
        FILE* p = ::popen(cmd.c_str(), "r");
        if (p == nullptr) {
            state.SkipWithError("popen");
            return;
        }
        long count = 0;
        if (std::fscanf(p, "%ld", &count) != 1) count = -1;
        ::pclose(p);
        if (count != kDirs * kPerDir) {
            state.SkipWithError("find counted wrong");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kDirs * kPerDir);
}

BENCHMARK(BM_FindTypeF)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListObjects)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListObjectsPlainStat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListObjectsNoLookup)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vorex
