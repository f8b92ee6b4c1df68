// The coder's split of one block into shards, shared by EncodeData and Encode,
// and the shard buffers that Encode and Decode borrow.
//
// Full data shards are views into the caller's block (no copy); only the
// last, zero-padded data shards and the parity shards live in the encoder's
// own buffers, which are reused from block to block and, through the shard
// buffer pool, from call to call.
//
// Thread safety: one BlockEncoder per task; the pool may be used from any
// number of tasks at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/time.h"
#include "cmd/erasure/reed_solomon.h"

namespace vorex {

using ConstShardList = std::vector<std::span<const uint8_t>>;

// Byte buffers kept between calls, so that a large read or write does not
// fault in and clear fresh pages for every object. A buffer comes back with
// whatever bytes it held: borrowers write every byte they use.
//
// The limits hold the buffers of several large streams at once (each one's
// parity, padded tail and block buffers, and the drive slots of all of them),
// so that parts uploaded side by side reuse what the previous parts gave
// back. A buffer nobody took again for `keepIdle` is given back to the
// system, so an idle server does not hold its last burst's buffers.
//
// Thread safety: Get and Put from any number of tasks at once; the release
// of idle buffers runs on the clock's timer thread. The clock must outlive
// the pool, and the pool must not be destroyed while its release runs.
class ShardBufferPool {
public:
    // The most bytes and buffers kept, and the sizes worth keeping: a small
    // buffer costs the allocator little, and one beyond a block is rare.
    static constexpr size_t maxKeptBytes = size_t(256) << 20;
    static constexpr size_t maxKeptBuffers = 128;
    static constexpr size_t minKeptBuffer = size_t(64) << 10;
    static constexpr size_t maxKeptBuffer = size_t(16) << 20;
    // A kept buffer serves a need of at least 1/maxOversize of its size.
    static constexpr size_t maxOversize = 4;
    // How long a kept buffer waits for its next use: long enough to span
    // the gap between one upload and the next of a busy client (a second
    // was not: every upload then began by clearing fresh buffers), as long
    // as the allocator's own hand-back period.
    static constexpr Duration keepIdle = std::chrono::seconds(10);

    explicit ShardBufferPool(Clock& clock = realClock()) : clock_(clock) {}
    ~ShardBufferPool();
    ShardBufferPool(const ShardBufferPool&) = delete;
    ShardBufferPool& operator=(const ShardBufferPool&) = delete;

    // A kept buffer of at least `n` bytes (the smallest such, unless it is
    // too large for the need), or a new one of `n` bytes.
    std::vector<uint8_t> Get(size_t n);
    // Keeps `b` for a later Get while the limits allow.
    void Put(std::vector<uint8_t> b);

private:
    friend struct ShardBufferPoolTestPeer;
    struct kept {
        std::vector<uint8_t> b;
        Clock::Monotime since;  // when it was put
    };
    // Drops the buffers kept for keepIdle and more; arms the next release
    // while some remain.
    void releaseIdle();

    Clock& clock_;
    std::mutex mu_;
    std::vector<kept> kept_;  // guarded by mu_
    size_t keptBytes_ = 0;    // guarded by mu_
    Timer release_;           // guarded by mu_; armed while buffers are kept
    bool releaseArmed_ = false;  // guarded by mu_
};

// The process's pool of shard buffers.
ShardBufferPool& shardBuffers();

// Grows `b` to at least `n` bytes, from the pool when it is empty; the bytes
// it held stay, the new ones are not promised to be zero.
void growShardBuffer(std::vector<uint8_t>& b, size_t n);

class BlockEncoder {
public:
    explicit BlockEncoder(const ReedSolomon& rs) : rs_(rs) {}
    ~BlockEncoder();
    BlockEncoder(const BlockEncoder&) = delete;
    BlockEncoder& operator=(const BlockEncoder&) = delete;

    // The data+parity shards of `block` (n > 0 bytes), each ceil(n / data)
    // bytes. The views stay valid until the next call and while `block`
    // lives. errShortData for an empty block.
    Result<ConstShardList> Encode(std::span<const uint8_t> block);

private:
    const ReedSolomon& rs_;
    // Both only ever grow; a block uses their first bytes.
    std::vector<uint8_t> tail_;    // the padded data shards past the block's full ones
    std::vector<uint8_t> parity_;  // parity shards, one after the other
};

}  // namespace vorex
