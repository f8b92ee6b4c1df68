// Heal of a 64 MiB object on one erasure set of 4 drives (2 data + 2
// parity) in folders on one disk, with the part files of two drives deleted
// before every heal (not timed), beside the GET of the same object in the
// same run. The drives that lose their shards are those holding the two data
// shards, so the heal decodes from parity. Byte rates are of the object. The
// heal writes two shard files of half the object each with direct I/O and a
// sync; `dd` writing the same volume the same way is its disk bound.
// Drives live under $TMPDIR (default /tmp), which must be a real disk.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/bytes_reader.h"
#include "bench_set.h"
#include "cmd/erasure/xl_drive_order.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/process_init.h"
#include "cmd/util/server_values.h"
#include "pkg/hash/reader.h"

namespace vorex {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kBig = 64 * 1048576;
constexpr int kDrives = 4;

struct HealFixture : bench::ScratchRoot, bench::BenchSet {
    HealFixture() : ScratchRoot("vorex-heal-bench"), BenchSet(root, kDrives, size_t(kDrives * 4)) {
        erasureSetDriveCount = kDrives;
        std::vector<uint8_t> big(static_cast<size_t>(kBig));
        std::mt19937_64 rng(42);
        for (size_t i = 0; i + 8 <= big.size(); i += 8) {
            uint64_t v = rng();
            std::memcpy(big.data() + i, &v, 8);
        }
        io::BytesReader src(big);
        auto hr = hash::NewReader(src, kBig, "", "", kBig, false);
        auto pr = NewPutObjReader(std::shared_ptr<hash::Reader>(std::move(*hr)));
        auto oi = xl.PutObject(Context::Background(), "bucket", "big", *pr, {});
        if (!oi.ok()) err = oi.err().Message();

        // The dd source: the bytes the heal writes (two shards of half the object each).
        srcFile = root + "/src";
        FILE* fp = std::fopen(srcFile.c_str(), "wb");
        if (fp != nullptr) {
            std::fwrite(big.data(), 1, big.size(), fp);
            std::fclose(fp);
        }

        auto dist = hashOrder("big", kDrives);
        for (int i = 0; i < kDrives; i++) {
            if (dist[size_t(i)] <= 2) lost.push_back(dirs[size_t(i)] + "/bucket/big/part.1");
        }
    }
    std::string err, srcFile;
    std::vector<std::string> lost;
};

HealFixture& fixture() {
    static HealFixture f;
    return f;
}

void BM_XLHeal64MiBTwoShardsMissing(benchmark::State& state) {
    auto& f = fixture();
    if (!f.err.empty()) state.SkipWithError(f.err.c_str());
    for (auto _ : state) {
        state.PauseTiming();
        for (const auto& p : f.lost) fs::remove(p);
        state.ResumeTiming();
        auto r = f.xl.HealObject(Context::Background(), "bucket", "big", false, false,
                                 vadmin::HealScanMode::HealNormalScan);
        if (r.err) {
            state.SkipWithError(r.err.Message().c_str());
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBig);
}
BENCHMARK(BM_XLHeal64MiBTwoShardsMissing)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_XLGet64MiB(benchmark::State& state) {
    auto& f = fixture();
    if (!f.err.empty()) state.SkipWithError(f.err.c_str());
    bench::discardWriter out;
    for (auto _ : state) {
        if (Error err = f.xl.GetObject(Context::Background(), "bucket", "big", 0, -1, out, "", {})) {
            state.SkipWithError(err.Message().c_str());
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBig);
}
BENCHMARK(BM_XLGet64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The disk's bound for the heal's writes: the same bytes written with direct
// I/O and a final sync.
void BM_DdDirectWriteTwoShardsBound(benchmark::State& state) {
    auto& f = fixture();
    const std::string cmd =
        "dd if=" + f.srcFile + " of=" + f.root + "/dd.out bs=1M oflag=direct conv=fsync 2>/dev/null";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("dd failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBig);
}
BENCHMARK(BM_DdDirectWriteTwoShardsBound)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace vorex
