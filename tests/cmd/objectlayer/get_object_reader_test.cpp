/*
 * Checks how an object read is planned and then carried out. NewGetObjectReader turns a range and
 * the object's metadata into a window of stored bytes (offset and length) and a builder, fn. The
 * caller fetches that window, hands it to fn with its own clean-ups and reads plain bytes from the
 * result. Plain, compressed and encrypted objects go through the same two steps. Clean-ups from
 * both steps run once, last added first, whether the read fails, reaches its end or is closed. The
 * final tests cover the compressing reader of the upload side.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "base/bytes_buffer.h"
#include "base/bytes_reader.h"
#include "base/http/header.h"
#include "base/pipe.h"
#include "cmd/object/compression.h"
#include "cmd/objectlayer/httprange.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/objectlayer/object_decryption.h"
#include "pkg/snappy/stream.h"

namespace vorex {
namespace {

// Makes n bytes of repeated words, which compress well. The seed fixes the engine's sequence, so
// the same arguments give the same bytes on each run. Whole words are added until n is reached,
// then resize cuts the last one short.
std::vector<uint8_t> textLike(size_t n, uint64_t seed) {
    static const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta ", "eta "};
    std::mt19937_64 g(seed);
    std::vector<uint8_t> out;
    while (out.size() < n) {
        std::string_view w = words[g() % std::size(words)];
        out.insert(out.end(), w.begin(), w.end());
    }
    out.resize(n);
    return out;
}

// Reads to the end; the error is empty when the reader ended with ErrEOF.
std::pair<std::vector<uint8_t>, Error> readAll(io::Reader& r, size_t bufSize = 1000) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> buf(bufSize);
    for (;;) {
        auto res = r.Read(buf);
        // The bytes are kept before the error is looked at, because a Read may return data
        // together with its error. A read of 0 bytes without an error just goes round again.
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(res.n));
        if (res.err) return {out, res.err == io::ErrEOF ? Error{} : res.err};
    }
}

// Produces stored data with the upload side's own compressing reader, so the read tests meet its
// real framing. It uses EXPECT because a failing ASSERT returns void, which a function with a
// result cannot do.
std::vector<uint8_t> compressPart(const std::vector<uint8_t>& plain) {
    auto cr = newSnappyCompressReader(std::make_shared<io::BytesReader>(plain));
    auto [out, err] = readAll(*cr, 4096);
    EXPECT_FALSE(err) << err.Message();
    return out;
}

// Records the order in which clean-up functions run.
struct CleanUpLog {
    std::vector<std::string> ran;
    // The returned function copies the name but points at this log, so the log must be declared
    // before any reader that holds the function.
    std::function<void()> fn(std::string name) {
        return [this, name] { ran.push_back(name); };
    }
};

// A compressed object stored as two parts, each its own framed stream.
struct CompressedObject {
    // plain is what a client should receive, and stored is the compressed parts laid end to end,
    // the bytes that offsets and windows refer to.
    std::vector<uint8_t> plain;
    std::vector<uint8_t> stored;
    ObjectInfo oi;
};

// Builds 250000 plain bytes as parts of 100000 and 150000. Each part is compressed on its own, so
// decoding can begin at the second without the first. Size is the stored length, while the plain
// length is kept as text under actualSizeKey; each part lists its stored size and then its plain
// size.
CompressedObject makeCompressedObject() {
    CompressedObject c;
    auto p1 = textLike(100000, 1);
    auto p2 = textLike(150000, 2);
    auto s1 = compressPart(p1);
    auto s2 = compressPart(p2);
    c.plain = p1;
    c.plain.insert(c.plain.end(), p2.begin(), p2.end());
    c.stored = s1;
    c.stored.insert(c.stored.end(), s2.begin(), s2.end());
    c.oi.Bucket = "b";
    c.oi.Name = "o.txt";
    c.oi.Size = static_cast<int64_t>(c.stored.size());
    c.oi.UserDefined[std::string(compressionKey)] = std::string(compressionAlgorithmV1);
    c.oi.UserDefined[std::string(actualSizeKey)] = std::to_string(c.plain.size());
    c.oi.Parts = {{1, "part.1", "", static_cast<int64_t>(s1.size()), 100000},
                  {2, "part.2", "", static_cast<int64_t>(s2.size()), 150000}};
    return c;
}

TEST(GetCompressedOffsets, PartBoundaries) {
    ObjectInfo oi;
    oi.Parts = {{1, "", "", 60, 100}, {2, "", "", 70, 100}};
    struct Case {
        int64_t offset, wantStored, wantSkip;
    };
    // The parts hold 60 and 70 stored bytes for 100 plain bytes each. Offset 150 passes the first
    // part whole, which gives stored offset 60 and 150 - 100 = 50 bytes to skip. Offset 99 is
    // still inside the first part, so decoding starts at 0 and skips 99. Offset 250 lies beyond
    // both parts: the stored offset is 60 + 70 = 130 and the skip stays at the full 250.
    for (auto c :
         {Case{150, 60, 50}, Case{100, 60, 0}, Case{99, 0, 99}, Case{0, 0, 0}, Case{250, 130, 250}}) {
        auto got = getCompressedOffsets(oi, c.offset);
        EXPECT_EQ(got.compressedOffset, c.wantStored) << c.offset;
        EXPECT_EQ(got.skipLength, c.wantSkip) << c.offset;
    }
    // Without a part list there is nowhere to jump to, so decoding starts at 0 and the whole
    // offset becomes the skip.
    ObjectInfo none;
    auto got = getCompressedOffsets(none, 42);
    EXPECT_EQ(got.compressedOffset, 0);
    EXPECT_EQ(got.skipLength, 42);
}

// A compressed stream cannot be entered at just any byte, so each window starts at the first
// stored byte of a part and runs to the end of the object. Surplus plain bytes in front are
// decoded and dropped.
TEST(NewGetObjectReader, CompressedMultipartRangeRead) {
    auto obj = makeCompressedObject();
    const int64_t part1Stored = obj.oi.Parts[0].Size;
    struct Case {
        const char* name;
        std::optional<HTTPRangeSpec> rs;
        int64_t wantOffset;
        int64_t plainStart, plainLen;
    };
    // Ranges count plain bytes and include both ends: 120000 to 130099 is 10100 bytes and starts
    // 20000 into the second part. The range from 99990 starts in the first part, so its window
    // begins at 0 and its 30 bytes cross into the second stream. The suffix of 500 starts at
    // 250000 - 500 = 249500.
    const Case cases[] = {
        {"whole", std::nullopt, 0, 0, 250000},
        {"inside second part", HTTPRangeSpec{false, 120000, 130099}, part1Stored, 120000, 10100},
        {"at the part boundary", HTTPRangeSpec{false, 100000, 100009}, part1Stored, 100000, 10},
        {"across the boundary", HTTPRangeSpec{false, 99990, 100019}, 0, 99990, 30},
        {"open end", HTTPRangeSpec{false, 249000, -1}, part1Stored, 249000, 1000},
        {"suffix", HTTPRangeSpec{true, -500, -1}, part1Stored, 249500, 500},
    };
    for (const auto& c : cases) {
        CleanUpLog log;
        // A null range pointer asks for the whole object.
        auto nr = NewGetObjectReader(c.rs ? &*c.rs : nullptr, obj.oi, {}, {log.fn("unlock")});
        ASSERT_FALSE(nr.err) << c.name << ": " << nr.err.Message();
        EXPECT_EQ(nr.offset, c.wantOffset) << c.name;
        EXPECT_EQ(nr.offset + nr.length, obj.oi.Size) << c.name;
        // Only the planned window is handed over, so the decoder cannot reach stored bytes that
        // the plan left out.
        std::vector<uint8_t> window(obj.stored.begin() + nr.offset,
                                    obj.stored.begin() + nr.offset + nr.length);
        auto gr = nr.fn(std::make_shared<io::BytesReader>(std::move(window)), http::Header{}, {},
                        {log.fn("close pipe")});
        ASSERT_TRUE(gr.ok()) << c.name;
        // The size reported to the client is the plain length of the range, not the stored size.
        EXPECT_EQ((*gr)->ObjInfo.Size, c.plainLen) << c.name;
        auto [data, err] = readAll(**gr, 777);
        EXPECT_FALSE(err) << c.name << ": " << err.Message();
        std::vector<uint8_t> want(obj.plain.begin() + c.plainStart,
                                  obj.plain.begin() + c.plainStart + c.plainLen);
        EXPECT_EQ(data, want) << c.name;
        // The end of the data ran the clean-up, the builder's first.
        EXPECT_EQ(log.ran, (std::vector<std::string>{"close pipe", "unlock"})) << c.name;
        // Closing after the end gives no error and must not run the clean-ups a second time.
        EXPECT_FALSE((*gr)->Close());
        EXPECT_EQ(log.ran.size(), 2u) << c.name;
    }
}

TEST(NewGetObjectReader, CompressedWithoutActualSizeFails) {
    auto obj = makeCompressedObject();
    // An empty value, letters, digits followed by a letter and a missing key (the nullptr case)
    // must all count as no usable size. "12x" must not be read as 12.
    for (const char* bad : std::initializer_list<const char*>{"", "abc", "12x", nullptr}) {
        ObjectInfo oi = obj.oi;
        if (bad) {
            oi.UserDefined[std::string(actualSizeKey)] = bad;
        } else {
            oi.UserDefined.erase(std::string(actualSizeKey));
        }
        EXPECT_EQ(oi.GetActualSize(), -1);
        HTTPRangeSpec rs{false, 0, 9};
        // The whole object and a ten-byte range fail alike, since both need the plain size.
        for (const HTTPRangeSpec* r : std::initializer_list<const HTTPRangeSpec*>{nullptr, &rs}) {
            CleanUpLog log;
            auto nr = NewGetObjectReader(r, oi, {}, {log.fn("a"), log.fn("b")});
            EXPECT_EQ(nr.err, errInvalidDecompressedSize);
            EXPECT_EQ(nr.err.Message(), "Invalid Decompressed Size");
            EXPECT_FALSE(nr.fn);
            EXPECT_EQ(nr.offset, 0);
            EXPECT_EQ(nr.length, 0);
            // No reader exists yet that could own the clean-ups, so they have already run when the
            // failed call returns.
            EXPECT_EQ(log.ran, (std::vector<std::string>{"b", "a"}));
        }
    }
}

TEST(NewGetObjectReader, RangeErrors) {
    auto obj = makeCompressedObject();
    CleanUpLog log;
    // The compressed object has 250000 plain bytes, numbered 0 to 249999, so a start at 250000 is
    // one past the last. The 10-byte object below refuses the same range.
    HTTPRangeSpec beyond{false, 250000, -1};
    auto nr = NewGetObjectReader(&beyond, obj.oi, {}, {log.fn("unlock")});
    EXPECT_EQ(nr.err, errInvalidRange);
    EXPECT_EQ(log.ran.size(), 1u);

    ObjectInfo plain;
    plain.Size = 10;
    auto nr2 = NewGetObjectReader(&beyond, plain, {}, {log.fn("unlock2")});
    EXPECT_EQ(nr2.err, errInvalidRange);
    EXPECT_EQ(log.ran.size(), 2u);
}

TEST(NewGetObjectReader, PlainRanges) {
    ObjectInfo oi;
    oi.Size = 10;
    struct Case {
        std::optional<HTTPRangeSpec> rs;
        int64_t off, len;
    };
    // A suffix longer than the object is cut to its size: the last 20 of 10 bytes means offset 0,
    // length 10. The range 3 to 5 includes both ends and so has 3 bytes.
    for (const auto& c : {Case{HTTPRangeSpec{true, -20, -1}, 0, 10}, Case{std::nullopt, 0, 10},
                          Case{HTTPRangeSpec{false, 3, 5}, 3, 3}}) {
        auto nr = NewGetObjectReader(c.rs ? &*c.rs : nullptr, oi, {}, {});
        ASSERT_FALSE(nr.err);
        EXPECT_EQ(nr.offset, c.off);
        EXPECT_EQ(nr.length, c.len);
    }
    // The builder hands the stream on unchanged.
    std::string data = "0123456789";
    auto nr = NewGetObjectReader(nullptr, oi, {}, {});
    auto gr = nr.fn(std::make_shared<io::BytesReader>(io::AsBytes(data)), http::Header{}, {}, {});
    ASSERT_TRUE(gr.ok());
    auto [got, err] = readAll(**gr);
    EXPECT_FALSE(err);
    EXPECT_EQ(std::string(got.begin(), got.end()), data);
}

TEST(NewGetObjectReader, PlainStreamPassesThroughWithoutACopy) {
    ObjectInfo oi;
    oi.Size = 6;
    const std::string data = "abcdef";
    auto [pr, pw] = io::Pipe();
    // data is captured by reference because the address check below compares against this very
    // buffer; a copy made for the thread would fail it.
    std::thread feeder([&, pw = pw] {
        EXPECT_FALSE(io::WriteString(*pw, data).err);
        EXPECT_FALSE(pw->Close());
    });
    CleanUpLog log;
    auto nr = NewGetObjectReader(nullptr, oi, {}, {log.fn("unlock")});
    ASSERT_FALSE(nr.err);
    auto gr = nr.fn(pr, http::Header{}, {}, {log.fn("close pipe")});
    ASSERT_TRUE(gr.ok());
    ASSERT_NE((*gr)->AsWriterTo(), nullptr);
    // The destination sees the feeder's own bytes, and the end of the data
    // releases what the reader holds, as a Read to the end does.
    struct spanWriter final : io::Writer {
        std::vector<const uint8_t*> origins;
        std::string got;
        io::WriteResult Write(std::span<const uint8_t> p) override {
            origins.push_back(p.data());
            got.append(p.begin(), p.end());
            return {p.size(), {}};
        }
    } dst;
    io::CopyResult res = io::Copy(dst, **gr);
    feeder.join();
    EXPECT_EQ(res.n, 6);
    EXPECT_FALSE(res.err);
    EXPECT_EQ(dst.got, data);
    // All 6 bytes must arrive in a single write, and that write must point into data itself, which
    // shows that no buffer was filled in between.
    ASSERT_EQ(dst.origins.size(), 1u);
    EXPECT_EQ(dst.origins[0], reinterpret_cast<const uint8_t*>(data.data()));
    EXPECT_EQ(log.ran, (std::vector<std::string>{"close pipe", "unlock"}));

    // A compressed object's bytes are decoded on the way: no pass-through.
    auto obj = makeCompressedObject();
    auto cnr = NewGetObjectReader(nullptr, obj.oi, {}, {});
    ASSERT_FALSE(cnr.err);
    auto cgr = cnr.fn(std::make_shared<io::BytesReader>(obj.stored), http::Header{}, {}, {});
    ASSERT_TRUE(cgr.ok());
    EXPECT_EQ((*cgr)->AsWriterTo(), nullptr);
}

// A check that returns true stops the read. The caller gets PreConditionFailed and no reader, so
// fn has to run its own clean-up and the one given at planning time.
TEST(NewGetObjectReader, FailedPreconditionRunsEveryCleanUp) {
    auto obj = makeCompressedObject();
    ObjectInfo plain;
    plain.Size = 4;
    for (const ObjectInfo* oi : {&obj.oi, &plain}) {
        CleanUpLog log;
        std::string seenETag = "unset";
        CheckCopyPreconditionFn fail = [&](const ObjectInfo&, const std::string& etag) {
            seenETag = etag;
            return true;
        };
        auto nr = NewGetObjectReader(nullptr, *oi, fail, {log.fn("unlock")});
        // Planning succeeds even though it was given the same check; the refusal comes from fn.
        ASSERT_FALSE(nr.err);
        auto gr = nr.fn(std::make_shared<io::BytesReader>(), http::Header{}, fail, {log.fn("close pipe")});
        ASSERT_FALSE(gr.ok());
        EXPECT_NE(gr.err().As<PreConditionFailed>(), nullptr);
        EXPECT_EQ(seenETag, "");
        EXPECT_EQ(log.ran, (std::vector<std::string>{"close pipe", "unlock"}));
    }
}

TEST(NewGetObjectReader, CorruptOrShortCompressedDataIsAnError) {
    auto obj = makeCompressedObject();
    auto nr = NewGetObjectReader(nullptr, obj.oi, {}, {});
    ASSERT_FALSE(nr.err);
    // The stored bytes end after the first part: the reader must not report
    // a complete object.
    std::vector<uint8_t> shortData(obj.stored.begin(), obj.stored.begin() + obj.oi.Parts[0].Size);
    auto gr = nr.fn(std::make_shared<io::BytesReader>(std::move(shortData)), http::Header{}, {}, {});
    ASSERT_TRUE(gr.ok());
    // The first part decodes without a fault, so only the plain size from the metadata, 250000
    // against 100000 bytes delivered, tells this early end from a proper one.
    EXPECT_EQ(readAll(**gr).second, io::ErrUnexpectedEOF);

    auto nr2 = NewGetObjectReader(nullptr, obj.oi, {}, {});
    auto corrupt = obj.stored;
    // In snappy's framing format the stream identifier takes 10 bytes, the chunk header 4 and the
    // checksum 4. Byte 20 therefore falls in the data of the first block.
    corrupt[20] ^= 0x55;
    auto gr2 = nr2.fn(std::make_shared<io::BytesReader>(std::move(corrupt)), http::Header{}, {}, {});
    ASSERT_TRUE(gr2.ok());
    EXPECT_EQ(readAll(**gr2).second, snappy::ErrCorrupt);
}

// This entry point takes a finished stream, so there is no window to plan, but the rules for the
// precondition and the clean-ups are the same.
TEST(NewGetObjectReaderFromReader, PreconditionAndCleanUpOnce) {
    ObjectInfo oi;
    oi.Name = "dir/";
    CleanUpLog log;
    auto gr = NewGetObjectReaderFromReader(std::make_unique<io::BytesReader>(), oi,
                                           [](const ObjectInfo&, const std::string&) { return true; },
                                           {log.fn("a"), log.fn("b")});
    ASSERT_FALSE(gr.ok());
    EXPECT_NE(gr.err().As<PreConditionFailed>(), nullptr);
    EXPECT_EQ(log.ran, (std::vector<std::string>{"b", "a"}));

    CleanUpLog log2;
    auto ok = NewGetObjectReaderFromReader(std::make_unique<io::BytesReader>(), oi, {}, {log2.fn("release")});
    ASSERT_TRUE(ok.ok());
    auto [data, err] = readAll(**ok);
    EXPECT_TRUE(data.empty());
    EXPECT_FALSE(err);
    // Reading to the end has already released everything, so the Close and the destructor that
    // follow must leave the count at 1.
    EXPECT_EQ(log2.ran.size(), 1u);
    EXPECT_FALSE((*ok)->Close());
    ok->reset();  // the destructor closes again: still once
    EXPECT_EQ(log2.ran.size(), 1u);
}

TEST(GetObjectReader, ConcurrentCloseRunsCleanUpOnce) {
    std::atomic<int> runs{0};
    ObjectInfo oi;
    auto gr = NewGetObjectReaderFromReader(std::make_unique<io::BytesReader>(), oi, {}, {[&] { runs++; }});
    ASSERT_TRUE(gr.ok());
    std::vector<std::thread> ts;
    // Each of the eight calls must return without an error, whichever of them runs the clean-up.
    // The counter is atomic, so a second run would be counted reliably and not lost in a race.
    for (int i = 0; i < 8; i++) ts.emplace_back([&] { EXPECT_FALSE((*gr)->Close()); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(runs.load(), 1);
}

// ---- encrypted objects, through the decryption interface --------------------

struct fakeDecryption final : ObjectDecryption {
    // Mutable because the interface's methods are const, yet the fake has to note how it was
    // called.
    mutable std::vector<std::string> calls;
    mutable bool copySourceSeen = false;
    DecryptedRange GetDecryptedRange(const ObjectInfo&, const HTTPRangeSpec* rs) const override {
        calls.push_back("range");
        if (!rs) return {0, 100, 0, 0, 0, {}};
        // Stored offset 64, stored length 36, 3 plain bytes to skip, sequence number 2 and part 1.
        // The values all differ, so two of them swapped on the way to DecryptBlocksRequestR would
        // show in the recorded call.
        return {64, 36, 3, 2, 1, {}};
    }
    Result<int64_t> DecryptedSize(const ObjectInfo&) const override { return 20; }
    std::string getDecryptedETag(const http::Header&, const ObjectInfo& oi, bool) const override {
        return "plain-" + oi.ETag;
    }
    Result<std::unique_ptr<io::Reader>> DecryptBlocksRequestR(std::shared_ptr<io::Reader> in,
                                                              const http::Header&, int64_t offset,
                                                              int64_t length, uint32_t seq, int partStart,
                                                              const ObjectInfo&,
                                                              bool copySource) const override {
        calls.push_back("decrypt " + std::to_string(offset) + " " + std::to_string(length) + " " +
                        std::to_string(seq) + " " + std::to_string(partStart));
        copySourceSeen = copySource;
        // "Decryption" is the identity here: the test checks the arithmetic around it.
        struct fwd final : io::Reader {
            // Shares ownership of the input, so the source stays alive for as long as the returned
            // reader does.
            std::shared_ptr<io::Reader> r;
            io::ReadResult Read(std::span<uint8_t> p) override { return r->Read(p); }
        };
        auto f = std::make_unique<fwd>();
        f->r = std::move(in);
        return std::unique_ptr<io::Reader>(std::move(f));
    }
    std::vector<uint8_t> SealETag(const crypto::ObjectKey& key,
                                  std::span<const uint8_t> etag) const override {
        std::vector<uint8_t> out(etag.begin(), etag.end());
        for (size_t i = 0; i < out.size(); i++) out[i] ^= key[i % key.size()];
        return out;
    }
};

// Swaps the process-wide decryption for one scope. prev is set before the constructor body
// replaces the current one, and the destructor puts it back even when a failing ASSERT leaves the
// test early.
struct installDecryption {
    explicit installDecryption(std::shared_ptr<const ObjectDecryption> d) : prev(objectDecryption()) {
        setObjectDecryption(std::move(d));
    }
    ~installDecryption() { setObjectDecryption(prev); }
    std::shared_ptr<const ObjectDecryption> prev;
};

TEST(NewGetObjectReader, EncryptedGoesThroughDecryption) {
    auto fake = std::make_shared<fakeDecryption>();
    installDecryption guard(fake);
    ObjectInfo oi;
    oi.Size = 100;
    oi.ETag = "sealed";
    oi.UserDefined[std::string(crypto::MetaSealedKeySSEC)] = "x";
    // Encryption wins over the compression key.
    oi.UserDefined[std::string(compressionKey)] = "x";
    HTTPRangeSpec rs{false, 5, 14};
    auto nr = NewGetObjectReader(&rs, oi, {}, {});
    ASSERT_FALSE(nr.err) << nr.err.Message();
    EXPECT_EQ(nr.offset, 64);
    EXPECT_EQ(nr.length, 36);

    http::Header h;
    // With this header on the request, DecryptBlocksRequestR must be called with copySource set to
    // true.
    h.Set("X-Amz-Copy-Source-Server-Side-Encryption-Customer-Algorithm", "AES256");
    std::string seenETag;
    std::string clientETag;
    // The check sees both forms of the ETag: the stored one as its own argument and the decrypted
    // one inside the info. Returning false lets the read go on.
    CheckCopyPreconditionFn pass = [&](const ObjectInfo& info, const std::string& etag) {
        seenETag = etag;
        clientETag = info.ETag;
        return false;
    };
    // 26 letters and 10 digits make 36 bytes, the length of the planned window. Skipping 3 drops
    // "abc", and the range 5 to 14 then takes 10 bytes, "d" to "m".
    std::string plainData = "abcdefghijklmnopqrstuvwxyz0123456789";
    auto gr = nr.fn(std::make_shared<io::BytesReader>(io::AsBytes(plainData)), h, pass, {});
    ASSERT_TRUE(gr.ok()) << gr.err().Message();
    EXPECT_EQ(fake->calls.back(), "decrypt 64 36 2 1");
    EXPECT_TRUE(fake->copySourceSeen);
    EXPECT_EQ(seenETag, "sealed");
    EXPECT_EQ(clientETag, "plain-sealed");
    EXPECT_EQ((*gr)->ObjInfo.ETag, "plain-sealed");
    EXPECT_EQ((*gr)->ObjInfo.Size, 100);  // left as stored
    auto [data, err] = readAll(**gr);
    EXPECT_FALSE(err);
    EXPECT_EQ(std::string(data.begin(), data.end()), "defghijklm");  // skip 3, length 10
}

TEST(NewGetObjectReader, EncryptedWithoutDecryptionFails) {
    // With no decryption installed, an encrypted object must fail at planning and release its
    // lock, so that its stored bytes are not handed out as if they were plain.
    installDecryption none(nullptr);
    ObjectInfo oi;
    oi.Size = 100;
    oi.UserDefined[std::string(crypto::MetaIV)] = "x";
    CleanUpLog log;
    auto nr = NewGetObjectReader(nullptr, oi, {}, {log.fn("unlock")});
    EXPECT_EQ(nr.err, errSSEUnavailable);
    EXPECT_EQ(log.ran.size(), 1u);
}

// ---- the upload side -----------------------------------------------------------

TEST(SnappyCompressReader, BuffersUntilABlockOrTheEnd) {
    // A source that gives 100 bytes per read.
    struct trickle final : io::Reader {
        std::vector<uint8_t> data;
        size_t pos = 0;
        io::ReadResult Read(std::span<uint8_t> p) override {
            if (pos == data.size()) return {0, io::ErrEOF};
            // Gives the smallest of the buffer's room, 100 bytes and what is left, so a 4096-byte
            // buffer still gets only 100.
            size_t n = std::min({p.size(), size_t(100), data.size() - pos});
            std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(pos), n, p.begin());
            pos += n;
            return {n, {}};
        }
    };
    auto src = std::make_shared<trickle>();
    src->data = textLike(200000, 5);
    snappyCompressReader cr(src);
    std::vector<uint8_t> buf(4096);
    auto first = cr.Read(buf);
    // The compressing reader may return 0 bytes with no error while it has less than a block in
    // hand. A caller has to keep reading until an error arrives and must not take 0 for the end.
    EXPECT_EQ(first.n, 0u);
    EXPECT_FALSE(first.err);
    std::vector<uint8_t> out;
    for (;;) {
        auto r = cr.Read(buf);
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
        if (r.err) {
            EXPECT_EQ(r.err, io::ErrEOF);
            break;
        }
    }
    EXPECT_LT(out.size(), src->data.size());
    io::BytesReader framed(out);
    // Decoding the output with the snappy reader shows that the frames are complete, the last
    // short block included.
    snappy::Reader dec(framed);
    auto [plain, err] = readAll(dec);
    EXPECT_FALSE(err);
    EXPECT_EQ(plain, src->data);
    // After the end: the end again, and an empty buffer reads nothing without error.
    EXPECT_EQ(cr.Read(buf).err, io::ErrEOF);
    EXPECT_FALSE(cr.Read({}).err);
}

TEST(SnappyCompressReader, SourceErrorPassesThrough) {
    struct failing final : io::Reader {
        io::ReadResult Read(std::span<uint8_t>) override { return {0, io::ErrUnexpectedEOF}; }
    };
    snappyCompressReader cr(std::make_shared<failing>());
    std::vector<uint8_t> buf(10);
    // The source's error must come through as it is. Turned into ErrEOF, it would make a cut-off
    // upload look complete.
    EXPECT_EQ(cr.Read(buf).err, io::ErrUnexpectedEOF);
}

}  // namespace
}  // namespace vorex
