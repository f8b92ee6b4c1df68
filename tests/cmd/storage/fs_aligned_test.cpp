/*
 * Checks an aligned copy loop, and the buffer pool that feeds it, on files in scratch directories.
 * A fake reader hands out prepared chunks, the copy writes them through a syscall layer that notes
 * each write together with the O_DIRECT state at that moment, and the file is then read back and
 * compared with the chunks. What is tested is the split: whole blocks go out direct, and from the
 * first odd-sized rest onwards everything goes through the page cache. The recorder is declared
 * before the file opened over it, because the file keeps calling it until it is closed.
 */
#include "cmd/storage/fs_aligned.h"

#include <fcntl.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes_reader.h"
#include "cmd/storage/fs_fault_syscalls.h"

namespace vorex {
namespace {

using testing::FaultSyscalls;
using testing::readText;
using testing::TempDir;

// Records each write with whether O_DIRECT was still on at the time. The file
// itself is opened without O_DIRECT, so any file system will do.
class RecordingSyscalls : public FaultSyscalls {
  public:
    struct Rec {
        size_t n;
        bool direct;
        bool operator==(const Rec&) const = default;
    };
    std::vector<Rec> writes;
    // Models the flag rather than reading it from the descriptor: it starts true although the file
    // has no O_DIRECT, and only a successful DisableDirectIO turns it off.
    bool direct = true;

    // Notes the byte count the real call returned, not the size asked for, and only on success, so
    // a write failed by a rule leaves no record.
    Result<size_t> Write(int fd, std::span<const uint8_t> p, const std::string& n) override {
        auto r = FaultSyscalls::Write(fd, p, n);
        if (r.ok()) writes.push_back({*r, direct});
        return r;
    }
    Error DisableDirectIO(int fd, const std::string& n) override {
        auto err = FaultSyscalls::DisableDirectIO(fd, n);
        if (!err) direct = false;
        return err;
    }
    // The ranges whose write-back was started, as [offset, end).
    std::vector<std::pair<int64_t, int64_t>> writeBacks;
    // Notes the range before making the call, so a start that a rule fails is recorded too. The
    // failStart round of the write-back test counts on that.
    Error StartWriteBack(int fd, int64_t off, int64_t len, const std::string& n) override {
        writeBacks.push_back({off, off + len});
        return FaultSyscalls::StartWriteBack(fd, off, len, n);
    }
};

// Gives its chunks one read at a time; the last one comes with the end.
class ChunkReader : public io::Reader {
  public:
    ChunkReader(std::vector<std::vector<uint8_t>> chunks, Error finalErr = io::ErrEOF,
                bool eofWithData = false)
        : chunks_(std::move(chunks)), finalErr_(std::move(finalErr)), eofWithData_(eofWithData) {}
    // Each call uses up one chunk, even when p is smaller: the rest of that chunk is dropped.
    // Chunks must therefore be no longer than the copy buffer, or the expected text would not
    // match.
    io::ReadResult Read(std::span<uint8_t> p) override {
        // Once the chunks are used up, every further read repeats the final error with no data.
        if (next_ == chunks_.size()) return {0, finalErr_};
        const auto& c = chunks_[next_++];
        size_t n = std::min(p.size(), c.size());
        std::copy_n(c.begin(), n, p.begin());
        if (eofWithData_ && next_ == chunks_.size()) return {n, finalErr_};
        return {n, {}};
    }

