// BytesBuffer: a growable byte buffer that is written at its end and read from its
// front, like a queue of bytes (compressed output waiting to be handed out, a small
// document being built).
//
// Writes append (amortised growth; read space at the front is reused before the buffer
// grows). Reads consume from the front; an empty buffer reads as ErrEOF, and it stays
// usable: later writes can be read again. Bytes() and String() look at the unread part
// without consuming it; the span from Bytes() is valid until the next write, read or
// Reset.
//
// Thread safety: none; one user at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/io.h"

namespace vorex::io {

class BytesBuffer final : public ReadWriter, public WriterTo, public ReaderFrom {
public:
    BytesBuffer() = default;
    BytesBuffer(BytesBuffer&& o) noexcept;
    BytesBuffer& operator=(BytesBuffer&& o) noexcept;
    BytesBuffer(const BytesBuffer&) = delete;
    BytesBuffer& operator=(const BytesBuffer&) = delete;

    // Always writes all of `p` (memory exhaustion throws std::bad_alloc as elsewhere).
    WriteResult Write(std::span<const uint8_t> p) override;
    WriteResult WriteString(std::string_view s) { return Write(AsBytes(s)); }
    void WriteByte(uint8_t b);

    // Empty buffer: 0 and ErrEOF (0 and no error for an empty `p`).
    ReadResult Read(std::span<uint8_t> p) override;
    // Writes the unread bytes to `w` in one Write and consumes what it took.
    CopyResult WriteTo(Writer& w) override;
    // Appends everything `r` gives up to its end, reading straight into the buffer.
    CopyResult ReadFrom(Reader& r) override;
    WriterTo* AsWriterTo() override { return this; }
    ReaderFrom* AsReaderFrom() override { return this; }

    std::span<const uint8_t> Bytes() const { return {buf_.get() + off_, len_ - off_}; }
    std::string String() const {
        return std::string(reinterpret_cast<const char*>(buf_.get() + off_), Len());
    }
    size_t Len() const { return len_ - off_; }
    size_t Cap() const { return cap_; }
    // Makes room for `n` more bytes without another allocation.
    void Grow(size_t n);
    // Keeps the first `n` unread bytes (n <= Len()).
    void Truncate(size_t n);
    // Drops the unread bytes but keeps the storage for reuse.
    void Reset() { off_ = len_ = 0; }
    // Drops `n` unread bytes from the front (n <= Len()).
    void Skip(size_t n) { off_ += n < Len() ? n : Len(); }

private:
    // Room for `n` more bytes at the end; returns where they go.
    uint8_t* reserve(size_t n);

    // Not value-initialised: bytes are written before they are read.
    std::unique_ptr<uint8_t[]> buf_;
    size_t cap_ = 0;
    size_t off_ = 0;  // read position
    size_t len_ = 0;  // write position
};

}  // namespace vorex::io
