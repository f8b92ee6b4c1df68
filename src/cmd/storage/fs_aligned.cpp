#include "cmd/storage/fs_aligned.h"

#include <cstddef>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace vorex {

struct AlignedBufferPool::State {
    State(size_t size, size_t alignment, size_t maxIdle)
        : size(size), alignment(alignment), maxIdle(maxIdle) {}
    ~State() {
        for (uint8_t* p : idle) free(p);
    }

    uint8_t* allocate() const {
        return static_cast<uint8_t*>(::operator new(size, std::align_val_t(alignment)));
    }
    void free(uint8_t* p) const { ::operator delete(p, std::align_val_t(alignment)); }

    const size_t size;
    const size_t alignment;
    const size_t maxIdle;

    std::mutex mu;
    std::vector<uint8_t*> idle;  // guarded by mu
};

AlignedBufferPool::AlignedBufferPool(size_t size, size_t alignment, size_t maxIdle)
    : s_(std::make_shared<State>(size, alignment, maxIdle)) {}

AlignedBufferPool::~AlignedBufferPool() = default;

AlignedBufferPool::Buffer AlignedBufferPool::Get() {
    uint8_t* p = nullptr;
    {
        std::lock_guard<std::mutex> l(s_->mu);
        if (!s_->idle.empty()) {
            p = s_->idle.back();
            s_->idle.pop_back();
        }
    }
    if (!p) p = s_->allocate();
    return Buffer(s_, p, s_->size);
}

size_t AlignedBufferPool::BufferSize() const {
    return s_->size;
}

size_t AlignedBufferPool::Idle() const {
    std::lock_guard<std::mutex> l(s_->mu);
    return s_->idle.size();
}

AlignedBufferPool::Buffer::Buffer(Buffer&& o) noexcept
    : s_(std::move(o.s_)), data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

AlignedBufferPool::Buffer& AlignedBufferPool::Buffer::operator=(Buffer&& o) noexcept {
    if (this != &o) {
        release();
        s_ = std::move(o.s_);
        data_ = std::exchange(o.data_, nullptr);
        size_ = std::exchange(o.size_, 0);
    }
    return *this;
}

AlignedBufferPool::Buffer::~Buffer() {
    release();
}

void AlignedBufferPool::Buffer::release() {
    if (!data_) return;
    bool kept = false;
    {
        std::lock_guard<std::mutex> l(s_->mu);
        if (s_->idle.size() < s_->maxIdle) {
            s_->idle.push_back(data_);
            kept = true;
        }
    }
    if (!kept) s_->free(data_);
    data_ = nullptr;
    size_ = 0;
    s_.reset();
}

AlignedBufferPool& direntPool() {
    // Never destroyed: listings may run while the process exits.
    static AlignedBufferPool* pool = new AlignedBufferPool(kDirentBufSize, alignof(std::max_align_t));
    return *pool;
}

AlignedBufferPool& directWritePool() {
    // Never destroyed, like direntPool; at most 32 idle buffers are kept.
    static AlignedBufferPool* pool = new AlignedBufferPool(kDirectWriteBufSize, kDirectIOAlignment, 32);
    return *pool;
}

namespace ioutil {

namespace {

// Writes `p` to the file; adds what was taken to `written`. An error, or
// fewer bytes than given, ends the copy.
Error writeChunk(OSFile& file, std::span<const uint8_t> p, int64_t& written) {
    auto w = file.Write(p);
    if (w.n > 0) written += static_cast<int64_t>(w.n);
    if (w.err) return w.err;
    if (w.n != p.size()) return io::ErrShortWrite;
    return {};
}

}  // namespace

io::CopyResult CopyAligned(OSFile& file, io::Reader& r, std::span<uint8_t> alignedBuf) {
    // A zero-length read never reaches the end of the stream: refuse instead of spinning.
    if (alignedBuf.empty()) return {0, io::ErrShortBuffer};
    int64_t written = 0;
    bool cached = false;
    int64_t writeBackFrom = 0;  // the first byte whose write-back is not started yet
    for (;;) {
        auto rr = r.Read(alignedBuf);
        const size_t nr = rr.n;
        if (nr == alignedBuf.size()) {
            if (auto err = writeChunk(file, alignedBuf, written)) return {written, err};
        } else if (nr > 0) {
            const size_t aligned = nr / kDirectIOAlignment * kDirectIOAlignment;
            if (aligned > 0) {
                if (auto err = writeChunk(file, alignedBuf.first(aligned), written)) return {written, err};
            }
            if (nr > aligned) {
                // Uncached writes must be whole blocks; the tail goes through the cache,
                // and so does everything after it.
                if (!cached) {
                    if (auto err = file.DisableDirectIO()) return {written, err};
                    cached = true;
                    writeBackFrom = written;
                }
                if (auto err = writeChunk(file, alignedBuf.subspan(aligned, nr - aligned), written)) {
                    return {written, err};
                }
            }
        }
        if (cached && written - writeBackFrom >= kWriteBackStep) {
            // A failure here shows again at the final sync, which reports it.
            ignoreError(file.StartWriteBack(writeBackFrom, written - writeBackFrom), "the final sync reports it");
            writeBackFrom = written;
        }
        if (rr.err) {
            if (rr.err == io::ErrEOF) return {written, {}};
            return {written, rr.err};
        }
    }
}

}  // namespace ioutil

}  // namespace vorex
