/*
 * Checks small stream wrappers that pass on a window of the data, write once on close, skip a
 * prefix or hold back a close, and a helper that appends one file to another. In-memory writers
 * and readers stand at the far end of the wrappers, recording what arrives or failing when told
 * to. The wrappers work on the very object they are given, so each fake is declared before its
 * wrapper and inspected after it. The append tests use real scratch files, with faults injected by
 * method and path.
 */
#include "cmd/storage/fs_io.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes_buffer.h"
#include "base/bytes_reader.h"
#include "cmd/storage/fs_fault_syscalls.h"

namespace vorex {
namespace {

using testing::FaultSyscalls;
using testing::readText;
using testing::TempDir;
using testing::writeText;

// Records every write (also empty ones) and whether it was closed; can fail.
class RecordingWriter : public io::WriteCloser {
  public:
    std::vector<std::string> writes;
    int closes = 0;
    Error writeErr;
    Error closeErr;
    size_t takeAtMost = SIZE_MAX;

    // The data is noted before any failure is returned, so a failed attempt appears in writes as
    // well.
    io::WriteResult Write(std::span<const uint8_t> p) override {
        writes.emplace_back(p.begin(), p.end());
        if (writeErr) return {0, writeErr};
        size_t n = std::min(p.size(), takeAtMost);
        return {n, n < p.size() ? io::ErrShortWrite : Error()};
    }
    Error Close() override {
        closes++;
        return closeErr;
    }
    std::string all() const {
        std::string s;
        for (const auto& w : writes) s += w;
        return s;
    }
};

// A plain writer that cannot be closed.
class PlainWriter : public io::Writer {
  public:
    std::string data;
    io::WriteResult Write(std::span<const uint8_t> p) override {
        data.append(p.begin(), p.end());
        return {p.size(), {}};
    }
};

// Gives at most `step` bytes per read.
class TrickleReader : public io::Reader {
  public:
    TrickleReader(std::string data, size_t step, Error failAfter = {}, size_t failAt = SIZE_MAX)
        : data_(std::move(data)), step_(step), failErr_(std::move(failAfter)), failAt_(failAt) {}
    // The failure is tested before the end of data and only between reads: with step 2 and failAt
    // 4 the reader gives two reads of two bytes and then the error. The default failAt is never
    // reached.
    io::ReadResult Read(std::span<uint8_t> p) override {
        if (off_ >= failAt_) return {0, failErr_};
        if (off_ == data_.size()) return {0, io::ErrEOF};
        size_t n = std::min({p.size(), step_, data_.size() - off_});
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(off_), n, p.begin());
        off_ += n;
        return {n, {}};
    }

