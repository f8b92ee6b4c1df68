// The stream objects: round trips in every cut, the end of a stream in both versions,
// version detection, ranges that start and end inside packages, and the copy functions.
#include "strela/strela_fixture.h"

namespace vorex::strela {
namespace {

using namespace testing;

// Empty, tiny, and one below, at and above a package boundary, then several packages with a full
// and with a short last one.
const size_t kSizes[] = {0, 1, 32, 65535, 65536, 65537, 3 * 65536, 3 * 65536 + 7, 200000};

TEST(SealedStream, RoundTripInEveryCut) {
    for (uint8_t suite : {AES_256_GCM, CHACHA20_POLY1305}) {
        for (size_t n : kSizes) {
            SCOPED_TRACE(::testing::Message() << "suite " << int(suite) << " size " << n);
            const Bytes plain = pattern(n, uint32_t(n));
            const Bytes sealed = seal(plain, {suite});
            ASSERT_EQ(sealed.size(), *EncryptedSize(n));
            for (size_t buf : {size_t(1), size_t(7), size_t(65535), size_t(65536), size_t(65568), size_t(1) << 20}) {
                // Tiny cuts are left out for large streams to bound the running time. The largest
                // plaintext read 1 or 7 bytes at a time is 65537, which still crosses a package
                // boundary.
                if (buf < 100 && n > 70000) continue;
                auto r = open(sealed, {}, buf);
                EXPECT_FALSE(r.err) << buf << ": " << r.err.Message();
                EXPECT_EQ(r.data, plain) << buf;
            }
            // 15, 16 and 17 end a write just before, at and just after the end of the 16-byte
            // header; 65568 is exactly one full package.
            for (size_t chunk : {size_t(1), size_t(15), size_t(16), size_t(17), size_t(65568), size_t(1) << 20}) {
                if (chunk < 100 && n > 70000) continue;
                // The last argument says that the bytes reach the end of the stream, so a missing
                // final package would be an error.
                auto w = openByWriter(sealed, {}, chunk, true);
                EXPECT_FALSE(w.err) << chunk << ": " << w.err.Message();
                EXPECT_EQ(w.data, plain) << chunk;
            }
        }
    }
}

TEST(SealedStream, DecryptingOneByteAtATimeMatchesOneCall) {
    const Bytes plain = pattern(2 * 65536 + 300);
    const Bytes sealed = seal(plain);
    auto whole = open(sealed);
    auto bytewise = open(sealed, {}, 1);
    EXPECT_FALSE(bytewise.err);
    EXPECT_EQ(bytewise.data, whole.data);
    auto w = openByWriter(sealed, {}, 1);
    EXPECT_FALSE(w.err);
    EXPECT_EQ(w.data, plain);
    // A source that gives one byte per call.
    chunkReader src(sealed, 1);
    Config c;
    c.Key = testKey();
    auto r = DecryptReader(src, c);
    ASSERT_TRUE(r.ok());
    auto d = drain(**r, 1 << 20);
    EXPECT_FALSE(d.err);
    EXPECT_EQ(d.data, plain);
}

TEST(SealedStream, SealingOneByteAtATimeMatchesOneCall) {
    for (size_t n : {size_t(1), size_t(65536), size_t(65537), size_t(2 * 65536 + 9)}) {
        SCOPED_TRACE(n);
        const Bytes plain = pattern(n);
        const Bytes big = seal(plain);
        // 65567 is one byte less than a full package, so a package has to be handed out over two
        // reads.
        for (size_t buf : {size_t(1), size_t(33), size_t(65567)}) {
            // A new source with the same bytes for each run gives the same nonce that seal uses.
            // Without that the outputs could not be compared.
            auto rb = testRand();
            io::BytesReader rand(rb);
            chunkReader src(plain, buf == 1 ? 1 : 1000);
            auto r = EncryptReader(src, configWith(rand));
            ASSERT_TRUE(r.ok());
            auto d = drain(**r, buf);
            EXPECT_FALSE(d.err);
            EXPECT_EQ(d.data, big) << buf;
        }
    }
}

// A full package can carry the final flag only if the sealer knows, before sealing it, that the
// source has ended. So it has to look one step ahead, and can report the end together with the
// last bytes.
TEST(SealedStream, FullPlaintextPackageEndsInTheSameCall) {
    const Bytes plain = pattern(65536);
    auto rb = testRand();
    io::BytesReader rand(rb);
    io::BytesReader src(plain);
    auto r = EncryptReader(src, configWith(rand));
    ASSERT_TRUE(r.ok());
    Bytes buf(maxPackageSize);
    auto res = (*r)->Read(buf);
    EXPECT_EQ(res.n, maxPackageSize);
    EXPECT_EQ(res.err, io::ErrEOF);
    EXPECT_TRUE(headerV20{buf.data()}.IsFinal());
    EXPECT_EQ((*r)->Read(buf).err, io::ErrEOF);
}

TEST(SealedStream, EmptyPlaintextAndEmptyStream) {
    EXPECT_TRUE(seal({}).empty());
    EXPECT_TRUE(sealV10({}).empty());
    // With no bytes there is no version to detect. The default opener takes this as an empty
    // stream, which version 1.0 allows.
    auto dflt = open({});
    EXPECT_FALSE(dflt.err);
    EXPECT_TRUE(dflt.data.empty());
    Config v2;
    v2.MinVersion = v2.MaxVersion = Version20;
    // Fixed to version 2.0, the reader insists on a final package, and an empty source has none.
    EXPECT_EQ(open({}, v2).err, errUnexpectedEOF);
    Config v1;
    v1.MinVersion = v1.MaxVersion = Version10;
    EXPECT_FALSE(open({}, v1).err);
    // The writer is more lenient than the reader: if nothing was written, it finishes without
    // error in all three configurations.
    for (Config c : {Config{}, v1, v2}) {
        auto w = openByWriter({}, c, 1, true);
        EXPECT_FALSE(w.err) << w.err.Message();
    }
    io::BytesReader none;
    sink dst;
    // The key is the fourth field of Config; the three before it keep their defaults.
    auto n = Encrypt(dst, none, Config{{}, {}, {}, testKey()});
    EXPECT_FALSE(n.err);
    EXPECT_EQ(n.n, 0);
}

TEST(SealedStream, VersionTwoCutOnAPackageBoundary) {
    const Bytes plain = pattern(2 * 65536 + 10);
    Bytes sealed = seal(plain);
    sealed.resize(2 * maxPackageSize);  // the final package is gone
    auto r = open(sealed);
    EXPECT_EQ(r.err, errUnexpectedEOF);
    // Plaintext of the packages that did authenticate is handed out before the missing end is
    // reported. A caller must wait for the clean end before treating the data as complete.
    EXPECT_EQ(r.data, Bytes(plain.begin(), plain.begin() + 2 * 65536));
    // The writer accepts it (ranges inside a stream end there), unless told the bytes
    // reach the end of the stream.
    auto w = openByWriter(sealed, {}, 4096);
    EXPECT_FALSE(w.err);
    EXPECT_EQ(w.data, r.data);
    for (size_t chunk : {size_t(1000), size_t(1) << 20}) {
        EXPECT_EQ(openByWriter(sealed, {}, chunk, true).err, errUnexpectedEOF);
        Config v2;
        v2.MinVersion = v2.MaxVersion = Version20;
        EXPECT_EQ(openByWriter(sealed, v2, chunk, true).err, errUnexpectedEOF);
    }
}

// Nothing marks the last package in version 1.0, so a stream cut at a multiple of 1032 bytes opens
// as a shorter one without error. Callers have to learn the true length elsewhere.
TEST(SealedStream, VersionOneCutAfterAnyPackage) {
    const Bytes plain = pattern(5000);
    const Bytes sealed = sealV10(plain, 1000);
    for (size_t k = 0; k <= 5; k++) {
        const auto cut = std::span(sealed).first(k * 1032);
        const Bytes want(plain.begin(), plain.begin() + long(k * 1000));
        for (uint8_t v : {uint8_t(0), Version10}) {
            Config c;
            c.MinVersion = c.MaxVersion = v;
            auto r = open(cut, c, 700);
            EXPECT_FALSE(r.err) << k;
            EXPECT_EQ(r.data, want);
            auto w = openByWriter(cut, c, 300, true);
            EXPECT_FALSE(w.err) << k;
            EXPECT_EQ(w.data, want);
        }
    }
}

TEST(SealedStream, VersionOneIsReadButNeverWritten) {
    io::BytesReader src;
    Config c;
    c.Key = testKey();
    // A maximum of 1.0 leaves the sealer no version it may write, so it refuses at creation and
    // doesn't quietly use 2.0.
    c.MaxVersion = Version10;
    EXPECT_EQ(EncryptReader(src, c).err(), errUnsupportedVersion);
    sink dst;
    EXPECT_EQ(Encrypt(dst, src, c).err, errUnsupportedVersion);
    // Streams of the older version, in several payload sizes, still open.
    for (size_t payload : {size_t(1), size_t(1000), size_t(65536)}) {
        const Bytes plain = pattern(payload == 1 ? 50 : 150000);
        const Bytes sealed = sealV10(plain, payload);
        auto r = open(sealed, {}, 4000);
        EXPECT_FALSE(r.err) << payload;
        EXPECT_EQ(r.data, plain);
        auto w = openByWriter(sealed, {}, 777);
        EXPECT_FALSE(w.err) << payload;
        EXPECT_EQ(w.data, plain);
        sink out;
        io::BytesReader in(sealed);
        auto d = Decrypt(out, in, Config{{}, {}, {}, testKey()});
        EXPECT_FALSE(d.err);
        EXPECT_EQ(out.data, plain);
    }
    // A reader fixed to one version refuses the other.
    Config v2;
    v2.MinVersion = v2.MaxVersion = Version20;
    EXPECT_EQ(open(sealV10(pattern(10)), v2).err, errUnsupportedVersion);
    Config v1;
    v1.MinVersion = v1.MaxVersion = Version10;
    EXPECT_EQ(open(seal(pattern(10)), v1).err, errUnsupportedVersion);
    EXPECT_EQ(openByWriter(seal(pattern(10)), v1).err, errUnsupportedVersion);
}

TEST(SealedStream, UnknownVersionStaysFailed) {
    Bytes sealed = seal(pattern(100));
    sealed[0] = 0x30;
    Config c;
    c.Key = testKey();
    io::BytesReader src(sealed);
    auto r = DecryptReader(src, c);
    ASSERT_TRUE(r.ok());
    Bytes buf(10);
    // An empty read or write does no harm before the first package: it reports no version error.
    EXPECT_EQ((*r)->Read({}).n, 0u);
    for (int i = 0; i < 3; i++) {
        // The error is kept, so later calls return it again with no bytes.
        auto res = (*r)->Read(buf);
        EXPECT_EQ(res.err, errUnsupportedVersion);
        EXPECT_EQ(res.n, 0u);
    }
    sink dst;
    auto w = DecryptWriter(dst, c);
    ASSERT_TRUE(w.ok());
    EXPECT_FALSE((*w)->Write({}).err);
    for (int i = 0; i < 3; i++) EXPECT_EQ((*w)->Write(sealed).err, errUnsupportedVersion);
    EXPECT_EQ((*w)->Close(), errUnsupportedVersion);
    EXPECT_TRUE(dst.data.empty());
    // A failed stream doesn't close its destination, so the receiver can't take the output for a
    // finished one.
    EXPECT_EQ(dst.closed, 0);
}

TEST(SealedStream, ReadersStayFailedAfterABadPackage) {
    // Version 1.0 has no end marker: without this a retry after a bad last package
    // would meet the end of the source and look like a clean end.
    Bytes v1 = sealV10(pattern(3000), 1000);
    // The third byte from the end lies in the last package's tag.
    v1[v1.size() - 3] ^= 1;
    Config c;
    c.Key = testKey();
    io::BytesReader src(v1);
    auto r = DecryptReader(src, c);
    ASSERT_TRUE(r.ok());
    auto d = drain(**r, 500);
    EXPECT_EQ(d.err, errAuthentication);
    Bytes buf(100);
    EXPECT_EQ((*r)->Read(buf).err, errAuthentication);
    EXPECT_EQ((*r)->Read(buf).err, errAuthentication);

    // A forged final flag that fails does not close the stream as if it had ended.
    Bytes v2 = seal(pattern(2 * 65536));
    // Keeps only the first of two packages, then marks it final. The flag is part of the nonce, so
    // authentication fails and the reader must not remember the stream as ended.
    v2.resize(maxPackageSize);
    v2[4] |= 0x80;
    io::BytesReader src2(v2);
    auto r2 = DecryptReader(src2, c);
    ASSERT_TRUE(r2.ok());
    EXPECT_EQ(drain(**r2, 100).err, errAuthentication);
    EXPECT_EQ((*r2)->Read(buf).err, errAuthentication);
}

TEST(SealedWriter, CloseFinishesThenClosesDestination) {
    const Bytes sealed = seal(pattern(1000));
    Config c;
    c.Key = testKey();
    {
        sink dst;
        auto w = DecryptWriter(dst, c);
        ASSERT_TRUE(w.ok());
        // The 1032 bytes are held back because they are less than a full package: more input could
        // still follow, and only Close settles that this is the last one.
        ASSERT_FALSE((*w)->Write(sealed).err);
        EXPECT_TRUE(dst.data.empty()) << "a short final package waits for Close";
        EXPECT_FALSE((*w)->Close());
        EXPECT_EQ(dst.data, pattern(1000));
        EXPECT_EQ(dst.closed, 1);
    }
    for (uint8_t v : {uint8_t(0), Version10, Version20}) {
        // 20 buffered bytes cannot be a package; the destination stays open.
        sink dst;
        Config cv = c;
        cv.MinVersion = cv.MaxVersion = v;
        // The stream must match the version the writer is fixed to, or the version error would
        // come before the size error under test.
        const Bytes stream = v == Version10 ? sealV10(pattern(1000)) : sealed;
        auto w = DecryptWriter(dst, cv);
        ASSERT_TRUE(w.ok());
        ASSERT_FALSE((*w)->Write(std::span(stream).first(20)).err);
        EXPECT_EQ((*w)->Close(), errPayloadSize);
        EXPECT_EQ(dst.closed, 0);
    }
    {
        // Nothing written: Close only closes the destination.
        sink dst;
        auto w = DecryptWriter(dst, c);
        ASSERT_TRUE(w.ok());
        EXPECT_FALSE((*w)->Close());
        EXPECT_EQ(dst.closed, 1);
    }
}

TEST(SealedWriter, DestinationFailuresPassThrough) {
    class failing final : public io::Writer {
    public:
        explicit failing(bool shortWrite) : short_(shortWrite) {}
        io::WriteResult Write(std::span<const uint8_t> p) override {
            // Claims to have written half the bytes and gives no error. The caller has to compare
            // the count itself and turn this into ErrShortWrite.
            if (short_) return {p.size() / 2, {}};
            return {0, err};
        }
        bool short_;
        vorex::Error err = vorex::Error::New("disk full");
    };
    // Full packages only, so Write has plaintext to pass on at once and meets the failure before
    // Close.
    const Bytes sealed = seal(pattern(3 * 65536));
    Config c;
    c.Key = testKey();
    failing bad(false);
    auto w = DecryptWriter(bad, c);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ((*w)->Write(sealed).err, bad.err);
    // Close returns the earlier write error again, so a caller that checks only Close still learns
    // of it.
    EXPECT_EQ((*w)->Close(), bad.err);
    failing half(true);
    auto w2 = DecryptWriter(half, c);
    ASSERT_TRUE(w2.ok());
    EXPECT_EQ((*w2)->Write(sealed).err, io::ErrShortWrite);
    io::BytesReader in(sealed);
    EXPECT_EQ(Decrypt(half, in, c).err, io::ErrShortWrite);
}

TEST(SealedReader, SourceFailuresPassThrough) {
    class failAfter final : public io::Reader {
    public:
        failAfter(std::span<const uint8_t> d, size_t n) : d_(d), n_(n) {}
        io::ReadResult Read(std::span<uint8_t> p) override {
            // Gives the first n_ bytes of the data and then fails on each further call, without
            // ever reporting an end.
            if (pos_ >= n_) return {0, err};
            size_t k = std::min(p.size(), n_ - pos_);
            std::memcpy(p.data(), d_.data() + pos_, k);
            pos_ += k;
            return {k, {}};
        }
        std::span<const uint8_t> d_;
        size_t n_, pos_ = 0;
        vorex::Error err = vorex::Error::New("connection reset");
    };
    const Bytes plain = pattern(3 * 65536);
    const Bytes sealed = seal(plain);
    Config c;
    c.Key = testKey();
    // One whole package and 5 bytes of the next. The source's own error must come through, not a
    // size error for the fragment, and the first package's plaintext is still delivered.
    failAfter src(sealed, maxPackageSize + 5);
    auto r = DecryptReader(src, c);
    ASSERT_TRUE(r.ok());
    auto d = drain(**r, 1 << 20);
    EXPECT_EQ(d.err, src.err);
    EXPECT_EQ(d.data, Bytes(plain.begin(), plain.begin() + 65536));

    // Fails 4464 bytes into the second payload. Those bytes must not be sealed as a final package,
    // since that would make a broken source look like a complete stream. Only the first package
    // comes out.
    failAfter psrc(plain, 70000);
    auto rb = testRand();
    io::BytesReader rand(rb);
    auto e = EncryptReader(psrc, configWith(rand));
    ASSERT_TRUE(e.ok());
    auto de = drain(**e, 1 << 20);
    EXPECT_EQ(de.err, psrc.err);
    const Bytes whole = seal(plain);
    EXPECT_EQ(de.data, Bytes(whole.begin(), whole.begin() + maxPackageSize));
}

// A plaintext range [off, off+len) of a stream, opened from the stored packages that
// hold it, as the object layer reads a byte range.
TEST(SealedStream, RangesInsidePackages) {
    // Six packages, the last with 1234 bytes of plaintext and 1266 stored.
    const size_t n = 5 * 65536 + 1234;
    const Bytes plain = pattern(n);
    for (uint8_t suite : {AES_256_GCM, CHACHA20_POLY1305}) {
        const Bytes sealed = seal(plain, {suite});
        struct Case {
            size_t off, len;
        };
        const Case cases[] = {{0, 1},          {1, 10},         {65535, 2},      {65536, 65536}, {100, 65536 * 2},
                              {70000, 70001},  {n - 1, 1},      {n - 1300, 1300}, {0, n},         {65536 * 5, 1234},
                              {123456, n - 123456}};
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << "suite " << int(suite) << " off " << c.off << " len " << c.len);
            // For offset 70000 and length 70001 this gives package 1, 4464 bytes to skip and
            // stored offset 65568. The end, 140001, rounds up to three packages, so the stored
            // range stops at 196704.
            const uint32_t seq = uint32_t(c.off / 65536);
            const size_t skip = c.off % 65536;
            const size_t storedOff = seq * maxPackageSize;
            const size_t end = c.off + c.len;
            size_t storedEnd = ((end + 65535) / 65536) * maxPackageSize;
            // Rounding up counts the last package as full, though it is shorter, so the end is
            // held to the stream's size.
            storedEnd = std::min(storedEnd, sealed.size());
            const auto stored = std::span(sealed).subspan(storedOff, storedEnd - storedOff);
            const bool reachesEnd = storedEnd == sealed.size();
            const Bytes want(plain.begin() + long(c.off), plain.begin() + long(end));

            Config cfg;
            cfg.Key = testKey();
            // The opener has to start counting at the first package's place in the whole stream,
            // because that number is part of its nonce.
            cfg.SequenceNumber = seq;
            io::BytesReader src(stored);
            auto r = DecryptReader(src, cfg);
            ASSERT_TRUE(r.ok());
            auto d = drain(**r, 1000);
            // A range that stops before the end of the stream has no final package.
            EXPECT_EQ(d.err, reachesEnd ? vorex::Error{} : errUnexpectedEOF);
            // Whole packages are opened, so the output may hold plaintext before and after the
            // range; the caller drops the first skip bytes and what follows the range.
            ASSERT_GE(d.data.size(), skip + c.len);
            EXPECT_EQ(Bytes(d.data.begin() + long(skip), d.data.begin() + long(skip + c.len)), want);

            // The writer is told of the stream's end only when the range reaches it, so an inner
            // range closes without error where the reader reports errUnexpectedEOF.
            auto w = openByWriter(stored, cfg, 5000, reachesEnd);
            EXPECT_FALSE(w.err) << w.err.Message();
            ASSERT_GE(w.data.size(), skip + c.len);
            EXPECT_EQ(Bytes(w.data.begin() + long(skip), w.data.begin() + long(skip + c.len)), want);

            // The wrong starting sequence number never opens.
            Config wrong = cfg;
            wrong.SequenceNumber = seq + 1;
            EXPECT_EQ(open(stored, wrong).err, errAuthentication);
        }
    }
    // A stream sealed from a later sequence number opens only from that number.
    const Bytes later = seal(plain, {AES_256_GCM}, 7);
    Config at7;
    at7.SequenceNumber = 7;
    auto r = open(later, at7);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.data, plain);
    EXPECT_EQ(open(later).err, errAuthentication);
}

