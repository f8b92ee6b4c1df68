// Decompression of page bytes by a column chunk's codec: none, Snappy
// blocks, gzip streams and LZ4 frames; every other codec is refused with
// "invalid compression codec %v" (the codec's number).
//
// The output never grows past kMaxPageSize, however small the input.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "parquet/metadata.h"

namespace vorex::parquet {

Result<std::vector<uint8_t>> uncompress(CompressionCodec codec, std::span<const uint8_t> data);

}  // namespace vorex::parquet
