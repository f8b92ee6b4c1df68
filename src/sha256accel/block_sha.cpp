// SHA-extension routine: two rounds per SHA256RNDS2, the schedule by
// SHA256MSG1/SHA256MSG2, the state packed as ABEF/CDGH with SSSE3 shuffles and
// an SSE4.1 blend, used in place. The round structure is written once over an
// instruction set, so the same code also runs with the three instructions
// computed in scalar code (for checking it where the extensions are absent).
#include <immintrin.h>

#include <cstring>

#include "sha256accel/internal.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("sha,sse4.1,ssse3"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("sha,sse4.1,ssse3")
#endif

namespace vorex::sha256accel {

namespace {

// Stands in for the Ops parameter of shaBlocks; EmulatedSha offers the same three static functions
// with the same operand order.
struct NativeSha {
    static __m128i rnds2(__m128i cdgh, __m128i abef, __m128i wk) {
        return _mm_sha256rnds2_epu32(cdgh, abef, wk);
    }
    static __m128i msg1(__m128i a, __m128i b) { return _mm_sha256msg1_epu32(a, b); }
    static __m128i msg2(__m128i a, __m128i b) { return _mm_sha256msg2_epu32(a, b); }
};

// n must be 1 to 31, since at 0 the left shift would be by 32, which is undefined for a 32-bit
// word.
inline uint32_t rotr(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

// The three instructions as the processor manuals define them; word i of a
// register is bits 32i..32i+31.
struct EmulatedSha {
    static void words(__m128i v, uint32_t* w) { std::memcpy(w, &v, 16); }
    static __m128i make(const uint32_t* w) {
        __m128i v;
        std::memcpy(&v, w, 16);
        return v;
    }
    // Two rounds, using k[0] and k[1]. The result is the new a, b, e, f in the word layout of
    // src2. After two rounds the old a, b, e, f are the new c, d, g, h, so the caller can pass its
    // old src2 as the next src1 unchanged.
    static __m128i rnds2(__m128i src1, __m128i src2, __m128i wk) {
        uint32_t s1[4], s2[4], k[4];
        words(src1, s1), words(src2, s2), words(wk, k);
        uint32_t a = s2[3], b = s2[2], c = s1[3], d = s1[2], e = s2[1], f = s2[0], g = s1[1], h = s1[0];
        for (int i = 0; i < 2; i++) {
            const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i];
            const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
        }
        const uint32_t out[4] = {f, e, b, a};
        return make(out);
    }
    static uint32_t s0(uint32_t x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
    static uint32_t s1(uint32_t x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }
    static __m128i msg1(__m128i a, __m128i b) {
        uint32_t w[4], n[4];
        words(a, w), words(b, n);
        const uint32_t out[4] = {w[0] + s0(w[1]), w[1] + s0(w[2]), w[2] + s0(w[3]), w[3] + s0(n[0])};
        return make(out);
    }
    static __m128i msg2(__m128i a, __m128i b) {
        uint32_t w[4], n[4];
        words(a, w), words(b, n);
        uint32_t out[4];
        out[0] = w[0] + s1(n[2]);
        out[1] = w[1] + s1(n[3]);
        // Words 2 and 3 need sigma1 of the two words just computed, so out[0] and out[1] must come
        // first.
        out[2] = w[2] + s1(out[0]);
        out[3] = w[3] + s1(out[1]);
        return make(out);
    }
};

template <class Ops>
[[gnu::always_inline]] inline void shaBlocks(uint32_t* h, const uint8_t* p, size_t len) {
    // Reverses the bytes within each word, as message words are big-endian: bytes 01 02 03 04 load
    // as 0x01020304.
    const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bll, 0x0405060700010203ll);
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0xB1);  // CDAB
    __m128i state1 =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4)), 0x1B);  // EFGH
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);                                       // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);                                            // CDGH
    for (size_t off = 0; off < len; off += 64) {
        const __m128i abef = state0, cdgh = state1;
        const auto* q = reinterpret_cast<const __m128i*>(p + off);
        // A ring of four schedule groups of four words: group g sits in m[g & 3], replacing group
        // g - 4.
        __m128i m[4];
        for (int i = 0; i < 4; i++) m[i] = _mm_shuffle_epi8(_mm_loadu_si128(q + i), bswap);
#pragma GCC unroll 16
        for (int g = 0; g < 16; g++) {
            __m128i& cur = m[g & 3];
            __m128i wk =
                _mm_add_epi32(cur, _mm_loadu_si128(reinterpret_cast<const __m128i*>(roundConstants + 4 * g)));
            // state1 now holds the new ABEF, and state0, untouched, serves as the new CDGH. The
            // second call swaps the roles back for the next group.
            state1 = Ops::rnds2(state1, state0, wk);
            if (g >= 3 && g <= 14) {
                __m128i& next = m[(g + 1) & 3];
                // Adds the W[t-7] terms to group g + 1, on which msg1 has already run. At g = 3
                // the new words are 16 to 19 and the addends are words 9 to 12, three from group 2
                // and one from group 3.
                next = _mm_add_epi32(next, _mm_alignr_epi8(cur, m[(g + 3) & 3], 4));
                next = Ops::msg2(next, cur);
            }
            // rnds2 reads the low two words of wk, so the upper two move down for the group's last
            // two rounds.
            wk = _mm_shuffle_epi32(wk, 0x0E);
            state0 = Ops::rnds2(state0, state1, wk);
            if (g >= 1 && g <= 12) {
                __m128i& prev = m[(g + 3) & 3];
                // Starts group g + 3 in the slot of group g - 1. This must follow the alignr
                // above, which still needs that slot's plain words. g = 1 starts group 4, and g =
                // 12 starts group 15, the last.
                prev = Ops::msg1(prev, cur);
            }
        }
        state0 = _mm_add_epi32(state0, abef);
        state1 = _mm_add_epi32(state1, cdgh);
    }
    tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), state1);
}

}  // namespace

void blockSha(uint32_t* h, const uint8_t* p, size_t len) {
    shaBlocks<NativeSha>(h, p, len);
}

void blockShaEmulated(uint32_t* h, const uint8_t* p, size_t len) {
    shaBlocks<EmulatedSha>(h, p, len);
}

}  // namespace vorex::sha256accel

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
