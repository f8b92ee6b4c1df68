// The framed Snappy stream against libsnappy's raw block compression of the
// same 64 MiB of text-like data, in 64 KiB blocks as the stream cuts them:
// the difference is the cost of the framing (CRC-32C, chunk headers, copies).
// Run: compression_bench --benchmark_min_time=2s
#include <benchmark/benchmark.h>
#include <snappy.h>

#include <cstring>
#include <random>
#include <string_view>
#include <vector>

#include "base/bytes_buffer.h"
#include "base/bytes_reader.h"
#include "pkg/snappy/stream.h"

namespace {

// Four benchmarks work on one generated text: two push it through the framed Writer and Reader,
// two hand it to libsnappy block by block. The text and its framed form are built once, on first
// use, and fetched before the timed loops, so their cost is not measured. Rates count uncompressed
// bytes in both directions, which keeps all four comparable; the compressing pair also reports
// output size over input size.
constexpr size_t kDataSize = 64u << 20;
constexpr size_t kBlock = vorex::snappy::kMaxBlockSize;

const std::vector<uint8_t>& textData() {
    static const std::vector<uint8_t> data = [] {
        static const char* words[] = {"object", "bucket", "storage", "erasure",   "drive",
                                      "quorum", "heal",   "listing", "multipart", "upload",
                                      "the",    "of",     "and",     "a",         "2026-12-15",
                                      "GET",    "PUT",    "200",     "404",       "\n"};
        // The fixed seed gives the same bytes on each run, so ratios can be compared between runs.
        std::mt19937_64 g(42);
        std::vector<uint8_t> out;
        // The last word may overshoot: from kDataSize - 1, a 10-byte date and its separator end at
        // kDataSize + 10, within the 32 spare bytes, so the vector never reallocates.
        out.reserve(kDataSize + 32);
        while (out.size() < kDataSize) {
            std::string_view w = words[g() % std::size(words)];
            out.insert(out.end(), w.begin(), w.end());
            out.push_back(g() % 7 == 0 ? ',' : ' ');
        }
        // Cuts the overshoot, since the decoding check expects exactly kDataSize bytes.
        out.resize(kDataSize);
        return out;
    }();
    return data;
}

const std::vector<uint8_t>& framedData() {
    static const std::vector<uint8_t> framed = [] {
        vorex::io::BytesBuffer out;
        vorex::snappy::Writer w(out);
        (void)w.Write(textData());
        (void)w.Close();
        auto b = out.Bytes();
        // Copied out because the buffer ends with this lambda, while the result lives as long as
        // the process.
        return std::vector<uint8_t>(b.begin(), b.end());
    }();
    return framed;
}

// A writer that keeps nothing, so that only compression is measured.
struct countingWriter final : vorex::io::Writer {
    size_t n = 0;
    vorex::io::WriteResult Write(std::span<const uint8_t> p) override {
        // Reports the full length as taken, so the compressor never sees a short write.
        n += p.size();
        return {p.size(), {}};
    }
};

void BM_FramedCompress(benchmark::State& state) {
    const auto& data = textData();
    size_t out = 0;
    for (auto _ : state) {
        // A fresh counter and stream for each pass, so the ratio covers one whole stream and not a
        // running sum.
        countingWriter cw;
        vorex::snappy::Writer w(cw);
        // Writes of 1 MiB, as an upload's reads hand them over.
        for (size_t i = 0; i < data.size(); i += 1 << 20) {
            (void)w.Write(std::span(data).subspan(i, std::min<size_t>(1 << 20, data.size() - i)));
        }
        (void)w.Close();
        out = cw.n;
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
    state.counters["ratio"] = static_cast<double>(out) / static_cast<double>(data.size());
}
BENCHMARK(BM_FramedCompress)->Unit(benchmark::kMillisecond);

void BM_RawBlockCompress(benchmark::State& state) {
    const auto& data = textData();
    // RawCompress does not check the output's capacity, so the buffer must hold the worst case for
    // a full block. Each block overwrites the last; only the lengths are added up.
    std::vector<char> out(snappy::MaxCompressedLength(kBlock));
    size_t total = 0;
    for (auto _ : state) {
        total = 0;
        for (size_t i = 0; i < data.size(); i += kBlock) {
            size_t n = 0;
            snappy::RawCompress(reinterpret_cast<const char*>(data.data() + i),
                                std::min(kBlock, data.size() - i), out.data(), &n);
            total += n;
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
    state.counters["ratio"] = static_cast<double>(total) / static_cast<double>(data.size());
}
BENCHMARK(BM_RawBlockCompress)->Unit(benchmark::kMillisecond);

void BM_FramedDecompress(benchmark::State& state) {
    const auto& framed = framedData();
    std::vector<uint8_t> buf(1 << 20);
    for (auto _ : state) {
        vorex::io::BytesReader src(framed);
        vorex::snappy::Reader r(src);
        size_t total = 0;
        for (;;) {
            auto res = r.Read(buf);
            // Counted before the error is looked at, so bytes that arrive together with the end
            // are not lost.
            total += res.n;
            if (res.err) break;
        }
        // The loop stops on any error, not just the end of the stream; a failure midway shows up
        // here as a short total.
        if (total != kDataSize) state.SkipWithError("short decode");
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDataSize));
}
BENCHMARK(BM_FramedDecompress)->Unit(benchmark::kMillisecond);

void BM_RawBlockDecompress(benchmark::State& state) {
    const auto& data = textData();
    // The same blocks, compressed raw, decoded into a buffer the caller owns.
    static const std::vector<std::string> blocks = [&] {
        // Static because the library may call this function several times while it settles the
        // iteration count; the blocks are compressed only once.
        std::vector<std::string> b;
        for (size_t i = 0; i < data.size(); i += kBlock) {
            std::string out;
            snappy::Compress(reinterpret_cast<const char*>(data.data() + i),
                             std::min(kBlock, data.size() - i), &out);
            b.push_back(std::move(out));
        }
        return b;
    }();
    // One block's room is enough, as no input block was longer than kBlock; RawUncompress writes
    // the full decoded length without a bound.
    std::vector<char> out(kBlock);
    for (auto _ : state) {
        for (const auto& b : blocks) {
            if (!snappy::RawUncompress(b.data(), b.size(), out.data())) state.SkipWithError("bad block");
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDataSize));
}
BENCHMARK(BM_RawBlockDecompress)->Unit(benchmark::kMillisecond);

}  // namespace