  private:
    std::vector<std::vector<uint8_t>> chunks_;
    size_t next_ = 0;
    Error finalErr_;
    bool eofWithData_;
};

// Byte i is (i * 31 + seed) mod 256, so with seed 0 the bytes run 0, 31, 62 and byte 9 is 279 -
// 256 = 23. Different seeds keep equally long chunks apart, so swapped or repeated buffers show up
// in the file comparison.
std::vector<uint8_t> pattern(size_t n, uint8_t seed = 0) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>((i * 31 + seed) & 0xff);
    return v;
}

std::string asText(const std::vector<std::vector<uint8_t>>& chunks) {
    std::string s;
    for (const auto& c : chunks) s.append(c.begin(), c.end());
    return s;
}

TEST(AlignedBufferPool, HandsOutAlignedBuffersAndReusesThem) {
    AlignedBufferPool pool(32768, 4096, 2);
    uint8_t* first;
    {
        auto b = pool.Get();
        ASSERT_EQ(b.size(), 32768u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % 4096, 0u);
        // Only the address is kept, for comparison; the buffer itself goes back to the pool at the
        // closing brace.
        first = b.data();
    }
    EXPECT_EQ(pool.Idle(), 1u);
    {
        auto b = pool.Get();
        EXPECT_EQ(b.data(), first) << "a returned buffer is reused";
        EXPECT_EQ(pool.Idle(), 0u);
    }
    {
        // One buffer is idle here, so the pool has to make more for the other two. When all three
        // come back, the cap of 2 given to the constructor lets only two stay.
        auto a = pool.Get(), b = pool.Get(), c = pool.Get();
        for (auto* buf : {&a, &b, &c}) EXPECT_EQ(reinterpret_cast<uintptr_t>(buf->data()) % 4096, 0u);
    }
    EXPECT_EQ(pool.Idle(), 2u) << "idle buffers are capped";
}

// The pool is destroyed at the inner brace while its buffer is still held, so a buffer must not
// depend on the pool object for its memory, nor for its own release at the end of the test.
TEST(AlignedBufferPool, BufferMayOutliveItsPool) {
    AlignedBufferPool::Buffer kept;
    {
        AlignedBufferPool pool(8192, 4096);
        kept = pool.Get();
    }
    kept.span()[0] = 1;  // still valid memory
    EXPECT_EQ(kept.size(), 8192u);
}

struct CopyCase {
    const char* name;
    std::vector<std::vector<uint8_t>> chunks;  // the reader's reads
    bool eofWithData;
    std::vector<RecordingSyscalls::Rec> wantWrites;
};

TEST(CopyAligned, SplitsAlignedBodyFromTheTail) {
    // The expected writes follow from the 4096-byte block. 10000 is 2 * 4096 + 1808, so 8192 bytes
    // go direct and 1808 after the switch. In the mid-stream case 5000 splits into 4096 + 904; the
    // file offset is then off a block boundary, so even the full 32768-byte buffer after it stays
    // cached.
    const CopyCase cases[] = {
        {"one short read: 8192 direct, 1808 cached", {pattern(10000)}, false, {{8192, true}, {1808, false}}},
        {"the same with the end on the read", {pattern(10000)}, true, {{8192, true}, {1808, false}}},
        {"empty reader", {}, false, {}},
        {"whole buffers stay direct",
         {pattern(32768), pattern(32768, 1)},
         false,
         {{32768, true}, {32768, true}}},
        {"aligned short read needs no switch", {pattern(8192)}, false, {{8192, true}}},
        {"tail below one block", {pattern(100)}, false, {{100, false}}},
        {"a short read mid-stream leaves the rest cached",
         {pattern(5000), pattern(32768, 2), pattern(4096, 3)},
         false,
         {{4096, true}, {904, false}, {32768, false}, {4096, false}}},
    };
    for (const auto& c : cases) {
        TempDir d;
        RecordingSyscalls sys;
        auto f = OpenFile(d / "out", O_WRONLY | O_CREAT | O_EXCL, 0644, sys);
        ASSERT_TRUE(f.ok()) << f.err().Message();
        ChunkReader r(c.chunks, io::ErrEOF, c.eofWithData);
        AlignedBufferPool pool(32768, 4096);
        auto buf = pool.Get();
        auto res = ioutil::CopyAligned(**f, r, buf.span());
        EXPECT_EQ(res.err, Error()) << c.name << ": " << res.err.Message();
        const std::string want = asText(c.chunks);
        EXPECT_EQ(res.n, static_cast<int64_t>(want.size())) << c.name;
        EXPECT_EQ(sys.writes, c.wantWrites) << c.name;
        ASSERT_EQ((*f)->Close(), Error());
        EXPECT_EQ(readText(d / "out"), want) << c.name;
    }
}

// The returned count covers only the writes that succeeded. With 10000 bytes, the direct 8192 are
// through before either the flag change or the tail write fails, so both cases expect 8192. A
// reader's own error comes back unchanged after the data before it was written.
TEST(CopyAligned, StopsAtTheFirstFailure) {
    AlignedBufferPool pool(32768, 4096);
    const Error readErr = Error::New("connection reset");
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> chunks;
        Error finalErr;
        const char* failMethod;  // injected ENOSPC / EIO
        int errnum;
        int skip;
        int64_t wantN;
    };
    const Case cases[] = {
        {"no space on the second write",
         {pattern(32768), pattern(32768)},
         io::ErrEOF,
         "Write",
         ENOSPC,
         1,
         32768},
        {"I/O error on the first write", {pattern(32768)}, io::ErrEOF, "Write", EIO, 0, 0},
        {"tail write fails", {pattern(10000)}, io::ErrEOF, "Write", EIO, 1, 8192},
        {"clearing O_DIRECT fails", {pattern(10000)}, io::ErrEOF, "DisableDirectIO", EINVAL, 0, 8192},
        {"read error after data", {pattern(32768)}, readErr, nullptr, 0, 0, 32768},
    };
    for (const auto& c : cases) {
        TempDir d;
        RecordingSyscalls sys;
        // The empty path part matches any file, and skip lets that many calls of the method
        // through first: with 1, the second write is the one that fails.
        if (c.failMethod) sys.Fail(c.failMethod, c.errnum, "", c.skip);
        auto f = OpenFile(d / "out", O_WRONLY | O_CREAT, 0644, sys);
        ASSERT_TRUE(f.ok());
        ChunkReader r(c.chunks, c.finalErr);
        auto buf = pool.Get();
        auto res = ioutil::CopyAligned(**f, r, buf.span());
        EXPECT_EQ(res.n, c.wantN) << c.name;
        if (c.failMethod) {
            EXPECT_EQ(errnoOf(res.err), c.errnum) << c.name << ": " << res.err.Message();
        } else {
            EXPECT_EQ(res.err, c.finalErr) << c.name;
        }
    }
}

