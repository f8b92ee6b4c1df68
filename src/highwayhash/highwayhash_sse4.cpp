// SSE4.1 routines: each 4-lane vector lives in two 128-bit registers (lanes
// 0-1 and 2-3), which is also how the zipper merge pairs the lanes.
#include <immintrin.h>

#include "highwayhash/internal.h"

#define VOREX_SSE4 __attribute__((target("sse4.1")))

namespace vorex::highwayhash {

namespace {

struct Vec {
    __m128i lo, hi;
};

VOREX_SSE4 inline Vec load(const void* p) {
    const auto* q = static_cast<const __m128i*>(p);
    return {_mm_loadu_si128(q), _mm_loadu_si128(q + 1)};
}

VOREX_SSE4 inline void store(void* p, Vec v) {
    auto* q = static_cast<__m128i*>(p);
    _mm_storeu_si128(q, v.lo);
    _mm_storeu_si128(q + 1, v.hi);
}

struct Regs {
    Vec v0, v1, mul0, mul1;
};

VOREX_SSE4 inline Regs loadState(const uint64_t* s) {
    return {load(s), load(s + 4), load(s + 8), load(s + 12)};
}

VOREX_SSE4 inline void storeState(uint64_t* s, const Regs& r) {
    store(s, r.v0);
    store(s + 4, r.v1);
    store(s + 8, r.mul0);
    store(s + 12, r.mul1);
}

VOREX_SSE4 inline __m128i zipper(__m128i v) {
    const __m128i mask = _mm_set_epi64x(0x070806090D0A040Bll, 0x000F010E05020C03ll);
    return _mm_shuffle_epi8(v, mask);
}

VOREX_SSE4 inline void updatePacket(Regs& r, __m128i plo, __m128i phi) {
    // The packet goes in first so that MUL0, whose chain through the multiply
    // bounds the speed, meets only one addition; the empty asm keeps the
    // compiler from reassociating the sum.
    __m128i tlo = _mm_add_epi64(r.v1.lo, plo), thi = _mm_add_epi64(r.v1.hi, phi);
    __asm__("" : "+x"(tlo), "+x"(thi));
    r.v1.lo = _mm_add_epi64(tlo, r.mul0.lo);
    r.v1.hi = _mm_add_epi64(thi, r.mul0.hi);
    r.mul0.lo = _mm_xor_si128(r.mul0.lo, _mm_mul_epu32(r.v1.lo, _mm_srli_epi64(r.v0.lo, 32)));
    r.mul0.hi = _mm_xor_si128(r.mul0.hi, _mm_mul_epu32(r.v1.hi, _mm_srli_epi64(r.v0.hi, 32)));
    r.v0.lo = _mm_add_epi64(r.v0.lo, r.mul1.lo);
    r.v0.hi = _mm_add_epi64(r.v0.hi, r.mul1.hi);
    r.mul1.lo = _mm_xor_si128(r.mul1.lo, _mm_mul_epu32(r.v0.lo, _mm_srli_epi64(r.v1.lo, 32)));
    r.mul1.hi = _mm_xor_si128(r.mul1.hi, _mm_mul_epu32(r.v0.hi, _mm_srli_epi64(r.v1.hi, 32)));
    r.v0.lo = _mm_add_epi64(r.v0.lo, zipper(r.v1.lo));
    r.v0.hi = _mm_add_epi64(r.v0.hi, zipper(r.v1.hi));
    r.v1.lo = _mm_add_epi64(r.v1.lo, zipper(r.v0.lo));
    r.v1.hi = _mm_add_epi64(r.v1.hi, zipper(r.v0.hi));
}

}  // namespace

VOREX_SSE4 void initializeSSE4(uint64_t* state, const uint8_t* key) {
    const Vec k = load(key);
    const Vec m0 = load(init0);
    const Vec m1 = load(init1);
    const Regs r{{_mm_xor_si128(k.lo, m0.lo), _mm_xor_si128(k.hi, m0.hi)},
                 {_mm_xor_si128(_mm_shuffle_epi32(k.lo, 0xB1), m1.lo),
                  _mm_xor_si128(_mm_shuffle_epi32(k.hi, 0xB1), m1.hi)},
                 m0,
                 m1};
    storeState(state, r);
}

VOREX_SSE4 void updateSSE4(uint64_t* state, const uint8_t* msg, size_t len) {
    Regs r = loadState(state);
    for (size_t off = 0; off < len; off += 32) {
        const Vec p = load(msg + off);
        updatePacket(r, p.lo, p.hi);
    }
    storeState(state, r);
}

VOREX_SSE4 void updateCopySSE4(uint64_t* state, const uint8_t* msg, uint8_t* dst, size_t len) {
    Regs r = loadState(state);
    for (size_t off = 0; off < len; off += 32) {
        const Vec p = load(msg + off);
        store(dst + off, p);
        updatePacket(r, p.lo, p.hi);
    }
    storeState(state, r);
}

VOREX_SSE4 void finalizeSSE4(uint8_t* out, const uint64_t* state) {
    Regs r = loadState(state);
    for (int round = 0; round < 10; round++) {
        // V0's lanes 2, 3, 0, 1, each with its 32-bit halves exchanged.
        updatePacket(r, _mm_shuffle_epi32(r.v0.hi, 0xB1), _mm_shuffle_epi32(r.v0.lo, 0xB1));
    }
    // The output reduction, per register: (V1 + MUL1) as one 128-bit number
    // with its top two bits cleared, shifted left by 1 and by 2, XORed into
    // V0 + MUL0.
    const __m128i mask = _mm_set_epi64x(0x3fffffffffffffffll, -1);
    __m128i h[2];
    for (int i = 0; i < 2; i++) {
        const __m128i sum0 = i == 0 ? _mm_add_epi64(r.v0.lo, r.mul0.lo) : _mm_add_epi64(r.v0.hi, r.mul0.hi);
        const __m128i a = _mm_and_si128(
            i == 0 ? _mm_add_epi64(r.v1.lo, r.mul1.lo) : _mm_add_epi64(r.v1.hi, r.mul1.hi), mask);
        const __m128i sh1 = _mm_or_si128(_mm_slli_epi64(a, 1), _mm_slli_si128(_mm_srli_epi64(a, 63), 8));
        const __m128i sh2 = _mm_or_si128(_mm_slli_epi64(a, 2), _mm_slli_si128(_mm_srli_epi64(a, 62), 8));
        h[i] = _mm_xor_si128(sum0, _mm_xor_si128(sh1, sh2));
    }
    store(out, Vec{h[0], h[1]});
}

}  // namespace vorex::highwayhash
