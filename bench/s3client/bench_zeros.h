// A source of zeros for the upload benchmarks: read by position, never held,
// so that the source costs nothing beside the upload.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "base/io.h"

namespace vorex::bench {

class benchZeros final : public vorex::io::Reader, public vorex::io::ReaderAt, public vorex::io::Seeker {
public:
    explicit benchZeros(int64_t size) : size_(size) {}
    vorex::io::ReadResult Read(std::span<uint8_t> p) override {
        auto r = ReadAt(p, off_);
        off_ += static_cast<int64_t>(r.n);
        return r;
    }
    vorex::io::ReadResult ReadAt(std::span<uint8_t> p, int64_t off) override {
        if (off >= size_) return {0, vorex::io::ErrEOF};
        size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(p.size()), size_ - off));
        std::memset(p.data(), 0, n);
        return {n, {}};
    }
    vorex::io::SeekResult Seek(int64_t offset, vorex::io::Whence whence) override {
        off_ = whence == vorex::io::SeekStart     ? offset
               : whence == vorex::io::SeekCurrent ? off_ + offset
                                                  : size_ + offset;
        return {off_, {}};
    }

private:
    int64_t size_;
    int64_t off_ = 0;
};

}  // namespace vorex::bench
