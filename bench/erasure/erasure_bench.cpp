// The erasure coder and the streaming shard files beside the bare library
// calls they are built on, on the same buffers in the same run:
// - Encode of 64 MiB (4+2, 8+4) from memory (the coder borrows each block) and
//   from a stream (each block copied out) vs ISA-L's ec_encode_data over the
//   same blocks;
// - Decode with two data shards missing vs ec_encode_data with the rebuild tables;
// - beside both, the floor of a streaming coder: the copy out of the stream or
//   the shard readers, then the same bare call (BareCopy*), and the coder's own
//   parity call on the buffers in place (CoderEncodeParity);
// - the streaming bitrot writer and reader vs bare HighwayHash-256 of the same bytes.
// Compare the bytes_per_second of each pair.
#include <benchmark/benchmark.h>

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "base/bytes_reader.h"
#include "base/hash.h"
#include "cmd/erasure/bitrot.h"
#include "cmd/erasure/erasure_coder.h"
#include "cmd/erasure/reed_solomon.h"
#include "cmd/storage/storage_interface.h"

namespace vorex {
namespace {

constexpr int64_t kObject = 64 * 1048576;

std::vector<uint8_t> randomData(size_t n) {
    std::mt19937_64 rng(42);
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t x = rng();
        std::memcpy(v.data() + i, &x, 8);
    }
    return v;
}

const std::vector<uint8_t>& object() {
    static const auto v = randomData(size_t(kObject));
    return v;
}

class NullShardWriter final : public BitrotWriter {
public:
    io::WriteResult Write(std::span<const uint8_t> p) override {
        benchmark::DoNotOptimize(p.data());
        return {p.size(), {}};
    }
    Error Close() override { return {}; }
};

// A shard file in memory, as a reader that holds its blocks (a whole-file
// reader, or a streaming one whose blocks lie whole in its buffers) lends
// them; with Lend false every block is copied out, as a reader whose blocks
// straddle its buffers does.
template <bool Lend>
class MemShardReader final : public BitrotReader {
public:
    explicit MemShardReader(const std::vector<uint8_t>& d) : d_(d) {}
    io::ReadResult ReadAt(std::span<uint8_t> p, int64_t off) override {
        std::memcpy(p.data(), d_.data() + off, p.size());
        return {p.size(), {}};
    }
    io::LendResult ReadBlockAt(size_t n, int64_t off, std::vector<uint8_t>& spare) override {
        if (!Lend) return BitrotReader::ReadBlockAt(n, off, spare);
        return {std::span<const uint8_t>(d_).subspan(size_t(off), n), {}};
    }
    Error Close() override { return {}; }

private:
    const std::vector<uint8_t>& d_;
};

class NullWriter final : public io::Writer {
public:
    io::WriteResult Write(std::span<const uint8_t> p) override { return {p.size(), {}}; }
};

// A stream that cannot lend its bytes (a request body): the coder copies
// each block out of it first.
class Stream final : public io::Reader {
public:
    explicit Stream(std::span<const uint8_t> d) : r_(d) {}
    io::ReadResult Read(std::span<uint8_t> p) override { return r_.Read(p); }

private:
    io::BytesReader r_;
};

// Encode of the object from a Source over its bytes.
template <class Source>
void encodeFrom(benchmark::State& state) {
    const int d = int(state.range(0)), p = int(state.range(1));
    auto e = *NewErasure(Context::Background(), d, p, erasureBlockSize);
    std::vector<uint8_t> buf(static_cast<size_t>(erasureBlockSize));
    (void)object();  // made before the clock starts
    for (auto _ : state) {
        ShardWriters w;
        for (int i = 0; i < d + p; i++) w.push_back(std::make_shared<NullShardWriter>());
        Source src{std::span<const uint8_t>(object())};
        auto r = e.Encode(Context::Background(), src, w, buf, d + 1);
        if (r.err) state.SkipWithError(r.err.Message().c_str());
    }
    state.SetBytesProcessed(state.iterations() * kObject);
}

// From memory: the coder borrows each block.
void Encode(benchmark::State& state) {
    encodeFrom<io::BytesReader>(state);
}

void EncodeFromStream(benchmark::State& state) {
    encodeFrom<Stream>(state);
}

// The same blocks, already in place, through ISA-L alone.
void BareEncode(benchmark::State& state) {
    const int d = int(state.range(0)), p = int(state.range(1));
    auto rs = *ReedSolomon::New(d, p);
    std::vector<uint8_t> tables(static_cast<size_t>(32 * d * p));
    ec_init_tables(d, p, const_cast<uint8_t*>(rs->Matrix().data()) + d * d, tables.data());
    const size_t shard = size_t(ceilFrac(erasureBlockSize, d));
    std::vector<uint8_t> parity(shard * size_t(p));
    std::vector<uint8_t*> dp(static_cast<size_t>(d)), pp(static_cast<size_t>(p));
    for (int i = 0; i < p; i++) pp[size_t(i)] = parity.data() + size_t(i) * shard;
    for (auto _ : state) {
        for (int64_t off = 0; off < kObject; off += erasureBlockSize) {
            // The object ends in a 4 MiB block, which both counts split evenly.
            const size_t n = size_t(std::min(erasureBlockSize, kObject - off)), len = n / size_t(d);
            for (int i = 0; i < d; i++) dp[size_t(i)] = const_cast<uint8_t*>(object().data()) + off + size_t(i) * len;
            ec_encode_data(int(len), d, p, tables.data(), dp.data(), pp.data());
        }
        benchmark::DoNotOptimize(parity.data());
    }
    state.SetBytesProcessed(state.iterations() * kObject);
}

// The coder's own parity call on the same blocks in place: what the coder
// adds to the library, with no stream in front of it.
void CoderEncodeParity(benchmark::State& state) {
    const int d = int(state.range(0)), p = int(state.range(1));
    auto rs = *ReedSolomon::New(d, p);
    const size_t shard = size_t(ceilFrac(erasureBlockSize, d));
    std::vector<uint8_t> parity(shard * size_t(p));
    std::vector<const uint8_t*> dp(static_cast<size_t>(d));
    std::vector<uint8_t*> pp(static_cast<size_t>(p));
    for (int i = 0; i < p; i++) pp[size_t(i)] = parity.data() + size_t(i) * shard;
    for (auto _ : state) {
        for (int64_t off = 0; off < kObject; off += erasureBlockSize) {
            const size_t n = size_t(std::min(erasureBlockSize, kObject - off)), len = n / size_t(d);
            for (int i = 0; i < d; i++) dp[size_t(i)] = object().data() + off + size_t(i) * len;
            rs->EncodeParity(dp, pp, len);
        }
        benchmark::DoNotOptimize(parity.data());
    }
    state.SetBytesProcessed(state.iterations() * kObject);
}

// What any encoder fed by a stream does at the least: copy each block out of
// the stream into its buffer (one io::ReadFull, as Encode does), then the bare
// library call on that buffer.
void BareCopyEncode(benchmark::State& state) {
    const int d = int(state.range(0)), p = int(state.range(1));
    auto rs = *ReedSolomon::New(d, p);
    std::vector<uint8_t> tables(static_cast<size_t>(32 * d * p));
    ec_init_tables(d, p, const_cast<uint8_t*>(rs->Matrix().data()) + d * d, tables.data());
    const size_t shard = size_t(ceilFrac(erasureBlockSize, d));
    std::vector<uint8_t> buf(static_cast<size_t>(erasureBlockSize)), parity(shard * size_t(p));
    std::vector<uint8_t*> dp(static_cast<size_t>(d)), pp(static_cast<size_t>(p));
    for (int i = 0; i < p; i++) pp[size_t(i)] = parity.data() + size_t(i) * shard;
    for (auto _ : state) {
        io::BytesReader src{std::span<const uint8_t>(object())};
        for (;;) {
            auto r = io::ReadFull(src, buf);
            if (r.n == 0) break;
            const size_t len = r.n / size_t(d);
            for (int i = 0; i < d; i++) dp[size_t(i)] = buf.data() + size_t(i) * len;
            ec_encode_data(int(len), d, p, tables.data(), dp.data(), pp.data());
        }
        benchmark::DoNotOptimize(parity.data());
    }
    state.SetBytesProcessed(state.iterations() * kObject);
}

// Shard files of the object for d+p.
std::vector<std::vector<uint8_t>> shardFiles(int d, int p) {
    auto e = *NewErasure(Context::Background(), d, p, erasureBlockSize);
    std::vector<std::vector<uint8_t>> files(static_cast<size_t>(d + p));
    std::vector<uint8_t> buf(static_cast<size_t>(erasureBlockSize));
    for (int64_t off = 0; off < kObject; off += erasureBlockSize) {
        const size_t n = size_t(std::min(erasureBlockSize, kObject - off));
        auto shards = *e.EncodeData(Context::Background(), std::span<const uint8_t>(object()).subspan(size_t(off), n));
        for (size_t i = 0; i < shards.size(); i++) files[i].insert(files[i].end(), shards[i].begin(), shards[i].end());
    }
    return files;
}

template <bool Lend>
void decodeTwoDataMissing(benchmark::State& state) {
    const int d = int(state.range(0)), p = int(state.range(1));
    auto e = *NewErasure(Context::Background(), d, p, erasureBlockSize);
    auto files = shardFiles(d, p);
    NullWriter out;
    for (auto _ : state) {
        ShardReaders r;
        for (auto& f : files) r.push_back(std::make_shared<MemShardReader<Lend>>(f));
        r[0] = r[1] = nullptr;
        if (auto err = e.Decode(Context::Background(), out, r, 0, kObject, kObject))
            state.SkipWithError(err.Message().c_str());
    }
    state.SetBytesProcessed(state.iterations() * kObject);
}

// Readers that lend their blocks, and readers that copy them out.
void DecodeTwoDataMissing(benchmark::State& state) {
    decodeTwoDataMissing<true>(state);
}
void DecodeCopyingReadersTwoDataMissing(benchmark::State& state) {
    decodeTwoDataMissing<false>(state);
}

// The rebuild of the same two shards per block, tables prepared once.
void BareDecodeTwoDataMissing(benchmark::State& state) {
    const int d = int(state.range(0)), p = int(state.range(1));
    auto rs = *ReedSolomon::New(d, p);
    auto files = shardFiles(d, p);
    const auto& m = rs->Matrix();
    std::vector<uint8_t> sub(static_cast<size_t>(d * d)), inv(static_cast<size_t>(d * d));
    for (int j = 0; j < d; j++) std::memcpy(sub.data() + j * d, m.data() + (j + 2) * d, size_t(d));
    gf_invert_matrix(sub.data(), inv.data(), d);
    std::vector<uint8_t> tables(static_cast<size_t>(32 * d * 2));
    ec_init_tables(d, 2, inv.data(), tables.data());
    const size_t shard = size_t(ceilFrac(erasureBlockSize, d));
    std::vector<uint8_t> lost(2 * shard);
    std::vector<uint8_t*> src(static_cast<size_t>(d)), dst = {lost.data(), lost.data() + shard};
    for (auto _ : state) {
        for (size_t off = 0; off < files[0].size(); off += shard) {
            const size_t len = std::min(shard, files[0].size() - off);
            for (int j = 0; j < d; j++) src[size_t(j)] = files[size_t(j + 2)].data() + off;
            ec_encode_data(int(len), d, 2, tables.data(), src.data(), dst.data());
        }
        benchmark::DoNotOptimize(lost.data());
    }
    state.SetBytesProcessed(state.iterations() * kObject);
}

// What any decoder fed by shard readers does at the least: copy the d present
// shards of each block into its buffers (as the readers do), then the bare
// rebuild of the two lost ones.
void BareCopyDecodeTwoDataMissing(benchmark::State& state) {
    const int d = int(state.range(0)), p = int(state.range(1));
    auto rs = *ReedSolomon::New(d, p);
    auto files = shardFiles(d, p);
    const auto& m = rs->Matrix();
    std::vector<uint8_t> sub(static_cast<size_t>(d * d)), inv(static_cast<size_t>(d * d));
    for (int j = 0; j < d; j++) std::memcpy(sub.data() + j * d, m.data() + (j + 2) * d, size_t(d));
    gf_invert_matrix(sub.data(), inv.data(), d);
    std::vector<uint8_t> tables(static_cast<size_t>(32 * d * 2));
    ec_init_tables(d, 2, inv.data(), tables.data());
    const size_t shard = size_t(ceilFrac(erasureBlockSize, d));
    std::vector<uint8_t> read(size_t(d) * shard), lost(2 * shard);
    std::vector<uint8_t*> src(static_cast<size_t>(d)), dst = {lost.data(), lost.data() + shard};
    for (int j = 0; j < d; j++) src[size_t(j)] = read.data() + size_t(j) * shard;
    for (auto _ : state) {
        for (size_t off = 0; off < files[0].size(); off += shard) {
            const size_t len = std::min(shard, files[0].size() - off);
            for (int j = 0; j < d; j++) std::memcpy(src[size_t(j)], files[size_t(j + 2)].data() + off, len);
            ec_encode_data(int(len), d, 2, tables.data(), src.data(), dst.data());
        }
        benchmark::DoNotOptimize(lost.data());
    }
    state.SetBytesProcessed(state.iterations() * kObject);
}

// A drive that keeps nothing: CreateFile drains the stream in 1 MiB reads,
// ReadFileStream serves one prepared file.
class MemDrive final : public StorageAPI {
public:
    std::vector<uint8_t> file;
    std::string String() const override { return "mem"; }
    bool IsOnline() const override { return true; }
    Error LastError() const override { return {}; }
    Result<::vorex::DiskInfo> DiskInfo() override { return errUnexpected; }
    Error Close() override { return {}; }
    Error MakeVol(const std::string&) override { return errUnexpected; }
    Result<std::vector<VolInfo>> ListVols() override { return errUnexpected; }
    Result<VolInfo> StatVol(const std::string&) override { return errUnexpected; }
    Error DeleteVol(const std::string&) override { return errUnexpected; }
    Result<std::vector<std::string>> ListDir(const std::string&, const std::string&, int,
                                             const std::string&) override {
        return errUnexpected;
    }
    Result<WalkResults> Walk(const std::string&, const std::string&, const std::string&, bool, const std::string&,
                             readMetadataFunc, std::shared_ptr<Signal>) override {
        return errUnexpected;
    }
    Result<std::vector<uint8_t>> ReadAll(const std::string&, const std::string&) override { return errUnexpected; }
    ReadFileResult ReadFile(const std::string&, const std::string&, int64_t, std::span<uint8_t>,
                            const BitrotVerifier*) override {
        return {0, errUnexpected};
    }
    Result<std::unique_ptr<io::ReadCloser>> ReadFileStream(const std::string&, const std::string&, int64_t off,
                                                           int64_t len) override {
        return io::NopCloser(std::make_unique<io::BytesReader>(
            std::span<const uint8_t>(file).subspan(size_t(off), size_t(len))));
    }
    Error CreateFile(const std::string&, const std::string&, int64_t, io::Reader& r) override {
        std::vector<uint8_t> buf(1 << 20);
        for (;;) {
            auto n = r.Read(buf);
            if (n.err == io::ErrEOF) return {};
            if (n.err) return n.err;
        }
    }
    Error WriteAll(const std::string&, const std::string&, io::Reader&) override { return errUnexpected; }
    Error AppendFile(const std::string&, const std::string&, std::span<const uint8_t>) override {
        return errUnexpected;
    }
    Error RenameFile(const std::string&, const std::string&, const std::string&, const std::string&) override {
        return errUnexpected;
    }
    Result<FileInfo> StatFile(const std::string&, const std::string&) override { return errUnexpected; }
    Error DeleteFile(const std::string&, const std::string&) override { return errUnexpected; }
    DeleteFileBulkResult DeleteFileBulk(const std::string&, const std::vector<std::string>&) override {
        return {{}, errUnexpected};
    }
    Error VerifyFile(const std::string&, const std::string&, BitrotAlgorithm, std::span<const uint8_t>,
                     int64_t) override {
        return errUnexpected;
    }
};

// 4 data shards: 2.5 MiB shard blocks, a 16 MiB shard file.
constexpr int64_t kShard = erasureBlockSize / 4;
constexpr int64_t kShardFile = kObject / 4;

// The shard block at `off`; the file ends in a shorter one.
std::span<const uint8_t> piece(std::span<const uint8_t> bytes, size_t off) {
    return bytes.subspan(off, std::min(size_t(kShard), bytes.size() - off));
}

void StreamingWriter(benchmark::State& state) {
    MemDrive drive;
    std::span<const uint8_t> bytes(object().data(), size_t(kShardFile));
    for (auto _ : state) {
        auto w = newBitrotWriter(drive, "v", "f", kShardFile, BitrotHighwayHash256S, kShard);
        for (size_t off = 0; off < bytes.size(); off += size_t(kShard))
            if (auto r = w->Write(piece(bytes, off)); r.err) state.SkipWithError("write");
        if (w->Close()) state.SkipWithError("close");
    }
    state.SetBytesProcessed(state.iterations() * kShardFile);
}

void StreamingReader(benchmark::State& state) {
    MemDrive drive;
    std::span<const uint8_t> bytes(object().data(), size_t(kShardFile));
    auto h = New(BitrotHighwayHash256S);
    for (size_t off = 0; off < bytes.size(); off += size_t(kShard)) {
        h->Reset();
        auto p = piece(bytes, off);
        h->Write(p);
        auto sum = h->Sum();
        drive.file.insert(drive.file.end(), sum.begin(), sum.end());
        drive.file.insert(drive.file.end(), p.begin(), p.end());
    }
    std::vector<uint8_t> buf(static_cast<size_t>(kShard));
    for (auto _ : state) {
        auto r = newBitrotReader(drive, "v", "f", kShardFile, BitrotHighwayHash256S, {}, kShard);
        for (size_t off = 0; off < bytes.size(); off += size_t(kShard))
            if (auto n = r->ReadAt(std::span<uint8_t>(buf).first(piece(bytes, off).size()), int64_t(off)); n.err)
                state.SkipWithError(n.err.Message().c_str());
        ignoreError(r->Close(), "bench");
    }
    state.SetBytesProcessed(state.iterations() * kShardFile);
}

void BareHighwayHash(benchmark::State& state) {
    std::span<const uint8_t> bytes(object().data(), size_t(kShardFile));
    auto h = New(BitrotHighwayHash256S);
    uint8_t out[32];
    for (auto _ : state) {
        for (size_t off = 0; off < bytes.size(); off += size_t(kShard)) {
            h->Reset();
            h->Write(piece(bytes, off));
            h->SumInto(out);
            benchmark::DoNotOptimize(out);
        }
    }
    state.SetBytesProcessed(state.iterations() * kShardFile);
}

BENCHMARK(Encode)->Args({4, 2})->Args({8, 4})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EncodeFromStream)->Args({4, 2})->Args({8, 4})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareEncode)->Args({4, 2})->Args({8, 4})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CoderEncodeParity)->Args({4, 2})->Args({8, 4})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareCopyEncode)->Args({4, 2})->Args({8, 4})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DecodeTwoDataMissing)->Args({4, 2})->Args({8, 4})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DecodeCopyingReadersTwoDataMissing)
    ->Args({4, 2})
    ->Args({8, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BareDecodeTwoDataMissing)->Args({4, 2})->Args({8, 4})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareCopyDecodeTwoDataMissing)->Args({4, 2})->Args({8, 4})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StreamingWriter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StreamingReader)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareHighwayHash)->Unit(benchmark::kMillisecond)->UseRealTime();

