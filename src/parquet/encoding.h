// Decoders of the Parquet value and level encodings: PLAIN, the RLE/bit-
// packed hybrid, dictionary indices and the three delta encodings.
//
// Every decoder reads only inside the bytes it is given and produces at most
// the number of values asked for, so a damaged page can neither read out of
// bounds nor make the decoder allocate more than its caller bounded.
// Failures: io::ErrEOF when a value would start past the end of the data,
// a decoding error for anything else that does not hold.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "parquet/metadata.h"

namespace vorex::parquet {

// One decoded value: none (a null), a boolean, a 32- or 64-bit integer, a
// 32- or 64-bit float or a byte string (INT96, BYTE_ARRAY and
// FIXED_LEN_BYTE_ARRAY).
using Datum = std::variant<std::monostate, bool, int32_t, int64_t, float, double, std::string>;

// Bytes being decoded and the position reached.
struct ByteCursor {
    std::span<const uint8_t> Data;
    size_t Pos = 0;

    size_t Left() const { return Data.size() - Pos; }
};

// The number of bits needed for n.
int getBitWidth(uint64_t n);

Result<uint64_t> readUnsignedVarInt(ByteCursor& c);
// A zigzag-encoded variable-length integer.
Result<int64_t> readZigZagVarInt(ByteCursor& c);

// Reads RLE/bit-packed hybrid runs from the next `length` bytes (a 4-byte
// little-endian length first when `length` is empty), at most `limit`
// values; widths above 32 bits are refused. Stops once `limit` values came
// or the bytes are used up.
Result<std::vector<int64_t>> readRLEBitPackedHybrid(ByteCursor& c, std::optional<uint64_t> length, int bitWidth,
                                                    uint64_t limit);
// A repeated run: `header` >> 1 copies (at most `limit`) of one value.
Error readRLE(ByteCursor& c, uint64_t header, int bitWidth, uint64_t limit, std::vector<int64_t>& out);
// A bit-packed run of `groups` groups of 8 values of `bitWidth` bits (up to
// 64); at most `limit` values are kept. Bytes missing at the end of the data
// end the run early: the caller checks that it got the values it needs.
Error readBitPacked(ByteCursor& c, uint64_t groups, int bitWidth, uint64_t limit, std::vector<int64_t>& out);

// Delta binary packed integers: all the values the header announces, which
// must not exceed `limit`.
Result<std::vector<int64_t>> readDeltaBinaryPackedInt(ByteCursor& c, uint64_t limit);
Result<std::vector<std::string>> readDeltaLengthByteArrays(ByteCursor& c, uint64_t limit);
Result<std::vector<std::string>> readDeltaByteArrays(ByteCursor& c, uint64_t limit);

// `count` PLAIN values of physical type `t`; `typeLength` is the width of a
// FIXED_LEN_BYTE_ARRAY value.
Result<std::vector<Datum>> readValues(ByteCursor& c, Type t, uint64_t count, int32_t typeLength);

struct PageValues {
    std::vector<Datum> Values;
    // Dictionary indices (64-bit integers) wait for the dictionary.
    bool Indices = false;
};

// The first `count` values of a page's value section in `encoding`.
// `bitWidth` is the schema element's type length (see readDataPageValues in
// the cpp file for how RLE uses it).
Result<PageValues> readDataPageValues(ByteCursor& c, Encoding encoding, Type t, uint64_t count, int32_t bitWidth);

}  // namespace vorex::parquet