TEST(SealedStream, CopyFunctions) {
    const Bytes plain = pattern(3 * 65536 + 77);
    auto rb = testRand();
    io::BytesReader rand(rb);
    io::BytesReader src(plain);
    sink sealed;
    auto e = Encrypt(sealed, src, configWith(rand));
    EXPECT_FALSE(e.err);
    // The count returned is of bytes written to the destination: sealed bytes here, plaintext
    // bytes for Decrypt below.
    EXPECT_EQ(uint64_t(e.n), *EncryptedSize(plain.size()));
    EXPECT_EQ(sealed.data, seal(plain));
    io::BytesReader in(sealed.data);
    sink out;
    auto d = Decrypt(out, in, Config{{}, {}, {}, testKey()});
    EXPECT_FALSE(d.err);
    EXPECT_EQ(size_t(d.n), plain.size());
    EXPECT_EQ(out.data, plain);
    // With the system's random source two streams of the same plaintext differ.
    io::BytesReader a(plain), b(plain);
    sink sa, sb;
    ASSERT_FALSE(Encrypt(sa, a, Config{{}, {}, {}, testKey()}).err);
    ASSERT_FALSE(Encrypt(sb, b, Config{{}, {}, {}, testKey()}).err);
    EXPECT_NE(sa.data, sb.data);
}

// These overloads take over the source, so the caller needn't keep it alive beside the stream
// object. No random source is set, so the sealed bytes differ from run to run and only the round
// trip is checked.
TEST(SealedStream, OwningEntryPoints) {
    const Bytes plain = pattern(100000);
    Config c;
    c.Key = testKey();
    auto e = EncryptReader(std::make_unique<io::BytesReader>(plain), c);
    ASSERT_TRUE(e.ok());
    auto sealed = drain(**e, 4096);
    ASSERT_FALSE(sealed.err);
    // The sealed bytes are moved into the new source, so sealed.data must not be used after this.
    auto d = DecryptReader(std::make_unique<io::BytesReader>(std::move(sealed.data)), c);
    ASSERT_TRUE(d.ok());
    auto back = drain(**d, 4096);
    EXPECT_FALSE(back.err);
    EXPECT_EQ(back.data, plain);
}

}  // namespace
}  // namespace vorex::strela
