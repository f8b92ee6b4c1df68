// Reading files of the local drive: whole small files, parts of shard files
// with or without whole-file bitrot verification, and streamed ranges read
// ahead in the background (or, copied out whole, on the caller's thread).
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/chan.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "base/sync.h"
#include "base/task.h"
#include "cmd/storage/bitrot_algorithm.h"
#include "cmd/storage/fs_aligned.h"
#include "cmd/storage/posix.h"
#include "cmd/storage/posix_paths.h"
#include "cmd/storage/storage_errors.h"

namespace vorex {

namespace {

constexpr ErrnoClass kErrIsDir{{EISDIR}};

// A read-ahead of 4 MiB per stream: four 1 MiB buffers.
constexpr size_t kReadAheadBlock = 1048576;
constexpr int kReadAheadBlocks = 4;

const Error errReadAfterClose = Error::New("read-ahead: read after close");

// `n` bytes of an open file from `off` on, read by position: no seek first.
// Closing it closes the file.
class fileRange final : public io::ReadCloser {
public:
    fileRange(std::unique_ptr<OSFile> f, int64_t off, int64_t n) : f_(std::move(f)), r_(*f_, off, n) {}
    io::ReadResult Read(std::span<uint8_t> p) override { return r_.Read(p); }
    Error Close() override { return f_->Close(); }

private:
    std::unique_ptr<OSFile> f_;
    io::SectionReader r_;
};

// Full read-ahead buffers are shared by every stream of the process; a short
// stream (a small shard) gets a buffer of its own length instead.
AlignedBufferPool& readAheadPool() {
    static AlignedBufferPool* pool = new AlignedBufferPool(kReadAheadBlock, kDirectIOAlignment, 16);
    return *pool;
}

// Reads a stream ahead of its consumer: from the first Read on, a task fills
// up to four buffers in order while the consumer drains them. Close stops the
// task, waits for it and then closes the stream, so the stream is never
// closed under a read. A stream of one buffer or less (a small shard) is read
// on the consumer's thread: there is nothing to read ahead of.
//
// A stream copied out through WriteTo before any Read (the storage REST
// server sending a shard) is read on the caller's thread instead, into one
// buffer that each write sends while its bytes are in this core's cache: no
// task, no hand-off and no copy between buffers, for about a quarter less
// CPU per byte sent. The kernel's own read-ahead keeps the disk busy
// meanwhile.
class readAheadReader final : public SizedReadCloser, public io::WriterTo, public io::Lender {
public:
    // `size`: the bytes the source holds, as far as is known when it is opened.
    readAheadReader(std::unique_ptr<io::ReadCloser> src, size_t blockSize, int64_t size)
        : s_(std::make_shared<State>(std::move(src), blockSize)), size_(size) {}
    int64_t Size() const override { return size_; }
    ~readAheadReader() override {
        if (!closed_) ignoreError(Close(), "a stream dropped without Close has no one to tell");
    }

    io::WriterTo* AsWriterTo() override { return this; }
    io::Lender* AsLender() override { return this; }

    // As Read, with a view of the current buffer instead of a copy.
    io::LendResult Next(size_t max) override {
        if (closed_) return {{}, errReadAfterClose};
        if (max == 0) return {};
        if (end_) return {{}, end_};
        if (size_ > static_cast<int64_t>(s_->blockSize)) startFilling();
        for (;;) {
            if (cur_ && off_ < cur_->n) {
                size_t k = std::min(max, cur_->n - off_);
                std::span<const uint8_t> view = cur_->mem.subspan(off_, k);
                off_ += k;
                return {view, {}};
            }
            if (Error err = nextBlock()) return {{}, err};
        }
    }

    io::ReadResult Read(std::span<uint8_t> p) override {
        if (closed_) return {0, errReadAfterClose};
        if (p.empty()) return {};
        if (end_) return {0, end_};
        // A hand-off would cost more than a read of one buffer.
        if (size_ > static_cast<int64_t>(s_->blockSize)) startFilling();
        for (;;) {
            if (cur_ && off_ < cur_->n) {
                size_t k = std::min(p.size(), cur_->n - off_);
                std::memcpy(p.data(), cur_->mem.data() + off_, k);
                off_ += k;
                return {k, {}};
            }
            if (Error err = nextBlock()) return {0, err};
        }
    }

