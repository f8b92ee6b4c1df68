// The bounds a damaged or hostile file cannot push the reader past. Pages of
// real writers stay far below them (a page is usually about 1 MiB and at most
// some tens of thousands of values).
#pragma once

#include <cstdint>

namespace vorex::parquet {

// Bytes of one page after decompression.
inline constexpr uint64_t kMaxPageSize = 128 << 20;
// Value slots of one page (each costs some tens of bytes once decoded).
inline constexpr uint64_t kMaxPageValues = 1 << 22;
// Bytes of the byte strings that one page may rebuild from shared parts
// (prefixes of the incremental encoding, dictionary entries).
inline constexpr uint64_t kMaxPageValueBytes = 128 << 20;
// Bytes of one page header (its statistics may hold long values).
inline constexpr uint64_t kMaxPageHeaderSize = 16 << 20;

}  // namespace vorex::parquet
