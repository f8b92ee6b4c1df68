// GET of a 64 MiB SSE-S3 object through the object readers' decrypting path
// (range mapping, object-key unseal through the master-key service, the
// stream reader that checks the final package, the skip/limit reader) beside
// the sealed stream's own opening reader over the same stored bytes, both
// read in 1 MiB pieces as the GET handler reads.
// Run: object_decryption_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>

#include <vector>

#include "base/bytes_reader.h"
#include "base/http/header.h"
#include "cmd/crypto/kms.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/sse/object_encryption.h"
#include "strela/strela.h"

namespace {

using namespace vorex;

// Seals one generated object in memory, then times two ways of opening it. BM_SealedStreamOpen
// hands the object key straight to the stream reader, while BM_GetSSES3Object starts from the
// object's metadata and goes through NewGetObjectReader; the gap between them is the cost of the
// object layer's path. Both start from object(), which also installs the process-wide key service,
// and both finish in drain(), which checks the plaintext length.
constexpr size_t kDataSize = 64u << 20;
constexpr size_t kChunk = 1u << 20;

struct sealedObject {
    ObjectInfo info;
    std::vector<uint8_t> stored;
    // Kept only for the direct reader; the GET path is given just `info` and the stored bytes.
    crypto::ObjectKey key;
};

// Runs its setup once, on the first call, and returns a reference that stays valid until exit. The
// key service and the encryption hooks are installed before sealing and remain in place for the
// GET benchmark.
const sealedObject& object() {
    static const sealedObject o = [] {
        crypto::KMSSettings s;
        std::array<uint8_t, 32> master;
        master.fill(0x5a);
        s.Service = crypto::newMasterKeyKMS(master);
        s.KeyID = "bench-key";
        crypto::setServerKMSSettings(std::move(s));
        installObjectEncryption();

        std::vector<uint8_t> plain(kDataSize);
        uint64_t x = 42;
        for (auto& b : plain) {
            // Unsigned arithmetic wraps modulo 2^64, and the top byte is taken because the low
            // bits of such a generator repeat with short periods.
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            b = uint8_t(x >> 56);
        }
        sealedObject out;
        out.info.Bucket = "bucket";
        out.info.Name = "object";
        io::BytesReader src(plain);
        auto sealed = newEncryptReader(src, nullptr, "bucket", "object", out.info.UserDefined, true);
        if (!sealed.ok()) std::abort();
        auto all = io::ReadAll(*sealed->reader);
        if (!all.ok()) std::abort();
        out.stored = std::move(*all);
        out.key = sealed->key;
        // The size recorded is that of the sealed stream, not kDataSize.
        out.info.Size = int64_t(out.stored.size());
        return out;
    }();
    return o;
}

void drain(benchmark::State& state, io::Reader& r, std::vector<uint8_t>& buf) {
    size_t total = 0;
    for (;;) {
        io::ReadResult rr = r.Read(buf);
        // Bytes are counted before the error is looked at, since a read may return data together
        // with the end of the stream.
        total += rr.n;
        if (rr.err) {
            if (rr.err != io::ErrEOF) state.SkipWithError(rr.err.Message().c_str());
            break;
        }
    }
    if (total != kDataSize) state.SkipWithError("short read");
}

void BM_SealedStreamOpen(benchmark::State& state) {
    const sealedObject& o = object();
    std::vector<uint8_t> buf(kChunk);
    for (auto _ : state) {
        io::BytesReader src(o.stored);
        strela::Config cfg;
        // The config is moved into the reader, so the key is copied again for each iteration.
        cfg.Key.assign(o.key.begin(), o.key.end());
        auto r = strela::DecryptReader(src, std::move(cfg));
        if (!r.ok()) state.SkipWithError("no reader");
        drain(state, **r, buf);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kDataSize));
}
BENCHMARK(BM_SealedStreamOpen)->Unit(benchmark::kMillisecond);

void BM_GetSSES3Object(benchmark::State& state) {
    const sealedObject& o = object();
    std::vector<uint8_t> buf(kChunk);
    const http::Header h;
    for (auto _ : state) {
        ObjReaderResult nr = NewGetObjectReader(nullptr, o.info, {}, {});
        if (nr.err) state.SkipWithError(nr.err.Message().c_str());
        // The reader's offset and length refer to the stored bytes, and the subspan views them
        // without copying; the range must lie inside `stored`.
        auto in = std::make_shared<io::BytesReader>(std::span<const uint8_t>(o.stored).subspan(
            size_t(nr.offset), size_t(nr.length)));
        auto gr = nr.fn(in, h, {}, {});
        if (!gr.ok()) state.SkipWithError(gr.err().Message().c_str());
        drain(state, **gr, buf);
    }
    // Counts plaintext bytes, as the direct benchmark does, so the two rates can be compared.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kDataSize));
}
BENCHMARK(BM_GetSSES3Object)->Unit(benchmark::kMillisecond);

}  // namespace
