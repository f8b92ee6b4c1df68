/*
 * Exercises the reader that hashes a stream as it is consumed and compares MD5 and SHA-256 with
 * the expected digests at its end. Each streaming test builds a source, wraps it with NewReader
 * and reads it, mostly through drain, which tells a clean end from a failure. Small source classes
 * produce situations a string reader may not: bytes arriving together with the end, an error after
 * some data, and a stream between two hash readers. Sources passed by reference are borrowed and
 * must outlive the reader; those passed as unique_ptr are owned by it. Malformed hex is refused at
 * construction, whereas a wrong digest shows up while reading.
 */
#include "pkg/hash/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "base/bytes_reader.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "base/strings.h"

namespace vorex::hash {
namespace {

std::string md5Hex(std::string_view s) {
    return HexEncode(MD5Sum(s));
}
std::string sha256Hex(std::string_view s) {
    return HexEncode(SHA256Sum(s));
}

// Reads `r` to its end with a small buffer; returns the bytes delivered and
// the error that ended the stream (empty for a clean end).
struct Drained {
    std::string data;
    Error err;
};
Drained drain(io::Reader& r, size_t bufSize = 4) {
    Drained d;
    std::vector<uint8_t> buf(bufSize);
    // The cap turns a reader that never ends into a "no end" error. It also limits how much a
    // small buffer can carry: at 4 bytes a read, 10000 reads cover 40000 bytes.
    for (int i = 0; i < 10000; i++) {
        io::ReadResult res = r.Read(buf);
        // Appending comes before the error checks because the last bytes may arrive in the same
        // result as the end.
        d.data.append(reinterpret_cast<const char*>(buf.data()), res.n);
        if (res.err == io::ErrEOF) return d;
        if (res.err) {
            d.err = res.err;
            return d;
        }
    }
    d.err = Error::New("no end");
    return d;
}

// Delivers all its bytes together with the end of the stream in one read.
class OneShotReader final : public io::Reader {
public:
    explicit OneShotReader(std::string s) : s_(std::move(s)) {}
    io::ReadResult Read(std::span<uint8_t> p) override {
        // pos_ never passes s_.size(), so the unsigned subtraction cannot wrap; once the text is
        // used up n is 0.
        size_t n = std::min(p.size(), s_.size() - pos_);
        std::memcpy(p.data(), s_.data() + pos_, n);
        pos_ += n;
        // The end is reported with the final bytes, and again with 0 bytes on later reads. A
        // buffer smaller than the text gets an empty error until the last piece.
        return {n, pos_ == s_.size() ? io::ErrEOF : Error()};
    }

private:
    std::string s_;
    size_t pos_ = 0;
};

// Delivers some bytes, then fails with its error.
class FailingReader final : public io::Reader {
public:
    FailingReader(std::string s, Error err) : s_(std::move(s)), err_(std::move(err)) {}
    io::ReadResult Read(std::span<uint8_t> p) override {
        // The error comes in a read of its own, after the data: "abcdef" with a 4-byte buffer
        // gives "abcd", then "ef", then the error with 0 bytes.
        if (pos_ == s_.size()) return {0, err_};
        size_t n = std::min(p.size(), s_.size() - pos_);
        std::memcpy(p.data(), s_.data() + pos_, n);
        pos_ += n;
        return {n, {}};
    }

private:
    std::string s_;
    size_t pos_ = 0;
    Error err_;
};

// A plain stream in front of another (as a compressing reader would be).
class PassThrough final : public io::Reader {
public:
    explicit PassThrough(io::Reader& r) : r_(r) {}
    io::ReadResult Read(std::span<uint8_t> p) override { return r_.Read(p); }

private:
    // Borrowed, so the wrapped reader must outlive this one. The wrapper has its own type, which
    // is what lets a hash reader stand behind it without being taken for a direct nesting.
    io::Reader& r_;
};

// Names the outcome of draining the reader, after construction has succeeded.
enum class Want { ok, badDigest, sha256Mismatch, unexpectedEOF };

TEST(HashReader, StreamsAndVerifies) {
    struct Case {
        const char* name;
        std::string data;
        // Serves as both the size and the actual size below; -1 means unknown, so the source is
        // read to its end.
        int64_t size;
        std::string md5;
        std::string sha256;
        std::string delivered;  // for Want::ok
        Want want;
    };
    const std::string body = "hello, world";
    // The size decides which bytes are hashed. For "hello, world" cut at 5, the digest of "hello"
    // passes and the digest of the whole text fails. "deadbeef" is valid hex for only 4 bytes, so
    // the reader is built and the mismatch appears on reading. A source that ends early gives
    // ErrUnexpectedEOF even when the digests of the short text are right.
    const Case cases[] = {
        {"no digests, size known", body, 12, "", "", body, Want::ok},
        {"unknown size reads all", body, -1, md5Hex(body), sha256Hex(body), body, Want::ok},
        {"both digests right", body, 12, md5Hex(body), sha256Hex(body), body, Want::ok},
        {"upper-case hex", body, 12, ToUpper(md5Hex(body)), ToUpper(sha256Hex(body)), body, Want::ok},
        {"size 0 verifies no bytes", body, 0, md5Hex(""), sha256Hex(""), "", Want::ok},
        {"size 0 with digest of the data", body, 0, md5Hex(body), "", "", Want::badDigest},
        {"long body cut at size", body, 5, md5Hex("hello"), sha256Hex("hello"), "hello", Want::ok},
        {"long body digest over whole source", body, 5, md5Hex(body), "", "", Want::badDigest},
        {"wrong MD5", body, 12, md5Hex("other"), "", "", Want::badDigest},
        {"wrong SHA-256", body, 12, "", sha256Hex("other"), "", Want::sha256Mismatch},
        {"both wrong: SHA-256 first", body, 12, md5Hex("x"), sha256Hex("x"), "", Want::sha256Mismatch},
        {"MD5 of wrong length", body, 12, "deadbeef", "", "", Want::badDigest},
        {"short body", "hel", 5, "", "", "", Want::unexpectedEOF},
        {"short body with matching digests", "hel", 5, md5Hex("hel"), sha256Hex("hel"), "",
         Want::unexpectedEOF},
        {"empty source, size 1", "", 1, "", "", "", Want::unexpectedEOF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        io::StringReader src(c.data);
        auto r = NewReader(src, c.size, c.md5, c.sha256, c.size, false);
        // Construction succeeds in each row, including those with wrong digests, since nothing has
        // been read yet.
        ASSERT_TRUE(r.ok()) << r.err().Message();
        Drained d = drain(**r);
        // Delivered bytes are compared for clean streams only; a failing stream may already have
        // handed out earlier pieces.
        switch (c.want) {
            case Want::ok:
                EXPECT_FALSE(d.err) << d.err.Message();
                EXPECT_EQ(d.data, c.delivered);
                break;
            case Want::badDigest: ASSERT_NE(d.err.As<BadDigest>(), nullptr) << d.err.Message(); break;
            case Want::sha256Mismatch:
                ASSERT_NE(d.err.As<SHA256Mismatch>(), nullptr) << d.err.Message();
                break;
            case Want::unexpectedEOF: EXPECT_EQ(d.err, io::ErrUnexpectedEOF) << d.err.Message(); break;
        }
    }
}

TEST(HashReader, MismatchFieldsAreLowerCaseHex) {
    const std::string body = "payload";
    io::StringReader src(body);
    // The digest goes in as upper case, while the error must show lower case on both sides.
    // Callers can therefore compare the two fields as plain text.
    const std::string expected = ToUpper(sha256Hex("other"));
    auto r = NewReader(src, -1, "", expected, -1, false);
    ASSERT_TRUE(r.ok());
    Drained d = drain(**r);
    const auto* m = d.err.As<SHA256Mismatch>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->ExpectedSHA256, sha256Hex("other"));
    EXPECT_EQ(m->CalculatedSHA256, sha256Hex(body));
    EXPECT_EQ(d.err.Message(), "Bad sha256: Expected " + sha256Hex("other") +
                                   " is not valid with what we calculated " + sha256Hex(body));

    io::StringReader src2(body);
    // The MD5 path is checked separately, with no SHA-256 given, because a SHA-256 mismatch would
    // be reported first.
    auto r2 = NewReader(src2, -1, ToUpper(md5Hex("other")), "", -1, false);
    ASSERT_TRUE(r2.ok());
    Drained d2 = drain(**r2);
    const auto* b = d2.err.As<BadDigest>();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->ExpectedMD5, md5Hex("other"));
    EXPECT_EQ(b->CalculatedMD5, md5Hex(body));
    EXPECT_EQ(d2.err.Message(), "Bad digest: Expected " + md5Hex("other") +
                                    " is not valid with what we calculated " + md5Hex(body));
}

TEST(HashReader, LastBytesWithEndAndWrongDigestGiveNothing) {
    OneShotReader src("abc");
    auto r = NewReader(src, 3, md5Hex("abd"), "", 3, false);
    ASSERT_TRUE(r.ok());
    std::vector<uint8_t> buf(16);
    io::ReadResult res = (*r)->Read(buf);
    // The source did return 3 bytes, but the count is held at 0 so that a caller who uses bytes
    // before looking at the error gets no unverified data.
    EXPECT_EQ(res.n, 0u);
    EXPECT_NE(res.err.As<BadDigest>(), nullptr);
    // Each later read that meets the end reports the mismatch again.
    res = (*r)->Read(buf);
    EXPECT_EQ(res.n, 0u);
    EXPECT_NE(res.err.As<BadDigest>(), nullptr);
    // Verify can be called directly after the stream has ended and gives the same typed error as
    // reading.
    EXPECT_NE((*r)->Verify().As<BadDigest>(), nullptr);
}

TEST(HashReader, LastBytesWithEndAndRightDigestAreDelivered) {
    OneShotReader src("abc");
    auto r = NewReader(src, 3, md5Hex("abc"), sha256Hex("abc"), 3, false);
    ASSERT_TRUE(r.ok());
    std::vector<uint8_t> buf(16);
    io::ReadResult res = (*r)->Read(buf);
    // When the digests match, the bytes and the end travel in one result, so a caller must use n
    // before acting on ErrEOF.
    EXPECT_EQ(res.n, 3u);
    EXPECT_EQ(res.err, io::ErrEOF);
}

TEST(HashReader, SourceErrorsPassThroughWithoutVerification) {
    const Error boom = Error::New("boom");
    FailingReader src("abcdef", boom);
    // The digest of "zzz" could not match "abcdef". Seeing boom rather than BadDigest shows that a
    // failed source is not treated as a finished one.
    auto r = NewReader(src, -1, md5Hex("zzz"), "", -1, false);
    ASSERT_TRUE(r.ok());
    Drained d = drain(**r);
    EXPECT_EQ(d.err, boom);
    EXPECT_EQ(d.data, "abcdef");
}

TEST(HashReader, DigestStatesOnlyWhenNeeded) {
    const std::string body = "some data";
    {
        io::StringReader src(body);
        auto r = NewReader(src, -1, "", "", -1, false);
        ASSERT_TRUE(r.ok());
        EXPECT_FALSE(drain(**r).err);
        // With no MD5 expected and the last argument false, no MD5 is computed, and an empty
        // result stands for that.
        EXPECT_TRUE((*r)->MD5Current().empty());
        // With no digest to compare, Verify returns an empty error.
        EXPECT_FALSE((*r)->Verify());
    }
    {
        // Strict compatibility: MD5 computed for the ETag, never checked.
        io::StringReader src(body);
        auto r = NewReader(src, -1, "", "", -1, true);
        ASSERT_TRUE(r.ok());
        EXPECT_FALSE(drain(**r).err);
        EXPECT_EQ(HexEncode((*r)->MD5Current()), md5Hex(body));
    }
    {
        // MD5Current mid-stream does not disturb the running state.
        io::StringReader src(body);
        auto r = NewReader(src, -1, md5Hex(body), "", -1, false);
        ASSERT_TRUE(r.ok());
        std::vector<uint8_t> buf(4);
        // Exactly "some" of "some data" has been hashed at this point, which the next check relies
        // on.
        ASSERT_EQ((*r)->Read(buf).n, 4u);
        EXPECT_EQ(HexEncode((*r)->MD5Current()), md5Hex("some"));
        // Draining goes on from the fifth byte. A clean end needs the digest of the whole text, so
        // the earlier MD5Current call must have left the running state open.
        Drained d = drain(**r);
        EXPECT_FALSE(d.err);
        EXPECT_EQ(HexEncode((*r)->MD5Current()), md5Hex(body));
    }
}

TEST(HashReader, Accessors) {
    io::StringReader src("x");
    const std::string md5 = "9DD4E461268C8034F5C8564E155C67A6";  // MD5 of "x"
    const std::string sha = ToUpper(sha256Hex("x"));
    // Size and actual size are independent: 42 is simply kept and reported, while 1 is the length
    // of the stream.
    auto r = NewReader(src, 1, md5, sha, 42, false);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)->Size(), 1);
    EXPECT_EQ((*r)->ActualSize(), 42);
    EXPECT_EQ((*r)->MD5HexString(), ToLower(md5));
    EXPECT_EQ((*r)->SHA256HexString(), sha256Hex("x"));
    // The base64 form encodes the 16 raw bytes, not the 32 hex characters.
    EXPECT_EQ((*r)->MD5Base64String(), Base64Encode(MD5Sum("x")));
    EXPECT_EQ((*r)->MD5().size(), 16u);
    EXPECT_EQ((*r)->SHA256().size(), 32u);

    io::StringReader src2("x");
    auto none = NewReader(src2, -1, "", "", -1, false);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ((*none)->Size(), -1);
    // An absent digest reads back as empty text in each form, not as the digest of no data.
    EXPECT_EQ((*none)->MD5HexString(), "");
    EXPECT_EQ((*none)->MD5Base64String(), "");
    EXPECT_EQ((*none)->SHA256HexString(), "");
}

