/*
 * Checks an in-memory pipe whose write end blocks until a reader has taken the bytes or one of the
 * ends closes. For that reason the tests put the writer on its own thread, consume on the main
 * thread or a second helper, and look at shared results only after the join. Most cases turn on
 * what the other end sees after a close: bytes taken so far still count, the first close error
 * sticks, and a clean writer close reads as ErrEOF. The rest cover WriteTo, which lends the
 * writer's memory straight to a destination. A set Error tests as true, so EXPECT_FALSE on a call
 * means it succeeded.
 */
#include "base/pipe.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes_buffer.h"

namespace vorex::io {
namespace {

// Neither value is one the pipe reports by itself, so seeing it at one end shows that it was
// passed on from the other end's close.
const Error errWriterGaveUp = Error::New("writer gave up");
const Error errReaderGaveUp = Error::New("reader gave up");

std::string str(std::span<const uint8_t> b) {
    return std::string(b.begin(), b.end());
}

// Reads until the end or an error, `bufSize` bytes at a time.
struct Drained {
    std::string data;
    Error err;
    int reads = 0;
};
// Bytes are kept before the error is looked at, so data that arrives together with an error is not
// lost. Only reads that brought bytes are counted, which leaves out the final one that just
// reports the end.
Drained drain(Reader& r, size_t bufSize) {
    Drained d;
    std::vector<uint8_t> buf(bufSize);
    for (;;) {
        ReadResult res = r.Read(buf);
        d.data += str(std::span(buf).first(res.n));
        if (res.n > 0) ++d.reads;
        if (res.err) {
            d.err = res.err;
            return d;
        }
    }
}

TEST(Pipe, ReaderCloseFailsPendingAndLaterWrites) {
    auto [r, w] = Pipe();
    WriteResult pending;
    // The lambda holds its own copy of the write end and fills pending by reference, so pending
    // may be read only after the join.
    std::thread writer([&, w = w] { pending = WriteString(*w, "0123456789"); });
    // Taking some bytes proves the write is in progress.
    std::array<uint8_t, 3> buf{};
    ReadResult got = ReadFull(*r, buf);
    ASSERT_FALSE(got.err);
    EXPECT_EQ(str(buf), "012");
    EXPECT_FALSE(r->Close());
    writer.join();
    // Three of the ten bytes were taken before the close, and the writer learns exactly that count
    // along with the error.
    EXPECT_EQ(pending.n, 3u);
    EXPECT_EQ(pending.err, ErrClosedPipe);
    EXPECT_EQ(pending.err.Message(), "io: read/write on closed pipe");

    WriteResult later = WriteString(*w, "more");
    EXPECT_EQ(later.n, 0u);
    EXPECT_EQ(later.err, ErrClosedPipe);
    // The reader's own end is closed too, so a read there fails instead of waiting for bytes.
    EXPECT_EQ(r->Read(buf).err, ErrClosedPipe);
}

TEST(Pipe, ReaderCloseWithErrorReachesTheWriter) {
    auto [r, w] = Pipe();
    EXPECT_FALSE(r->CloseWithError(errReaderGaveUp));
    EXPECT_FALSE(r->CloseWithError(Error::New("second")));  // the first one sticks
    WriteResult res = WriteString(*w, "x");
    EXPECT_EQ(res.n, 0u);
    EXPECT_EQ(res.err, errReaderGaveUp);
}

TEST(Pipe, WriterCloseWithErrorComesAfterTheBytes) {
    auto [r, w] = Pipe();
    std::thread writer([w = w] {
        EXPECT_FALSE(WriteString(*w, "hello").err);
        EXPECT_FALSE(w->CloseWithError(errWriterGaveUp));
        EXPECT_FALSE(w->CloseWithError(Error::New("second")));
    });
    Drained d = drain(*r, 2);
    writer.join();
    EXPECT_EQ(d.data, "hello");
    // Five bytes through a buffer of two arrive as 2, 2 and 1, and the read that carries only the
    // error is not counted.
    EXPECT_EQ(d.reads, 3);
    EXPECT_EQ(d.err, errWriterGaveUp);
    // The error stays for every later read.
    std::array<uint8_t, 1> buf{};
    EXPECT_EQ(r->Read(buf).err, errWriterGaveUp);
}

TEST(Pipe, WriterCloseGivesEOFAfterAllBytes) {
    auto [r, w] = Pipe();
    std::thread writer([w = w] {
        for (int i = 0; i < 100; ++i) EXPECT_FALSE(WriteString(*w, std::to_string(i) + ",").err);
        EXPECT_FALSE(w->Close());
    });
    BytesBuffer got;
    CopyResult res = Copy(got, *r);
    writer.join();
    // Copy takes ErrEOF as the normal end and reports no error, unlike drain, which hands ErrEOF
    // to its caller.
    EXPECT_FALSE(res.err);
    std::string want;
    for (int i = 0; i < 100; ++i) want += std::to_string(i) + ",";
    EXPECT_EQ(got.String(), want);

    EXPECT_EQ(WriteString(*w, "late").err, ErrClosedPipe);
}

TEST(Pipe, LargeWriteArrivesInOrderAcrossManyReads) {
    auto [r, w] = Pipe();
    std::vector<uint8_t> data(1 << 20);
    // The low byte of i * 31 alone repeats every 256 bytes. Adding i >> 8 shifts each following
    // block of 256, so swapped neighbouring blocks would show up in the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
    WriteResult wr;
    std::thread writer([&, w = w] {
        wr = w->Write(data);
        EXPECT_FALSE(w->Close());
    });
    Drained d = drain(*r, 1000);  // not a divisor of the write
    writer.join();
    EXPECT_EQ(wr.n, data.size());
    EXPECT_FALSE(wr.err);
    EXPECT_EQ(d.err, ErrEOF);
    // Rounds up: 1048576 bytes make 1048 full reads and a last one of 576, so 1049.
    EXPECT_EQ(d.reads, static_cast<int>((data.size() + 999) / 1000));
    ASSERT_EQ(d.data.size(), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), reinterpret_cast<const uint8_t*>(d.data.data())));
}