    // Writes the rest of the stream to `w` in pieces of up to a buffer. After
    // a failed write the stream stays failed with that error, since the bytes
    // of that piece are gone from it.
    io::CopyResult WriteTo(io::Writer& w) override {
        if (closed_) return {0, errReadAfterClose};
        if (end_) return {0, end_ == io::ErrEOF ? Error{} : end_};
        // Without a filling task, nextBlock reads each buffer here.
        io::CopyResult res;
        for (;;) {
            if (cur_ && off_ < cur_->n) {
                auto wr = w.Write(cur_->mem.subspan(off_, cur_->n - off_));
                res.n += static_cast<int64_t>(wr.n);
                off_ += wr.n;
                if (wr.err) {
                    end_ = wr.err;
                    res.err = wr.err;
                    return res;
                }
            }
            if (Error err = nextBlock()) {
                if (err != io::ErrEOF) res.err = err;
                return res;
            }
        }
    }

    Error Close() override {
        if (closed_) return {};
        closed_ = true;
        if (started_) {
            s_->h->stop.Close();
            s_->h->done.Wait();
        }
        return s_->src->Close();
    }

private:
    struct Block {
        AlignedBufferPool::Buffer pooled;
        std::unique_ptr<uint8_t[]> owned;
        std::span<uint8_t> mem;
        size_t n = 0;
        Error err;  // what ended the stream after these bytes (ErrEOF at its end)
    };
    // Between the consumer and the filling task; made when that task starts,
    // so a stream read on the consumer's thread allocates none of it.
    struct Handoff {
        Chan<std::unique_ptr<Block>> ready{kReadAheadBlocks};  // filled, in stream order
        Chan<std::unique_ptr<Block>> empty{kReadAheadBlocks};  // drained, for reuse
        Signal stop;                                           // closed by Close
        Signal done;                                           // closed when the filling task has ended
    };
    struct State {
        State(std::unique_ptr<io::ReadCloser> s, size_t bs) : src(std::move(s)), blockSize(bs) {}
        const std::unique_ptr<io::ReadCloser> src;
        const size_t blockSize;
        std::unique_ptr<Handoff> h;  // set before the filling task starts, then never changed
    };

    static std::unique_ptr<Block> newBlock(size_t size) {
        auto b = std::make_unique<Block>();
        if (size == kReadAheadBlock) {
            b->pooled = readAheadPool().Get();
            b->mem = b->pooled.span();
        } else {
            b->owned.reset(new uint8_t[size]);
            b->mem = {b->owned.get(), size};
        }
        return b;
    }

    // Fills `b` from `src` up to its size or the error that stops the stream.
    static void readBlock(io::Reader& src, Block& b) {
        b.n = 0;
        b.err = {};
        while (b.n < b.mem.size() && !b.err) {
            auto r = src.Read(b.mem.subspan(b.n));
            b.n += r.n;
            b.err = r.err;
        }
    }

    static void fill(State& st) {
        Handoff& s = *st.h;
        int made = 0;
        for (;;) {
            std::unique_ptr<Block> b;
            if (auto e = s.empty.TryRecv()) {
                b = std::move(*e);
            } else if (made < kReadAheadBlocks) {
                b = newBlock(st.blockSize);
                made++;
            } else if (auto e = s.empty.RecvUntil(s.stop)) {
                b = std::move(*e);
            } else {
                break;
            }
            readBlock(*st.src, *b);
            const bool last = static_cast<bool>(b->err);
            if (!s.ready.SendUntil(std::move(b), s.stop) || last) break;
        }
        s.done.Close();
    }

    void startFilling() {
        if (started_) return;
        started_ = true;
        s_->h = std::make_unique<Handoff>();
        go([s = s_] { fill(*s); });
    }

    // Moves on to the next filled block once cur_ is drained. Returns the
    // error that ended the stream (it stays), or errReadAfterClose.
    Error nextBlock() {
        if (cur_ && cur_->err) return cur_->err;
        if (!started_) {
            if (!cur_) cur_ = newBlock(s_->blockSize);
            readBlock(*s_->src, *cur_);
            off_ = 0;
            return {};
        }
        if (cur_) s_->h->empty.TrySend(std::move(cur_));  // never full: it holds at most every block
        auto next = s_->h->ready.Recv();
        if (!next) return errReadAfterClose;
        cur_ = std::move(*next);
        off_ = 0;
        return {};
    }

