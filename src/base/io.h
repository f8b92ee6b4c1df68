// Streams: the reader and writer interfaces every data path in vorex is built on,
// the end-of-stream values, and the small combinators over them.
//
// Semantics follow the classic stream contract:
// - `Reader::Read` fills up to `p.size()` bytes and returns how many it filled together
//   with an error. It may return n > 0 *and* an error (the bytes are valid; handle them
//   first). The end of the stream is `ErrEOF`, either with the last bytes or alone.
//   A read of 0 bytes with no error means "nothing this time", not the end.
// - `Writer::Write` writes all of `p` or returns an error; n < p.size() always carries
//   an error. A writer never keeps `p` after it returns.
// - `ReaderAt::ReadAt` fills from a given offset and keeps no cursor: n < p.size() always
//   carries an error (`ErrEOF` at the end of the data).
// - Errors are compared by identity: `r.err == io::ErrEOF`.
//
// Ownership: wrappers that take a `Reader&`/`Writer&`/`ReaderAt&` (LimitedReader,
// SectionReader, TeeReader, MultiReader over pointers, MultiWriter) *borrow* it: the
// caller keeps it alive for as long as the wrapper is used. Functions that take a
// `std::unique_ptr` own their input and destroy it with the wrapper.
//
// Thread safety: none of the stateful readers and writers here may be used from two
// threads at once, except where a class says so (`Discard` and the ReadAt of the readers
// here may be called concurrently). `Pipe` (base/pipe.h) is the thread-crossing stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace vorex::io {

// ---- results ----------------------------------------------------------------

struct [[nodiscard]] ReadResult {
    size_t n = 0;
    Error err;
};

struct [[nodiscard]] WriteResult {
    size_t n = 0;
    Error err;
};

// The outcome of a copy: the bytes that reached the destination and the error that
// stopped it (none when the source ended normally).
struct [[nodiscard]] CopyResult {
    int64_t n = 0;
    Error err;
};

// Bytes lent by a Lender: a view of the source's own memory, and the error
// that ended the stream (never both).
struct [[nodiscard]] LendResult {
    std::span<const uint8_t> bytes;
    Error err;
};

struct [[nodiscard]] SeekResult {
    int64_t off = 0;
    Error err;
};

// ---- fixed errors -----------------------------------------------------------

// The end of a stream. Spelled ErrEOF because EOF is a macro of the C library.
inline const Error ErrEOF = Error::New("EOF");
// The stream ended inside a fixed-size block.
inline const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
// A write accepted fewer bytes than asked without saying why.
inline const Error ErrShortWrite = Error::New("short write");
// A read or write on a pipe after its own end, or the other end, was closed.
inline const Error ErrClosedPipe = Error::New("io: read/write on closed pipe");
// The buffer given is smaller than what the call needs.
inline const Error ErrShortBuffer = Error::New("short buffer");
// A reader keeps returning neither data nor an error (for buffered readers that give up
// after many empty reads).
inline const Error ErrNoProgress = Error::New("multiple Read calls return no data or error");
// A writer returned a count larger than the bytes it was given.
inline const Error ErrInvalidWrite = Error::New("invalid write result");
// Seek with an unknown whence value.
inline const Error ErrWhence = Error::New("Seek: invalid whence");
// Seek or ReadAt to a negative offset.
inline const Error ErrOffset = Error::New("Seek: invalid offset");

// ---- interfaces -------------------------------------------------------------

class WriterTo;
class ReaderFrom;
class Lender;

class Reader {
public:
    virtual ~Reader() = default;
    virtual ReadResult Read(std::span<uint8_t> p) = 0;
    // A reader that implements WriterTo returns itself here; that is how Copy finds the
    // fast path (a dynamic_cast across these interfaces costs ~100 ns per copy).
    virtual WriterTo* AsWriterTo() { return nullptr; }
    // A reader that implements Lender returns itself here.
    virtual Lender* AsLender() { return nullptr; }
};

class Writer {
public:
    virtual ~Writer() = default;
    virtual WriteResult Write(std::span<const uint8_t> p) = 0;
    // A writer that implements ReaderFrom returns itself here (see Reader::AsWriterTo).
    virtual ReaderFrom* AsReaderFrom() { return nullptr; }
};