// The writer's own floor: the same hashes while copying each block into one
// reused buffer (Hasher::WriteCopy), as a writer does that hands its copy to
// the drive and returns.
void BareHighwayHashWriteCopy(benchmark::State& state) {
    std::span<const uint8_t> bytes(object().data(), size_t(kShardFile));
    auto h = New(BitrotHighwayHash256S);
    std::vector<uint8_t> slot(static_cast<size_t>(kShard));
    uint8_t out[32];
    for (auto _ : state) {
        for (size_t off = 0; off < bytes.size(); off += size_t(kShard)) {
            h->Reset();
            h->WriteCopy(piece(bytes, off), slot.data());
            h->SumInto(out);
            benchmark::DoNotOptimize(out);
        }
        benchmark::DoNotOptimize(slot.data());
    }
    state.SetBytesProcessed(state.iterations() * kShardFile);
}

// The common small object: a shard file of one block, which the writer
// hands to the drive without a copy of its own. Compare with BareHighwayHash.
void StreamingWriterOneBlock(benchmark::State& state) {
    MemDrive drive;
    auto block = piece(std::span<const uint8_t>(object().data(), size_t(kShardFile)), 0);
    for (auto _ : state) {
        auto w = newBitrotWriter(drive, "v", "f", kShard, BitrotHighwayHash256S, kShard);
        if (auto r = w->Write(block); r.err) state.SkipWithError("write");
        if (w->Close()) state.SkipWithError("close");
    }
    state.SetBytesProcessed(state.iterations() * kShard);
}

