// Throughput of each SHA-256 block routine and of OpenSSL's SHA-256 on the
// same inputs (one digest per iteration).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "sha256accel/internal.h"
#include "sha256accel/sha256accel.h"

namespace sa = vorex::sha256accel;

namespace {

// Hashes the same generated bytes with each block routine, with the library's own pick and with
// OpenSSL, and reports bytes per second. routine() forces one implementation through a digest
// object, while BM_Chosen takes the public one-shot call and labels its result with the name of
// the routine selected at run time. Input is built before the timed loop, so only hashing is
// measured.
std::vector<uint8_t> input(size_t n) {
    std::vector<uint8_t> v(n);
    // The values wrap modulo 256: 7, 138, then 269 - 256 = 13. As 131 is odd, the pattern repeats
    // only after 256 bytes.
    for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 131 + 7);
    return v;
}

void routine(benchmark::State& state, sa::blockfuncType t) {
    // Checked before a digest is made, because running a routine whose instructions the processor
    // lacks would kill the process.
    if (!sa::blockfuncSupported(t)) {
        state.SkipWithError("processor lacks this routine");
        return;
    }
    auto data = input(size_t(state.range(0)));
    auto h = sa::newDigest(sa::blockFor(t));
    uint8_t out[32];
    for (auto _ : state) {
        // One digest object serves all iterations, so Reset must come first to clear the state
        // left by the last message.
        h->Reset();
        h->Write(data);
        h->SumInto(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Generic(benchmark::State& s) {
    routine(s, sa::blockfuncType::blockfuncGeneric);
}
void BM_Ssse(benchmark::State& s) {
    routine(s, sa::blockfuncType::blockfuncSsse);
}
void BM_Avx(benchmark::State& s) {
    routine(s, sa::blockfuncType::blockfuncAvx);
}
void BM_Avx2(benchmark::State& s) {
    routine(s, sa::blockfuncType::blockfuncAvx2);
}
void BM_Sha(benchmark::State& s) {
    routine(s, sa::blockfuncType::blockfuncSha);
}

const char* choiceName() {
    switch (sa::blockChoice()) {
        case sa::blockfuncType::blockfuncSha:
            return "Sha";
        case sa::blockfuncType::blockfuncAvx2:
            return "Avx2";
        case sa::blockfuncType::blockfuncAvx:
            return "Avx";
        case sa::blockfuncType::blockfuncSsse:
            return "Ssse";
        // Generic leaves the switch and shares the final return, which also gives the function a
        // result for any unlisted value.
        case sa::blockfuncType::blockfuncGeneric:
            break;
    }
    return "Generic";
}

void BM_Chosen(benchmark::State& state) {
    auto data = input(size_t(state.range(0)));
    for (auto _ : state) {
        auto d = sa::Sum256(data);
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    state.SetLabel(choiceName());
}

void BM_OpenSSL(benchmark::State& state) {
    auto data = input(size_t(state.range(0)));
    // Fetched once outside the loop, so the algorithm lookup is not timed; the context is reused
    // too, and each EVP_DigestInit_ex starts it afresh.
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char out[32];
    unsigned int n = 0;
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, data.data(), data.size());
        EVP_DigestFinal_ex(ctx, out, &n);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// The sizes every routine is measured on: one packet-sized message, a page
// and a large block.
void sizes(benchmark::internal::Benchmark* b) {
    // SHA-256 padding adds at least 9 bytes, so the 64-byte message takes two 64-byte blocks and
    // shows the fixed cost per digest. 4096 bytes take 65 blocks and 1 MiB takes 16385, where the
    // block routine dominates.
    b->Arg(64)->Arg(4096)->Arg(1 << 20);
}

BENCHMARK(BM_Generic)->Apply(sizes);
BENCHMARK(BM_Ssse)->Apply(sizes);
BENCHMARK(BM_Avx)->Apply(sizes);
BENCHMARK(BM_Avx2)->Apply(sizes);
BENCHMARK(BM_Sha)->Apply(sizes);
BENCHMARK(BM_Chosen)->Apply(sizes);
BENCHMARK(BM_OpenSSL)->Apply(sizes);

}  // namespace