TEST(Pipe, ConcurrentWritesStayWhole) {
    auto [r, w] = Pipe();
    constexpr int kWriters = 4, kBlocks = 500, kBlock = 100;
    std::vector<std::thread> writers;
    for (int id = 0; id < kWriters; ++id) {
        writers.emplace_back([id, w = w] {
            std::vector<uint8_t> block(kBlock, static_cast<uint8_t>('a' + id));
            for (int i = 0; i < kBlocks; ++i) EXPECT_FALSE(w->Write(block).err);
        });
    }
    // Closing must wait for all writers, since a write after the close would fail. It needs a
    // thread of its own because the writers finish only while the main thread drains.
    std::thread closer([&, w = w] {
        for (auto& t : writers) t.join();
        EXPECT_FALSE(w->Close());
    });
    // A block of 100 bytes needs at least three reads of up to 37, so a pipe that let another
    // writer in between reads would mix the blocks.
    Drained d = drain(*r, 37);
    closer.join();
    EXPECT_EQ(d.err, ErrEOF);
    ASSERT_EQ(d.data.size(), size_t{kWriters * kBlocks * kBlock});
    std::array<int, kWriters> counts{};
    for (size_t off = 0; off < d.data.size(); off += kBlock) {
        char c = d.data[off];
        ASSERT_EQ(d.data.substr(off, kBlock), std::string(kBlock, c)) << "block at " << off << " interleaved";
        ++counts[c - 'a'];
    }
    for (int n : counts) EXPECT_EQ(n, kBlocks);
}

// An end that is destroyed without Close counts as closed with ErrClosedPipe. The reader must not
// get ErrEOF there, or a cut-off stream would pass for a complete one.
TEST(Pipe, DroppedEndsNeverHangOrLookClean) {
    {
        auto [r, w] = Pipe();
        w.reset();  // the writer went away without Close
        std::array<uint8_t, 4> buf{};
        EXPECT_EQ(r->Read(buf).err, ErrClosedPipe);
    }
    {
        auto [r, w] = Pipe();
        WriteResult pending;
        std::thread writer([&, w = w] { pending = WriteString(*w, "abcdef"); });
        std::array<uint8_t, 2> buf{};
        ASSERT_FALSE(ReadFull(*r, buf).err);
        // This is the only handle to the read end, so the reset destroys it while four bytes are
        // still on offer.
        r.reset();  // the reader went away mid-write
        writer.join();
        EXPECT_EQ(pending.n, 2u);
        EXPECT_EQ(pending.err, ErrClosedPipe);
    }
}

