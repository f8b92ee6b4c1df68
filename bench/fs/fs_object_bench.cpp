// The single-directory object layer on one folder of the work disk, beside
// the bounds measured in the same run on the same files:
// - PUT of a 64 MiB object vs `dd` writing the same bytes (page cache, no
//   sync: the layer does not sync object data either);
// - GET of it vs `dd` reading the object's data file;
// - 4 KiB PUT and GET operations per second with 8 clients vs a bare loop of
//   the same clients making (reading) the same files with the same flags: a
//   PUT opens and locks fs.json (O_SYNC), writes the data to a fresh
//   temporary file (exclusive create), renames it into the bucket and
//   rewrites fs.json; a GET reads fs.json under a shared lock and the data
//   file.
// The upload reader computes no MD5 (as in the erasure benchmarks), so the
// figures are of the layer, not of the hash. The folder lives under $TMPDIR
// (default /tmp), which must be a real disk.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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
#include "cmd/fs/fs_objects.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/process_init.h"
#include "pkg/hash/reader.h"

namespace vorex {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kBig = 64 * 1048576;
constexpr int64_t kSmall = 4096;

std::string benchRoot() {
    const char* t = std::getenv("TMPDIR");
    return std::string(t && *t ? t : "/tmp");
}

struct Fixture {
    Fixture() {
        processInitForTests();
        std::string tmpl = benchRoot() + "/vorex-fs-bench-XXXXXX";
        root = ::mkdtemp(tmpl.data()) ? tmpl : "";
        FSObjectsOptions o;
        o.isMountPoint = [](const std::string&) { return true; };  // no usage crawl beside the figures
        auto l = NewFSObjectLayer(root + "/data", o);
        if (!l.ok()) {
            std::fprintf(stderr, "%s\n", l.err().Message().c_str());
            std::abort();
        }
        layer = *l;
        if (Error err = layer->MakeBucketWithLocation(Context::Background(), "bucket", "")) std::abort();
        std::mt19937_64 rng(42);
        big.resize(size_t(kBig));
        for (size_t i = 0; i + 8 <= big.size(); i += 8) {
            uint64_t v = rng();
            std::memcpy(big.data() + i, &v, 8);
        }
        small.assign(big.begin(), big.begin() + kSmall);
        srcFile = root + "/src";
        FILE* f = std::fopen(srcFile.c_str(), "wb");
        std::fwrite(big.data(), 1, big.size(), f);
        std::fclose(f);
        bare = root + "/data/barebucket";
        fs::create_directories(bare);
        bareTmp = root + "/data/.vorex.sys/tmp/bare";
        fs::create_directories(bareTmp);
    }
    ~Fixture() {
        layer.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    Error put(const std::string& object, const std::vector<uint8_t>& data) {
        io::BytesReader src(data);
        auto hr = hash::NewReader(src, int64_t(data.size()), "", "", int64_t(data.size()), false);
        if (!hr.ok()) return hr.err();
        auto pr = NewPutObjReader(std::shared_ptr<hash::Reader>(std::move(*hr)));
        auto oi = layer->PutObject(Context::Background(), "bucket", object, *pr, {});
        return oi.ok() ? Error{} : oi.err();
    }

    std::string root, srcFile, bare, bareTmp;
    std::shared_ptr<FSObjects> layer;
    std::vector<uint8_t> big, small;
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

void BM_FSPut64MiB(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        if (Error err = f.put("big", f.big)) state.SkipWithError(err.Message().c_str());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBig);
}
BENCHMARK(BM_FSPut64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_DdWrite64MiB(benchmark::State& state) {
    auto& f = fixture();
    const std::string cmd = "dd if=" + f.srcFile + " of=" + f.bare + "/dd.out bs=1M";
    for (auto _ : state) {
        if (!run(cmd)) state.SkipWithError("dd failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBig);
}
BENCHMARK(BM_DdWrite64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_FSGet64MiB(benchmark::State& state) {
    auto& f = fixture();
    if (Error err = f.put("big", f.big)) state.SkipWithError(err.Message().c_str());
    discard out;
    for (auto _ : state) {
        if (Error err = f.layer->GetObject(Context::Background(), "bucket", "big", 0, -1, out, "", {})) {
            state.SkipWithError(err.Message().c_str());
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBig);
}
BENCHMARK(BM_FSGet64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_DdRead64MiB(benchmark::State& state) {
    auto& f = fixture();
    if (Error err = f.put("big", f.big)) state.SkipWithError(err.Message().c_str());
    const std::string cmd = "dd if=" + f.root + "/data/bucket/big of=/dev/null bs=1M";
    for (auto _ : state) {
        if (!run(cmd)) state.SkipWithError("dd failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBig);
}
BENCHMARK(BM_DdRead64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_FSPut4KiB(benchmark::State& state) {
    auto& f = fixture();
    int i = 0;
    const std::string prefix = "small/" + std::to_string(state.thread_index()) + "/";
    for (auto _ : state) {
        if (Error err = f.put(prefix + std::to_string(i++ % 64), f.small)) {
            state.SkipWithError(err.Message().c_str());
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_FSPut4KiB)->Threads(8)->UseRealTime()->MinTime(3);

// A 4 KiB put as bare system calls on the same kind of files: fs.json opened
// (O_SYNC) and locked, the data written to a fresh temporary file, renamed
// into the bucket, fs.json rewritten.
void BM_BarePut4KiB(benchmark::State& state) {
    auto& f = fixture();
    const std::string meta(150, '{');
    const std::string dir = f.bare + "/" + std::to_string(state.thread_index());
    const std::string metaDir = f.root + "/data/.vorex.sys/buckets/barebucket/" + std::to_string(state.thread_index());
    fs::create_directories(dir);
    int i = 0;
    for (auto _ : state) {
        const std::string name = std::to_string(i++ % 64);
        fs::create_directories(metaDir + "/" + name);
        int mfd = ::open((metaDir + "/" + name + "/fs.json").c_str(), O_RDWR | O_CREAT | O_SYNC | O_CLOEXEC, 0666);
        ::flock(mfd, LOCK_EX);
        const std::string tmp = f.bareTmp + "/" + mustGetUUID();
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (::write(fd, f.small.data(), f.small.size()) < 0) state.SkipWithError("write");
        ::close(fd);
        std::rename(tmp.c_str(), (dir + "/" + name).c_str());
        if (::ftruncate(mfd, 0) != 0 || ::pwrite(mfd, meta.data(), meta.size(), 0) < 0) state.SkipWithError("meta");
        ::close(mfd);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_BarePut4KiB)->Threads(8)->UseRealTime()->MinTime(3);

void BM_FSGet4KiB(benchmark::State& state) {
    auto& f = fixture();
    const std::string name = "small/get/" + std::to_string(state.thread_index());
    if (Error err = f.put(name, f.small)) state.SkipWithError(err.Message().c_str());
    discard out;
    for (auto _ : state) {
        if (Error err = f.layer->GetObject(Context::Background(), "bucket", name, 0, -1, out, "", {})) {
            state.SkipWithError(err.Message().c_str());
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_FSGet4KiB)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3);

// A 4 KiB get as bare system calls on the object the layer wrote: fs.json
// read under a shared lock, then the data file.
void BM_BareGet4KiB(benchmark::State& state) {
    auto& f = fixture();
    const std::string name = "small/bareget/" + std::to_string(state.thread_index());
    if (Error err = f.put(name, f.small)) state.SkipWithError(err.Message().c_str());
    const std::string data = f.root + "/data/bucket/" + name;
    const std::string meta = f.root + "/data/.vorex.sys/buckets/bucket/" + name + "/fs.json";
    std::vector<uint8_t> buf(8192);
    for (auto _ : state) {
        int mfd = ::open(meta.c_str(), O_RDONLY | O_CLOEXEC);
        ::flock(mfd, LOCK_SH);
        if (::pread(mfd, buf.data(), buf.size(), 0) < 0) state.SkipWithError("read");
        int fd = ::open(data.c_str(), O_RDONLY | O_CLOEXEC);
        while (::read(fd, buf.data(), buf.size()) > 0) {
        }
        ::close(fd);
        ::close(mfd);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_BareGet4KiB)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace vorex
