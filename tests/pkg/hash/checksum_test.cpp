/*
 * Checks checksum hashing, header-name lookup, base64 decoding and the reader that verifies a body
 * while it streams. The reader tests put a ChecksumReader over an in-memory source, pull it dry
 * through drain and look at the bytes and error that come out. Expected values reach the reader as
 * callables, which fixed builds from constants. Where the size is known the comparison is due on
 * the read that completes it, otherwise at the end of the source.
 */
#include "pkg/hash/checksum.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/bytes_reader.h"
#include "base/encoding.h"
#include "pkg/hash/reader.h"

namespace vorex::hash {
namespace {

// A clean end leaves err empty; ErrEOF itself is never stored, so a test can treat a set err as a
// failure.
struct drained {
    std::string data;
    Error err;
};

// The loop is bounded so that a reader returning neither bytes nor an error ends as ErrNoProgress
// instead of hanging the test. The default of 3 splits "hello" into "hel" and "lo", so
// verification has to work across reads.
drained drain(io::Reader& r, size_t bufSize = 3) {
    drained d;
    std::vector<uint8_t> buf(bufSize);
    for (int i = 0; i < 10000; i++) {
        io::ReadResult res = r.Read(buf);
        // Bytes are kept before the error is looked at, because one read may return both.
        d.data.append(reinterpret_cast<const char*>(buf.data()), res.n);
        if (res.err == io::ErrEOF) return d;
        if (res.err) {
            d.err = res.err;
            return d;
        }
    }
    d.err = io::ErrNoProgress;
    return d;
}

std::string sumOf(ChecksumAlgorithm a, std::string_view data) {
    auto h = newChecksumHasher(a);
    h->Write(data);
    return Base64Encode(h->Sum());
}

TEST(Checksum, KnownValues) {
    struct row {
        ChecksumAlgorithm a;
        std::string_view data;
        std::string_view want;
    };
    // The check values of the CRCs over "123456789", and what current S3
    // clients send for "hello" and for an empty body.
    const row rows[] = {
        {ChecksumAlgorithm::CRC32, "123456789", "y/Q5Jg=="},
        {ChecksumAlgorithm::CRC32, "hello", "NhCmhg=="},
        {ChecksumAlgorithm::CRC32, "", "AAAAAA=="},
        {ChecksumAlgorithm::CRC32C, "123456789", "4waSgw=="},
        {ChecksumAlgorithm::CRC32C, "", "AAAAAA=="},
        {ChecksumAlgorithm::SHA1, "hello", "qvTGHdzF6KLavt4PO0gs2a6pQ00="},
        {ChecksumAlgorithm::SHA256, "hello", "LPJNul+wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ="},
        {ChecksumAlgorithm::SHA256, "", "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(sumOf(r.a, r.data), r.want) << checksumFieldName(r.a) << " of " << r.data;
    }
    // Written in pieces, the same state.
    auto h = newChecksumHasher(ChecksumAlgorithm::CRC32C);
    h->Write("1234");
    h->Write("56789");
    EXPECT_EQ(Base64Encode(h->Sum()), "4waSgw==");
    // The clone must own its state: after Reset the original gives the sum of no input, while the
    // copy still gives that of "123456789".
    auto copy = h->Clone();
    h->Reset();
    EXPECT_EQ(Base64Encode(h->Sum()), "AAAAAA==");
    EXPECT_EQ(Base64Encode(copy->Sum()), "4waSgw==");
}

TEST(Checksum, FieldNames) {
    EXPECT_EQ(checksumAlgorithmOf("x-amz-checksum-crc32"), ChecksumAlgorithm::CRC32);
    // Lookup ignores letter case, as HTTP field names do.
    EXPECT_EQ(checksumAlgorithmOf("X-Amz-Checksum-Crc32c"), ChecksumAlgorithm::CRC32C);
    EXPECT_EQ(checksumAlgorithmOf("X-AMZ-CHECKSUM-SHA1"), ChecksumAlgorithm::SHA1);
    EXPECT_EQ(checksumAlgorithmOf("x-amz-checksum-sha256"), ChecksumAlgorithm::SHA256);
    // These share the prefix or nearly a whole name; "x-amz-checksum-crc3" is one character short
    // of a real one and must not match.
    for (std::string_view other : {"x-amz-checksum-mode", "x-amz-checksum-algorithm", "x-amz-checksum-crc64nvme",
                                   "x-amz-checksum-crc3", "", "content-md5"}) {
        EXPECT_FALSE(checksumAlgorithmOf(other).has_value()) << other;
    }
    EXPECT_EQ(checksumFieldName(ChecksumAlgorithm::SHA256), "x-amz-checksum-sha256");
}

TEST(Checksum, DecodeRefusesWhatIsNoDigest) {
    EXPECT_TRUE(decodeChecksum(ChecksumAlgorithm::CRC32, "NhCmhg==").ok());
    // The last value is well-formed base64 but decodes to 20 bytes where a CRC32 has 4, so the
    // length is checked as well as the alphabet and padding.
    for (std::string_view bad : {"", "NhCmhg", "NhCmhg=", "NhCmhg===", "Nh Cmhg=", "!!!!!!==", "qvTGHdzF6KLavt4PO0gs2a6pQ00="}) {
        EXPECT_EQ(decodeChecksum(ChecksumAlgorithm::CRC32, bad).err(), errInvalidChecksum) << bad;
    }
    EXPECT_EQ(decodeChecksum(ChecksumAlgorithm::SHA1, "NhCmhg==").err(), errInvalidChecksum);
}

// The lambda holds its own copy of v, so the value stays valid after this function returns.
ExpectedChecksum fixed(ChecksumAlgorithm a, std::string v) {
    return {a, [v] { return v; }};
}

TEST(ChecksumReader, VerifiesOnTheReadThatCompletesTheSize) {
    struct row {
        std::string name;
        int64_t size;
        std::vector<ExpectedChecksum> want;
        bool ok;
    };
    const std::string data = "hello";
    std::vector<row> rows;
    rows.push_back({"matching crc32", 5, {fixed(ChecksumAlgorithm::CRC32, "NhCmhg==")}, true});
    rows.push_back({"matching, size unknown", -1, {fixed(ChecksumAlgorithm::CRC32, "NhCmhg==")}, true});
    rows.push_back({"two matching", 5,
                    {fixed(ChecksumAlgorithm::CRC32, "NhCmhg=="),
                     fixed(ChecksumAlgorithm::SHA1, "qvTGHdzF6KLavt4PO0gs2a6pQ00=")},
                    true});
    rows.push_back({"wrong crc32", 5, {fixed(ChecksumAlgorithm::CRC32, "AAAAAA==")}, false});
    rows.push_back({"wrong, size unknown", -1, {fixed(ChecksumAlgorithm::CRC32, "AAAAAA==")}, false});
    // One match is not enough: the CRC32 is right here, yet the read must still fail on the second
    // entry.
    rows.push_back({"second wrong", 5,
                    {fixed(ChecksumAlgorithm::CRC32, "NhCmhg=="), fixed(ChecksumAlgorithm::SHA1, "AAAAAA==")},
                    false});
    // An announced checksum whose value turns out empty counts as a failure, not as nothing to
    // check.
    rows.push_back({"none announced", 5, {fixed(ChecksumAlgorithm::CRC32, "")}, false});
    for (const auto& r : rows) {
        io::StringReader src(data);
        ChecksumReader cr(src, r.size, r.want);
        // Read through a limit of the size, as the verifying hash reader does:
        // the end of the source is never asked for.
        std::optional<io::LimitedReader> limit;
        io::Reader* top = &cr;
        // The limit lives in an optional declared outside this branch because top keeps pointing
        // at it during drain.
        if (r.size >= 0) top = &limit.emplace(cr, r.size);
        drained d = drain(*top);
        if (r.ok) {
            EXPECT_FALSE(d.err) << r.name << ": " << d.err.Message();
            EXPECT_EQ(d.data, data) << r.name;
            continue;
        }
        ASSERT_TRUE(d.err) << r.name;
        // With a known size the bytes of the failing read are not delivered;
        // without one the failure comes with the end.
        if (r.size >= 0) {
            // With 3-byte reads, "hel" is handed out first; the read of "lo" completes size 5,
            // fails and gives nothing, leaving 3 bytes of 5.
            EXPECT_LT(d.data.size(), data.size()) << r.name;
        }
        // Every later read repeats the failure.
        uint8_t b[4];
        EXPECT_EQ(cr.Read(b).err, d.err) << r.name;
    }
}

TEST(ChecksumReader, MismatchIsTypedAndInvalidValueIsItsOwnError) {
    io::StringReader src(std::string("hello"));
    ChecksumReader cr(src, 5, {fixed(ChecksumAlgorithm::CRC32C, "AAAAAA==")});
    // The buffer exceeds the body, so one read can reach the size and trigger the check.
    drained d = drain(cr, 16);
    auto* m = d.err.As<ChecksumMismatch>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Field, "x-amz-checksum-crc32c");
    EXPECT_EQ(m->Expected, "AAAAAA==");
    EXPECT_EQ(m->Calculated, sumOf(ChecksumAlgorithm::CRC32C, "hello"));
    EXPECT_EQ(d.err.Kind(), "ChecksumMismatch");

    io::StringReader src2(std::string("hello"));
    ChecksumReader bad(src2, 5, {fixed(ChecksumAlgorithm::CRC32, "not base64")});
    EXPECT_EQ(drain(bad).err, errInvalidChecksum);
}

TEST(ChecksumReader, EmptyBodyIsCheckedOnTheFirstRead) {
    io::StringReader src(std::string{});
    ChecksumReader good(src, 0, {fixed(ChecksumAlgorithm::CRC32, "AAAAAA==")});
    uint8_t b[1];
    // Both no error and ErrEOF are accepted. If the first call returns an error, the second
    // operand reads again, so that repeated read has to end cleanly too.
    EXPECT_FALSE(good.Read(b).err && good.Read(b).err != io::ErrEOF);
    io::StringReader src2(std::string{});
    ChecksumReader wrong(src2, 0, {fixed(ChecksumAlgorithm::CRC32, "NhCmhg==")});
    // Size 0 is complete before a byte arrives, so the first read must already compare.
    EXPECT_NE(wrong.Read(b).err.As<ChecksumMismatch>(), nullptr);
}

TEST(ChecksumReader, ShortSourcePassesItsEndOnUnchecked) {
    io::StringReader src(std::string("hel"));
    // The value belongs to "hello", which "hel" cannot match. Getting ErrUnexpectedEOF instead of
    // a mismatch shows that the checksum was not compared and that the outer hash reader noticed
    // the missing two bytes.
    ChecksumReader cr(src, 5, {fixed(ChecksumAlgorithm::CRC32, "NhCmhg==")});
    auto hr = NewReader(cr, 5, "", "", 5, false);
    ASSERT_TRUE(hr.ok());
    EXPECT_EQ(drain(**hr).err, io::ErrUnexpectedEOF);
}

}  // namespace
}  // namespace vorex::hash
