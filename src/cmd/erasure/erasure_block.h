// The coder's split of one block into shards, shared by EncodeData and Encode.
//
// Full data shards are views into the caller's block (no copy); only the
// last, zero-padded data shards and the parity shards live in the encoder's
// own buffers, which are reused from block to block.
//
// Thread safety: one BlockEncoder per task.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "cmd/erasure/reed_solomon.h"

namespace vorex {

using ConstShardList = std::vector<std::span<const uint8_t>>;

class BlockEncoder {
public:
    explicit BlockEncoder(const ReedSolomon& rs) : rs_(rs) {}

    // The data+parity shards of `block` (n > 0 bytes), each ceil(n / data)
    // bytes. The views stay valid until the next call and while `block`
    // lives. errShortData for an empty block.
    Result<ConstShardList> Encode(std::span<const uint8_t> block);

private:
    const ReedSolomon& rs_;
    std::vector<uint8_t> tail_;    // the padded data shards past the block's full ones
    std::vector<uint8_t> parity_;  // parity shards, one after the other
};

}  // namespace vorex