TEST(HashReader, RefusesTextThatIsNotHex) {
    struct Case {
        std::string md5;
        std::string sha256;
        bool wantSHA;
    };
    // The SHA-256 text is judged ahead of the MD5 text, so with both malformed the error is
    // SHA256Mismatch. Only the encoding matters here; valid hex of the wrong length is accepted at
    // construction and fails on reading.
    const Case cases[] = {
        {"abc", "", false},         // odd length
        {"zz", "", false},          // not a hex digit
        {"", "0", true},            // odd length
        {"", "0g", true},           // not a hex digit
        {"zz", "zz", true},         // both bad: SHA-256 reported
        {md5Hex("a"), "x1", true},  // good MD5 does not hide a bad SHA-256
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.md5 + "/" + c.sha256);
        io::StringReader src("data");
        auto r = NewReader(src, -1, c.md5, c.sha256, -1, false);
        ASSERT_FALSE(r.ok());
        if (c.wantSHA) {
            const auto* m = r.err().As<SHA256Mismatch>();
            ASSERT_NE(m, nullptr);
            // Text that cannot be decoded is not echoed: both fields stay empty, which is why the
            // message below has two spaces after "Expected".
            EXPECT_EQ(m->ExpectedSHA256, "");
            EXPECT_EQ(m->CalculatedSHA256, "");
            EXPECT_EQ(r.err().Message(), "Bad sha256: Expected  is not valid with what we calculated ");
        } else {
            ASSERT_NE(r.err().As<BadDigest>(), nullptr);
            EXPECT_EQ(r.err().Message(), "Bad digest: Expected  is not valid with what we calculated ");
        }
    }
}

