// Sealing and opening 64 MiB as sealed streams (AES-256-GCM, 1 MiB reads and writes as
// the object layer makes them) beside bare AES-256-GCM over the same bytes in one call:
// the difference is the cost of packaging (headers, per-package nonces and tags, the
// copy out of the source).
// Run: strela_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "base/bytes_reader.h"
#include "strela/strela.h"

namespace {

namespace strela = vorex::strela;
namespace io = vorex::io;

// The shift is done in 32-bit unsigned arithmetic and gives 67,108,864. The bare benchmarks cast
// this length to int for the EVP calls, so it has to stay below 2 GiB.
constexpr size_t kDataSize = 64u << 20;
constexpr size_t kChunk = 1u << 20;

// EVP takes the key as a bare pointer and reads 32 bytes for AES-256, so the vector must hold at
// least that many.
const std::vector<uint8_t>& key() {
    static const std::vector<uint8_t> k(32, 0x5A);
    return k;
}

const std::vector<uint8_t>& plainData() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d(kDataSize);
        uint64_t x = 42;
        for (auto& b : d) {
            // The fixed seed gives the same bytes on every run. The top byte is kept because the
            // low bits of such a generator repeat quickly: with an odd multiplier and an odd
            // increment the lowest bit just alternates.
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            b = uint8_t(x >> 56);
        }
        return d;
    }();
    return data;
}

strela::Config gcmConfig() {
    strela::Config c;
    c.Key = key();
    // Pinned to the one suite so that the stream figures are set against the same cipher as the
    // bare ones.
    c.CipherSuites = {strela::AES_256_GCM};
    return c;
}

const std::vector<uint8_t>& sealedData() {
    static const std::vector<uint8_t> sealed = [] {
        io::BytesReader src(plainData());
        auto r = strela::EncryptReader(src, gcmConfig());
        std::vector<uint8_t> out(*strela::EncryptedSize(kDataSize));
        auto n = io::ReadFull(**r, out);
        // A short read stops the process, since the opening benchmarks would otherwise measure a
        // truncated stream.
        if (n.n != out.size()) std::abort();
        return out;
    }();
    return sealed;
}

// Output buffers live as long as the process: the benchmark functions are entered
// several times and page faults in fresh buffers would swamp the figures.
std::vector<uint8_t>& plainOut() {
    // The constructor zero-fills the vector, which touches its pages before a caller reaches its
    // timed loop.
    static std::vector<uint8_t> out(kDataSize);
    return out;
}

std::vector<uint8_t>& sealedOut() {
    static std::vector<uint8_t> out(*strela::EncryptedSize(kDataSize));
    return out;
}

// Reads `r` to its end into `out` in kChunk pieces; the bytes read.
size_t drainInto(io::Reader& r, std::vector<uint8_t>& out) {
    size_t n = 0;
    for (;;) {
        // The request is cut to the space left, so the subspan stays in range when the buffer is
        // not a multiple of kChunk.
        auto res = r.Read(std::span(out).subspan(n, std::min(kChunk, out.size() - n)));
        n += res.n;
        // Bytes that arrive together with an error are already counted. The error itself is not
        // passed on; callers notice a failure by a count below out.size().
        if (res.err || n == out.size()) return n;
    }
}

void BM_BareGCMSeal(benchmark::State& state) {
    const auto& in = plainData();
    auto& out = sealedOut();
    uint8_t nonce[12] = {1, 2, 3};
    uint8_t tag[16];
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int len = 0;
        // Each message needs a fresh init, and as the key is passed again, its setup is part of
        // the measured time.
        EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key().data(), nonce);
        EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), int(in.size()));
        EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
        // The tag exists only after the final call, which for GCM adds no ciphertext.
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kDataSize));
}

void BM_BareGCMOpen(benchmark::State& state) {
    const auto& plain = plainData();
    static std::vector<uint8_t> sealed(kDataSize);
    auto& out = plainOut();
    uint8_t nonce[12] = {1, 2, 3};
    uint8_t tag[16];
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    // Sealed once outside the timed loop. GCM ciphertext is as long as its plaintext and the tag
    // is kept apart, so kDataSize bytes are enough.
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key().data(), nonce);
    EVP_EncryptUpdate(ctx, sealed.data(), &len, plain.data(), int(plain.size()));
    EVP_EncryptFinal_ex(ctx, sealed.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    for (auto _ : state) {
        EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key().data(), nonce);
        EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), int(sealed.size()));
        // The expected tag must be set before the final call, which compares it and returns 1 only
        // on a match.
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
        if (EVP_DecryptFinal_ex(ctx, out.data() + len, &len) != 1) state.SkipWithError("tag");
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kDataSize));
}

void BM_SealReader(benchmark::State& state) {
    auto& out = sealedOut();
    for (auto _ : state) {
        // Reading uses up the source, so each iteration builds a new one, and stream setup is
        // timed too.
        io::BytesReader src(plainData());
        auto r = strela::EncryptReader(src, gcmConfig());
        if (drainInto(**r, out) != out.size()) state.SkipWithError("short");
        benchmark::DoNotOptimize(out.data());
    }
    // Plaintext bytes are counted, not the longer sealed output, which keeps the throughput
    // comparable with the bare runs.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kDataSize));
}

void BM_OpenReader(benchmark::State& state) {
    const auto& sealed = sealedData();
    auto& out = plainOut();
    for (auto _ : state) {
        io::BytesReader src(sealed);
        auto r = strela::DecryptReader(src, gcmConfig());
        if (drainInto(**r, out) != out.size()) state.SkipWithError("short");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kDataSize));
}

// The writer side: sealed bytes written in 1 MiB pieces, plaintext into one buffer.
class intoBuffer final : public io::Writer {
public:
    explicit intoBuffer(std::vector<uint8_t>& out) : out_(out) {}
    io::WriteResult Write(std::span<const uint8_t> p) override {
        std::memcpy(out_.data() + n_, p.data(), p.size());
        n_ += p.size();
        return {p.size(), {}};
    }
    // Write offset and running total in one; public so that the benchmark can check the length
    // after closing.
    size_t n_ = 0;

private:
    std::vector<uint8_t>& out_;
};

void BM_OpenWriter(benchmark::State& state) {
    const auto& sealed = sealedData();
    auto& out = plainOut();
    for (auto _ : state) {
        intoBuffer dst(out);
        auto w = strela::DecryptWriter(dst, gcmConfig());
        for (size_t off = 0; off < sealed.size(); off += kChunk) {
            auto res = (*w)->Write(std::span(sealed).subspan(off, std::min(kChunk, sealed.size() - off)));
            if (res.err) state.SkipWithError("write");
        }
        // Close runs before n_ is read, so plaintext delivered only on closing is still counted.
        if ((*w)->Close() || dst.n_ != kDataSize) state.SkipWithError("close");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kDataSize));
}

BENCHMARK(BM_BareGCMSeal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SealReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareGCMOpen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenWriter)->Unit(benchmark::kMillisecond);

}  // namespace
