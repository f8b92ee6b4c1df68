// The disk cache's hits beside what they cost without the cache, measured in
// one run on the same files under $TMPDIR (default /tmp, a real disk):
// - a cached GET (GetObjectNInfo through the cache layer, read to its end)
//   of a 64 MiB and of a 4 KiB object, whose copy is on the cache drive;
// - the same GET from the backend (the single-directory layer) alone;
// - a bare read of the copy's data file (open, read in 1 MiB pieces, close);
// - the system calls of a hit alone;
// - the backend's GetObjectInfo alone, which every hit asks before it serves
//   the copy: what the cache cannot save.
// Run with --benchmark_repetitions=N --benchmark_enable_random_interleaving
// so that the rows alternate on a noisy machine.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes_reader.h"
#include "base/http/header.h"
#include "cmd/cache/cache_objects.h"
#include "cmd/fs/fs_objects.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/process_init.h"
#include "pkg/hash/reader.h"

namespace vorex {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kBig = 64 * 1048576;
constexpr int64_t kSmall = 4096;

struct Fixture {
    Fixture() {
        processInitForTests();
        const char* t = std::getenv("TMPDIR");
        std::string tmpl = std::string(t && *t ? t : "/tmp") + "/vorex-cache-bench-XXXXXX";
        root = ::mkdtemp(tmpl.data()) ? tmpl : "";
        FSObjectsOptions o;
        o.isMountPoint = [](const std::string&) { return true; };
        auto l = NewFSObjectLayer(root + "/data", o);
        if (!l.ok()) std::abort();
        backend = *l;
        setObjectLayer(backend);
        if (backend->MakeBucketWithLocation(Context::Background(), "bucket", "")) std::abort();
        CacheConfig cfg;
        cfg.Drives = {root + "/cache"};
        cfg.Expiry = 90;
        cfg.MaxUse = 99;
        diskCacheOptions dopts;
        dopts.atimeCheck = [](const std::string&) { return Error{}; };
        auto c = newCacheObjects(cfg, dopts);
        if (!c.ok()) {
            std::fprintf(stderr, "%s\n", c.err().Message().c_str());
            std::abort();
        }
        cache = *c;
        std::mt19937_64 rng(42);
        std::vector<uint8_t> data(static_cast<size_t>(kBig));
        for (size_t i = 0; i + 8 <= data.size(); i += 8) {
            uint64_t v = rng();
            std::memcpy(data.data() + i, &v, 8);
        }
        put("big", data);
        put("small", std::vector<uint8_t>(data.begin(), data.begin() + kSmall));
        // Hits are on objects written a while ago: the layers remember a
        // metadata file only once it has been left alone for a moment.
        std::this_thread::sleep_for(fsMetaSettleTime + std::chrono::milliseconds(100));
    }
    ~Fixture() {
        setObjectLayer(nullptr);
        cache.reset();
        backend.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    void put(const std::string& object, const std::vector<uint8_t>& data) {
        io::BytesReader src(data);
        auto hr = hash::NewReader(src, int64_t(data.size()), "", "", int64_t(data.size()), false);
        if (!hr.ok()) std::abort();
        auto pr = NewPutObjReader(std::shared_ptr<hash::Reader>(std::move(*hr)));
        // Through the cache: the backend and the drive both hold it.
        if (!cache->PutObject(Context::Background(), "bucket", object, *pr, {}).ok()) std::abort();
        if (!fs::exists(root + "/cache/bucket/" + object)) std::abort();
    }

    std::string root;
    std::shared_ptr<FSObjects> backend;
    std::shared_ptr<cacheObjects> cache;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Takes every byte and keeps none. Unlike io::Discard it reads nothing
// itself, so the copy reads in the 1 MiB pieces given, as the bare read does.
struct sinkWriter final : io::Writer {
    io::WriteResult Write(std::span<const uint8_t> p) override { return {p.size(), {}}; }
};

template <class Layer>
void readThrough(benchmark::State& state, Layer& layer, const std::string& object, int64_t size) {
    sinkWriter sink;
    std::vector<uint8_t> buf(1 << 20);
    const http::Header h;
    for (auto _ : state) {
        auto r = layer.GetObjectNInfo(Context::Background(), "bucket", object, nullptr, h, LockType::readLock, {});
        if (!r.ok()) {
            state.SkipWithError(r.err().Message().c_str());
            return;
        }
        auto c = io::CopyBuffer(sink, **r, buf);
        ignoreError((*r)->Close(), "bench");
        if (c.err || c.n != size) {
            state.SkipWithError("short read");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}

void bareRead(benchmark::State& state, const std::string& object, int64_t size) {
    const std::string path = fixture().root + "/cache/bucket/" + object;
    std::vector<uint8_t> buf(1 << 20);
    for (auto _ : state) {
        int fd = ::open(path.c_str(), O_RDONLY);
        int64_t n = 0;
        for (ssize_t k; (k = ::read(fd, buf.data(), buf.size())) > 0;) n += k;
        ::close(fd);
        if (n != size) {
            state.SkipWithError("short read");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}

// The system calls a hit makes, alone: the status and the pread of the
// copy's data file, which the drive holds open, and the two statuses the
// backend's GetObjectInfo takes (its metadata file and its data file).
void hitCalls(benchmark::State& state, const std::string& object, int64_t size) {
    const std::string root = fixture().root;
    const std::string copyData = root + "/cache/bucket/" + object;
    const std::string backendMeta = root + "/data/.vorex.sys/buckets/bucket/" + object + "/fs.json";
    const std::string backendData = root + "/data/bucket/" + object;
    std::vector<uint8_t> buf(1 << 20);
    struct stat st {};
    const int fd = ::open(copyData.c_str(), O_RDONLY);
    for (auto _ : state) {
        ::fstat(fd, &st);
        ::stat(backendMeta.c_str(), &st);
        ::stat(backendData.c_str(), &st);
        int64_t n = 0;
        for (ssize_t k; n < size && (k = ::pread(fd, buf.data(), buf.size(), n)) > 0;) n += k;
        if (n != size) {
            state.SkipWithError("short read");
            break;
        }
    }
    ::close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}

void backendInfo(benchmark::State& state, const std::string& object) {
    FSObjects& backend = *fixture().backend;
    for (auto _ : state) {
        auto oi = backend.GetObjectInfo(Context::Background(), "bucket", object, {});
        if (!oi.ok()) {
            state.SkipWithError(oi.err().Message().c_str());
            return;
        }
        benchmark::DoNotOptimize(oi->Size);
    }
}

void BM_CachedGet64MiB(benchmark::State& s) { readThrough(s, *fixture().cache, "big", kBig); }
void BM_BackendGet64MiB(benchmark::State& s) { readThrough(s, *fixture().backend, "big", kBig); }
void BM_BareCacheFileRead64MiB(benchmark::State& s) { bareRead(s, "big", kBig); }
void BM_CachedGet4KiB(benchmark::State& s) { readThrough(s, *fixture().cache, "small", kSmall); }
void BM_BackendGet4KiB(benchmark::State& s) { readThrough(s, *fixture().backend, "small", kSmall); }
void BM_BareCacheFileRead4KiB(benchmark::State& s) { bareRead(s, "small", kSmall); }
void BM_HitSystemCalls4KiB(benchmark::State& s) { hitCalls(s, "small", kSmall); }
void BM_BackendGetObjectInfo4KiB(benchmark::State& s) {
    backendInfo(s, "small");
}

BENCHMARK(BM_CachedGet64MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BackendGet64MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareCacheFileRead64MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CachedGet4KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BackendGet4KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareCacheFileRead4KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HitSystemCalls4KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BackendGetObjectInfo4KiB)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vorex
