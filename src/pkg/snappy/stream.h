// The Snappy framed stream: a writer that cuts its input into blocks of at
// most 64 KiB, compresses each with Snappy and frames it with a masked
// CRC-32C of the uncompressed bytes, and a reader that checks and decodes
// such a stream.
//
// Frame layout: a chunk is one type byte, a 3-byte little-endian length and
// the body. The stream begins with the identifier chunk (0xff, "sNaPpY");
// data chunks are compressed (0x00) or stored (0x01), each body starting with
// the 4-byte little-endian masked CRC-32C of the uncompressed data. Padding
// (0xfe) and the skippable range 0x80-0xfd are skipped; 0x02-0x7f are
// reserved and refused. Several streams may follow one another.
//
// Thread safety: none; a Writer or Reader belongs to one task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"

namespace vorex::snappy {

// The data is not a valid framed stream (bad chunk, checksum or length).
inline const Error ErrCorrupt = Error::New("snappy: corrupt input");
// A reserved unskippable chunk type.
inline const Error ErrUnsupported = Error::New("snappy: unsupported input");

inline constexpr size_t kMaxBlockSize = 64 * 1024;

// Compresses what is written to it into `dst` (borrowed; it must outlive the
// Writer). Buffers up to one block; Flush writes what is buffered as a chunk
// and Close flushes (it never closes `dst`). An error from `dst` sticks: every
// later call returns it. Writes after Close fail.
class Writer final : public io::WriteCloser {
public:
    explicit Writer(io::Writer& dst);
    ~Writer() override = default;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    io::WriteResult Write(std::span<const uint8_t> p) override;
    Error Flush();
    Error Close() override;

private:
    Error writeChunk(std::span<const uint8_t> block);

    io::Writer* dst_;
    std::vector<uint8_t> ibuf_;  // uncompressed bytes not yet framed
    std::vector<uint8_t> obuf_;  // one framed chunk under construction
    bool wroteHeader_ = false;
    bool closed_ = false;
    Error err_;
};

// Decodes a framed stream read from `src`. An empty source is an empty
// stream; data before the identifier chunk, a bad checksum, an oversized or
// truncated chunk give ErrCorrupt (it sticks). The end of the stream is ErrEOF.
class Reader final : public io::Reader {
public:
    explicit Reader(io::Reader& src);  // borrowed: must outlive the Reader
    explicit Reader(std::unique_ptr<io::Reader> src);
    ~Reader() override = default;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    io::ReadResult Read(std::span<uint8_t> p) override;

private:
    // Decodes chunks until one holds data or the stream ends. The block goes
    // straight into `direct` when it fits there (the count is returned),
    // else into decoded_ (0 is returned).
    Result<size_t> fill(std::span<uint8_t> direct);

    std::unique_ptr<io::Reader> owned_;
    io::Reader* src_;
    std::vector<uint8_t> buf_;      // one chunk's body as read
    std::vector<uint8_t> decoded_;  // one block of decoded data
    size_t off_ = 0;                // read position in decoded_
    size_t len_ = 0;                // bytes valid in decoded_
    uint32_t want_ = 0;             // checksum of the chunk being decoded
    bool readHeader_ = false;
    Error err_;
};

}  // namespace vorex::snappy
