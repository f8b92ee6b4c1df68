// One erasure set of 4 drives (2 data + 2 parity) in folders on one disk,
// beside the bounds measured in the same run:
// - PUT of a 64 MiB object vs `dd` writing the same bytes times
//   (data+parity)/data with direct I/O and a final sync (the shards' volume);
// - GET of it vs `dd` reading the two data shard files;
// - 4 KiB PUT and GET operations per second with 8 clients vs a bare loop of
//   the same clients creating (reading) the same files with the same flags:
//   per drive a directory in the temporary area, the shard file (exclusive
//   create, synced), xl.json (exclusive create, O_SYNC) and the rename into
//   the bucket with its directory sync; a GET reads xl.json on every drive
//   and the shard files of the data drives.
// The byte rates are of the object (64 MiB per iteration). The PUT benchmark
// reports the process's peak resident memory ("maxrss_MiB"); run it alone
// (--benchmark_filter=BM_XLPut64MiB) for the figure of the PUT run. Drives
// live under $TMPDIR (default /tmp), which must be a real disk.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/bytes_reader.h"
#include "base/random.h"
#include "bench_set.h"
#include "cmd/erasure/erasure_coder.h"
#include "cmd/erasure/xl_drive_order.h"
#include "cmd/erasure/xl_objects.h"
#include "cmd/nslock/namespace_lock.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/process_init.h"
#include "cmd/storage/meta_buckets.h"
#include "cmd/storage/posix.h"
#include "pkg/bpool/bpool.h"
#include "pkg/hash/reader.h"

