// Stream throughput against a plain memcpy of the same chunk sizes: what a hand-over
// through Pipe, and a Copy with and without its fast paths, cost per byte.
#include <benchmark/benchmark.h>

#include <cstring>
#include <thread>
#include <vector>

#include "base/bytes_buffer.h"
#include "base/bytes_reader.h"
#include "base/io.h"
#include "base/pipe.h"

namespace vorex::io {
namespace {

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
    return v;
}

// Hides the reader's fast paths so Copy has to go through Read.
class PlainReader final : public Reader {
public:
    explicit PlainReader(Reader& r) : r_(r) {}
    ReadResult Read(std::span<uint8_t> p) override { return r_.Read(p); }

private:
    Reader& r_;
};

// Hides the writer's ReaderFrom so CopyBuffer really uses the caller's buffer.
class PlainWriter final : public Writer {
public:
    explicit PlainWriter(Writer& w) : w_(w) {}
    WriteResult Write(std::span<const uint8_t> p) override { return w_.Write(p); }

private:
    Writer& w_;
};

void chunkSizes(benchmark::internal::Benchmark* b) {
    b->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);
}

void BM_Memcpy(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    auto src = pattern(n);
    std::vector<uint8_t> dst(n);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), n);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_Memcpy)->Apply(chunkSizes);

// A writer thread keeps writing chunks; each iteration the reader takes one whole chunk.
void BM_Pipe(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    auto src = pattern(n);
    std::vector<uint8_t> dst(n);
    auto [r, w] = Pipe();
    std::thread writer([w = w, &src] {
        while (!w->Write(src).err) {
        }
    });
    for (auto _ : state) {
        ReadResult res = ReadFull(*r, dst);
        if (res.err) state.SkipWithError(res.err.Message().c_str());
        benchmark::DoNotOptimize(dst.data());
    }
    (void)r->Close();
    writer.join();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_Pipe)->Apply(chunkSizes)->UseRealTime();

// Copy's fast path: the byte reader hands its data to Discard in one Write, no copy.
void BM_CopyBytesReaderToDiscard(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    auto src = pattern(n);
    BytesReader r(src);
    for (auto _ : state) {
        r.Rewind();
        CopyResult res = Copy(Discard, r);
        benchmark::DoNotOptimize(res.n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_CopyBytesReaderToDiscard)->Apply(chunkSizes);

// The Read loop: every byte is copied once into Discard's 32 KiB scratch buffer.
void BM_CopyReadLoopToDiscard(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    auto src = pattern(n);
    BytesReader r(src);
    PlainReader plain(r);
    for (auto _ : state) {
        r.Rewind();
        CopyResult res = Copy(Discard, plain);
        benchmark::DoNotOptimize(res.n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_CopyReadLoopToDiscard)->Apply(chunkSizes);

// The same loop through the caller's buffer into a real sink: one copy into the buffer,
// one into the destination (the shape of a file-to-socket copy).
void BM_CopyBufferToBytesBuffer(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    auto src = pattern(n);
    BytesReader r(src);
    PlainReader plain(r);
    std::vector<uint8_t> buf(32 << 10);
    BytesBuffer dst;
    dst.Grow(n);
    PlainWriter sink(dst);
    for (auto _ : state) {
        r.Rewind();
        dst.Reset();
        CopyResult res = CopyBuffer(sink, plain, buf);
        benchmark::DoNotOptimize(res.n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_CopyBufferToBytesBuffer)->Apply(chunkSizes);

}  // namespace
}  // namespace vorex::io