  private:
    std::string data_;
    size_t step_;
    size_t off_ = 0;
    Error failErr_;
    size_t failAt_;
};

// The span only borrows the string. A literal passed in makes a temporary that lives to the end of
// the full expression, so use the result directly as a call argument and don't store it.
std::span<const uint8_t> bytes(const std::string& s) {
    return io::AsBytes(s);
}

TEST(LimitWriter, PassesOnOnlyTheWindow) {
    struct Case {
        int64_t skip, limit;
        std::vector<std::string> writes;
        std::string want;
    };
    // The window counts across writes. With skip 5 and limit 3, "ab" and "cd" are dropped, "efg"
    // loses its first byte and passes "fg", and "hij" passes only "h". A negative skip acts like
    // 0, and a negative limit passes nothing.
    const Case cases[] = {
        {5, 3, {"abcdefghij"}, "fgh"},
        {5, 3, {"ab", "cd", "efg", "hij"}, "fgh"},
        {0, 100, {"abc", "def"}, "abcdef"},
        {0, 0, {"abc"}, ""},
        {10, 5, {"abcdefghij", "klmno", "pq"}, "klmno"},
        {20, 5, {"abcdefghij"}, ""},
        {2, -1, {"abcdef"}, ""},
        {-3, 2, {"abcdef"}, "ab"},
    };
    for (const auto& c : cases) {
        RecordingWriter target;
        auto w = ioutil::LimitedWriter(target, c.skip, c.limit);
        for (const auto& s : c.writes) {
            auto r = w.Write(bytes(s));
            // Dropped bytes count as written, since a smaller number would look like a short write
            // to the caller.
            EXPECT_EQ(r.n, s.size()) << "every write reports its whole length";
            EXPECT_EQ(r.err, Error());
        }
        EXPECT_EQ(target.all(), c.want) << c.skip << "/" << c.limit;
    }
}

TEST(LimitWriter, ReportsTheTargetsErrorAndClosesIt) {
    RecordingWriter target;
    const Error boom = Error::New("boom");
    target.writeErr = boom;
    auto w = ioutil::LimitedWriter(target, 1, 5);
    auto r = w.Write(bytes("abcdef"));
    // The full length is reported even beside an error, so callers have to look at err and can't
    // rely on n to spot a failure.
    EXPECT_EQ(r.n, 6u);
    EXPECT_EQ(r.err, boom);
    EXPECT_EQ(w.Close(), Error());
    EXPECT_EQ(target.closes, 1);

    PlainWriter plain;
    auto pw = ioutil::LimitedWriter(plain, 0, 2);
    EXPECT_EQ(pw.Close(), Error()) << "a writer that cannot be closed is left alone";
}

TEST(WriteOnCloser, WritesOnceWhenClosedUnwritten) {
    RecordingWriter target;
    ioutil::WriteOnCloser w(target);
    EXPECT_FALSE(w.HasWritten());
    EXPECT_EQ(w.Close(), Error());
    // The flag is now set by Close's own empty write, the one recorded below.
    EXPECT_TRUE(w.HasWritten());
    ASSERT_EQ(target.writes.size(), 1u);
    EXPECT_EQ(target.writes[0], "");
    EXPECT_EQ(target.closes, 1);
}

TEST(WriteOnCloser, WrittenTargetIsOnlyClosed) {
    RecordingWriter target;
    ioutil::WriteOnCloser w(target);
    ASSERT_EQ(w.Write(bytes("data")).err, Error());
    EXPECT_TRUE(w.HasWritten());
    EXPECT_EQ(w.Close(), Error());
    EXPECT_EQ(target.writes, (std::vector<std::string>{"data"}));
    EXPECT_EQ(target.closes, 1);

    // An explicit empty write already marks the target as written, so Close must not add a second
    // one: exactly one write is expected.
    RecordingWriter empty;
    ioutil::WriteOnCloser e(empty);
    ASSERT_EQ(e.Write({}).err, Error());
    EXPECT_TRUE(e.HasWritten()) << "an empty write counts";
    EXPECT_EQ(e.Close(), Error());
    EXPECT_EQ(empty.writes.size(), 1u);
}

TEST(WriteOnCloser, FailuresOfTheEmptyWriteAndTheClose) {
    const Error boom = Error::New("boom");
    RecordingWriter failing;
    failing.writeErr = boom;
    ioutil::WriteOnCloser w(failing);
    EXPECT_EQ(w.Close(), boom);
    EXPECT_EQ(failing.closes, 0) << "nothing is closed after a failed empty write";

    RecordingWriter closeFails;
    // Here the empty write succeeds, and the target's close error has to reach the caller.
    closeFails.closeErr = boom;
    ioutil::WriteOnCloser c(closeFails);
    EXPECT_EQ(c.Close(), boom);

    PlainWriter plain;
    ioutil::WriteOnCloser p(plain);
    EXPECT_EQ(p.Close(), Error());
}

TEST(SkipReader, DropsThePrefix) {
    const std::string data = "0123456789abcdefghij";
    struct Case {
        int64_t skip;
        size_t step;  // bytes per underlying read
        std::string want;
    };
    // Skip 13 with reads of 4 ends inside a read's worth of data: 12 bytes go in three reads, one
    // more must still be dropped, and the byte after it kept. Skipping 25 of 20 bytes gives an
    // empty result, not an error.
    const Case cases[] = {
        {0, 100, data},
        {5, 100, data.substr(5)},
        {5, 1, data.substr(5)},
        {13, 4, data.substr(13)},
        {20, 3, ""},
        {25, 7, ""},
    };
    for (const auto& c : cases) {
        TrickleReader src(data, c.step);
        auto r = ioutil::NewSkipReader(src, c.skip);
        auto all = io::ReadAll(r);
        ASSERT_TRUE(all.ok()) << all.err().Message();
        EXPECT_EQ(std::string(all->begin(), all->end()), c.want) << c.skip << "/" << c.step;
    }
}

TEST(SkipReader, EmptyBufferAndFailureWhileSkipping) {
    TrickleReader src("abcdef", 10);
    auto r = ioutil::NewSkipReader(src, 2);
    // An empty buffer gets zero bytes and no error, although the prefix has not been delivered or
    // reached its end.
    auto empty = r.Read({});
    EXPECT_EQ(empty.n, 0u);
    EXPECT_EQ(empty.err, Error());

    const Error boom = Error::New("boom");
    // The source fails at offset 4, before the 6 bytes to skip are through. The caller must get
    // that error with a count of 0, as nothing past the prefix was read.
    TrickleReader failing("abcdefgh", 2, boom, 4);
    auto f = ioutil::NewSkipReader(failing, 6);
    std::vector<uint8_t> buf(8);
    auto res = f.Read(buf);
    EXPECT_EQ(res.n, 0u);
    EXPECT_EQ(res.err, boom);
}

TEST(NopCloser, CloseDoesNothing) {
    RecordingWriter target;
    auto w = ioutil::NopCloser(target);
    ASSERT_EQ(w->Write(bytes("x")).err, Error());
    EXPECT_EQ(w->Close(), Error());
    // Writes reach the target but the close does not, so the target's owner still has to close it.
    EXPECT_EQ(target.closes, 0);
    EXPECT_EQ(target.all(), "x");
}

TEST(AppendFile, AppendsTheWholeSource) {
    TempDir d;
    writeText(d / "dst", "head-");
    // At 1 MiB a time this takes at least four reads, the last with just 17 bytes, so a lost or
    // repeated part would change the result.
    std::string big(3 * 1048576 + 17, 'z');  // more than the 1 MiB buffer
    writeText(d / "src", big);
    EXPECT_EQ(ioutil::AppendFile(d / "dst", d / "src"), Error());
    EXPECT_EQ(readText(d / "dst"), "head-" + big);

    writeText(d / "small", "ab");
    EXPECT_EQ(ioutil::AppendFile(d / "new", d / "small"), Error()) << "a missing destination is created";
    EXPECT_EQ(ioutil::AppendFile(d / "new", d / "small"), Error());
    EXPECT_EQ(readText(d / "new"), "abab");
}

TEST(AppendFile, ReturnsTheFirstFailure) {
    TempDir d;
    writeText(d / "src", "data");
    // Both sides can give ENOENT: first the source is missing, then the directory meant to hold
    // the destination.
    EXPECT_EQ(errnoOf(ioutil::AppendFile(d / "dst", d / "missing")), ENOENT);
    EXPECT_EQ(errnoOf(ioutil::AppendFile(d / "nodir/dst", d / "src")), ENOENT);

    struct Case {
        const char* method;
        int errnum;
    };
    for (const auto& c : {Case{"Write", ENOSPC}, Case{"Write", EIO}, Case{"Read", EIO}, Case{"Open", EMFILE},
                          Case{"Close", EIO}}) {
        FaultSyscalls sys;
        // Limits the fault to the destination, so opening or closing the source is not hit. The
        // destination stays between cases and may hold earlier data, which is harmless because
        // only the errno is compared.
        sys.Fail(c.method, c.errnum, "/dst");
        // The destination is only written, so a Read rule on its path would never match; this case
        // uses a second seam with the rule on the source.
        if (std::string(c.method) == "Read") {
            FaultSyscalls readFails;
            readFails.Fail("Read", c.errnum, "/src");
            EXPECT_EQ(errnoOf(ioutil::AppendFile(d / "dst", d / "src", readFails)), c.errnum);
            continue;
        }
        EXPECT_EQ(errnoOf(ioutil::AppendFile(d / "dst", d / "src", sys)), c.errnum) << c.method;
    }
}

}  // namespace
}  // namespace vorex