// Encode of the object through streaming bitrot writers, one drive task per
// shard as a PUT has them: the coder and the writers' hand-off together.
// Compare with Encode, whose writers keep nothing.
void EncodeStreamingWriters(benchmark::State& state) {
    const int d = int(state.range(0)), p = int(state.range(1));
    auto e = *NewErasure(Context::Background(), d, p, erasureBlockSize);
    std::vector<MemDrive> drives(static_cast<size_t>(d + p));
    std::vector<uint8_t> buf(static_cast<size_t>(erasureBlockSize));
    for (auto _ : state) {
        ShardWriters w;
        for (auto& drive : drives)
            w.push_back(newBitrotWriter(drive, "v", "f", e.ShardFileSize(kObject), BitrotHighwayHash256S,
                                        e.ShardSize()));
        io::BytesReader src{std::span<const uint8_t>(object())};
        auto r = e.Encode(Context::Background(), src, w, buf, d + 1);
        if (r.err) state.SkipWithError(r.err.Message().c_str());
        for (auto& err : closeBitrotWriters(w))
            if (err) state.SkipWithError(err.Message().c_str());
    }
    state.SetBytesProcessed(state.iterations() * kObject);
}

BENCHMARK(BareHighwayHashWriteCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StreamingWriterOneBlock)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EncodeStreamingWriters)->Args({4, 2})->Args({8, 4})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vorex
