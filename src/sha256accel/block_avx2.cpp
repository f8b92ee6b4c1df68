// AVX2 routine: two blocks per pass in the lower and upper 128-bit halves, so
// one schedule computation serves both. The first block's rounds run beside
// the schedule, which is saved; the second block's rounds then read the saved
// upper halves. Rounds use ANDN and RORX (BMI1, BMI2).
#include <immintrin.h>

#include "sha256accel/internal.h"
#include "sha256accel/rounds.h"

#define VOREX_AVX2_INLINE [[gnu::always_inline]] inline __attribute__((target("avx2,bmi,bmi2")))

namespace vorex::sha256accel {

namespace {

VOREX_AVX2_INLINE __m256i rotrv(__m256i x, int n) {
    return _mm256_or_si256(_mm256_srli_epi32(x, n), _mm256_slli_epi32(x, 32 - n));
}
VOREX_AVX2_INLINE __m256i sigma0v(__m256i x) {
    return _mm256_xor_si256(_mm256_xor_si256(rotrv(x, 7), rotrv(x, 18)), _mm256_srli_epi32(x, 3));
}
VOREX_AVX2_INLINE __m256i sigma1v(__m256i x) {
    return _mm256_xor_si256(_mm256_xor_si256(rotrv(x, 17), rotrv(x, 19)), _mm256_srli_epi32(x, 10));
}

VOREX_AVX2_INLINE __m256i schedule(__m256i x0, __m256i x1, __m256i x2, __m256i x3) {
    __m256i t = _mm256_add_epi32(_mm256_add_epi32(x0, sigma0v(_mm256_alignr_epi8(x1, x0, 4))),
                                 _mm256_alignr_epi8(x3, x2, 4));
    const __m256i s1 = sigma1v(_mm256_shuffle_epi32(x3, 0xEE));
    t = _mm256_add_epi32(t, _mm256_blend_epi32(s1, _mm256_setzero_si256(), 0xCC));
    return _mm256_add_epi32(t, _mm256_bslli_epi128(sigma1v(t), 8));
}

// Round constants t..t+3, the same group in both halves.
VOREX_AVX2_INLINE __m256i addK(__m256i x, int t) {
    return _mm256_add_epi32(x, _mm256_broadcastsi128_si256(
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(roundConstants + t))));
}

VOREX_AVX2_INLINE __m256i loadPair(const uint8_t* lo, const uint8_t* hi, __m256i bswap) {
    const __m256i v =
        _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
    return _mm256_shuffle_epi8(v, bswap);
}

}  // namespace

__attribute__((target("avx2,bmi,bmi2"))) void blockAvx2(uint32_t* h, const uint8_t* p, size_t len) {
    const __m256i bswap = _mm256_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3, 12, 13, 14,
                                          15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    uint32_t st[8];
    for (int i = 0; i < 8; i++) st[i] = h[i];
    // W+K of both blocks: group g at wk[8g], first block's words then the second's.
    alignas(32) uint32_t wk[128];
    for (size_t off = 0; off < len; off += 128) {
        const uint8_t* b1 = p + off;
        const bool pair = off + 128 <= len;
        // An odd last block fills the upper halves with itself, and its
        // second pass is skipped.
        const uint8_t* b2 = pair ? b1 + 64 : b1;
        __m256i x0 = loadPair(b1, b2, bswap);
        __m256i x1 = loadPair(b1 + 16, b2 + 16, bswap);
        __m256i x2 = loadPair(b1 + 32, b2 + 32, bswap);
        __m256i x3 = loadPair(b1 + 48, b2 + 48, bswap);
        uint32_t s[8];
        for (int i = 0; i < 8; i++) s[i] = st[i];
#pragma GCC unroll 6
        for (int t = 0; t < 48; t += 8) {
            _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 2 * t), addK(x0, t));
            _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 2 * t + 8), addK(x1, t + 4));
            // The rounds read W+K back from memory (one load each) rather
            // than extracting it from the vector registers (two operations).
            __asm__("" : : "r"(wk) : "memory");
            const __m256i x4 = schedule(x0, x1, x2, x3);
            const __m256i x5 = schedule(x1, x2, x3, x4);
            shaRounds8(s, wk + 2 * t, wk + 2 * t + 8);
            x0 = x2, x1 = x3, x2 = x4, x3 = x5;
        }
        _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 96), addK(x0, 48));
        _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 104), addK(x1, 52));
        _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 112), addK(x2, 56));
        _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 120), addK(x3, 60));
        __asm__("" : : "r"(wk) : "memory");
        shaRounds8(s, wk + 96, wk + 104);
        shaRounds8(s, wk + 112, wk + 120);
        for (int i = 0; i < 8; i++) st[i] += s[i];
        if (!pair) break;
        for (int i = 0; i < 8; i++) s[i] = st[i];
#pragma GCC unroll 8
        for (int t = 0; t < 64; t += 8) shaRounds8(s, wk + 2 * t + 4, wk + 2 * t + 12);
        for (int i = 0; i < 8; i++) st[i] += s[i];
    }
    for (int i = 0; i < 8; i++) h[i] = st[i];
}

}  // namespace vorex::sha256accel