TEST(HashReader, NestedReaders) {
    const std::string body = "compressible text";
    io::StringReader src(body);
    auto inner = NewReader(src, static_cast<int64_t>(body.size()), md5Hex(body), "", -1, false);
    ASSERT_TRUE(inner.ok());

    // Handed over directly: refused.
    auto direct = NewReader(**inner, -1, "", "", -1, false);
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(direct.err(), errNestedReader);
    EXPECT_EQ(direct.err().Message(), "Nesting of Reader detected, not allowed");
    // The pointer now has the base type, so the refusal cannot depend on the static type of the
    // argument. After this move *inner is empty and must not be used again.
    std::unique_ptr<io::Reader> owned = std::move(*inner);
    auto directOwned = NewReader(std::move(owned), -1, "", "", -1, false);
    EXPECT_EQ(directOwned.err(), errNestedReader);

    // Behind another stream: accepted; the inner reader checks the client's
    // digest, the outer one carries the stream with unknown size.
    io::StringReader src2(body);
    auto inner2 = NewReader(src2, static_cast<int64_t>(body.size()), md5Hex("tampered"), "", -1, false);
    ASSERT_TRUE(inner2.ok());
    // The order of declaration matters: outer borrows mid, which borrows *inner2, which borrows
    // src2, and locals are destroyed in reverse.
    PassThrough mid(**inner2);
    auto outer = NewReader(mid, -1, "", "", static_cast<int64_t>(body.size()), false);
    ASSERT_TRUE(outer.ok()) << outer.err().Message();
    Drained d = drain(**outer);
    // The outer reader has no digest of its own, so this error arose in the inner one and came
    // through both layers with its type intact.
    EXPECT_NE(d.err.As<BadDigest>(), nullptr);

    io::StringReader src3(body);
    auto inner3 = NewReader(src3, static_cast<int64_t>(body.size()), md5Hex(body), "", -1, false);
    ASSERT_TRUE(inner3.ok());
    PassThrough mid3(**inner3);
    auto outer3 = NewReader(mid3, -1, "", "", static_cast<int64_t>(body.size()), false);
    ASSERT_TRUE(outer3.ok());
    Drained d3 = drain(**outer3);
    EXPECT_FALSE(d3.err);
    EXPECT_EQ(d3.data, body);
    // The outer size is unknown, yet the actual size passed to it is still reported.
    EXPECT_EQ((*outer3)->ActualSize(), static_cast<int64_t>(body.size()));
}

