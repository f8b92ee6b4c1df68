/*
 * Moves bytes between readers and writers, and wraps them to limit, window, join, duplicate or
 * drop what passes through. Copy, CopyBuffer and CopyN first ask the two ends for a fast path and
 * otherwise run one read-then-write loop over a single buffer. LimitedReader and SectionReader
 * trim the caller's span before forwarding it, then advance their own state by the count the inner
 * call reports. The copy and drain loops count a read's bytes before they look at its error,
 * because the last bytes may arrive together with ErrEOF.
 */
#include "base/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <limits>
#include <typeinfo>

namespace vorex::io {

namespace {

constexpr size_t kCopyBufferSize = 32 * 1024;

// Each round writes what was read before it looks at the read's error, so bytes that arrive with
// ErrEOF still reach `dst`. When both sides fail in one round, the write's error is the one
// returned. A read of 0 bytes with no error passes both tests and the loop asks again.
CopyResult copyLoop(Writer& dst, Reader& src, std::span<uint8_t> buf) {
    CopyResult res;
    for (;;) {
        ReadResult r = src.Read(buf);
        if (r.n > 0) {
            WriteResult w = dst.Write(buf.first(r.n));
            // A count above what was offered cannot be believed, so the round adds nothing: 10
            // bytes offered and 12 reported counts as 0 with ErrInvalidWrite, unless the writer
            // gave its own error.
            if (w.n > r.n) {
                w.n = 0;
                if (!w.err) w.err = ErrInvalidWrite;
            }
            res.n += static_cast<int64_t>(w.n);
            if (w.err) {
                res.err = std::move(w.err);
                break;
            }
            if (w.n != r.n) {
                res.err = ErrShortWrite;
                break;
            }
        }
        if (r.err) {
            if (r.err != ErrEOF) res.err = std::move(r.err);
            break;
        }
    }
    return res;
}

// Returns true and fills `out` when a fast path applies.
bool copyFastPath(Writer& dst, Reader& src, CopyResult& out) {
    // The source is asked first, so its WriterTo wins when both ends offer a fast path.
    if (WriterTo* wt = src.AsWriterTo()) {
        out = wt->WriteTo(dst);
        return true;
    }
    if (ReaderFrom* rf = dst.AsReaderFrom()) {
        out = rf->ReadFrom(src);
        return true;
    }
    return false;
}

class NopCloserBorrowed final : public ReadCloser {
public:
    explicit NopCloserBorrowed(Reader& r) : r_(&r) {}
    ReadResult Read(std::span<uint8_t> p) override { return r_->Read(p); }
    // Lending passes through the wrapper, but AsWriterTo keeps its default of nullptr, so Copy
    // does not see a WriterTo of the wrapped reader.
    Lender* AsLender() override { return r_->AsLender(); }
    Error Close() override { return {}; }

private:
    Reader* r_;
};

class NopCloserOwned final : public ReadCloser {
public:
    explicit NopCloserOwned(std::unique_ptr<Reader> r) : r_(std::move(r)) {}
    ReadResult Read(std::span<uint8_t> p) override { return r_->Read(p); }
    Lender* AsLender() override { return r_->AsLender(); }
    Error Close() override { return {}; }

private:
    std::unique_ptr<Reader> r_;
};

// AsLender keeps its default here: views lent by the inner stream would not be counted against the
// limit in `lr_`.
class LimitedReadCloser final : public ReadCloser {
public:
    LimitedReadCloser(std::unique_ptr<ReadCloser> rc, int64_t n) : rc_(std::move(rc)), lr_(*rc_, n) {}
    ReadResult Read(std::span<uint8_t> p) override { return lr_.Read(p); }
    Error Close() override { return rc_->Close(); }

private:
    // Must stay declared before `lr_`: members are initialised in declaration order, and `lr_` is
    // built from `*rc_`.
    std::unique_ptr<ReadCloser> rc_;
    LimitedReader lr_;
};

}  // namespace

// ---- helpers ----------------------------------------------------------------

ReadResult ReadAtLeast(Reader& r, std::span<uint8_t> p, size_t min) {
    if (p.size() < min) return {0, ErrShortBuffer};
    ReadResult res;
    // Stops at the first error, even one that came with enough bytes. With min 8, reads of 5 bytes
    // and then ErrEOF give n = 5 and ErrUnexpectedEOF. With min 0 the reader is not called at all.
    while (res.n < min && !res.err) {
        ReadResult one = r.Read(p.subspan(res.n));
        res.n += one.n;
        res.err = std::move(one.err);
    }
    // Enough bytes count as success, so the error is dropped here; a caller that reads on has to
    // get it from the reader again.
    if (res.n >= min) {
        res.err = Error();
    } else if (res.n > 0 && res.err == ErrEOF) {
        res.err = ErrUnexpectedEOF;
    }
    return res;
}

ReadResult ReadFull(Reader& r, std::span<uint8_t> p) {
    return ReadAtLeast(r, p, p.size());
}

CopyResult Copy(Writer& dst, Reader& src) {
    CopyResult res;
    if (copyFastPath(dst, src, res)) return res;
    size_t size = kCopyBufferSize;
    // LimitedReader is final, so a type check is exact and far cheaper than a dynamic_cast.
    if (typeid(src) == typeid(LimitedReader)) {
        int64_t left = static_cast<LimitedReader&>(src).Remaining();
        // A limit of 100 gives a 100-byte buffer. A spent or negative limit still gets 1 byte, and
        // the first Read then returns ErrEOF without touching it.
        if (left < static_cast<int64_t>(size)) size = left < 1 ? 1 : static_cast<size_t>(left);
    }
    // One buffer per copy, left uninitialised: the reader fills it before it is used.
    auto buf = std::make_unique_for_overwrite<uint8_t[]>(size);
    return copyLoop(dst, src, {buf.get(), size});
}

CopyResult CopyBuffer(Writer& dst, Reader& src, std::span<uint8_t> buf) {
    CopyResult res;
    if (copyFastPath(dst, src, res)) return res;
    // Checked only after the fast paths, which need no buffer. In the loop, an empty span could
    // keep returning 0 bytes with no error and never end.
    if (buf.empty()) return {0, ErrShortBuffer};
    return copyLoop(dst, src, buf);
}

CopyResult CopyN(Writer& dst, Reader& src, int64_t n) {
    // LimitedReader does not offer WriterTo, so Copy cannot hand the whole of `src` to `dst` past
    // the limit; a ReaderFrom in `dst` is still used and sees the limited view.
    LimitedReader lr(src, n);
    CopyResult res = Copy(dst, lr);
    // Reaching `n` is success even if an error came with the last bytes. A shorter copy without an
    // error means the source ended early, so it becomes ErrEOF.
    if (res.n == n) return {n, {}};
    if (res.n < n && !res.err) res.err = ErrEOF;
    return res;
}

Error ReadAllInto(Reader& r, std::vector<uint8_t>& out) {
    // `len` counts the valid bytes, while out.size() includes zero-filled room behind them.
    // Existing content is kept and reads land after it.
    size_t len = out.size();
    for (;;) {
        // Grow by doubling, so each byte is zero-filled once however small the reads are.
        if (len == out.size()) out.resize(std::max(out.size() * 2, len + 512));
        ReadResult res = r.Read(std::span<uint8_t>(out).subspan(len));
        len += res.n;
        if (res.err) {
            // Cuts off the unused room on success and failure alike, so the caller sees only bytes
            // that were read.
            out.resize(len);
            return res.err == ErrEOF ? Error() : std::move(res.err);
        }
    }
}

Result<std::vector<uint8_t>> ReadAll(Reader& r) {
    std::vector<uint8_t> out;
    if (Error err = ReadAllInto(r, out)) return err;
    return out;
}

WriteResult WriteString(Writer& w, std::string_view s) {
    return w.Write(AsBytes(s));
}

// ---- wrappers ---------------------------------------------------------------

ReadResult LimitedReader::Read(std::span<uint8_t> p) {
    if (n_ <= 0) return {0, ErrEOF};
    // `n_` is positive here, so the unsigned comparison is exact. With 10 bytes left and a
    // 4096-byte span, the inner reader sees 10; if it fills them, `n_` becomes 0 and the next call
    // reports ErrEOF.
    if (static_cast<uint64_t>(p.size()) > static_cast<uint64_t>(n_)) p = p.first(static_cast<size_t>(n_));
    ReadResult r = r_->Read(p);
    n_ -= static_cast<int64_t>(r.n);
    return r;
}

std::unique_ptr<ReadCloser> LimitReadCloser(std::unique_ptr<ReadCloser> rc, int64_t n) {
    return std::make_unique<LimitedReadCloser>(std::move(rc), n);
}

SectionReader::SectionReader(ReaderAt& r, int64_t off, int64_t n)
    : r_(&r),
      base_(off),
      off_(off),
      limit_(n >= 0 && off <= std::numeric_limits<int64_t>::max() - n ? off + n
                                                                      : std::numeric_limits<int64_t>::max()) {
}

ReadResult SectionReader::Read(std::span<uint8_t> p) {
    if (off_ >= limit_) return {0, ErrEOF};
    if (int64_t max = limit_ - off_; static_cast<uint64_t>(p.size()) > static_cast<uint64_t>(max)) {
        p = p.first(static_cast<size_t>(max));
    }
    ReadResult r = r_->ReadAt(p, off_);
    off_ += static_cast<int64_t>(r.n);
    return r;
}

// Works from the fixed bounds and leaves `off_` alone, so it neither moves nor depends on the
// cursor that Read uses.
ReadResult SectionReader::ReadAt(std::span<uint8_t> p, int64_t off) {
    if (off < 0 || off >= Size()) return {0, ErrEOF};
    off += base_;
    if (int64_t max = limit_ - off; static_cast<uint64_t>(p.size()) > static_cast<uint64_t>(max)) {
        ReadResult r = r_->ReadAt(p.first(static_cast<size_t>(max)), off);
        // A request cut at the window's end must carry an error even when the inner read filled
        // it. In the window [100, 150), 20 bytes at offset 40 become 10 bytes at 140, returned
        // with ErrEOF.
        if (!r.err) r.err = ErrEOF;
        return r;
    }
    return r_->ReadAt(p, off);
}

SeekResult SectionReader::Seek(int64_t offset, Whence whence) {
    switch (whence) {
        case SeekStart: offset += base_; break;
        case SeekCurrent: offset += off_; break;
        case SeekEnd: offset += limit_; break;
        default: return {0, ErrWhence};
    }
    // Only positions before the window are refused, and the cursor then stays put. Past the end is
    // allowed, and Read reports ErrEOF there. In [100, 150), SeekEnd with -10 sets the cursor to
    // 140 and returns 40.
    if (offset < base_) return {0, ErrOffset};
    off_ = offset;
    return {offset - base_, {}};
}

MultiReader::MultiReader(std::vector<Reader*> readers) : readers_(std::move(readers)) {}

MultiReader::MultiReader(std::vector<std::unique_ptr<Reader>> readers) : owned_(std::move(readers)) {
    readers_.reserve(owned_.size());
    for (auto& r : owned_) readers_.push_back(r.get());
}

ReadResult MultiReader::Read(std::span<uint8_t> p) {
    while (next_ < readers_.size()) {
        ReadResult r = readers_[next_]->Read(p);
        // Moves on even when the last bytes came with ErrEOF, so a finished reader is not read
        // again. A part that ends with no bytes is skipped within the same call.
        if (r.err == ErrEOF) ++next_;
        if (r.n > 0 || r.err != ErrEOF) {
            // The end of one part is not the end of the whole.
            if (r.err == ErrEOF && next_ < readers_.size()) r.err = Error();
            return r;
        }
    }
    return {0, ErrEOF};
}

ReadResult TeeReader::Read(std::span<uint8_t> p) {
    ReadResult r = r_->Read(p);
    if (r.n > 0) {
        WriteResult w = w_->Write(p.first(r.n));
        // The write's error replaces whatever the read reported. Bytes beyond w.n are already
        // consumed from `r_`, so another Read does not bring them back.
        if (w.err) return {w.n, std::move(w.err)};
        if (w.n != r.n) return {w.n, ErrShortWrite};
    }
    return r;
}

WriteResult MultiWriter::Write(std::span<const uint8_t> p) {
    for (Writer* w : writers_) {
        WriteResult r = w->Write(p);
        // Writers earlier in the list have already taken the whole buffer by now; the count
        // returned is that of the writer that failed.
        if (r.err) return r;
        if (r.n != p.size()) return {r.n, ErrShortWrite};
    }
    return {p.size(), {}};
}

CopyResult DiscardWriter::ReadFrom(Reader& r) {
    // The bytes are thrown away, so one scratch buffer per thread is enough, even if a
    // nested drain on the same thread reuses it.
    constexpr size_t kSize = 32 * 1024;
    // Allocated on a thread's first drain and kept until that thread exits.
    thread_local std::unique_ptr<uint8_t[]> scratch;
    if (!scratch) scratch = std::make_unique_for_overwrite<uint8_t[]>(kSize);
    std::span<uint8_t> buf(scratch.get(), kSize);
    CopyResult res;
    for (;;) {
        ReadResult rr = r.Read(buf);
        res.n += static_cast<int64_t>(rr.n);
        if (rr.err) {
            if (rr.err != ErrEOF) res.err = std::move(rr.err);
            return res;
        }
    }
}

std::unique_ptr<ReadCloser> NopCloser(Reader& r) {
    return std::make_unique<NopCloserBorrowed>(r);
}

std::unique_ptr<ReadCloser> NopCloser(std::unique_ptr<Reader> r) {
    return std::make_unique<NopCloserOwned>(std::move(r));
}

Result<std::string> ReadWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SysError("open", path, errno);
    std::string out;
    char buf[16 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so the same read is tried
            // again.
            if (errno == EINTR) continue;
            // Saved before close, which may overwrite errno.
            int e = errno;
            ::close(fd);
            return SysError("read", path, e);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace vorex::io
