/*
 * Checks how an upload is prepared, without any server. Options are turned into request headers or
 * refused by validate(), an object size is split into parts by optimalPartInfo(), and newHook()
 * wraps a body so that a second reader learns of the bytes read. The tests share no state. Two
 * small readers near the end serve as progress counter and as a source that cannot seek.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>
#include <string>

#include "base/bytes_reader.h"
#include "s3client/api_records.h"
#include "s3client/error_response.h"

namespace vorex::s3client {
namespace {

// 64 bits wide, so that products such as 640 * MiB do not overflow an int.
constexpr int64_t MiB = int64_t{1} << 20;

TEST(PutObjectOptions, HeaderOfEmptyOptionsIsOnlyTheContentType) {
    PutObjectOptions o;
    http::Header h = o.Header();
    int n = 0;
    for (const auto& f : h) {
        n++;
        EXPECT_EQ(f.Key, "Content-Type");
        EXPECT_EQ(f.Values.front(), "application/octet-stream");
    }
    EXPECT_EQ(n, 1);
}

TEST(PutObjectOptions, HeaderPrefixesPlainMetadataAndKeepsOwnHeaders) {
    PutObjectOptions o;
    o.ContentType = "text/plain";
    o.CacheControl = "no-cache";
    o.StorageClass = "REDUCED_REDUNDANCY";
    // Plain names gain the metadata prefix, while names that are already prefixed, Amazon headers
    // and standard headers go out as they are. The last two entries are internal, one with the
    // prefix and one without.
    o.UserMetadata = {{"color", "red"},
                      {"x-amz-meta-Shade", "blue"},
                      {"x-amz-acl", "private"},
                      {"Expires", "soon"},
                      {"X-Vorex-Internal-compression", "zenthar/snappy/LZ77"},
                      {"x-amz-meta-x-vorex-internal-actual-size", "7"}};
    http::Header h = o.Header();
    std::map<std::string, std::string> got;
    // Keys are compared exactly as stored: "X-Amz-Meta-color" keeps the user's lower-case letter.
    // The final search leaves out the first letter of "internal" to match either case.
    for (const auto& f : h) got[f.Key] = f.Values.front();
    EXPECT_EQ(got["Content-Type"], "text/plain");
    EXPECT_EQ(got["Cache-Control"], "no-cache");
    EXPECT_EQ(got["X-Amz-Storage-Class"], "REDUCED_REDUNDANCY");
    EXPECT_EQ(got["X-Amz-Meta-color"], "red");
    EXPECT_EQ(got["x-amz-meta-Shade"], "blue");
    EXPECT_EQ(got["x-amz-acl"], "private");
    EXPECT_EQ(got["Expires"], "soon");
    // The server's own bookkeeping never leaves with a PUT.
    for (const auto& [k, v] : got) EXPECT_EQ(k.find("nternal"), std::string::npos) << k;
}

TEST(PutObjectOptions, ValidateRefusesOwnHeadersAndControlCharacters) {
    struct Case {
        std::string key, value, message;
    };
    const Case cases[] = {
        {"Content-Type", "x", "Content-Type unsupported user defined metadata name"},
        {"content-TYPE", "x", "content-TYPE unsupported user defined metadata name"},
        {"X-Amz-Storage-Class", "x", "X-Amz-Storage-Class unsupported user defined metadata name"},
        {"bad name", "x", "bad name unsupported user defined metadata name"},
        {"", "x", " unsupported user defined metadata name"},
        {"color", "red\nblue", "red\nblue unsupported user defined metadata value"},
        {"color", std::string("a\x7f"), std::string("a\x7f") + " unsupported user defined metadata value"},
    };
    for (const auto& c : cases) {
        PutObjectOptions o;
        // One entry per run, so the message can concern no other. It quotes the name when the name
        // is refused and the value when the value is.
        o.UserMetadata[c.key] = c.value;
        Error err = o.validate();
        ASSERT_TRUE(err) << c.key;
        EXPECT_EQ(ToErrorResponse(err).Code, "InvalidArgument");
        EXPECT_EQ(err.Message(), c.message);
    }
    PutObjectOptions ok;
    // A tab is the control character that a value may contain, and x-amz-acl is an Amazon header
    // that may be set this way.
    ok.UserMetadata = {{"x-amz-meta-a", "tab\there"}, {"x-amz-acl", "private"}, {"color", "red"}};
    EXPECT_FALSE(ok.validate());
    EXPECT_EQ(ok.getNumThreads(), 4u);
}

// Part sizes grow in steps of 128 MiB until 10000 parts suffice. One byte more than 10000 * 128
// MiB doubles the part size, giving 5000 full parts and a last part of 1 byte. An unknown size,
// -1, is planned like the maximum of 5 TiB: a 10000th of that is about 524.3 MiB, rounded up to
// 640 MiB, which makes 8192 parts.
TEST(OptimalPartInfo, TableOfSizes) {
    struct Case {
        int64_t size, partSize, parts, last;
    };
    const Case cases[] = {
        {-1, 640 * MiB, 8192, 640 * MiB},
        {128 * MiB + 1, 128 * MiB, 2, 1},
        {1024 * MiB, 128 * MiB, 8, 128 * MiB},
        {1'280'000'000'000, 128 * MiB, 9537, 99'745'792},
        {1'342'177'280'000, 128 * MiB, 10000, 128 * MiB},
        {1'342'177'280'001, 256 * MiB, 5001, 1},
        {int64_t{5} << 40, 640 * MiB, 8192, 640 * MiB},
    };
    for (const auto& c : cases) {
        // A configured part size of 0 leaves the choice to the function.
        auto p = optimalPartInfo(c.size, 0);
        ASSERT_TRUE(p.ok()) << c.size << ": " << p.err().Message();
        EXPECT_EQ(p->partSize, c.partSize) << c.size;
        EXPECT_EQ(p->totalPartsCount, c.parts) << c.size;
        EXPECT_EQ(p->lastPartSize, c.last) << c.size;
    }
}

TEST(OptimalPartInfo, ConfiguredPartSizes) {
    // For an unknown size the parts must be able to reach 5 TiB, or 5,497,558,138,880 bytes.
    // Divided by 10000 that is 549,755,813.888, so this value is the smallest accepted and the
    // first case below, one less, is refused.
    auto ok = optimalPartInfo(-1, 549'755'814);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->partSize, 549'755'814);
    struct Case {
        int64_t size;
        uint64_t part;
        std::string code, message;
    };
    const Case cases[] = {
        {-1, 549'755'813, "InvalidArgument", "Part size * max_parts(10000) is lesser than input objectSize."},
        {10 * MiB, 4 * MiB, "InvalidArgument", "Input part size is smaller than allowed minimum of 5MiB."},
        {10 * MiB, 20 * MiB, "EntityTooLarge", ""},
        {int64_t{5} << 40, uint64_t{6} << 30, "InvalidArgument", "Input part size is bigger than allowed maximum of 5GiB."},
        {(int64_t{5} << 40) + 1, 0, "EntityTooLarge", ""},
    };
    for (const auto& c : cases) {
        auto p = optimalPartInfo(c.size, c.part);
        ASSERT_FALSE(p.ok()) << c.size << "/" << c.part;
        EXPECT_EQ(ToErrorResponse(p.err()).Code, c.code);
        // An empty message in the table means that only the code is checked.
        if (!c.message.empty()) {
            EXPECT_EQ(p.err().Message(), c.message);
        }
    }
}

// A progress reader that counts the bytes it is told of.
class PutCountingProgress final : public io::Reader {
public:
    io::ReadResult Read(std::span<uint8_t> p) override {
        // Counts the length of the span it is given, so the hook must pass on just the bytes that
        // were read and not the whole buffer.
        seen += p.size();
        return {p.size(), {}};
    }
    size_t seen = 0;
};

// A source that cannot seek.
class PutPlainSource final : public io::Reader {
public:
    io::ReadResult Read(std::span<uint8_t> p) override {
        if (done_) return {0, io::ErrEOF};
        done_ = true;
        size_t n = std::min<size_t>(5, p.size());
        std::fill_n(p.begin(), n, 'x');
        // Returns the data together with the end of input, a combination the hook has to pass on
        // without losing either.
        return {n, io::ErrEOF};
    }

private:
    bool done_ = false;
};

TEST(HookReader, TellsTheProgressReaderOfEveryChunk) {
    PutPlainSource src;
    PutCountingProgress progress;
    // Owns the hook that newHook() creates; the returned pointer is valid only as long as the
    // holder keeps it.
    std::unique_ptr<hookReader> holder;
    io::Reader* r = newHook(src, &progress, holder);
    ASSERT_NE(r, &src);
    std::vector<uint8_t> buf(16);
    auto got = r->Read(buf);
    EXPECT_EQ(got.n, 5u);
    EXPECT_EQ(got.err, io::ErrEOF);
    // Five bytes were read into a buffer of 16, and five are reported.
    EXPECT_EQ(progress.seen, 5u);
    // Without a progress reader there is nothing to wrap, and the source itself is returned.
    EXPECT_EQ(newHook(src, nullptr, holder), &src);
}

TEST(HookReader, SeekNeedsSourceAndHookToAgree) {
    PutPlainSource src;
    io::StringReader seekableHook("0123456789abcdef");
    // The source has no Seek, so its position counts as 0. Seeking to 0 therefore agrees with the
    // hook, while at 10 the hook moves and the source does not, which is an error.
    hookReader h(src, seekableHook);
    auto zero = h.Seek(0, io::SeekStart);
    EXPECT_FALSE(zero.err);
    EXPECT_EQ(zero.off, 0);
    auto ten = h.Seek(10, io::SeekStart);
    ASSERT_TRUE(ten.err);
    EXPECT_EQ(ten.err.Message(), "hook seeker seeked 10 bytes, expected source 0 bytes");
}

}  // namespace
}  // namespace vorex::s3client
