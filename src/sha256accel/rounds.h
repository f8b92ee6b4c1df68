// Scalar SHA-256 rounds shared by the vector routines, whose message
// schedule is computed in vector registers. Internal to the package.
#pragma once

#include <cstdint>

namespace vorex::sha256accel {

[[gnu::always_inline]] inline uint32_t rotr32(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

// One round; the caller rotates the roles of the eight words.
[[gnu::always_inline]] inline void shaRound(uint32_t a, uint32_t b, uint32_t c, uint32_t& d, uint32_t e,
                                            uint32_t f, uint32_t g, uint32_t& h, uint32_t wk) {
    // Accumulated in h, which is dead after T1, so no temporary is copied.
    h += wk;
    h += rotr32(e, 6) ^ rotr32(e, 11) ^ rotr32(e, 25);
    h += (e & f) ^ (~e & g);
    d += h;
    h += rotr32(a, 2) ^ rotr32(a, 13) ^ rotr32(a, 22);
    // Maj in the form whose b ^ c is the previous round's a ^ b, so the
    // compiler computes one XOR per round for it.
    h += b ^ ((a ^ b) & (b ^ c));
}

// Eight rounds over st[0..7] = a..h with W+K from w0[0..3] then w1[0..3];
// after eight rounds the roles are back where they started.
[[gnu::always_inline]] inline void shaRounds8(uint32_t* st, const uint32_t* w0, const uint32_t* w1) {
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
    shaRound(a, b, c, d, e, f, g, h, w0[0]);
    shaRound(h, a, b, c, d, e, f, g, w0[1]);
    shaRound(g, h, a, b, c, d, e, f, w0[2]);
    shaRound(f, g, h, a, b, c, d, e, w0[3]);
    shaRound(e, f, g, h, a, b, c, d, w1[0]);
    shaRound(d, e, f, g, h, a, b, c, w1[1]);
    shaRound(c, d, e, f, g, h, a, b, w1[2]);
    shaRound(b, c, d, e, f, g, h, a, w1[3]);
    st[0] = a, st[1] = b, st[2] = c, st[3] = d, st[4] = e, st[5] = f, st[6] = g, st[7] = h;
}

}  // namespace vorex::sha256accel
