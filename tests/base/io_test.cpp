#include "base/io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "base/bytes_buffer.h"
#include "base/bytes_reader.h"

namespace vorex::io {
namespace {

const Error errSource = Error::New("source failed");
const Error errSink = Error::New("sink failed");

std::string str(std::span<const uint8_t> b) {
    return std::string(b.begin(), b.end());
}
std::string str(const std::vector<uint8_t>& b) {
    return std::string(b.begin(), b.end());
}

// Hands out `data` at most `chunk` bytes per Read. With `eofWithData` the last bytes
// come together with ErrEOF; with `failAfter` set, `fail` replaces the end after that
// many bytes. Records what each Read was given.
class ScriptedReader : public Reader {
public:
    explicit ScriptedReader(std::string data, size_t chunk = SIZE_MAX, bool eofWithData = false)
        : data_(std::move(data)), chunk_(chunk), eofWithData_(eofWithData) {}
    ScriptedReader& FailAt(size_t at, Error err) {
        data_.resize(std::min(at, data_.size()));
        fail_ = std::move(err);
        return *this;
    }
    ReadResult Read(std::span<uint8_t> p) override {
        ++calls;
        lastBuf = p;
        size_t n = std::min({p.size(), chunk_, data_.size() - pos_});
        std::copy_n(data_.data() + pos_, n, p.data());
        pos_ += n;
        Error end = fail_ ? fail_ : ErrEOF;
        if (pos_ == data_.size() && (n == 0 || eofWithData_)) return {n, end};
        return {n, {}};
    }
    int calls = 0;
    std::span<uint8_t> lastBuf;

private:
    std::string data_;
    size_t chunk_;
    bool eofWithData_;
    size_t pos_ = 0;
    Error fail_;
};

// Accepts up to `limit` bytes in total; beyond that it takes what fits and either fails
// with `err` or, when `err` is empty, writes short without saying why (a broken writer).
class LimitedSink : public Writer {
public:
    LimitedSink(size_t limit, Error err) : limit_(limit), err_(std::move(err)) {}
    WriteResult Write(std::span<const uint8_t> p) override {
        size_t n = std::min(p.size(), limit_ - got.size());
        got.append(p.begin(), p.begin() + n);
        if (n < p.size()) return {n, err_};
        return {n, {}};
    }
    std::string got;

private:
    size_t limit_;
    Error err_;
};

class StringSink : public Writer {
public:
    WriteResult Write(std::span<const uint8_t> p) override {
        got.append(p.begin(), p.end());
        ++calls;
        return {p.size(), {}};
    }
    std::string got;
    int calls = 0;
};

// Hides every fast path of the reader it wraps.
class PlainReader : public Reader {
public:
    explicit PlainReader(Reader& r) : r_(r) {}
    ReadResult Read(std::span<uint8_t> p) override { return r_.Read(p); }

private:
    Reader& r_;
};

TEST(IoErrors, TextsAndIdentity) {
    EXPECT_EQ(ErrEOF.Message(), "EOF");
    EXPECT_EQ(ErrUnexpectedEOF.Message(), "unexpected EOF");
    EXPECT_EQ(ErrShortWrite.Message(), "short write");
    EXPECT_EQ(ErrClosedPipe.Message(), "io: read/write on closed pipe");
    EXPECT_EQ(ErrShortBuffer.Message(), "short buffer");
    EXPECT_EQ(ErrNoProgress.Message(), "multiple Read calls return no data or error");
    EXPECT_NE(ErrEOF, Error::New("EOF"));
}

TEST(ReadFull, Cases) {
    struct Case {
        const char* name;
        std::string data;
        size_t chunk;
        bool eofWithData;
        size_t bufSize;
        size_t wantN;
        Error wantErr;
    };
    const std::vector<Case> cases = {
        {"empty source", "", 4, false, 5, 0, ErrEOF},
        {"exact in chunks", "hello", 2, false, 5, 5, {}},
        {"exact with EOF on last bytes", "hello", 5, true, 5, 5, {}},
        {"more than needed", "hello world", 3, false, 5, 5, {}},
        {"partial then end", "hel", 2, false, 5, 3, ErrUnexpectedEOF},
        {"partial with EOF on last bytes", "hel", 3, true, 5, 3, ErrUnexpectedEOF},
        {"empty buffer reads nothing", "hello", 1, false, 0, 0, {}},
        {"one byte at a time", "abcdefgh", 1, false, 8, 8, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedReader r(c.data, c.chunk, c.eofWithData);
        std::vector<uint8_t> buf(c.bufSize);
        ReadResult res = ReadFull(r, buf);
        EXPECT_EQ(res.n, c.wantN);
        EXPECT_EQ(res.err, c.wantErr) << res.err.Message();
        EXPECT_EQ(str(std::span(buf).first(res.n)), c.data.substr(0, res.n));
    }
}

TEST(ReadFull, SourceErrorPassesThroughWithCount) {
    ScriptedReader r("abcdef", 2);
    r.FailAt(4, errSource);
    std::vector<uint8_t> buf(6);
    ReadResult res = ReadFull(r, buf);
    EXPECT_EQ(res.n, 4u);
    EXPECT_EQ(res.err, errSource);
}

TEST(ReadAtLeast, MinimumAndShortBuffer) {
    ScriptedReader r("abcdefgh", 3);
    std::vector<uint8_t> buf(8);
    ReadResult res = ReadAtLeast(r, buf, 4);
    EXPECT_EQ(res.n, 6u);  // two reads of 3; stops once the minimum is met
    EXPECT_FALSE(res.err);

    ReadResult small = ReadAtLeast(r, std::span(buf).first(2), 3);
    EXPECT_EQ(small.n, 0u);
    EXPECT_EQ(small.err, ErrShortBuffer);
    EXPECT_EQ(r.calls, 2);  // the short buffer read nothing
}

TEST(LimitReader, StopsAtLimitWithoutOverreading) {
    struct Case {
        int64_t limit;
        std::string want;
    };
    for (const Case& c : std::vector<Case>{{0, ""}, {-3, ""}, {4, "abcd"}, {10, "abcdef"}}) {
        SCOPED_TRACE(c.limit);
        ScriptedReader src("abcdef", 3);
        LimitedReader lr = LimitReader(src, c.limit);
        auto all = ReadAll(lr);
        ASSERT_TRUE(all.ok());
        EXPECT_EQ(str(*all), c.want);
        if (c.limit >= 0 && c.limit <= 6) {
            EXPECT_EQ(lr.Remaining(), 0);
            // The source still holds what the limit did not take.
            auto rest = ReadAll(src);
            EXPECT_EQ(str(*rest), std::string("abcdef").substr(c.limit));
        }
    }
}

TEST(LimitReader, NeverAsksForMoreThanRemains) {
    ScriptedReader src("abcdefgh");
    LimitedReader lr(src, 3);
    std::vector<uint8_t> buf(100);
    ReadResult r = lr.Read(buf);
    EXPECT_EQ(r.n, 3u);
    EXPECT_EQ(src.lastBuf.size(), 3u);
    ReadResult end = lr.Read(buf);
    EXPECT_EQ(end.n, 0u);
    EXPECT_EQ(end.err, ErrEOF);
    EXPECT_EQ(src.calls, 1);
}

TEST(LimitReadCloser, ClosesTheWrappedStream) {
    struct Closing : ReadCloser {
        BytesReader r{std::vector<uint8_t>{'x', 'y', 'z'}};
        bool* closed;
        explicit Closing(bool* c) : closed(c) {}
        ReadResult Read(std::span<uint8_t> p) override { return r.Read(p); }
        Error Close() override {
            *closed = true;
            return {};
        }
    };
    bool closed = false;
    auto rc = LimitReadCloser(std::make_unique<Closing>(&closed), 2);
    auto all = ReadAll(*rc);
    EXPECT_EQ(str(*all), "xy");
    EXPECT_FALSE(rc->Close());
    EXPECT_TRUE(closed);
}

TEST(SectionReader, ReadsOnlyItsWindow) {
    std::string data = "0123456789";
    BytesReader base(AsBytes(data));
    SectionReader s(base, 2, 5);  // "23456"
    EXPECT_EQ(s.Size(), 5);

    std::vector<uint8_t> buf(3);
    ReadResult r1 = s.Read(buf);
    EXPECT_EQ(str(std::span(buf).first(r1.n)), "234");
    ReadResult r2 = s.Read(buf);
    EXPECT_EQ(str(std::span(buf).first(r2.n)), "56");
    EXPECT_FALSE(r2.err);
    ReadResult r3 = s.Read(buf);
    EXPECT_EQ(r3.n, 0u);
    EXPECT_EQ(r3.err, ErrEOF);
}

TEST(SectionReader, ReadAtCases) {
    std::string data = "0123456789";
    BytesReader base(AsBytes(data));
    SectionReader s(base, 2, 5);
    struct Case {
        int64_t off;
        size_t len;
        std::string want;
        Error err;
    };
    const std::vector<Case> cases = {
        {0, 5, "23456", {}},   // the whole window
        {1, 2, "34", {}},      // inside
        {3, 4, "56", ErrEOF},  // crosses the window's end, not the data's
        {5, 1, "", ErrEOF},    // at the end
        {-1, 1, "", ErrEOF},   // before the start
        {4, 0, "", {}},        // empty buffer inside
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.off);
        std::vector<uint8_t> buf(c.len);
        ReadResult r = s.ReadAt(buf, c.off);
        EXPECT_EQ(str(std::span(buf).first(r.n)), c.want);
        EXPECT_EQ(r.err, c.err) << r.err.Message();
    }
}

TEST(SectionReader, SeekAndLargeLength) {
    std::string data = "0123456789";
    BytesReader base(AsBytes(data));
    SectionReader s(base, 2, 5);
    SeekResult sr = s.Seek(-2, SeekEnd);
    EXPECT_EQ(sr.off, 3);
    std::vector<uint8_t> buf(10);
    ReadResult r = s.Read(buf);
    EXPECT_EQ(str(std::span(buf).first(r.n)), "56");
    EXPECT_EQ(s.Seek(-1, SeekStart).err, ErrOffset);
    EXPECT_EQ(s.Seek(0, static_cast<Whence>(7)).err, ErrWhence);
    EXPECT_EQ(s.Seek(1, SeekStart).off, 1);
    EXPECT_EQ(s.Seek(1, SeekCurrent).off, 2);
    r = s.Read(buf);
    EXPECT_EQ(str(std::span(buf).first(r.n)), "456");

    // A length that would overflow the end offset reads to the end of the data.
    SectionReader all(base, 4, INT64_MAX);
    auto rest = ReadAll(all);
    EXPECT_EQ(str(*rest), "456789");
}

TEST(MultiReader, ConcatenatesAndSkipsEmptyParts) {
    ScriptedReader a("ab", 1), empty(""), b("cde", 2, true), c("f", 1, true);
    MultiReader mr({&a, &empty, &b, &c});
    std::string got;
    std::vector<uint8_t> buf(10);
    for (;;) {
        ReadResult r = mr.Read(buf);
        got += str(std::span(buf).first(r.n));
        if (r.err == ErrEOF) {
            // Only the last part's end is the end: "f" came with it.
            EXPECT_EQ(got, "abcdef");
            break;
        }
        ASSERT_FALSE(r.err) << r.err.Message();
    }
    ReadResult again = mr.Read(buf);
    EXPECT_EQ(again.n, 0u);
    EXPECT_EQ(again.err, ErrEOF);
}

TEST(MultiReader, ErrorIsReturnedAndTheSamePartIsAskedAgain) {
    // Fails once with an error, then gives "z" and the end.
    struct Flaky : Reader {
        int calls = 0;
        ReadResult Read(std::span<uint8_t> p) override {
            if (++calls == 1) return {0, errSource};
            if (calls == 2) {
                p[0] = 'z';
                return {1, ErrEOF};
            }
            return {0, ErrEOF};
        }
    } flaky;
    std::vector<std::unique_ptr<Reader>> owned;
    owned.push_back(std::make_unique<StringReader>("x"));
    MultiReader inner(std::move(owned));
    MultiReader mr({&inner, &flaky});
    std::vector<uint8_t> buf(4);
    ReadResult r = mr.Read(buf);
    EXPECT_EQ(str(std::span(buf).first(r.n)), "x");
    EXPECT_FALSE(r.err);
    r = mr.Read(buf);
    EXPECT_EQ(r.err, errSource);
    r = mr.Read(buf);
    EXPECT_EQ(str(std::span(buf).first(r.n)), "z");
    EXPECT_EQ(r.err, ErrEOF);
}

TEST(TeeReader, WritesWhatItReads) {
    ScriptedReader src("hello world", 4);
    StringSink sink;
    TeeReader tee(src, sink);
    auto all = ReadAll(tee);
    EXPECT_EQ(str(*all), "hello world");
    EXPECT_EQ(sink.got, "hello world");
}

TEST(TeeReader, WriteFailureBecomesTheReadError) {
    struct Case {
        Error sinkErr;
        Error want;
    };
    for (const Case& c : std::vector<Case>{{errSink, errSink}, {Error(), ErrShortWrite}}) {
        ScriptedReader src("abcdef", 4);
        LimitedSink sink(2, c.sinkErr);
        TeeReader tee(src, sink);
        std::vector<uint8_t> buf(8);
        ReadResult r = tee.Read(buf);
        EXPECT_EQ(r.n, 2u);
        EXPECT_EQ(r.err, c.want);
    }
}

TEST(MultiWriter, WritesToAllAndStopsAtTheFirstFailure) {
    StringSink a, c;
    LimitedSink b(3, Error());
    MultiWriter ok({&a, &c});
    WriteResult w = WriteString(ok, "data");
    EXPECT_EQ(w.n, 4u);
    EXPECT_FALSE(w.err);
    EXPECT_EQ(a.got, "data");
    EXPECT_EQ(c.got, "data");

    MultiWriter broken({&a, &b, &c});
    w = WriteString(broken, "more");
    EXPECT_EQ(w.n, 3u);
    EXPECT_EQ(w.err, ErrShortWrite);
    EXPECT_EQ(a.got, "datamore");
    EXPECT_EQ(c.got, "data");  // never reached
}

TEST(Copy, CopiesToTheEndWithoutReportingIt) {
    for (bool eofWithData : {false, true}) {
        std::string data(100000, '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
        ScriptedReader src(data, 5000, eofWithData);
        StringSink sink;
        CopyResult res = Copy(sink, src);
        EXPECT_EQ(res.n, 100000);
        EXPECT_FALSE(res.err);
        EXPECT_EQ(sink.got, data);
    }
}

TEST(Copy, WriterFailures) {
    struct Case {
        const char* name;
        bool viaWriterTo;
        Error sinkErr;
        Error want;
    };
    const std::vector<Case> cases = {
        {"failing writer", false, errSink, errSink},
        {"short writer", false, Error(), ErrShortWrite},
        {"failing writer, byte reader", true, errSink, errSink},
        {"short writer, byte reader", true, Error(), ErrShortWrite},
    };
    std::string data = "0123456789abcdef";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LimitedSink sink(10, c.sinkErr);
        StringReader bytes(data);
        ScriptedReader chunks(data, 4);
        Reader& src = c.viaWriterTo ? static_cast<Reader&>(bytes) : chunks;
        CopyResult res = Copy(sink, src);
        EXPECT_EQ(res.n, 10);
        EXPECT_EQ(res.err, c.want);
        EXPECT_EQ(sink.got, "0123456789");
    }
}

TEST(Copy, WriterClaimingTooMuchIsAnError) {
    struct Liar : Writer {
        WriteResult Write(std::span<const uint8_t> p) override { return {p.size() + 1, {}}; }
    } liar;
    ScriptedReader src("abc");
    CopyResult res = Copy(liar, src);
    EXPECT_EQ(res.n, 0);
    EXPECT_EQ(res.err, ErrInvalidWrite);
}

TEST(Copy, SourceErrorAfterData) {
    ScriptedReader src("abcdef", 4, true);
    src.FailAt(6, errSource);
    StringSink sink;
    CopyResult res = Copy(sink, src);
    EXPECT_EQ(res.n, 6);
    EXPECT_EQ(res.err, errSource);
    EXPECT_EQ(sink.got, "abcdef");
}

TEST(Copy, UsesFastPathsWhenPresent) {
    // A byte reader hands its whole rest over in one Write.
    StringReader src(std::string(100000, 'q'));
    StringSink sink;
    CopyResult res = Copy(sink, src);
    EXPECT_EQ(res.n, 100000);
    EXPECT_EQ(sink.calls, 1);

    // A byte buffer reads straight into its storage.
    ScriptedReader chunks("xyz", 1);
    BytesBuffer buf;
    res = Copy(buf, chunks);
    EXPECT_EQ(res.n, 3);
    EXPECT_EQ(buf.String(), "xyz");
}

TEST(Copy, LimitedSourceGetsASmallBuffer) {
    ScriptedReader src("abcdefgh");
    LimitedReader lr(src, 5);
    StringSink sink;
    CopyResult res = Copy(sink, lr);
    EXPECT_EQ(res.n, 5);
    EXPECT_EQ(src.lastBuf.size(), 5u);
}

TEST(CopyBuffer, UsesTheCallersBuffer) {
    ScriptedReader src("abcdefghij");
    StringSink sink;
    std::vector<uint8_t> buf(3);
    CopyResult res = CopyBuffer(sink, src, buf);
    EXPECT_EQ(res.n, 10);
    EXPECT_FALSE(res.err);
    EXPECT_EQ(sink.got, "abcdefghij");
    EXPECT_EQ(src.lastBuf.data(), buf.data());
    EXPECT_EQ(src.lastBuf.size(), 3u);

    ScriptedReader src2("x");
    EXPECT_EQ(CopyBuffer(sink, src2, {}).err, ErrShortBuffer);
}

TEST(CopyN, ExactOrEOF) {
    struct Case {
        std::string data;
        int64_t n;
        int64_t wantN;
        Error wantErr;
    };
    const std::vector<Case> cases = {
        {"abcdef", 4, 4, {}},
        {"abcdef", 6, 6, {}},
        {"abc", 6, 3, ErrEOF},
        {"abc", 0, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        ScriptedReader src(c.data, 2);
        StringSink sink;
        CopyResult res = CopyN(sink, src, c.n);
        EXPECT_EQ(res.n, c.wantN);
        EXPECT_EQ(res.err, c.wantErr);
        EXPECT_EQ(sink.got, c.data.substr(0, c.wantN));
    }
}

TEST(ReadAll, ReadsEverythingOrFails) {
    std::string big(5000, 'b');
    ScriptedReader src(big, 700);
    auto all = ReadAll(src);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(str(*all), big);

    ScriptedReader empty("");
    auto none = ReadAll(empty);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());

    ScriptedReader failing("abcdef", 2);
    failing.FailAt(4, errSource);
    EXPECT_EQ(ReadAll(failing).err(), errSource);

    ScriptedReader failing2("abcdef", 2);
    failing2.FailAt(4, errSource);
    std::vector<uint8_t> out = {'>'};
    EXPECT_EQ(ReadAllInto(failing2, out), errSource);
    EXPECT_EQ(str(out), ">abcd");
}

TEST(Discard, DropsEverythingAndCountsIt) {
    EXPECT_EQ(WriteString(Discard, "abc").n, 3u);
    ScriptedReader src(std::string(100000, 'd'), 3000);
    CopyResult res = Copy(Discard, src);
    EXPECT_EQ(res.n, 100000);
    EXPECT_FALSE(res.err);

    ScriptedReader failing("abcdef", 2);
    failing.FailAt(5, errSource);
    res = Copy(Discard, failing);
    EXPECT_EQ(res.n, 5);
    EXPECT_EQ(res.err, errSource);
}

TEST(NopCloser, ReadsThroughAndClosesNothing) {
    StringReader s("abc");
    auto borrowed = NopCloser(s);
    EXPECT_EQ(str(*ReadAll(*borrowed)), "abc");
    EXPECT_FALSE(borrowed->Close());

    auto owned = NopCloser(std::make_unique<StringReader>("xyz"));
    EXPECT_FALSE(owned->Close());
    EXPECT_EQ(str(*ReadAll(*owned)), "xyz");
}

TEST(BytesReader, ReadSeekAndLengths) {
    std::vector<uint8_t> data = {'a', 'b', 'c', 'd', 'e'};
    BytesReader r(data);  // borrows
    EXPECT_EQ(r.Size(), 5);
    std::vector<uint8_t> buf(2);
    ReadResult res = r.Read(buf);
    EXPECT_EQ(str(buf), "ab");
    EXPECT_EQ(r.Len(), 3u);
    EXPECT_EQ(r.Seek(-1, SeekEnd).off, 4);
    res = r.Read(buf);
    EXPECT_EQ(res.n, 1u);
    EXPECT_EQ(buf[0], 'e');
    res = r.Read(buf);
    EXPECT_EQ(res.err, ErrEOF);
    EXPECT_EQ(r.Len(), 0u);

    EXPECT_EQ(r.Seek(10, SeekStart).off, 10);  // past the end is allowed; reads end
    EXPECT_EQ(r.Read(buf).err, ErrEOF);
    EXPECT_EQ(r.Len(), 0u);
    EXPECT_EQ(r.Seek(-11, SeekCurrent).err, ErrOffset);
    EXPECT_EQ(r.Seek(0, static_cast<Whence>(3)).err, ErrWhence);

    r.Rewind();
    EXPECT_EQ(r.Len(), 5u);
    r.Reset(std::vector<uint8_t>{'z'});
    EXPECT_EQ(r.Size(), 1);
    EXPECT_EQ(str(*ReadAll(r)), "z");
}

// Lent views share the cursor with Read, end with ErrEOF, and come through a
// NopCloser; a reader that keeps no bytes in memory lends nothing.
TEST(BytesReader, LendsViewsOfItsBytes) {
    std::vector<uint8_t> data = {'a', 'b', 'c', 'd', 'e', 'f', 'g'};
    BytesReader r(data);
    ASSERT_EQ(r.AsLender(), &r);
    auto v = r.Next(3);
    EXPECT_FALSE(v.err);
    EXPECT_EQ(v.bytes.data(), data.data()) << "a view, not a copy";
    EXPECT_EQ(v.bytes.size(), 3u);
    std::vector<uint8_t> buf(2);
    EXPECT_EQ(r.Read(buf).n, 2u);
    EXPECT_EQ(str(buf), "de");
    v = r.Next(100);
    EXPECT_EQ(std::string(v.bytes.begin(), v.bytes.end()), "fg");
    v = r.Next(1);
    EXPECT_TRUE(v.bytes.empty());
    EXPECT_EQ(v.err, ErrEOF);

    BytesReader inner(data);
    auto nop = NopCloser(inner);
    ASSERT_EQ(nop->AsLender(), &inner);
    auto owned = NopCloser(std::make_unique<StringReader>("xyz"));
    ASSERT_NE(owned->AsLender(), nullptr);
    v = owned->AsLender()->Next(2);
    EXPECT_EQ(std::string(v.bytes.begin(), v.bytes.end()), "xy");
    EXPECT_EQ(str(*ReadAll(*owned)), "z");

    ScriptedReader plain("abc", 1);
    EXPECT_EQ(plain.AsLender(), nullptr);
}

TEST(BytesReader, ReadAtIgnoresTheCursor) {
    StringReader r("0123456789");
    std::vector<uint8_t> buf(4);
    (void)r.Read(buf);
    struct Case {
        int64_t off;
        std::string want;
        Error err;
    };
    for (const Case& c : std::vector<Case>{
             {0, "0123", {}}, {6, "6789", {}}, {8, "89", ErrEOF}, {10, "", ErrEOF}, {-1, "", ErrOffset}}) {
        SCOPED_TRACE(c.off);
        ReadResult res = r.ReadAt(buf, c.off);
        EXPECT_EQ(str(std::span(buf).first(res.n)), c.want);
        EXPECT_EQ(res.err, c.err);
    }
    EXPECT_EQ(r.Len(), 6u);
}

TEST(BytesReader, MovedOwnerKeepsItsData) {
    // A short string sits inside the object, so a moved reader must not view the old one.
    StringReader a("short");
    std::vector<uint8_t> buf(2);
    (void)a.Read(buf);
    StringReader b(std::move(a));
    EXPECT_EQ(str(*ReadAll(b)), "ort");
    EXPECT_EQ(a.Len(), 0u);  // NOLINT(bugprone-use-after-move): moved-from is empty

    BytesReader c(std::vector<uint8_t>{'v', 'w'});
    BytesReader d;
    d = std::move(c);
    EXPECT_EQ(str(*ReadAll(d)), "vw");
}

TEST(BytesBuffer, QueueOfBytes) {
    BytesBuffer b;
    std::vector<uint8_t> buf(4);
    ReadResult r = b.Read(buf);
    EXPECT_EQ(r.err, ErrEOF);
    EXPECT_FALSE(b.Read({}).err);

    EXPECT_EQ(b.WriteString("hello ").n, 6u);
    b.WriteByte('w');
    EXPECT_EQ(b.String(), "hello w");
    EXPECT_EQ(b.Len(), 7u);
    r = b.Read(buf);
    EXPECT_EQ(str(buf), "hell");
    EXPECT_EQ(str(b.Bytes()), "o w");
    (void)b.WriteString("orld");
    EXPECT_EQ(str(*ReadAll(b)), "o world");
    EXPECT_EQ(b.Read(buf).err, ErrEOF);

    // Still usable after reaching its end.
    (void)b.WriteString("again");
    b.Truncate(3);
    EXPECT_EQ(b.String(), "aga");
    b.Skip(1);
    EXPECT_EQ(b.String(), "ga");
    b.Reset();
    EXPECT_EQ(b.Len(), 0u);
    size_t cap = b.Cap();
    (void)b.WriteString("x");
    EXPECT_EQ(b.Cap(), cap);  // storage kept
}

TEST(BytesBuffer, InterleavedWritesAndReadsKeepOrder) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    BytesBuffer b;
    std::deque<uint8_t> want;
    uint8_t next = 0;
    std::vector<uint8_t> chunk, out(5000);
    for (int step = 0; step < 2000; ++step) {
        if (rng() % 2) {
            chunk.resize(rng() % 3000);
            for (auto& c : chunk) want.push_back(c = next++);
            ASSERT_EQ(b.Write(chunk).n, chunk.size());
        } else {
            ReadResult r = b.Read(std::span(out).first(rng() % out.size() + 1));
            ASSERT_EQ(r.n, std::min(want.size(), r.n));
            for (size_t i = 0; i < r.n; ++i) {
                ASSERT_EQ(out[i], want.front());
                want.pop_front();
            }
        }
        ASSERT_EQ(b.Len(), want.size());
    }
}

TEST(BytesBuffer, WriteToAndReadFrom) {
    BytesBuffer b;
    ScriptedReader src(std::string(3000, 'r'), 100);
    CopyResult res = b.ReadFrom(src);
    EXPECT_EQ(res.n, 3000);
    EXPECT_FALSE(res.err);
    EXPECT_EQ(b.Len(), 3000u);

    LimitedSink sink(1000, errSink);
    res = b.WriteTo(sink);
    EXPECT_EQ(res.n, 1000);
    EXPECT_EQ(res.err, errSink);
    EXPECT_EQ(b.Len(), 2000u);  // what the sink took is consumed, the rest stays

    StringSink all;
    res = b.WriteTo(all);
    EXPECT_EQ(res.n, 2000);
    EXPECT_EQ(b.Len(), 0u);

    ScriptedReader failing("abc", 1);
    failing.FailAt(2, errSource);
    res = b.ReadFrom(failing);
    EXPECT_EQ(res.n, 2);
    EXPECT_EQ(res.err, errSource);
    EXPECT_EQ(b.String(), "ab");
}

TEST(StringReader, IsAPlainReaderToo) {
    StringReader s("through a plain reader");
    PlainReader plain(s);
    StringSink sink;
    CopyResult res = Copy(sink, plain);
    EXPECT_EQ(res.n, 22);
    EXPECT_EQ(sink.got, "through a plain reader");
}

}  // namespace
}  // namespace vorex::io
