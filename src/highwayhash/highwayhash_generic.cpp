// Portable routines: the reference for the vector ones.
#include <cstring>

#include "highwayhash/internal.h"

namespace vorex::highwayhash {

namespace {

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);  // x86-64 is little-endian, as the packet format is
    return v;
}

// Turns 0x1111111122222222 into 0x2222222211111111.
inline uint64_t swapHalves(uint64_t x) {
    return (x >> 32) | (x << 32);
}

// The byte permutation of the pair (v1:v0) added into (add1:add0).
inline void zipperMerge(uint64_t v1, uint64_t v0, uint64_t* add1, uint64_t* add0) {
    *add0 += (((v0 & 0xff000000ull) | (v1 & 0xff00000000ull)) >> 24) |
             (((v0 & 0xff0000000000ull) | (v1 & 0xff000000000000ull)) >> 16) | (v0 & 0xff0000ull) |
             ((v0 & 0xff00ull) << 32) | ((v1 & 0xff00000000000000ull) >> 8) | (v0 << 56);
    *add1 += (((v1 & 0xff000000ull) | (v0 & 0xff00000000ull)) >> 24) | (v1 & 0xff0000ull) |
             ((v1 & 0xff0000000000ull) >> 16) | ((v1 & 0xff00ull) << 24) | ((v0 & 0xff000000000000ull) >> 8) |
             ((v1 & 0xffull) << 48) | (v0 & 0xff00000000000000ull);
}

// Each statement in the loop reads what the one before it wrote, so their order is part of the
// digest. Sums wrap modulo 2^64, while a product of two 32-bit halves always fits its 64-bit lane.
inline void updatePacket(uint64_t* v0, uint64_t* v1, uint64_t* mul0, uint64_t* mul1, const uint64_t* lanes) {
    for (int i = 0; i < 4; i++) {
        v1[i] += mul0[i] + lanes[i];
        mul0[i] ^= (v1[i] & 0xffffffffull) * (v0[i] >> 32);
        v0[i] += mul1[i];
        mul1[i] ^= (v0[i] & 0xffffffffull) * (v1[i] >> 32);
    }
    // Lanes mix only within the pairs 0-1 and 2-3, with the higher lane passed first. The last two
    // calls must follow the first two because they read the v0 just changed.
    zipperMerge(v1[1], v1[0], &v0[1], &v0[0]);
    zipperMerge(v1[3], v1[2], &v0[3], &v0[2]);
    zipperMerge(v0[1], v0[0], &v1[1], &v1[0]);
    zipperMerge(v0[3], v0[2], &v1[3], &v1[2]);
}

}  // namespace

// The key, read as 32 bytes, enters only v0 and v1; both multipliers start from the constants
// alone.
void initializeGeneric(uint64_t* state, const uint8_t* key) {
    for (int i = 0; i < 4; i++) {
        const uint64_t k = load64(key + 8 * i);
        state[i] = k ^ init0[i];
        state[4 + i] = swapHalves(k) ^ init1[i];
        state[8 + i] = init0[i];
        state[12 + i] = init1[i];
    }
}

// len must be a multiple of 32, because each pass loads a full packet: a len of 40 would read 64
// bytes. Zero leaves the state as it was.
void updateGeneric(uint64_t* state, const uint8_t* msg, size_t len) {
    uint64_t v0[4], v1[4], mul0[4], mul1[4];
    std::memcpy(v0, state, 32);
    std::memcpy(v1, state + 4, 32);
    std::memcpy(mul0, state + 8, 32);
    std::memcpy(mul1, state + 12, 32);
    for (size_t off = 0; off < len; off += 32) {
        uint64_t lanes[4];
        for (int i = 0; i < 4; i++) lanes[i] = load64(msg + off + 8 * i);
        updatePacket(v0, v1, mul0, mul1, lanes);
    }
    std::memcpy(state, v0, 32);
    std::memcpy(state + 4, v1, 32);
    std::memcpy(state + 8, mul0, 32);
    std::memcpy(state + 12, mul1, 32);
}

// Same rule for len as updateGeneric; dst needs room for len bytes.
void updateCopyGeneric(uint64_t* state, const uint8_t* msg, uint8_t* dst, size_t len) {
    // Packet by packet, copied while each is at hand.
    for (size_t off = 0; off < len; off += 32) {
        updateGeneric(state, msg + off, 32);
        std::memcpy(dst + off, msg + off, 32);
    }
}

void finalizeGeneric(uint8_t* out, const uint64_t* state) {
    uint64_t st[stateWords];
    std::memcpy(st, state, sizeof st);
    uint64_t* v0 = st;
    for (int round = 0; round < 10; round++) {
        // The swapped lanes are taken as a snapshot, since updatePacket changes v0 while still
        // reading its input. Feeding lanes 2 and 3 to 0 and 1, and the reverse, is what lets the
        // two lane pairs affect each other.
        const uint64_t lanes[4] = {swapHalves(v0[2]), swapHalves(v0[3]), swapHalves(v0[0]),
                                   swapHalves(v0[1])};
        updatePacket(st, st + 4, st + 8, st + 12, lanes);
    }
    reduce256(out, st);
}

}  // namespace vorex::highwayhash
