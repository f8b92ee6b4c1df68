// The local drive's data paths against dd on the same disk in the same run:
// CreateFile of 64 MiB with a known size (uncached writes of 1 MiB aligned
// buffers, synced at the end) beside `dd bs=1M oflag=direct conv=fsync`, and ReadFileStream of that file
// (read ahead in 1 MiB buffers) beside `dd bs=1M`, both from a cold cache.
//
// The scratch directory is $VOREX_BENCH_DIR, else $TMPDIR, else /tmp; it must
// be on the disk being measured. The goal is a ratio of at least 0.8 of dd's
// throughput both ways; compare the bytes_per_second of BM_CreateFile64MiB
// with BM_DDWrite64MiB and of BM_ReadFileStream64MiB with BM_DDRead64MiB.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/bytes_reader.h"
#include "base/io.h"
#include "cmd/storage/posix.h"
#include "scratch_drive.h"

namespace vorex {
namespace {

constexpr int64_t kSize = 64 << 20;
const std::string kVol = "bench";

// One drive in a fresh directory for the whole run, removed at exit.
struct Fixture : bench::ScratchDrive {
    Fixture() : bench::ScratchDrive("posix-bench", kVol) {
        data.resize(kSize);
        uint32_t x = 1;
        for (auto& b : data) {
            x = x * 1664525u + 1013904223u;
            b = static_cast<uint8_t>(x >> 24);
        }
        // The file the read benchmarks stream.
        io::BytesReader r(data);
        if (drive->CreateFile(kVol, "read/shard", kSize, r)) std::abort();
    }
    std::string local(const std::string& path) const { return ScratchDrive::local(kVol, path); }

    std::vector<uint8_t> data;
};

Fixture& fixture() {
    static Fixture* f = new Fixture();
    return *f;
}

void run(benchmark::State& state, const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError(("failed: " + cmd).c_str());
}

void BM_CreateFile64MiB(benchmark::State& state) {
    auto& f = fixture();
    int i = 0;
    for (auto _ : state) {
        const std::string path = "write/" + std::to_string(i++);
        io::BytesReader r(f.data);
        if (Error err = f.drive->CreateFile(kVol, path, kSize, r)) {
            state.SkipWithError(err.Message().c_str());
            break;
        }
        state.PauseTiming();
        if (f.drive->DeleteFile(kVol, path)) std::abort();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_DDWrite64MiB(benchmark::State& state) {
    auto& f = fixture();
    const std::string out = f.local("dd-write");
    ::mkdir(f.local("").c_str(), 0777);
    for (auto _ : state) {
        run(state, "dd if=/dev/zero of=" + out + " bs=1M count=64 oflag=direct conv=fsync status=none");
        state.PauseTiming();
        ::unlink(out.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_ReadFileStream64MiB(benchmark::State& state) {
    auto& f = fixture();
    std::vector<uint8_t> buf(1 << 20);
    for (auto _ : state) {
        state.PauseTiming();
        bench::evict(f.local("read/shard"));
        state.ResumeTiming();
        auto s = f.drive->ReadFileStream(kVol, "read/shard", 0, kSize);
        if (!s.ok()) {
            state.SkipWithError(s.err().Message().c_str());
            break;
        }
        int64_t got = 0;
        for (;;) {
            auto r = (*s)->Read(buf);
            got += static_cast<int64_t>(r.n);
            if (r.err) break;
        }
        if ((*s)->Close() || got != kSize) state.SkipWithError("short stream");
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_DDRead64MiB(benchmark::State& state) {
    auto& f = fixture();
    const std::string in = f.local("read/shard");
    for (auto _ : state) {
        state.PauseTiming();
        bench::evict(in);
        state.ResumeTiming();
        run(state, "dd if=" + in + " of=/dev/null bs=1M status=none");
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

// Interleaved, so that both sides of a pair see the disk in the same state.
BENCHMARK(BM_CreateFile64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_DDWrite64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_ReadFileStream64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_DDRead64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
}  // namespace vorex
