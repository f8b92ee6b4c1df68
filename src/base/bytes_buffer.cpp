/*
 * Keeps the unread bytes of one allocation between off_ and len_, with off_ <= len_ <= cap_.
 * Whatever adds bytes first calls reserve for room at the end, fills it and then advances len_;
 * reserve itself does not count the new bytes. Reading and writing out advance off_ instead. A
 * pointer from reserve holds only until the next reserve, which may move the data.
 */
#include "base/bytes_buffer.h"

#include <algorithm>
#include <cstring>

namespace vorex::io {

namespace {
// Free space a ReadFrom asks the reader to fill at least.
constexpr size_t kMinRead = 512;
}  // namespace

BytesBuffer::BytesBuffer(BytesBuffer&& o) noexcept
    : buf_(std::move(o.buf_)), cap_(o.cap_), off_(o.off_), len_(o.len_) {
    // buf_ is null after the move, so the counters must be 0 too; a later write then allocates
    // afresh.
    o.cap_ = o.off_ = o.len_ = 0;
}

BytesBuffer& BytesBuffer::operator=(BytesBuffer&& o) noexcept {
    if (this != &o) {
        buf_ = std::move(o.buf_);
        cap_ = o.cap_;
        off_ = o.off_;
        len_ = o.len_;
        o.cap_ = o.off_ = o.len_ = 0;
    }
    return *this;
}

uint8_t* BytesBuffer::reserve(size_t n) {
    if (off_ == len_) off_ = len_ = 0;  // drained: start over at the front for free
    if (cap_ - len_ >= n) return buf_.get() + len_;
    size_t unread = len_ - off_;
    // With cap_ 1024, off_ 900, len_ 1000 and n 100, the 100 unread bytes slide to the front. With
    // off_ 100 the 900 unread bytes exceed the half, so the buffer grows to 2148. The limit keeps
    // slides cheap and rare.
    if (unread + n <= cap_ / 2) {
        // Plenty of room once the consumed front is reclaimed: slide instead of growing.
        std::memmove(buf_.get(), buf_.get() + off_, unread);
    } else {
        size_t newCap = std::max(cap_ * 2 + n, unread + n);
        newCap = std::max<size_t>(newCap, 64);
        auto fresh = std::make_unique_for_overwrite<uint8_t[]>(newCap);
        if (unread > 0) std::memcpy(fresh.get(), buf_.get() + off_, unread);
        buf_ = std::move(fresh);
        cap_ = newCap;
    }
    off_ = 0;
    len_ = unread;
    return buf_.get() + len_;
}

void BytesBuffer::Grow(size_t n) {
    (void)reserve(n);
}

WriteResult BytesBuffer::Write(std::span<const uint8_t> p) {
    if (p.empty()) return {0, {}};
    uint8_t* dst = reserve(p.size());
    std::memcpy(dst, p.data(), p.size());
    len_ += p.size();
    return {p.size(), {}};
}

void BytesBuffer::WriteByte(uint8_t b) {
    *reserve(1) = b;
    ++len_;
}

ReadResult BytesBuffer::Read(std::span<uint8_t> p) {
    if (off_ == len_) {
        Reset();
        if (p.empty()) return {0, {}};
        return {0, ErrEOF};
    }
    size_t n = std::min(p.size(), len_ - off_);
    std::memcpy(p.data(), buf_.get() + off_, n);
    off_ += n;
    return {n, {}};
}

CopyResult BytesBuffer::WriteTo(Writer& w) {
    size_t m = Len();
    if (m == 0) {
        Reset();
        return {0, {}};
    }
    WriteResult r = w.Write(Bytes());
    // A count above what was offered is refused before off_ moves, as it would push off_ past
    // len_.
    if (r.n > m) return {0, r.err ? std::move(r.err) : ErrInvalidWrite};
    off_ += r.n;
    if (r.err) return {static_cast<int64_t>(r.n), std::move(r.err)};
    if (r.n != m) return {static_cast<int64_t>(r.n), ErrShortWrite};
    Reset();
    return {static_cast<int64_t>(r.n), {}};
}

CopyResult BytesBuffer::ReadFrom(Reader& r) {
    CopyResult res;
    for (;;) {
        uint8_t* dst = reserve(kMinRead);
        // Offers all the free space, not just kMinRead. Bytes that arrive together with an error
        // or ErrEOF are counted before the error is looked at.
        ReadResult rr = r.Read({dst, cap_ - len_});
        len_ += rr.n;
        res.n += static_cast<int64_t>(rr.n);
        if (rr.err) {
            if (rr.err != ErrEOF) res.err = std::move(rr.err);
            return res;
        }
    }
}

void BytesBuffer::Truncate(size_t n) {
    if (n == 0) {
        Reset();
        return;
    }
    // n counts from the read position: off_ 10, len_ 30 and n 5 give len_ 15.
    if (n < Len()) len_ = off_ + n;
}

}  // namespace vorex::io
