// AVX2 routines: each 4-lane vector lives in one 256-bit register; the byte
// shuffle works within 128-bit halves, matching the zipper merge's lane pairs.
#include <immintrin.h>

#include "highwayhash/internal.h"

#define VOREX_AVX2 __attribute__((target("avx2")))

namespace vorex::highwayhash {

namespace {

struct Regs {
    __m256i v0, v1, mul0, mul1;
};

VOREX_AVX2 inline __m256i load(const void* p) {
    return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}
VOREX_AVX2 inline void store(void* p, __m256i v) {
    _mm256_storeu_si256(static_cast<__m256i*>(p), v);
}

VOREX_AVX2 inline Regs loadState(const uint64_t* s) {
    return {load(s), load(s + 4), load(s + 8), load(s + 12)};
}

VOREX_AVX2 inline void storeState(uint64_t* s, const Regs& r) {
    store(s, r.v0);
    store(s + 4, r.v1);
    store(s + 8, r.mul0);
    store(s + 12, r.mul1);
}

VOREX_AVX2 inline __m256i zipper(__m256i v) {
    const __m256i mask = _mm256_set_epi64x(0x070806090D0A040Bll, 0x000F010E05020C03ll, 0x070806090D0A040Bll,
                                           0x000F010E05020C03ll);
    return _mm256_shuffle_epi8(v, mask);
}

VOREX_AVX2 inline void updatePacket(Regs& r, __m256i p) {
    // The packet goes in first so that MUL0, whose chain through the multiply
    // bounds the speed, meets only one addition; the empty asm keeps the
    // compiler from reassociating the sum.
    __m256i t = _mm256_add_epi64(r.v1, p);
    __asm__("" : "+x"(t));
    r.v1 = _mm256_add_epi64(t, r.mul0);
    r.mul0 = _mm256_xor_si256(r.mul0, _mm256_mul_epu32(r.v1, _mm256_srli_epi64(r.v0, 32)));
    r.v0 = _mm256_add_epi64(r.v0, r.mul1);
    r.mul1 = _mm256_xor_si256(r.mul1, _mm256_mul_epu32(r.v0, _mm256_srli_epi64(r.v1, 32)));
    r.v0 = _mm256_add_epi64(r.v0, zipper(r.v1));
    r.v1 = _mm256_add_epi64(r.v1, zipper(r.v0));
}

}  // namespace

VOREX_AVX2 void initializeAVX2(uint64_t* state, const uint8_t* key) {
    const __m256i k = load(key);
    const __m256i m0 = load(init0);
    const __m256i m1 = load(init1);
    const Regs r{_mm256_xor_si256(k, m0), _mm256_xor_si256(_mm256_shuffle_epi32(k, 0xB1), m1), m0, m1};
    storeState(state, r);
}

VOREX_AVX2 void updateAVX2(uint64_t* state, const uint8_t* msg, size_t len) {
    Regs r = loadState(state);
    for (size_t off = 0; off < len; off += 32) updatePacket(r, load(msg + off));
    storeState(state, r);
}

VOREX_AVX2 void updateCopyAVX2(uint64_t* state, const uint8_t* msg, uint8_t* dst, size_t len) {
    // The store rides along with the multiply chain that bounds the update.
    Regs r = loadState(state);
    for (size_t off = 0; off < len; off += 32) {
        const __m256i p = load(msg + off);
        store(dst + off, p);
        updatePacket(r, p);
    }
    storeState(state, r);
}

VOREX_AVX2 void finalizeAVX2(uint8_t* out, const uint64_t* state) {
    Regs r = loadState(state);
    for (int round = 0; round < 10; round++) {
        // V0's lanes 2, 3, 0, 1, each with its 32-bit halves exchanged.
        updatePacket(r, _mm256_shuffle_epi32(_mm256_permute4x64_epi64(r.v0, 0x4E), 0xB1));
    }
    // The output reduction, per 128-bit half: (V1 + MUL1) as one 128-bit
    // number with its top two bits cleared, shifted left by 1 and by 2, XORed
    // into V0 + MUL0.
    const __m256i sum0 = _mm256_add_epi64(r.v0, r.mul0);
    const __m256i a = _mm256_and_si256(_mm256_add_epi64(r.v1, r.mul1),
                                       _mm256_set_epi64x(0x3fffffffffffffffll, -1, 0x3fffffffffffffffll, -1));
    const __m256i sh1 =
        _mm256_or_si256(_mm256_slli_epi64(a, 1), _mm256_bslli_epi128(_mm256_srli_epi64(a, 63), 8));
    const __m256i sh2 =
        _mm256_or_si256(_mm256_slli_epi64(a, 2), _mm256_bslli_epi128(_mm256_srli_epi64(a, 62), 8));
    store(out, _mm256_xor_si256(sum0, _mm256_xor_si256(sh1, sh2)));
}

}  // namespace vorex::highwayhash
