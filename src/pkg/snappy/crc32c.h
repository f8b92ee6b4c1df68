// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78) and the masked form
// the Snappy framing format stores beside every chunk.
//
// Uses the processor's CRC32 instruction when it has SSE4.2, a slicing table
// otherwise; both give the same values.
//
// Thread safety: pure functions; safe from any task.
#pragma once

#include <cstdint>
#include <span>

namespace vorex::snappy {

// Continues `crc` (0 to start) over `data`.
uint32_t CRC32CUpdate(uint32_t crc, std::span<const uint8_t> data);
inline uint32_t CRC32C(std::span<const uint8_t> data) {
    return CRC32CUpdate(0, data);
}
// The table-driven form only, whatever the processor offers (tests compare the two).
uint32_t CRC32CPortable(uint32_t crc, std::span<const uint8_t> data);

// The framing format's checksum: the CRC-32C rotated right by 15 bits plus a
// constant, so that a CRC computed over data that holds CRCs stays useful.
inline uint32_t MaskedCRC32C(std::span<const uint8_t> data) {
    uint32_t c = CRC32C(data);
    return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

}  // namespace vorex::snappy