TEST(Pipe, EmptyReadsAndWritesReturnAtOnce) {
    auto [r, w] = Pipe();
    WriteResult wr = w->Write({});
    EXPECT_EQ(wr.n, 0u);
    EXPECT_FALSE(wr.err);
    ReadResult rr = r->Read({});
    EXPECT_EQ(rr.n, 0u);
    EXPECT_FALSE(rr.err);
    EXPECT_FALSE(w->Close());
    // The closed state is reported even for an empty buffer, so an empty read returns no error
    // only while the pipe is open.
    EXPECT_EQ(r->Read({}).err, ErrEOF);
    EXPECT_EQ(w->Write({}).err, ErrClosedPipe);
}

TEST(Pipe, CloseFromAThirdThreadUnblocksAWaitingReader) {
    auto [r, w] = Pipe();
    ReadResult res;
    std::thread reader([&, r = r] {
        std::array<uint8_t, 8> buf{};
        res = r->Read(buf);
    });
    // The close may come before or after the reader starts to wait. Both orders give the same
    // result because the error stays, so no synchronisation is needed. The main thread keeps its
    // copy of w, so the end is not merely dropped.
    std::thread([w = w] { EXPECT_FALSE(w->CloseWithError(errWriterGaveUp)); }).join();
    reader.join();
    EXPECT_EQ(res.n, 0u);
    EXPECT_EQ(res.err, errWriterGaveUp);
}

// A destination that keeps what it is given and where it came from, and can
// run a hook inside its Write.
class recordingWriter final : public Writer {
public:
    WriteResult Write(std::span<const uint8_t> p) override {
        // A hook replaces the recording altogether: origins and data stay untouched, and the
        // hook's result goes back to the pipe.
        if (onWrite) return onWrite(p);
        origins.push_back(p.data());
        data += str(p);
        return {p.size(), {}};
    }
    std::function<WriteResult(std::span<const uint8_t>)> onWrite;
    std::vector<const uint8_t*> origins;
    std::string data;
};