TEST(HashReader, OwnsItsSourceWhenGivenOne) {
    auto src = std::make_unique<io::StringReader>("owned bytes");
    // After the move the reader is the sole owner of the source. Size 5 cuts "owned bytes" to
    // "owned", the text the digest was made from.
    auto r = NewReader(std::move(src), 5, md5Hex("owned"), "", 5, false);
    ASSERT_TRUE(r.ok());
    Drained d = drain(**r);
    EXPECT_FALSE(d.err);
    EXPECT_EQ(d.data, "owned");
}

TEST(HashReader, LargeBodyThroughBigBuffers) {
    std::string body(1 << 20, '\0');
    // Since 131 is odd, each run of 256 bytes contains every byte value once: 7, 138, 13 and so
    // on. Zero bytes and bytes above 127 are thus covered.
    for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>(i * 131 + 7);
    io::StringReader src(body);
    auto r = NewReader(src, static_cast<int64_t>(body.size()), md5Hex(body), sha256Hex(body), -1, false);
    ASSERT_TRUE(r.ok());
    // 64 KiB reads take the 1 MiB body in about 16 steps. The default 4-byte buffer would need
    // 262144 reads and run into the cap in drain.
    Drained d = drain(**r, 64 * 1024);
    EXPECT_FALSE(d.err) << d.err.Message();
    EXPECT_EQ(d.data.size(), body.size());
}

}  // namespace
}  // namespace vorex::hash
