// The erasure sets: 2 sets of 4 drives (2 data + 2 parity each) in folders
// on one disk, beside the references measured in the same run:
// - listing 20000 objects, pages of 1000, vs `find` over one drive's bucket
//   folder (the objects are planted: one real object's xl.json copied under
//   every name on the drives of the name's set);
// - PUT and GET of a 64 MiB object through the sets vs the same operations
//   on one set of 4 drives used directly.
// Drives live under $VOREX_BENCH_DIR, else $TMPDIR, else /tmp.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../storage/scratch_drive.h"
#include "base/bytes_reader.h"
#include "cmd/erasure/erasure_coder.h"
#include "cmd/erasure/xl_objects.h"
#include "cmd/nslock/namespace_lock.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/process_init.h"
#include "cmd/sets/format_xl.h"
#include "cmd/sets/xl_sets.h"
#include "cmd/storage/meta_buckets.h"
#include "cmd/storage/posix.h"
#include "pkg/bpool/bpool.h"
#include "pkg/hash/reader.h"

namespace vorex {
namespace {

namespace fs = std::filesystem;

// Builds one Fixture on first use and times listing, PUT and GET against it. The Fixture formats
// eight folders as drives and opens them as the sharded object layer, then wires an xlObjects by
// hand over four more folders. putObject reaches both through the ObjectLayer interface, so a pair
// of benchmarks differs only in the layer it is given. plant() has to run after the "listing"
// bucket exists, because it gets its metadata by storing a real object there. Failures during
// setup abort the process, while those inside a benchmark are reported through SkipWithError.
constexpr int64_t kBig = 64 * 1048576;
constexpr int kSets = 2;
constexpr int kPerSet = 4;
constexpr int kListed = 20000;

Result<std::shared_ptr<StorageAPI>> openDrive(const Endpoint& e) {
    PosixOptions o;
    // Every folder passes as a mount point, which keeps the usage crawler out of the timings, as
    // in scratch_drive.h.
    o.isMountPoint = [](const std::string&) { return true; };
    auto d = newPosix(e.URL.Path, o);
    if (!d.ok()) return d.err();
    return std::shared_ptr<StorageAPI>(std::move(*d));
}

// Stores `data` through a reader chain built on the local `src`. The chain is used up by one PUT,
// so each call makes a new one, and that small cost is part of the timed PUT.
Error putObject(ObjectLayer& obj, const std::string& bucket, const std::string& object,
                const std::vector<uint8_t>& data) {
    io::BytesReader src(data);
    auto hr = hash::NewReader(src, int64_t(data.size()), "", "", int64_t(data.size()), false);
    if (!hr.ok()) return hr.err();
    auto pr = NewPutObjReader(std::shared_ptr<hash::Reader>(std::move(*hr)));
    auto oi = obj.PutObject(Context::Background(), bucket, object, *pr, {});
    return oi.ok() ? Error{} : oi.err();
}

class discard final : public io::Writer {
public:
    // Reports the whole span as written and no error, so a GET never stops on a short write and
    // the timing holds no cost for a destination.
    io::WriteResult Write(std::span<const uint8_t> p) override { return {p.size(), {}}; }
};

struct Fixture {
    Fixture() {
        processInitForTests();
        std::string tmpl = bench::scratchRoot() + "/vorex-sets-bench-XXXXXX";
        // mkdtemp fills in the X characters in place, so the template has to be a writable string.
        if (!::mkdtemp(tmpl.data())) std::abort();
        root = tmpl;
        for (int i = 0; i < kSets * kPerSet; i++) {
            Endpoint e;
            e.URL.Path = root + "/d" + std::to_string(i);
            e.IsLocal = true;
            fs::create_directories(e.URL.Path);
            endpoints.push_back(e);
        }
        auto disks = initStorageDisks(endpoints, openDrive);
        if (!disks.ok()) std::abort();
        auto ref = initFormatXL(Context(), *disks, kSets, kPerSet);
        // These handles serve only to format the drives; newXLSets opens its own through
        // openDrive, from the same endpoints and the format `ref`.
        closeStorageDisks(*disks);
        if (!ref.ok()) std::abort();
        xlSetsOptions o;
        o.newStorage = openDrive;
        auto obj = newXLSets(endpoints, *ref, kSets, kPerSet, o);
        if (!obj.ok()) std::abort();
        sets = *obj;
        if (sets->MakeBucketWithLocation(Context::Background(), "bucket", "")) std::abort();
        if (sets->MakeBucketWithLocation(Context::Background(), "listing", "")) std::abort();

        // The one set used directly: 4 more drives.
        for (int i = 0; i < kPerSet; i++) {
            const std::string dir = root + "/one" + std::to_string(i);
            fs::create_directories(dir);
            Endpoint e;
            e.URL.Path = dir;
            auto d = openDrive(e);
            if (!d.ok()) std::abort();
            // This set does not go through initFormatXL, so the system volumes are made by hand
            // before the first bucket call.
            for (auto vol : {systemMetaBucket, systemTmpVolume, systemMultipartVolume}) {
                ignoreError((*d)->MakeVol(std::string(vol)), "fresh folder");
            }
            oneDisks.push_back(*d);
        }
        one.nsMutex = std::make_shared<nsLockMap>(false);
        one.bp = bpool::NewBytePoolCap(kPerSet, size_t(erasureBlockSize), size_t(2 * erasureBlockSize));
        // The callback holds `this`, so the Fixture must not be moved or copied; the static in
        // fixture() stays in place.
        one.getDisks = [this] { return oneDisks; };
        if (one.MakeBucketWithLocation(Context::Background(), "bucket", "")) std::abort();

        // The fixed seed gives the same bytes in every run. 64 MiB is a multiple of 8, so the
        // 8388608 draws fill the buffer with no tail left over.
        std::mt19937_64 rng(42);
        big.resize(size_t(kBig));
        for (size_t i = 0; i + 8 <= big.size(); i += 8) {
            uint64_t v = rng();
            std::memcpy(big.data() + i, &v, 8);
        }
        plant();
    }
    ~Fixture() {
        // The layer lets go of its drives before their folders are deleted. The error_code
        // overload keeps remove_all from throwing a filesystem error out of the destructor.
        sets.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // Slots of a set are consecutive endpoints: set 1, slot 2 is index 1 * 4 + 2 = 6, the folder
    // "d6".
    std::string drivePath(int set, int slot) const { return endpoints[size_t(set * kPerSet + slot)].URL.Path; }

    // Fills "listing" by writing xl.json files straight to the drives, which avoids 20000 real
    // PUTs. No object data is written, so these names can be listed but are not meant to be read.
    void plant() {
        std::vector<std::string> xlJSON(kSets);
        for (int set = 0; set < kSets; set++) {
            std::string seed;
            for (int i = 0;; i++) {
                seed = "seed" + std::to_string(i);
                // Tries seed0, seed1 and so on until a name hashes to the wanted set, so that each
                // set supplies its own xl.json.
                if (crcHashMod(seed, kSets) == set) break;
            }
            if (putObject(*sets, "listing", seed, std::vector<uint8_t>(100, 'x'))) std::abort();
            std::ifstream in(drivePath(set, 0) + "/listing/" + seed + "/xl.json");
            xlJSON[size_t(set)].assign(std::istreambuf_iterator<char>(in), {});
            // The seed goes from all four drives once its metadata is in memory; left behind, it
            // would push the count past kListed and fail the listing check.
            for (int slot = 0; slot < kPerSet; slot++) fs::remove_all(drivePath(set, slot) + "/listing/" + seed);
        }
        for (int i = 0; i < kListed; i++) {
            char name[32];
            // For i = 12345 the name is "dir05/obj012345"; the 20 folders get 1000 objects each.
            std::snprintf(name, sizeof name, "dir%02d/obj%06d", i % 20, i);
            // A planted name must lie on the set its hash selects, the same rule used to pick the
            // seeds.
            const int set = crcHashMod(name, kSets);
            for (int slot = 0; slot < kPerSet; slot++) {
                const std::string dir = drivePath(set, slot) + "/listing/" + name;
                fs::create_directories(dir);
                // The temporary stream is flushed and closed at the end of this statement, so no
                // descriptors pile up over the 80000 files.
                std::ofstream(dir + "/xl.json") << xlJSON[size_t(set)];
            }
        }
    }

    std::string root;
    EndpointList endpoints;
    std::shared_ptr<ObjectLayer> sets;
    // Declared before `one`, so it is destroyed after it and outlives the callback that reads it.
    StorageDisks oneDisks;
    xlObjects one;
    std::vector<uint8_t> big;
};

// Built on the first call, which each benchmark makes before its timed loop, and shared by all of
// them. Being a static object, it is destroyed at normal exit, which removes the scratch folder.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_SetsList20000(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        std::string marker;
        size_t seen = 0;
        // One iteration is a full listing: 20000 objects at 1000 a page take 20 calls when every
        // page is full, each starting from the marker the last one returned.
        for (;;) {
            auto page = f.sets->ListObjects(Context::Background(), "listing", "", marker, "", 1000);
            if (!page.ok()) {
                state.SkipWithError(page.err().Message().c_str());
                break;
            }
            seen += page->Objects.size();
            if (!page->IsTruncated) break;
            marker = page->NextMarker;
        }
        // Catches missing and repeated entries alike, since either changes the total.
        if (seen != size_t(kListed)) state.SkipWithError("listing lost objects");
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kListed);
}
BENCHMARK(BM_SetsList20000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The reference walks one drive of set 0, so it meets only the names that hash to that set, and
// its time includes starting a shell and the find process.
void BM_FindOneDriveBucket(benchmark::State& state) {
    auto& f = fixture();
    const std::string cmd = "find " + f.drivePath(0, 0) + "/listing > /dev/null";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("find failed");
    }
}
// Real time matters here: the work happens in a child process, whose CPU time is not charged to
// the benchmark's thread.
BENCHMARK(BM_FindOneDriveBucket)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_SetsPut64MiB(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        // The same name is written each time, so every PUT after the first replaces an existing
        // object.
        if (Error err = putObject(*f.sets, "bucket", "big", f.big)) state.SkipWithError(err.Message().c_str());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBig);
}
BENCHMARK(BM_SetsPut64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_OneSetPut64MiB(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        if (Error err = putObject(f.one, "bucket", "big", f.big)) state.SkipWithError(err.Message().c_str());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBig);
}
BENCHMARK(BM_OneSetPut64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_SetsGet64MiB(benchmark::State& state) {
    auto& f = fixture();
    // Stored before the timed loop, so this benchmark also works when a filter leaves out the PUT
    // ones.
    if (Error err = putObject(*f.sets, "bucket", "big", f.big)) state.SkipWithError(err.Message().c_str());
    discard out;
    for (auto _ : state) {
        // Offset 0 with length -1 asks for the whole object, which is why kBig bytes are counted
        // per iteration.
        if (Error err = f.sets->GetObject(Context::Background(), "bucket", "big", 0, -1, out, "", {})) {
            state.SkipWithError(err.Message().c_str());
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBig);
}
BENCHMARK(BM_SetsGet64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_OneSetGet64MiB(benchmark::State& state) {
    auto& f = fixture();
    // Goes to the single set's own "bucket", which shares no drives with the sets above.
    if (Error err = putObject(f.one, "bucket", "big", f.big)) state.SkipWithError(err.Message().c_str());
    discard out;
    for (auto _ : state) {
        if (Error err = f.one.GetObject(Context::Background(), "bucket", "big", 0, -1, out, "", {})) {
            state.SkipWithError(err.Message().c_str());
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBig);
}
BENCHMARK(BM_OneSetGet64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace vorex
