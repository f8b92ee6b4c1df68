// BytePoolCap: a bounded pool of equally sized byte buffers.
//
// The erasure sets share one pool of encode buffers so that concurrent large
// writes reuse buffers instead of allocating 10 MiB each; buffers beyond the
// pool's maximum are left to the memory manager.
//
// Thread safety: Get and Put may be called from any number of tasks at once
// and never block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/chan.h"

namespace vorex::bpool {

class BytePoolCap {
public:
    // Holds at most `maxSize` buffers. New buffers have length `width` and
    // capacity `capwidth` (equal to the length when 0).
    BytePoolCap(size_t maxSize, size_t width, size_t capwidth);

    // A buffer from the pool, as it was put; a new one when the pool is empty.
    std::vector<uint8_t> Get();
    // A buffer from the pool, or none when it is empty: for a caller with a
    // cheaper source than a fresh buffer.
    std::optional<std::vector<uint8_t>> TryGet();
    // Keeps the buffer for a later Get; drops it when the pool is full.
    void Put(std::vector<uint8_t> b);

    size_t Width() const { return w_; }
    size_t WidthCap() const { return wcap_; }

private:
    Chan<std::vector<uint8_t>> c_;
    const size_t w_;
    const size_t wcap_;
};

std::shared_ptr<BytePoolCap> NewBytePoolCap(size_t maxSize, size_t width, size_t capwidth);

}  // namespace vorex::bpool