class ReaderAt {
public:
    virtual ~ReaderAt() = default;
    virtual ReadResult ReadAt(std::span<uint8_t> p, int64_t off) = 0;
};

class Closer {
public:
    virtual ~Closer() = default;
    virtual Error Close() = 0;
};

enum Whence : int { SeekStart = 0, SeekCurrent = 1, SeekEnd = 2 };

class Seeker {
public:
    virtual ~Seeker() = default;
    // Moves the cursor; returns the new offset from the start.
    virtual SeekResult Seek(int64_t offset, Whence whence) = 0;
};

// Optional fast paths that Copy looks for: a source that can hand its data to a writer
// without an intermediate buffer, and a destination that can read straight into its
// own storage. Both return what Copy would. An implementation also overrides
// Reader::AsWriterTo / Writer::AsReaderFrom to return `this`.
class WriterTo {
public:
    virtual ~WriterTo() = default;
    virtual CopyResult WriteTo(Writer& w) = 0;
};

class ReaderFrom {
public:
    virtual ~ReaderFrom() = default;
    virtual CopyResult ReadFrom(Reader& r) = 0;
};

// Optional: a source whose bytes already sit in memory lends them out instead
// of copying them into a caller's buffer, so that a consumer that must pass
// over the bytes anyway (a hash) does its one pass straight from there.
// Next(max) consumes and returns a view of 1 to `max` (> 0) of the next
// bytes, valid until the next call on the reader; at the end an empty view
// with ErrEOF, on failure the error Read would give. Mixing Next and Read
// keeps one cursor. An implementation also overrides Reader::AsLender.
class Lender {
public:
    virtual ~Lender() = default;
    virtual LendResult Next(size_t max) = 0;
};

// Composites. The single interfaces are virtual bases so that one object can be a
// ReadCloser and a WriteCloser at once (a connection) and still have one Close.
class ReadCloser : public virtual Reader, public virtual Closer {};
class WriteCloser : public virtual Writer, public virtual Closer {};
class ReadWriter : public virtual Reader, public virtual Writer {};
class ReadWriteCloser : public ReadCloser, public WriteCloser {};
class ReadSeeker : public virtual Reader, public virtual Seeker {};

// ---- helpers ----------------------------------------------------------------

// Reads until `p` holds at least `min` bytes. Returns ErrEOF when nothing was read before
// the end, ErrUnexpectedEOF when the end came after some but fewer than `min` bytes,
// ErrShortBuffer (reading nothing) when p.size() < min. When n >= min the error is empty
// even if the last read reported one.
ReadResult ReadAtLeast(Reader& r, std::span<uint8_t> p, size_t min);

// Fills `p` exactly: ReadAtLeast(r, p, p.size()).
ReadResult ReadFull(Reader& r, std::span<uint8_t> p);

// Copies `src` to `dst` until the source ends or an error. The end of the source is not
// an error. Uses src's WriterTo or dst's ReaderFrom when there is one, else one 32 KiB
// buffer for the whole copy (smaller for a LimitedReader with less left).
CopyResult Copy(Writer& dst, Reader& src);

// Copy through the caller's buffer (no allocation); WriterTo/ReaderFrom are still
// preferred when present, in which case `buf` is not used. An empty `buf` with neither
// fast path gives ErrShortBuffer.
CopyResult CopyBuffer(Writer& dst, Reader& src, std::span<uint8_t> buf);

// Copies exactly `n` bytes, or fewer with an error (ErrEOF when the source ended first).
CopyResult CopyN(Writer& dst, Reader& src, int64_t n);

// Reads to the end. Meant for small bounded things (a config document, an error body
// behind a LimitReader): object data streams, it is never held whole in memory.
// The end of the stream is success; any other error fails the call.
Result<std::vector<uint8_t>> ReadAll(Reader& r);
// Appends everything up to the end to `out`; on error `out` keeps what was read.
Error ReadAllInto(Reader& r, std::vector<uint8_t>& out);

// The whole content of a small file (a certificate, a queued record); SysError
// "open" or "read" with the operating system's error on failure.
Result<std::string> ReadWholeFile(const std::string& path);

