// Throughput of each HighwayHash-256 routine and of the reference library's
// best routine on the same inputs (one digest per iteration: init, data,
// finalisation).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "highwayhash/highwayhash.h"
#include "highwayhash/highwayhash_target.h"
#include "highwayhash/instruction_sets.h"
#include "highwayhash/internal.h"

namespace hh = vorex::highwayhash;

namespace {

// Fixed-key hashing is timed over the same generated bytes for every contender, so the throughput
// figures can be compared directly. The per-routine benchmarks share one body that builds a digest
// for a given implementation and reuses it, while the other two go through one-call interfaces and
// label their result with the instruction set. Each run sizes its input from the benchmark
// argument and reports iterations times that size as bytes processed.
const uint8_t benchKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                              17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

std::vector<uint8_t> input(size_t n) {
    std::vector<uint8_t> v(n);
    // The cast wraps modulo 256, giving 7, 138, 13 and so on; as 131 is odd, the pattern repeats
    // only after 256 bytes.
    for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 131 + 7);
    return v;
}

void routine(benchmark::State& state, hh::Impl impl) {
    if (!hh::implSupported(impl)) {
        state.SkipWithError("processor lacks this routine");
        // SkipWithError does not leave the function, so this return keeps unsupported instructions
        // from being executed.
        return;
    }
    auto data = input(size_t(state.range(0)));
    auto h = hh::newDigest(std::span<const uint8_t, 32>(benchKey), hh::routinesFor(impl));
    uint8_t out[32];
    for (auto _ : state) {
        // The digest is built once outside the timing, so each pass must return it to its keyed
        // start before hashing again.
        h->Reset();
        h->Write(data);
        h->SumInto(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Generic(benchmark::State& s) {
    routine(s, hh::Impl::Generic);
}
void BM_SSE4(benchmark::State& s) {
    routine(s, hh::Impl::SSE4);
}
void BM_AVX2(benchmark::State& s) {
    routine(s, hh::Impl::AVX2);
}

// What the server uses: the chosen routine through the one-shot path.
void BM_Chosen(benchmark::State& state) {
    auto data = input(size_t(state.range(0)));
    for (auto _ : state) {
        auto d = hh::Sum256(benchKey, data);
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    state.SetLabel(hh::avx2Enabled() ? "AVX2" : hh::sse41Enabled() ? "SSE4" : "Generic");
}

void BM_Reference(benchmark::State& state) {
    auto data = input(size_t(state.range(0)));
    highwayhash::HHKey key;
    // HHKey is an array of 64-bit words, so sizeof covers all 32 key bytes.
    std::memcpy(key, benchKey, sizeof key);
    highwayhash::HHResult256 r;
    highwayhash::TargetBits used = 0;
    for (auto _ : state) {
        // Run picks the target at run time and returns its bit, which the label below reads after
        // the loop.
        used = highwayhash::InstructionSets::Run<highwayhash::HighwayHash>(
            key, reinterpret_cast<const char*>(data.data()), data.size(), &r);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    state.SetLabel(used == HH_TARGET_AVX2 ? "AVX2" : used == HH_TARGET_SSE41 ? "SSE4" : "Portable");
}

// The sizes every routine is measured on: one packet-sized message, a page
// and a large block.
void sizes(benchmark::internal::Benchmark* b) {
    b->Arg(64)->Arg(4096)->Arg(1 << 20);
}

BENCHMARK(BM_Generic)->Apply(sizes);
BENCHMARK(BM_SSE4)->Apply(sizes);
BENCHMARK(BM_AVX2)->Apply(sizes);
BENCHMARK(BM_Chosen)->Apply(sizes);
BENCHMARK(BM_Reference)->Apply(sizes);

}  // namespace
