// SSSE3 and AVX routines: one block per pass, the message schedule four words
// at a time in 128-bit registers, interleaved with scalar rounds. The AVX
// routine is the same code in its VEX encoding.
#include <immintrin.h>

#include "sha256accel/internal.h"
#include "sha256accel/rounds.h"

#define VOREX_SSSE3_INLINE [[gnu::always_inline]] inline __attribute__((target("ssse3")))

namespace vorex::sha256accel {

namespace {

VOREX_SSSE3_INLINE __m128i rotrv(__m128i x, int n) {
    return _mm_or_si128(_mm_srli_epi32(x, n), _mm_slli_epi32(x, 32 - n));
}
VOREX_SSSE3_INLINE __m128i sigma0v(__m128i x) {
    return _mm_xor_si128(_mm_xor_si128(rotrv(x, 7), rotrv(x, 18)), _mm_srli_epi32(x, 3));
}
VOREX_SSSE3_INLINE __m128i sigma1v(__m128i x) {
    return _mm_xor_si128(_mm_xor_si128(rotrv(x, 17), rotrv(x, 19)), _mm_srli_epi32(x, 10));
}

// W[t..t+3] from W[t-16..t-1] held in x0..x3.
VOREX_SSSE3_INLINE __m128i schedule(__m128i x0, __m128i x1, __m128i x2, __m128i x3) {
    __m128i t =
        _mm_add_epi32(_mm_add_epi32(x0, sigma0v(_mm_alignr_epi8(x1, x0, 4))), _mm_alignr_epi8(x3, x2, 4));
    // W[t] and W[t+1] take sigma1 of W[t-2], W[t-1]; W[t+2], W[t+3] of the new W[t], W[t+1].
    t = _mm_add_epi32(t, _mm_move_epi64(sigma1v(_mm_shuffle_epi32(x3, 0xEE))));
    return _mm_add_epi32(t, _mm_slli_si128(sigma1v(t), 8));
}

VOREX_SSSE3_INLINE __m128i addK(__m128i x, int t) {
    return _mm_add_epi32(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(roundConstants + t)));
}

VOREX_SSSE3_INLINE void blockVec128(uint32_t* h, const uint8_t* p, size_t len) {
    const __m128i bswap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    uint32_t st[8];
    for (int i = 0; i < 8; i++) st[i] = h[i];
    alignas(16) uint32_t wk[8];
    for (size_t off = 0; off < len; off += 64) {
        const auto* q = reinterpret_cast<const __m128i*>(p + off);
        __m128i x0 = _mm_shuffle_epi8(_mm_loadu_si128(q), bswap);
        __m128i x1 = _mm_shuffle_epi8(_mm_loadu_si128(q + 1), bswap);
        __m128i x2 = _mm_shuffle_epi8(_mm_loadu_si128(q + 2), bswap);
        __m128i x3 = _mm_shuffle_epi8(_mm_loadu_si128(q + 3), bswap);
        uint32_t s[8];
        for (int i = 0; i < 8; i++) s[i] = st[i];
            // 48 rounds with schedule work, eight at a time.
#pragma GCC unroll 6
        for (int t = 0; t < 48; t += 8) {
            _mm_store_si128(reinterpret_cast<__m128i*>(wk), addK(x0, t));
            _mm_store_si128(reinterpret_cast<__m128i*>(wk + 4), addK(x1, t + 4));
            // The rounds read W+K back from memory (one load each) rather
            // than extracting it from the vector registers.
            __asm__("" : : "r"(wk) : "memory");
            const __m128i x4 = schedule(x0, x1, x2, x3);
            const __m128i x5 = schedule(x1, x2, x3, x4);
            shaRounds8(s, wk, wk + 4);
            x0 = x2, x1 = x3, x2 = x4, x3 = x5;
        }
        // 16 rounds without.
        _mm_store_si128(reinterpret_cast<__m128i*>(wk), addK(x0, 48));
        _mm_store_si128(reinterpret_cast<__m128i*>(wk + 4), addK(x1, 52));
        __asm__("" : : "r"(wk) : "memory");
        shaRounds8(s, wk, wk + 4);
        _mm_store_si128(reinterpret_cast<__m128i*>(wk), addK(x2, 56));
        _mm_store_si128(reinterpret_cast<__m128i*>(wk + 4), addK(x3, 60));
        __asm__("" : : "r"(wk) : "memory");
        shaRounds8(s, wk, wk + 4);
        for (int i = 0; i < 8; i++) st[i] += s[i];
    }
    for (int i = 0; i < 8; i++) h[i] = st[i];
}

}  // namespace

__attribute__((target("ssse3"))) void blockSsse(uint32_t* h, const uint8_t* p, size_t len) {
    blockVec128(h, p, len);
}

__attribute__((target("avx"))) void blockAvx(uint32_t* h, const uint8_t* p, size_t len) {
    blockVec128(h, p, len);
}

}  // namespace vorex::sha256accel