// Writes the text's bytes.
WriteResult WriteString(Writer& w, std::string_view s);

inline std::span<const uint8_t> AsBytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// ---- wrappers ---------------------------------------------------------------

// Reads at most `n` bytes from `r` (borrowed), then reports ErrEOF.
class LimitedReader final : public Reader {
public:
    LimitedReader(Reader& r, int64_t n) : r_(&r), n_(n) {}
    ReadResult Read(std::span<uint8_t> p) override;
    // Bytes still allowed; <= 0 once the limit is reached.
    int64_t Remaining() const { return n_; }
    Reader& Underlying() const { return *r_; }

private:
    Reader* r_;
    int64_t n_;
};

inline LimitedReader LimitReader(Reader& r, int64_t n) {
    return LimitedReader(r, n);
}

// An owning limit whose Close closes the wrapped stream (a file range handed out as a
// stream that closes the file).
std::unique_ptr<ReadCloser> LimitReadCloser(std::unique_ptr<ReadCloser> rc, int64_t n);

// The window [off, off+n) of `r` (borrowed) as a stream with its own cursor, and as a
// ReaderAt whose offsets count from the window's start. A negative `n` or one that
// would overflow is clamped to the largest window.
class SectionReader final : public ReadSeeker, public ReaderAt {
public:
    SectionReader(ReaderAt& r, int64_t off, int64_t n);
    ReadResult Read(std::span<uint8_t> p) override;
    // Safe to call concurrently when the underlying ReadAt is.
    ReadResult ReadAt(std::span<uint8_t> p, int64_t off) override;
    SeekResult Seek(int64_t offset, Whence whence) override;
    int64_t Size() const { return limit_ - base_; }

private:
    ReaderAt* const r_;
    const int64_t base_;
    int64_t off_;
    const int64_t limit_;
};

// The logical concatenation of several readers, read in order. The borrowing form keeps
// pointers (not null); the owning form destroys its readers with itself. A reader's
// ErrEOF moves on to the next; any other error is returned as it is and the same reader
// is asked again on the next call.
class MultiReader final : public Reader {
public:
    explicit MultiReader(std::vector<Reader*> readers);
    explicit MultiReader(std::vector<std::unique_ptr<Reader>> readers);
    ReadResult Read(std::span<uint8_t> p) override;

private:
    std::vector<std::unique_ptr<Reader>> owned_;
    std::vector<Reader*> readers_;
    size_t next_ = 0;
};

// Reads from `r` and writes what it read to `w` before returning it (both borrowed).
// A failed or short write is the read's error; the count is then what `w` took.
class TeeReader final : public Reader {
public:
    TeeReader(Reader& r, Writer& w) : r_(&r), w_(&w) {}
    ReadResult Read(std::span<uint8_t> p) override;

private:
    Reader* r_;
    Writer* w_;
};

// Writes every buffer to each writer in turn (borrowed, not null); stops at the first
// writer that fails or writes short (ErrShortWrite).
class MultiWriter final : public Writer {
public:
    explicit MultiWriter(std::vector<Writer*> writers) : writers_(std::move(writers)) {}
    WriteResult Write(std::span<const uint8_t> p) override;

private:
    std::vector<Writer*> writers_;
};

// A writer that accepts and drops everything. Stateless; safe from any thread.
class DiscardWriter final : public Writer, public ReaderFrom {
public:
    constexpr DiscardWriter() = default;
    WriteResult Write(std::span<const uint8_t> p) override { return {p.size(), {}}; }
    ReaderFrom* AsReaderFrom() override { return this; }
    // Drains `r` to its end through a per-thread scratch buffer.
    CopyResult ReadFrom(Reader& r) override;
};

// The process-wide discarding writer: io::Copy(io::Discard, body).
inline constinit DiscardWriter Discard{};

// A ReadCloser whose Close does nothing: over a borrowed reader, or owning it.
std::unique_ptr<ReadCloser> NopCloser(Reader& r);
std::unique_ptr<ReadCloser> NopCloser(std::unique_ptr<Reader> r);

}  // namespace vorex::io
