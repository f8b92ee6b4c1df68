#include "base/pipe.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes_buffer.h"

namespace vorex::io {
namespace {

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
    std::thread writer([&, w = w] { pending = WriteString(*w, "0123456789"); });
    // Taking some bytes proves the write is in progress.
    std::array<uint8_t, 3> buf{};
    ReadResult got = ReadFull(*r, buf);
    ASSERT_FALSE(got.err);
    EXPECT_EQ(str(buf), "012");
    EXPECT_FALSE(r->Close());
    writer.join();
    EXPECT_EQ(pending.n, 3u);
    EXPECT_EQ(pending.err, ErrClosedPipe);
    EXPECT_EQ(pending.err.Message(), "io: read/write on closed pipe");

    WriteResult later = WriteString(*w, "more");
    EXPECT_EQ(later.n, 0u);
    EXPECT_EQ(later.err, ErrClosedPipe);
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
    EXPECT_FALSE(res.err);
    std::string want;
    for (int i = 0; i < 100; ++i) want += std::to_string(i) + ",";
    EXPECT_EQ(got.String(), want);

    EXPECT_EQ(WriteString(*w, "late").err, ErrClosedPipe);
}

TEST(Pipe, LargeWriteArrivesInOrderAcrossManyReads) {
    auto [r, w] = Pipe();
    std::vector<uint8_t> data(1 << 20);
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
    std::thread closer([&, w = w] {
        for (auto& t : writers) t.join();
        EXPECT_FALSE(w->Close());
    });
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
    std::thread([w = w] { EXPECT_FALSE(w->CloseWithError(errWriterGaveUp)); }).join();
    reader.join();
    EXPECT_EQ(res.n, 0u);
    EXPECT_EQ(res.err, errWriterGaveUp);
}

}  // namespace
}  // namespace vorex::io