// Once the file goes through the page cache, the write-back of each step is
// started as the stream goes on: contiguous ranges from the first cached
// byte, none before it, none for a last part shorter than a step. A failed
// start is no failure of the copy (the caller's final sync reports errors).
TEST(CopyAligned, StartsWriteBackOfCachedSteps) {
    const int64_t step = ioutil::kWriteBackStep;
    for (bool failStart : {false, true}) {
        TempDir d;
        RecordingSyscalls sys;
        if (failStart) sys.Fail("StartWriteBack", EIO);
        auto f = OpenFile(d / "out", O_WRONLY | O_CREAT | O_EXCL, 0644, sys);
        ASSERT_TRUE(f.ok()) << f.err().Message();
        // Two direct buffers, a short read that turns the file cached, then
        // two and a half steps more.
        std::vector<std::vector<uint8_t>> chunks = {pattern(32768), pattern(32768, 1), pattern(100, 2)};
        // Adds whole 32768-byte chunks until at least two and a half steps are reached, which
        // leaves a last part too short to start a write-back of its own.
        for (int64_t n = 0; n < step * 5 / 2; n += 32768) chunks.push_back(pattern(32768, 3));
        ChunkReader r(chunks);
        AlignedBufferPool pool(32768, 4096);
        auto buf = pool.Get();
        auto res = ioutil::CopyAligned(**f, r, buf.span());
        ASSERT_EQ(res.err, Error()) << res.err.Message();
        const std::string want = asText(chunks);
        EXPECT_EQ(res.n, static_cast<int64_t>(want.size()));
        ASSERT_EQ(sys.writeBacks.size(), 2u) << failStart;
        EXPECT_EQ(sys.writeBacks[0].first, 65536) << "the direct part has no write-back to start";
        EXPECT_EQ(sys.writeBacks[1].first, sys.writeBacks[0].second);
        for (const auto& [from, to] : sys.writeBacks) {
            // A range is closed by the write that brings it to a full step. One write adds at most
            // 32768 bytes, so a range overshoots the step by less than that.
            EXPECT_GE(to - from, step);
            EXPECT_LT(to - from, step + 32768);
        }
        ASSERT_EQ((*f)->Close(), Error());
        EXPECT_EQ(readText(d / "out"), want);
    }
}

TEST(CopyAligned, EmptyBufferIsRefused) {
    TempDir d;
    auto f = OpenFile(d / "out", O_WRONLY | O_CREAT, 0644);
    ASSERT_TRUE(f.ok());
    io::BytesReader r(std::vector<uint8_t>(10, 1));
    // A buffer of length zero could never take in data, so the copy has to report an error instead
    // of looping.
    auto res = ioutil::CopyAligned(**f, r, {});
    EXPECT_EQ(res.err, io::ErrShortBuffer);
    EXPECT_EQ(res.n, 0);
}

// With a real O_DIRECT file: skipped where the file system refuses uncached I/O.
TEST(CopyAligned, RealDirectIOFile) {
    TempDir d;
    auto f = OpenFileDirect(d / "direct", O_WRONLY | O_CREAT | O_EXCL, 0644);
    // Support is tested twice: some file systems refuse the flag at open, others accept it and
    // refuse the write, which the second skip below catches.
    if (!f.ok() && errnoOf(f.err()) == EINVAL) GTEST_SKIP() << "no O_DIRECT on " << d.path();
    ASSERT_TRUE(f.ok()) << f.err().Message();
    EXPECT_NE(::fcntl((*f)->Fd(), F_GETFL) & O_DIRECT, 0);

    const auto data = pattern(10000 + 65536);
    // The first chunk fills the buffer with 16 whole blocks; the second, of 10000 bytes, forces
    // the switch. The flag is read from the descriptor before and after, so this checks the
    // kernel's state and not a recorded one.
    ChunkReader r({std::vector<uint8_t>(data.begin(), data.begin() + 65536),
                   std::vector<uint8_t>(data.begin() + 65536, data.end())});
    AlignedBufferPool pool(65536, 4096);
    auto buf = pool.Get();
    auto res = ioutil::CopyAligned(**f, r, buf.span());
    if (errnoOf(res.err) == EINVAL) GTEST_SKIP() << "uncached writes refused on " << d.path();
    ASSERT_EQ(res.err, Error()) << res.err.Message();
    EXPECT_EQ(res.n, static_cast<int64_t>(data.size()));
    EXPECT_EQ(::fcntl((*f)->Fd(), F_GETFL) & O_DIRECT, 0) << "the tail cleared O_DIRECT";
    ASSERT_EQ((*f)->Close(), Error());
    EXPECT_EQ(readText(d / "direct"), std::string(data.begin(), data.end()));
}

}  // namespace
}  // namespace vorex
