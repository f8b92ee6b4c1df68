// One erasure set of 4 drives (2 data + 2 parity) in folders on one disk:
// a 256 MiB object uploaded as 16 parts of 16 MiB by 4 clients at once and
// then completed, beside a single PutObject of the same 256 MiB in the same
// run. The byte rates are of the object. Drives live under $TMPDIR (default
// /tmp), which must be a real disk.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes_reader.h"
#include "bench_set.h"
#include "cmd/erasure/erasure_coder.h"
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

// Both benchmarks take their bytes and their erasure set from one fixture, built on the first call
// to fixture() before either timed loop starts. The multipart run opens an upload, lets client
// threads draw part numbers from a shared counter, joins them, and completes the upload with the
// collected ETags. The single put streams the same buffer through one reader, so the two rates
// differ by upload path and not by data.
constexpr int64_t kObject = 256 * 1048576;
constexpr int kParts = 16;
// The division has to stay exact, since the parts cover kParts * kPart bytes and a remainder would
// never be uploaded.
constexpr int64_t kPart = kObject / kParts;
constexpr int kClients = 4;
constexpr int kDrives = 4;

struct multipartFixture {
    multipartFixture() {
        processInitForTests();
        const char* t = std::getenv("TMPDIR");
        // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the X's inside tmpl
        // itself, so tmpl holds the real path afterwards.
        std::string tmpl = std::string(t && *t ? t : "/tmp") + "/vorex-mp-bench-XXXXXX";
        root = ::mkdtemp(tmpl.data()) ? tmpl : "";
        // Every client holds one pooled buffer while it encodes.
        set = std::make_unique<bench::BenchSet>(root, kDrives, size_t(kDrives * 4));
        // The fixed seed yields the same bytes in every run. The loop fills whole 8-byte words,
        // which covers the buffer because its size is a multiple of 8.
        std::mt19937_64 rng(42);
        data.resize(size_t(kObject));
        for (size_t i = 0; i + 8 <= data.size(); i += 8) {
            uint64_t v = rng();
            std::memcpy(data.data() + i, &v, 8);
        }
    }
    // Runs at process exit, as the fixture is a function static. The error_code overload keeps a
    // failed removal from throwing out of the destructor.
    ~multipartFixture() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    std::unique_ptr<PutObjReader> reader(io::BytesReader& src, int64_t size) {
        auto hr = hash::NewReader(src, size, "", "", size, false);
        return NewPutObjReader(std::shared_ptr<hash::Reader>(std::move(*hr)));
    }

    std::string root;
    std::unique_ptr<bench::BenchSet> set;
    std::vector<uint8_t> data;
};

multipartFixture& fixture() {
    static multipartFixture f;
    return f;
}

void BM_XLMultipart256MiB16Parts4Clients(benchmark::State& state) {
    auto& f = fixture();
    const auto ctx = Context::Background();
    for (auto _ : state) {
        auto id = f.set->xl.NewMultipartUpload(ctx, "bucket", "multipart", {});
        if (!id.ok()) {
            state.SkipWithError(id.err().Message().c_str());
            break;
        }
        // Sized up front so that each client writes its own element without a lock, and the list
        // is in part order whatever order the uploads finish in.
        CompletedParts parts(kParts);
        std::atomic<int> next{0};
        std::atomic<bool> failed{false};
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; c++) {
            clients.emplace_back([&] {
                // Each index goes to one client: n = 5 sends the 16 MiB at offset 80 MiB as part
                // 6, because part numbers start at 1.
                for (int n = next++; n < kParts; n = next++) {
                    io::BytesReader src(std::span<const uint8_t>(f.data).subspan(size_t(n * kPart), size_t(kPart)));
                    auto pr = f.reader(src, kPart);
                    auto pi = f.set->xl.PutObjectPart(ctx, "bucket", "multipart", *id, n + 1, *pr, {});
                    if (!pi.ok()) {
                        // Stops this client only; the others go on drawing parts, and the flag is
                        // checked after the join.
                        failed = true;
                        return;
                    }
                    parts[size_t(n)] = {n + 1, pi->ETag};
                }
            });
        }
        // The threads hold references to this iteration's locals, so they must end before parts
        // and failed are read or go out of scope.
        for (auto& c : clients) c.join();
        if (failed) {
            state.SkipWithError("part upload failed");
            break;
        }
        auto oi = f.set->xl.CompleteMultipartUpload(ctx, "bucket", "multipart", *id, parts, {});
        if (!oi.ok()) {
            state.SkipWithError(oi.err().Message().c_str());
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kObject);
}
// Wall time is used because the uploads run on threads whose CPU time the benchmark's main thread
// does not show.
BENCHMARK(BM_XLMultipart256MiB16Parts4Clients)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

void BM_XLPut256MiB(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        // A fresh source and reader per iteration, since a put consumes them.
        io::BytesReader src(f.data);
        auto pr = f.reader(src, kObject);
        auto oi = f.set->xl.PutObject(Context::Background(), "bucket", "single", *pr, {});
        if (!oi.ok()) {
            state.SkipWithError(oi.err().Message().c_str());
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kObject);
}
BENCHMARK(BM_XLPut256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace
}  // namespace vorex
