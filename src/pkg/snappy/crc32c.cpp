/*
 * Computes CRC-32C in two ways that must agree: portable folds eight bytes per step through tables
 * built at compile time, and hardware uses the SSE4.2 instruction, on three stripes at once for
 * long inputs. CRC32CUpdate chooses between them at run time on x86-64; other targets have the
 * tables alone. Both invert the value on entry and on exit, so a result can be passed back in to
 * continue over the next bytes.
 */
#include "pkg/snappy/crc32c.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vorex::snappy {

namespace {

constexpr uint32_t kPoly = 0x82F63B78u;

// Slicing-by-8 tables: table[k][b] is the CRC of byte b followed by k zero bytes.
struct Tables {
    std::array<std::array<uint32_t, 256>, 8> t{};
    constexpr Tables() {
        for (uint32_t b = 0; b < 256; b++) {
            uint32_t c = b;
            for (int i = 0; i < 8; i++) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
            t[0][b] = c;
        }
        for (uint32_t b = 0; b < 256; b++) {
            // Extends the entry of table k-1 by one more zero byte. This reads t[0] at arbitrary
            // positions, so the loop above must have filled it completely.
            for (int k = 1; k < 8; k++) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xff];
        }
    }
};
constexpr Tables kTables;

uint32_t portable(uint32_t crc, const uint8_t* p, size_t n) {
    const auto& t = kTables.t;
    crc = ~crc;
    while (n >= 8) {
        uint32_t lo;
        uint32_t hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        if constexpr (std::endian::native == std::endian::big) {
            lo = __builtin_bswap32(lo);
            hi = __builtin_bswap32(hi);
        }
        // The old register affects only the first four bytes. Each byte then uses the table for
        // the number of bytes after it in the group: p[0] goes through t[7], p[7] through t[0].
        lo ^= crc;
        crc = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^
              t[3][hi & 0xff] ^ t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
    return ~crc;
}

#if defined(__x86_64__)
// The CRC32 instruction has a latency of three cycles but issues one per
// cycle, so three independent streams over adjacent stripes run about three
// times as fast as one. The register is linear in its input: the CRC of
// A||B is shift(crc(A)) ^ crc0(B), where shift runs |B| zero bytes through the
// register, a fixed linear map kept as four byte tables.
constexpr size_t kStripe = 4096;

struct ShiftTables {
    std::array<std::array<uint32_t, 256>, 4> t{};
    ShiftTables() {
        std::array<uint32_t, 32> basis{};
        for (int i = 0; i < 32; i++) {
            uint32_t c = 1u << i;
            for (size_t n = 0; n < kStripe; n++) c = (c >> 8) ^ kTables.t[0][c & 0xff];
            basis[i] = c;
        }
        for (int k = 0; k < 4; k++) {
            for (uint32_t b = 0; b < 256; b++) {
                uint32_t v = 0;
                for (int bit = 0; bit < 8; bit++) {
                    // By linearity a byte's image is the XOR of the images of its set bits: for k
                    // = 1 and b = 3, v is basis[8] ^ basis[9].
                    if (b & (1u << bit)) v ^= basis[k * 8 + bit];
                }
                t[k][b] = v;
            }
        }
    }
    uint32_t shift(uint32_t c) const {
        return t[0][c & 0xff] ^ t[1][(c >> 8) & 0xff] ^ t[2][(c >> 16) & 0xff] ^ t[3][c >> 24];
    }
};

const ShiftTables& shiftTables() {
    // Built on the first call, so inputs shorter than three stripes never pay for it; C++ makes
    // this initialization safe between threads.
    static const ShiftTables s;
    return s;
}

// The attribute allows SSE4.2 code in this function alone, so callers must check haveSSE42 first.
__attribute__((target("sse4.2"))) uint32_t hardware(uint32_t crc, const uint8_t* p, size_t n) {
    uint64_t c = ~crc;
    if (n >= 3 * kStripe) {
        const ShiftTables& st = shiftTables();
        while (n >= 3 * kStripe) {
            uint64_t c1 = 0;
            uint64_t c2 = 0;
            for (size_t i = 0; i < kStripe; i += 8) {
                uint64_t v0, v1, v2;
                std::memcpy(&v0, p + i, 8);
                std::memcpy(&v1, p + kStripe + i, 8);
                std::memcpy(&v2, p + 2 * kStripe + i, 8);
                c = _mm_crc32_u64(c, v0);
                c1 = _mm_crc32_u64(c1, v1);
                c2 = _mm_crc32_u64(c2, v2);
            }
            // Joins from left to right: the first stripe is shifted past the second, then the pair
            // past the third. For 30000 bytes, two rounds take 24576 and leave 5424 to the loops
            // below.
            uint32_t ab = st.shift(static_cast<uint32_t>(c)) ^ static_cast<uint32_t>(c1);
            c = st.shift(ab) ^ static_cast<uint32_t>(c2);
            p += 3 * kStripe;
            n -= 3 * kStripe;
        }
    }
    while (n >= 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        c = _mm_crc32_u64(c, v);
        p += 8;
        n -= 8;
    }
    auto c32 = static_cast<uint32_t>(c);
    while (n--) c32 = _mm_crc32_u8(c32, *p++);
    return ~c32;
}

bool haveSSE42() {
    static const bool have = __builtin_cpu_supports("sse4.2");
    return have;
}
#endif

}  // namespace

uint32_t CRC32CPortable(uint32_t crc, std::span<const uint8_t> data) {
    return portable(crc, data.data(), data.size());
}

uint32_t CRC32CUpdate(uint32_t crc, std::span<const uint8_t> data) {
#if defined(__x86_64__)
    if (haveSSE42()) return hardware(crc, data.data(), data.size());
#endif
    return portable(crc, data.data(), data.size());
}

}  // namespace vorex::snappy