    const std::shared_ptr<State> s_;
    const int64_t size_;
    std::unique_ptr<Block> cur_;  // the block being drained
    size_t off_ = 0;              // bytes of cur_ already handed out
    bool started_ = false;        // the filling task runs (or ran); else cur_ is read on this thread
    Error end_;                   // what ended a stream copied out by WriteTo
    bool closed_ = false;
};

// The mapping of opening a file for reading (ReadFile, ReadFileStream).
Error mapOpenRead(const Error& err) {
    return mapSysErr(err, {{kErrNotExist, errFileNotFound},
                           {kErrPermission, errFileAccessDenied},
                           {kErrNotDir, errFileAccessDenied},
                           {kErrIO, errFaultyDisk},
                           {kErrTooManyFiles, errTooManyOpenFiles}});
}

// A failed open or read of a whole-file read as the drive reports it.
Error mapReadAllErr(const Error& err) {
    return mapSysErr(err, {{kErrNotExist, errFileNotFound},
                           {kErrPermission, errFileAccessDenied},
                           {kErrNotDir, errFileNotFound},
                           {kErrIsDir, errFileNotFound}});
}

}  // namespace

Result<std::vector<uint8_t>> posix::ReadAll(const std::string& volume, const std::string& path) {
    return counted([&]() -> Result<std::vector<uint8_t>> {
        // The volume is looked up only when the read fails: the read that
        // succeeds has found it.
        auto volDir = volumeForRead(volume);
        if (!volDir.ok()) return volDir.err();
        auto data = readAllAt(*volDir, path);
        if (!data.ok()) {
            if (auto err = volumeLookup(*volDir, VolLookup::TooManyFiles)) return err;
        }
        return data;
    }());
}

Result<std::vector<uint8_t>> posix::readAllAt(const std::string& volDir, const std::string& path) {
    auto fp = filePath(volDir, path);
    if (!fp.ok()) return fp.err();
    const auto mapRead = mapReadAllErr;
    auto f = OpenFile(*fp, O_RDONLY, 0, sys_);
    if (!f.ok()) return mapRead(f.err());
    // Listings and every object read take a small file (xl.json) at a time:
    // one read of up to kFirstRead bytes, and one more that finds its end.
    // Only a file that fills the first read is asked its size, so that the
    // rest comes in one more read.
    constexpr size_t kFirstRead = 8192;
    std::vector<uint8_t> data;
    // Reads once more onto `data`'s end, at most `room` bytes; true when the
    // file ended there or the read failed (then `err` is set).
    Error err;
    auto readMore = [&](size_t room) {
        const size_t have = data.size();
        data.resize(have + room);
        auto r = (*f)->Read(std::span<uint8_t>(data).subspan(have));
        data.resize(have + r.n);
        if (r.err && r.err != io::ErrEOF) err = mapRead(r.err);
        return bool(r.err);
    };
    // The end is found into a buffer of this frame: growing `data` for it
    // would copy the file once more.
    auto probeEnd = [&] {
        uint8_t probe[512];
        auto r = (*f)->Read(probe);
        data.insert(data.end(), probe, probe + r.n);
        if (r.err && r.err != io::ErrEOF) err = mapRead(r.err);
        return bool(r.err);
    };
    if (readMore(kFirstRead)) {
        if (err) return err;
        return data;
    }
    if (data.size() < kFirstRead) {
        if (probeEnd()) {
            if (err) return err;
            return data;
        }
    } else if (auto st = (*f)->Stat(); st.ok() && st->Size > static_cast<int64_t>(data.size())) {
        const size_t size = static_cast<size_t>(st->Size);
        if (readMore(size - data.size())) {
            if (err) return err;
            return data;
        }
        if (data.size() == size && probeEnd()) {
            if (err) return err;
            return data;
        }
    }
    if (Error rest = io::ReadAllInto(**f, data)) return mapRead(rest);
    return data;
}

Result<std::vector<uint8_t>> posix::readLeafAt(const std::string& volDir, int volFd, const std::string& path,
                                               bool* absent) {
    if (absent) *absent = false;
    auto fp = filePath(volDir, path);
    if (!fp.ok()) return fp.err();
    const std::string_view rel = volFd >= 0 ? pathBelow(volDir, *fp) : std::string_view();
    auto fd = rel.empty() ? sys_.Open(*fp, O_RDONLY, 0) : sys_.OpenAt(volFd, volDir, std::string(rel), O_RDONLY, 0);
    if (!fd.ok()) {
        if (absent) *absent = errIs(fd.err(), kErrNotExist) || errIs(fd.err(), kErrNotDir);
        return mapReadAllErr(fd.err());
    }
    OSFile f(sys_, *fd, std::move(*fp));
    // A leaf file is a small document, taken in one read: a read that stops
    // short has met the end. What else could cut one short, a failure part-way
    // through, leaves a document no metadata reader decodes, so its object is
    // left out as the failed read would leave it out.
    uint8_t first[8192];
    auto r = f.Read(first);
    if (r.err && r.err != io::ErrEOF) return mapReadAllErr(r.err);
    std::vector<uint8_t> data(first, first + r.n);
    if (r.n == sizeof(first)) {
        if (Error rest = io::ReadAllInto(f, data)) return mapReadAllErr(rest);
    }
    return data;
}

ReadFileResult posix::ReadFile(const std::string& volume, const std::string& path, int64_t offset,
                               std::span<uint8_t> buf, const BitrotVerifier* verifier) {
    ReadFileResult res = [&]() -> ReadFileResult {
        if (offset < 0) return {0, errInvalidArguments};
        auto volDir = volumeForRead(volume);
        if (!volDir.ok()) return {0, volDir.err()};
        auto r = readFileAt(*volDir, path, offset, buf, verifier);
        // A failed read tells of a missing volume first, as the lookup
        // before the read did.
        if (r.err) {
            if (auto err = volumeLookup(*volDir, VolLookup::Standard)) return {0, err};
        }
        return r;
    }();
    countFaulty(res.err);
    return res;
}

ReadFileResult posix::readFileAt(const std::string& volDir, const std::string& path, int64_t offset,
                                 std::span<uint8_t> buf, const BitrotVerifier* verifier) {
    auto fp = filePath(volDir, path);
    if (!fp.ok()) return {0, fp.err()};
    auto f = OpenFile(*fp, O_RDONLY, 0, sys_);
    if (!f.ok()) return {0, mapOpenRead(f.err())};
    OSFile& file = **f;
    auto st = file.Stat();
    if (!st.ok()) return {0, st.err()};
    if (!st->IsRegular()) return {0, errNotRegularFile};

    if (!verifier) {
        auto r = file.ReadAt(buf, offset);
        return {static_cast<int64_t>(r.n), r.err};
    }

    // The whole file is hashed, whatever part of it the caller wants: the
    // digest covers the file, and the callers read each such file once.
    auto pbuf = pool.Get();
    auto h = New(verifier->algorithm);
    hashWriter hw(*h);
    io::LimitedReader head(file, offset);
    auto c = io::CopyBuffer(hw, head, pbuf.span());
    if (c.err) return {0, c.err};
    if (c.n < offset) return {0, io::ErrEOF};
    auto r = io::ReadFull(file, buf);
    if (r.err) return {static_cast<int64_t>(r.n), r.err};
    h->Write(buf);
    if (auto rest = io::CopyBuffer(hw, file, pbuf.span()); rest.err) return {0, rest.err};
    auto sum = h->Sum();
    if (sum.size() != verifier->sum.size() ||
        !std::equal(sum.begin(), sum.end(), verifier->sum.begin())) {
        return {0, HashMismatchError(HexEncode(verifier->sum), HexEncode(sum))};
    }
    return {static_cast<int64_t>(buf.size()), {}};
}

Result<std::unique_ptr<io::ReadCloser>> posix::ReadFileStream(const std::string& volume,
                                                              const std::string& path, int64_t offset,
                                                              int64_t length) {
    return counted([&]() -> Result<std::unique_ptr<io::ReadCloser>> {
        if (offset < 0) return errInvalidArguments;
        auto volDir = volumeForRead(volume);
        if (!volDir.ok()) return volDir.err();
        // A failed open tells of a missing volume first, as the lookup
        // before the open did.
        auto failed = [&](Error err) -> Error {
            if (auto verr = volumeLookup(*volDir, VolLookup::Standard)) return verr;
            return err;
        };
        auto fp = filePath(*volDir, path);
        if (!fp.ok()) return failed(fp.err());
        auto f = OpenFile(*fp, O_RDONLY, 0, sys_);
        if (!f.ok()) return failed(mapOpenRead(f.err()));
        auto st = (*f)->Stat();
        if (!st.ok()) return failed(st.err());
        if (!st->IsRegular()) return failed(errNotRegularFile);
        // What the range holds of the file: nothing past its end.
        const int64_t size = std::clamp<int64_t>(st->Size - offset, 0, std::max<int64_t>(length, 0));
        // A short range needs no more buffer than its own length.
        const size_t blockSize = size >= static_cast<int64_t>(kReadAheadBlock)
                                     ? kReadAheadBlock
                                     : static_cast<size_t>(std::max<int64_t>(size, 1));
        std::unique_ptr<io::ReadCloser> range =
            std::make_unique<fileRange>(std::move(*f), offset, std::max<int64_t>(length, 0));
        return std::unique_ptr<io::ReadCloser>(
            std::make_unique<readAheadReader>(std::move(range), blockSize, size));
    }());
}

}  // namespace vorex
