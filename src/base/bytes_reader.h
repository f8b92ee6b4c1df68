// Readers over bytes already in memory: `BytesReader` over a span it borrows or a
// vector it owns, and `StringReader` over a std::string it owns.
//
// Both are a Reader with a cursor, a ReaderAt that ignores the cursor, a Seeker and a
// WriterTo (so Copy hands the whole rest to the writer in one Write, with no buffer)
// and a Lender.
//
// Thread safety: Read, Seek and Reset need one user at a time; ReadAt, Size may be
// called concurrently with each other (they touch no state).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/io.h"

namespace vorex::io {

class BytesReader : public ReadSeeker, public ReaderAt, public WriterTo, public Lender {
public:
    BytesReader() = default;
    // Borrows `data`: the caller keeps it alive and unchanged while the reader is used.
    explicit BytesReader(std::span<const uint8_t> data) : data_(data.data()), size_(data.size()) {}
    // Owns the vector (moved in, not copied). An lvalue vector binds to the borrowing
    // constructor instead, so nothing is copied by accident.
    explicit BytesReader(std::vector<uint8_t>&& data);

    BytesReader(BytesReader&& o) noexcept;
    BytesReader& operator=(BytesReader&& o) noexcept;
    BytesReader(const BytesReader&) = delete;
    BytesReader& operator=(const BytesReader&) = delete;

    ReadResult Read(std::span<uint8_t> p) override;
    // Reads from `off` regardless of the cursor; n < p.size() comes with ErrEOF, a negative
    // offset gives ErrOffset.
    ReadResult ReadAt(std::span<uint8_t> p, int64_t off) override;
    // The cursor may go past the end (reads then give ErrEOF); below 0 gives ErrOffset.
    SeekResult Seek(int64_t offset, Whence whence) override;
    CopyResult WriteTo(Writer& w) override;
    WriterTo* AsWriterTo() override { return this; }
    LendResult Next(size_t max) override;
    Lender* AsLender() override { return this; }

    // Bytes not read yet.
    size_t Len() const { return pos_ >= size_ ? 0 : size_ - pos_; }
    // Length of the whole data, whatever has been read.
    int64_t Size() const { return static_cast<int64_t>(size_); }
    // Back to the start of the same data.
    void Rewind() { pos_ = 0; }
    // Over new data, borrowed / owned; the old owned data is released.
    void Reset(std::span<const uint8_t> data);
    void Reset(std::vector<uint8_t>&& data);

protected:
    // Owns the text (moved in, not copied); for StringReader.
    explicit BytesReader(std::string text);
    void ResetText(std::string text);

private:
    enum class Own : uint8_t { None, Bytes, Text };
    void repoint();

    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t pos_ = 0;
    Own own_ = Own::None;
    std::vector<uint8_t> ownedBytes_;
    std::string ownedText_;
};

// A BytesReader over a string it owns.
class StringReader final : public BytesReader {
public:
    StringReader() = default;
    explicit StringReader(std::string s) : BytesReader(std::move(s)) {}
    void Reset(std::string s) { ResetText(std::move(s)); }
};

}  // namespace vorex::io
