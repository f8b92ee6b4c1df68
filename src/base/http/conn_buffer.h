// ConnBuffer: the read buffer of one served connection.
//
// Buffers of the standard size come from a small process-wide pool; larger
// ones (a head near the header limit) are mapped on their own. Both are
// given back to the system rather than to the allocator's arenas, so that
// memory held by thousands of finished connections returns once they close.
//
// Thread safety: a ConnBuffer belongs to one connection; the pool behind it
// is safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorex::http {

class ConnBuffer {
public:
    // The size a connection starts with and falls back to when idle.
    static constexpr size_t kStandardSize = 64 * 1024;

    ConnBuffer() = default;
    ~ConnBuffer() { Release(); }
    ConnBuffer(const ConnBuffer&) = delete;
    ConnBuffer& operator=(const ConnBuffer&) = delete;

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

    // Grows (or shrinks) to `n` bytes keeping the first min(n, size()) bytes.
    // False when the memory cannot be had; the buffer is then unchanged.
    bool Resize(size_t n);
    // Gives the memory back; size() becomes 0.
    void Release();

    // Standard buffers kept for reuse at most (the rest are unmapped).
    static constexpr size_t kPoolMax = 64;

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace vorex::http