TEST(Pipe, WriteToHandsOnTheWritersOwnBytes) {
    struct Case {
        std::string name;
        Error closeWith;  // empty: a clean close
        Error want;       // what WriteTo reports after the bytes
    };
    const std::vector<Case> cases = {
        {"clean end", Error(), Error()},
        {"writer's error", errWriterGaveUp, errWriterGaveUp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [r, w] = Pipe();
        // Offering a WriterTo lets Copy skip a buffer of its own, which the pointer checks below
        // depend on.
        ASSERT_NE(r->AsWriterTo(), nullptr);
        // Both strings live outside the thread and are not changed, so their addresses can still
        // be compared after the join.
        const std::string first(100000, 'a'), second = "tail";
        std::thread writer([&, w = w] {
            EXPECT_EQ(WriteString(*w, first).n, first.size());
            EXPECT_EQ(WriteString(*w, second).n, second.size());
            EXPECT_FALSE(w->CloseWithError(c.closeWith));
        });
        recordingWriter dst;
        CopyResult res = Copy(dst, *r);
        writer.join();
        EXPECT_EQ(res.n, static_cast<int64_t>(first.size() + second.size()));
        EXPECT_EQ(res.err, c.want);
        EXPECT_EQ(dst.data, first + second);
        // Each Write arrived whole, from the writer's own memory.
        ASSERT_EQ(dst.origins.size(), 2u);
        EXPECT_EQ(dst.origins[0], reinterpret_cast<const uint8_t*>(first.data()));
        EXPECT_EQ(dst.origins[1], reinterpret_cast<const uint8_t*>(second.data()));
    }
}

TEST(Pipe, WriteToStopsAtAFailedWriteAndLeavesTheRestOffered) {
    auto [r, w] = Pipe();
    WriteResult wr;
    std::thread writer([&, w = w] {
        wr = WriteString(*w, "0123456789");
        EXPECT_FALSE(w->Close());
    });
    recordingWriter dst;
    dst.onWrite = [](std::span<const uint8_t> p) -> WriteResult {
        EXPECT_EQ(str(p), "0123456789");
        return {4, errReaderGaveUp};
    };
    // The destination takes four bytes and fails, so WriteTo reports 4 and the destination's
    // error. The pipe stays open and the writer keeps waiting with the other six.
    CopyResult res = r->WriteTo(dst);
    EXPECT_EQ(res.n, 4);
    EXPECT_EQ(res.err, errReaderGaveUp);
    // The bytes the destination refused are still there for a plain Read.
    Drained d = drain(*r, 3);
    writer.join();
    EXPECT_EQ(d.data, "456789");
    EXPECT_EQ(d.err, ErrEOF);
    // The writer sees one complete write of ten bytes, 4 through WriteTo and 6 through Read, and
    // nothing of the destination's failure.
    EXPECT_EQ(wr.n, 10u);
    EXPECT_FALSE(wr.err);

    // A destination that claims more than it was given, or less without a reason.
    for (size_t claimed : {size_t{11}, size_t{3}}) {
        auto [r2, w2] = Pipe();
        std::thread t([w2 = w2] { (void)WriteString(*w2, "0123456789"); });
        recordingWriter bad;
        bad.onWrite = [claimed](std::span<const uint8_t>) -> WriteResult { return {claimed, {}}; };
        CopyResult got = r2->WriteTo(bad);
        // Of ten bytes offered, a claim of 11 is impossible and counts as 0 with ErrInvalidWrite.
        // A claim of 3 without an error counts as 3 with ErrShortWrite.
        EXPECT_EQ(got.err, claimed > 10 ? ErrInvalidWrite : ErrShortWrite);
        EXPECT_EQ(got.n, claimed > 10 ? 0 : 3);
        // The writer may still be waiting with untaken bytes, and the close lets it return so that
        // the join ends.
        EXPECT_FALSE(r2->Close());
        t.join();
    }
}

// While a destination uses the lent span, Write must not return, whatever happens to the ends,
// because its caller may then overwrite the memory. Here the caller does so with X characters,
// which would turn up in seen.
TEST(Pipe, WriterWaitsForALentSpanEvenAfterAClose) {
    auto [r, w] = Pipe();
    std::atomic<bool> entered{false}, release{false}, writerBack{false};
    std::string buf = "payload";
    WriteResult wr;
    std::thread writer([&, w = w] {
        wr = WriteString(*w, buf);
        writerBack = true;
        buf.assign(buf.size(), 'X');  // the caller reuses its memory once Write is back
    });
    recordingWriter dst;
    std::string seen;
    bool backTooEarly = false;
    dst.onWrite = [&](std::span<const uint8_t> p) -> WriteResult {
        entered = true;
        while (!release) std::this_thread::yield();
        // Gives a writer that was let go too early time to set writerBack and overwrite buf before
        // both are looked at.
        for (int i = 0; i < 1000; ++i) std::this_thread::yield();
        backTooEarly = writerBack.load();
        seen = str(p);
        return {p.size(), {}};
    };
    std::thread copier([&, r = r] { (void)r->WriteTo(dst); });
    while (!entered) std::this_thread::yield();
    // Both ends closed from elsewhere while the destination still uses the span.
    EXPECT_FALSE(r->CloseWithError(errReaderGaveUp));
    EXPECT_FALSE(w->CloseWithError(errWriterGaveUp));
    release = true;
    copier.join();
    writer.join();
    EXPECT_FALSE(backTooEarly);
    EXPECT_EQ(seen, "payload");
    // The destination accepted all seven bytes, so the write counts them although both ends were
    // closed meanwhile.
    EXPECT_EQ(wr.n, buf.size());
}

}  // namespace
}  // namespace vorex::io
