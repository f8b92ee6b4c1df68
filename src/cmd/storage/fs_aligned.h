// Aligned buffers and the aligned copy for uncached (O_DIRECT) files.
//
// `AlignedBufferPool` hands out fixed-size buffers aligned in memory, made on
// demand and reused; the local drive keeps one of 32 KiB buffers aligned to
// 4096 bytes for its copies, shard writes one of 1 MiB (`directWritePool`),
// and the directory lister one of 256 KiB (`direntPool`). `ioutil::CopyAligned` streams into a file opened with
// O_DIRECT, keeping whole aligned blocks uncached and writing only an
// unaligned tail through the page cache.
//
// Thread safety: a pool is safe to share between threads; each buffer belongs
// to the one task that took it. CopyAligned uses its arguments only for the
// duration of the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/io.h"
#include "cmd/storage/fs_syscalls.h"

namespace vorex {

// The block size that uncached I/O needs buffers, offsets and lengths to be
// multiples of.
inline constexpr size_t kDirectIOAlignment = 4096;

class AlignedBufferPool {
    struct State;

  public:
    // A buffer taken from a pool; goes back to it when destroyed. It may
    // outlive the pool (it is then freed instead).
    class Buffer {
      public:
        Buffer() = default;
        Buffer(Buffer&& o) noexcept;
        Buffer& operator=(Buffer&& o) noexcept;
        Buffer(const Buffer&) = delete;
        Buffer& operator=(const Buffer&) = delete;
        ~Buffer();

        uint8_t* data() const { return data_; }
        size_t size() const { return size_; }
        std::span<uint8_t> span() const { return {data_, size_}; }

      private:
        friend class AlignedBufferPool;
        Buffer(std::shared_ptr<State> s, uint8_t* data, size_t size)
            : s_(std::move(s)), data_(data), size_(size) {}
        void release();

        std::shared_ptr<State> s_;
        uint8_t* data_ = nullptr;
        size_t size_ = 0;
    };

    // Buffers of `size` bytes starting at a multiple of `alignment` (a power
    // of two). At most `maxIdle` returned buffers are kept for reuse; more are
    // freed, so a burst of callers does not pin its peak memory for ever.
    AlignedBufferPool(size_t size, size_t alignment, size_t maxIdle = 64);
    ~AlignedBufferPool();
    AlignedBufferPool(const AlignedBufferPool&) = delete;
    AlignedBufferPool& operator=(const AlignedBufferPool&) = delete;

    // An idle buffer, or a new one. Its content is whatever it held last.
    Buffer Get();

    size_t BufferSize() const;
    // Buffers waiting for reuse.
    size_t Idle() const;

  private:
    std::shared_ptr<State> s_;
};

// The process-wide pool of 256 KiB buffers for raw directory reads.
inline constexpr size_t kDirentBufSize = 262144;
AlignedBufferPool& direntPool();

// The process-wide pool of 1 MiB buffers, aligned for uncached I/O, through
// which shards are written: a disk takes large uncached writes at its full
// rate, small ones at a fraction of it.
inline constexpr size_t kDirectWriteBufSize = 1 << 20;
AlignedBufferPool& directWritePool();

namespace ioutil {

inline constexpr int64_t kWriteBackStep = 8 << 20;

// Copies `r` into `file`, which is open with O_DIRECT, through `alignedBuf`
// (4096-aligned in memory, a multiple of 4096 bytes long). Each read is made
// once into the whole buffer: a full buffer is written uncached; of a shorter
// read the largest multiple of 4096 bytes is written uncached and the rest
// after O_DIRECT has been cleared on the file, which then stays cleared.
// From then on the write-back of every kWriteBackStep bytes written is
// started at once, so that the disk writes while the stream goes on instead
// of all at the caller's final sync (which is still what makes it durable).
// Gives the bytes written and the error that stopped the copy: none at the end
// of `r`, the read's error, a write's error, the error of clearing O_DIRECT,
// or ErrShortWrite. An empty buffer gives ErrShortBuffer.
io::CopyResult CopyAligned(OSFile& file, io::Reader& r, std::span<uint8_t> alignedBuf);

}  // namespace ioutil

}  // namespace vorex
