/*
 * Serves bytes in memory through a view (data_, size_) and a cursor, pos_. The bytes are borrowed
 * or held in ownedBytes_ or ownedText_; own_ records which, so that repoint can aim the view at
 * the right owner after a move or a reset. Read, Next and WriteTo advance the cursor, while ReadAt
 * leaves it alone. Seek may put it past the end, so the others test pos_ against size_ before
 * subtracting.
 */
#include "base/bytes_reader.h"

#include <cstring>

namespace vorex::io {

BytesReader::BytesReader(std::vector<uint8_t>&& data) {
    Reset(std::move(data));
}

BytesReader::BytesReader(std::string text) {
    ResetText(std::move(text));
}

BytesReader::BytesReader(BytesReader&& o) noexcept
    : data_(o.data_),
      size_(o.size_),
      pos_(o.pos_),
      own_(o.own_),
      ownedBytes_(std::move(o.ownedBytes_)),
      ownedText_(std::move(o.ownedText_)) {
    // A short string lives inside the object, so the view must follow the new owner.
    repoint();
    // Must follow the moves, since it clears the source's storage. The source then reads as empty
    // instead of still viewing bytes it gave away.
    o.Reset(std::span<const uint8_t>());
}

BytesReader& BytesReader::operator=(BytesReader&& o) noexcept {
    if (this != &o) {
        data_ = o.data_;
        size_ = o.size_;
        pos_ = o.pos_;
        own_ = o.own_;
        ownedBytes_ = std::move(o.ownedBytes_);
        ownedText_ = std::move(o.ownedText_);
        repoint();
        o.Reset(std::span<const uint8_t>());
    }
    return *this;
}

// A borrowed view matches neither case and stays as it is.
void BytesReader::repoint() {
    if (own_ == Own::Bytes) data_ = ownedBytes_.data();
    if (own_ == Own::Text) data_ = reinterpret_cast<const uint8_t*>(ownedText_.data());
}

// `data` must not point into this reader's own vector or text, because both are released first.
void BytesReader::Reset(std::span<const uint8_t> data) {
    ownedBytes_ = {};
    ownedText_ = {};
    own_ = Own::None;
    data_ = data.data();
    size_ = data.size();
    pos_ = 0;
}

void BytesReader::Reset(std::vector<uint8_t>&& data) {
    ownedText_ = {};
    ownedBytes_ = std::move(data);
    own_ = Own::Bytes;
    size_ = ownedBytes_.size();
    pos_ = 0;
    repoint();
}

void BytesReader::ResetText(std::string text) {
    ownedBytes_ = {};
    ownedText_ = std::move(text);
    own_ = Own::Text;
    size_ = ownedText_.size();
    pos_ = 0;
    repoint();
}

ReadResult BytesReader::Read(std::span<uint8_t> p) {
    if (pos_ >= size_) return {0, ErrEOF};
    size_t n = std::min(p.size(), size_ - pos_);
    if (n > 0) std::memcpy(p.data(), data_ + pos_, n);
    pos_ += n;
    return {n, {}};
}

// Lends a view of the bytes instead of copying them, so it is good only while the underlying data
// stays in place.
LendResult BytesReader::Next(size_t max) {
    if (pos_ >= size_) return {{}, ErrEOF};
    size_t n = std::min(max, size_ - pos_);
    std::span<const uint8_t> view(data_ + pos_, n);
    pos_ += n;
    return {view, {}};
}

ReadResult BytesReader::ReadAt(std::span<uint8_t> p, int64_t off) {
    if (off < 0) return {0, ErrOffset};
    if (static_cast<uint64_t>(off) >= size_) return {0, ErrEOF};
    size_t start = static_cast<size_t>(off);
    size_t n = std::min(p.size(), size_ - start);
    if (n > 0) std::memcpy(p.data(), data_ + start, n);
    // Over 10 bytes, reading 8 at offset 6 gives 4 bytes with ErrEOF; reading 4 there gives 4 and
    // no error, though it reaches the end.
    return {n, n < p.size() ? ErrEOF : Error()};
}

SeekResult BytesReader::Seek(int64_t offset, Whence whence) {
    int64_t abs;
    switch (whence) {
        case SeekStart: abs = offset; break;
        case SeekCurrent: abs = static_cast<int64_t>(pos_) + offset; break;
        case SeekEnd: abs = static_cast<int64_t>(size_) + offset; break;
        default: return {0, ErrWhence};
    }
    // A refused seek leaves the cursor where it was. With 10 bytes, SeekEnd and -3 move it to 7.
    if (abs < 0) return {0, ErrOffset};
    pos_ = static_cast<size_t>(abs);
    return {abs, {}};
}

CopyResult BytesReader::WriteTo(Writer& w) {
    if (pos_ >= size_) return {0, {}};
    size_t left = size_ - pos_;
    WriteResult r = w.Write({data_ + pos_, left});
    // An impossible count is refused before it can move the cursor.
    if (r.n > left) return {0, r.err ? std::move(r.err) : ErrInvalidWrite};
    pos_ += r.n;
    // A short count without an error becomes ErrShortWrite; the writer's own error takes
    // precedence. The cursor has passed only what was taken.
    if (r.n != left && !r.err) r.err = ErrShortWrite;
    return {static_cast<int64_t>(r.n), std::move(r.err)};
}

}  // namespace vorex::io