namespace vorex {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kBig = 64 * 1048576;
constexpr int64_t kSmall = 4096;
constexpr int kDrives = 4;

std::string benchRoot() {
    const char* t = std::getenv("TMPDIR");
    return std::string(t && *t ? t : "/tmp");
}

// The set, its drive folders and the 64 MiB source, made once per process.
struct Fixture {
    Fixture() {
        processInitForTests();
        std::string tmpl = benchRoot() + "/vorex-xl-bench-XXXXXX";
        root = ::mkdtemp(tmpl.data()) ? tmpl : "";
        set = std::make_unique<bench::BenchSet>(root, kDrives, size_t(kDrives * 4));
        dirs = set->dirs;
        std::mt19937_64 rng(42);
        big.resize(size_t(kBig));
        for (size_t i = 0; i + 8 <= big.size(); i += 8) {
            uint64_t v = rng();
            std::memcpy(big.data() + i, &v, 8);
        }
        small.assign(big.begin(), big.begin() + kSmall);
        // The dd sources: the object's bytes, twice (the shards' volume).
        srcFile = root + "/src";
        FILE* f = std::fopen(srcFile.c_str(), "wb");
        for (int i = 0; i < 2; i++) std::fwrite(big.data(), 1, big.size(), f);
        std::fclose(f);
        fs::create_directories(root + "/bare");
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    Error put(const std::string& object, const std::vector<uint8_t>& data) {
        io::BytesReader src(data);
        auto hr = hash::NewReader(src, int64_t(data.size()), "", "", int64_t(data.size()), false);
        if (!hr.ok()) return hr.err();
        auto pr = NewPutObjReader(std::shared_ptr<hash::Reader>(std::move(*hr)));
        auto oi = set->xl.PutObject(Context::Background(), "bucket", object, *pr, {});
        return oi.ok() ? Error{} : oi.err();
    }

    std::string root;
    std::unique_ptr<bench::BenchSet> set;
    std::vector<std::string> dirs;
    std::vector<uint8_t> big, small;
    std::string srcFile;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

class discard final : public io::Writer {
public:
    io::WriteResult Write(std::span<const uint8_t> p) override { return {p.size(), {}}; }
};

bool run(const std::string& cmd) {
    return std::system((cmd + " 2>/dev/null").c_str()) == 0;
}

void BM_XLPut64MiB(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        if (Error err = f.put("big", f.big)) state.SkipWithError(err.Message().c_str());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBig);
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    state.counters["maxrss_MiB"] = double(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_XLPut64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_DdDirectWriteBound(benchmark::State& state) {
    auto& f = fixture();
    const std::string cmd = "dd if=" + f.srcFile + " of=" + f.root + "/dd.out bs=1M oflag=direct conv=fsync";
    for (auto _ : state) {
        if (!run(cmd)) state.SkipWithError("dd failed");
    }
    // Two object sizes written per iteration; the rate is of the object.
    state.SetBytesProcessed(int64_t(state.iterations()) * kBig);
}
BENCHMARK(BM_DdDirectWriteBound)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_XLGet64MiB(benchmark::State& state) {
    auto& f = fixture();
    if (Error err = f.put("big", f.big)) state.SkipWithError(err.Message().c_str());
    discard out;
    for (auto _ : state) {
        if (Error err = f.set->xl.GetObject(Context::Background(), "bucket", "big", 0, -1, out, "", {})) {
            state.SkipWithError(err.Message().c_str());
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBig);
}
BENCHMARK(BM_XLGet64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_DdReadDataShardsBound(benchmark::State& state) {
    auto& f = fixture();
    if (Error err = f.put("big", f.big)) state.SkipWithError(err.Message().c_str());
    // The drives that hold shards 1 and 2 of the object.
    std::vector<std::string> files;
    auto dist = hashOrder("big", kDrives);
    for (int i = 0; i < kDrives; i++) {
        if (dist[size_t(i)] <= 2) files.push_back(f.dirs[size_t(i)] + "/bucket/big/part.1");
    }
    std::string cmd =
        "dd if=" + files[0] + " of=/dev/null bs=1M & dd if=" + files[1] + " of=/dev/null bs=1M; wait";
    for (auto _ : state) {
        if (!run(cmd)) state.SkipWithError("dd failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBig);
}
BENCHMARK(BM_DdReadDataShardsBound)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_XLPut4KiB(benchmark::State& state) {
    auto& f = fixture();
    int i = 0;
    const std::string prefix = "small/" + std::to_string(state.thread_index()) + "/";
    for (auto _ : state) {
        if (Error err = f.put(prefix + std::to_string(i++ % 64), f.small))
            state.SkipWithError(err.Message().c_str());
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_XLPut4KiB)->Threads(8)->UseRealTime()->MinTime(3);

void BM_XLGet4KiB(benchmark::State& state) {
    auto& f = fixture();
    const std::string name = "small/get/" + std::to_string(state.thread_index());
    if (Error err = f.put(name, f.small)) state.SkipWithError(err.Message().c_str());
    discard out;
    for (auto _ : state) {
        if (Error err = f.set->xl.GetObject(Context::Background(), "bucket", name, 0, -1, out, "", {})) {
            state.SkipWithError(err.Message().c_str());
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_XLGet4KiB)->Threads(8)->UseRealTime()->MinTime(3);

// A 4 KiB put as bare system calls: per drive the shard file (2 KiB shard
// and its 32-byte digest) and a 600-byte xl.json in a fresh temporary
// directory, then the directory renamed into the bucket (replacing the old).
void BM_BarePut4KiB(benchmark::State& state) {
    auto& f = fixture();
    int i = 0;
    for (auto _ : state) {
        const std::string name =
            "bare-" + std::to_string(state.thread_index()) + "-" + std::to_string(i++ % 64);
        for (const auto& d : f.dirs) bench::bareSmallPut(d, "bucket", name, true);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_BarePut4KiB)->Threads(8)->UseRealTime()->MinTime(3);

void readFile(const std::string& path, std::vector<uint8_t>& buf) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
}

// A 4 KiB get as bare system calls on the object the set wrote: xl.json of
// every drive, then the shard files of the two data drives.
void BM_BareGet4KiB(benchmark::State& state) {
    auto& f = fixture();
    const std::string name = "small/bareget/" + std::to_string(state.thread_index());
    if (Error err = f.put(name, f.small)) state.SkipWithError(err.Message().c_str());
    auto dist = hashOrder(name, kDrives);
    std::vector<uint8_t> buf(8192);
    for (auto _ : state) {
        for (const auto& d : f.dirs) readFile(d + "/bucket/" + name + "/xl.json", buf);
        for (int i = 0; i < kDrives; i++) {
            if (dist[size_t(i)] <= 2) readFile(f.dirs[size_t(i)] + "/bucket/" + name + "/part.1", buf);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_BareGet4KiB)->Threads(8)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace vorex
