/*
 * Checks the signer that turns a request body into signed chunks, using fixed inputs and no second
 * implementation. Most tests build a request, let StreamingSignV4 replace its body with a signing
 * reader, read that to the end and examine the bytes. The chunk signatures form a chain: the seed
 * signature in the Authorization header starts it, and each chunk is signed over the signature
 * before it. Other tests cover the declared length, bodies that do not match it, errors of the
 * source and the exact text that is signed.
 */
#include "s3client/pkg/s3signer/request_signature_streaming.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bytes_reader.h"
#include "base/io.h"
#include "base/strings.h"
#include "s3client/pkg/s3signer/request_signature_v4.h"

namespace vorex::s3signer {
namespace {

// Fixed, so that expected strings can spell out the date, as in "20130524T000000Z".
const Time kStreamTime = Time::Date(2013, 5, 24, 0, 0, 0);

// Sets Content-Type and User-Agent so that AuthorizationHeaderShape can show that neither is among
// the signed headers.
http::Request streamRequest(std::vector<uint8_t> data) {
    http::Request r;
    r.Method = "PUT";
    r.URL = *ParseURL("http://127.0.0.1:9000/bucket/object");
    r.Header.Set("Content-Type", "application/octet-stream");
    r.Header.Set("User-Agent", "test-agent");
    r.Body = io::NopCloser(std::make_unique<io::BytesReader>(std::move(data)));
    return r;
}

// Hands out at most `step` bytes per read, to show chunks are joined.
class trickleReader final : public io::ReadCloser {
public:
    trickleReader(std::vector<uint8_t> data, size_t step) : data_(std::move(data)), step_(step) {}
    io::ReadResult Read(std::span<uint8_t> p) override {
        // The end is reported by a read of its own with no bytes, never together with data.
        if (off_ == data_.size()) return {0, io::ErrEOF};
        // The smallest of buffer, step and remainder: with a step of 1000 and 100 bytes left, a
        // large buffer gets 100.
        const size_t n = std::min({p.size(), step_, data_.size() - off_});
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(off_), n, p.begin());
        off_ += n;
        return {n, {}};
    }
    Error Close() override {
        closed = true;
        return {};
    }
    // Public, so that a test can see whether Close reached the source through the signing reader.
    bool closed = false;

private:
    std::vector<uint8_t> data_;
    size_t step_;
    size_t off_ = 0;
};

struct streamedBody {
    std::string bytes;
    // Stays empty when the body ended normally; readAll() stores only errors other than the end of
    // data.
    Error err;
};

streamedBody readAll(io::Reader& r, size_t bufSize = 4096) {
    streamedBody out;
    std::vector<uint8_t> buf(bufSize);
    for (;;) {
        auto res = r.Read(buf);
        // The bytes count even when the same read reports an error, so they are kept before the
        // error is examined.
        out.bytes.append(reinterpret_cast<const char*>(buf.data()), res.n);
        if (res.err) {
            if (res.err != io::ErrEOF) out.err = res.err;
            return out;
        }
    }
}

struct parsedChunk {
    // The size the chunk header declares, in contrast to the length of `data`.
    size_t size;
    std::string signature;
    std::string data;
};

// Splits an encoded body into its chunks; fails the test on a framing fault.
std::vector<parsedChunk> parseChunks(std::string_view body) {
    std::vector<parsedChunk> out;
    while (!body.empty()) {
        const auto eol = body.find("\r\n");
        EXPECT_NE(eol, std::string_view::npos);
        // This function returns a value and so cannot use ASSERT. The return keeps npos out of the
        // slicing below and hands back the chunks read so far.
        if (eol == std::string_view::npos) return out;
        const std::string_view header = body.substr(0, eol);
        const auto sep = header.find(";chunk-signature=");
        EXPECT_NE(sep, std::string_view::npos) << header;
        if (sep == std::string_view::npos) return out;
        parsedChunk c;
        c.size = std::stoul(std::string(header.substr(0, sep)), nullptr, 16);
        // 17 is the length of ";chunk-signature=".
        c.signature = std::string(header.substr(sep + 17));
        body.remove_prefix(eol + 2);
        c.data = std::string(body.substr(0, c.size));
        body.remove_prefix(c.size);
        EXPECT_TRUE(body.starts_with("\r\n"));
        body.remove_prefix(2);
        out.push_back(std::move(c));
    }
    return out;
}

TEST(StreamingSignV4, StreamLengthsOfTheDocumentedSizes) {
    // A chunk is its size in hex digits, 17 characters of label, a 64-digit signature, CRLF, the
    // data and CRLF. One byte takes 1 + 17 + 64 + 2 + 1 + 2 = 87, and the final empty chunk 86,
    // together 173.
    EXPECT_EQ(getStreamLength(1, payloadChunkSize), 173);
    EXPECT_EQ(getStreamLength(65536, payloadChunkSize), 65712);
    // A full chunk takes 65626 bytes, with five size digits. The remaining 34464 bytes have four
    // digits and take 34553, and the final chunk adds 86.
    EXPECT_EQ(getStreamLength(100000, payloadChunkSize), 100265);
    EXPECT_EQ(getStreamLength(65537, payloadChunkSize), 65626 + 87 + 86);
    // No data is still a body: the final chunk alone.
    EXPECT_EQ(getStreamLength(0, payloadChunkSize), 86);
    // A negative length has no encoded form and gives 0, unlike an empty body.
    EXPECT_EQ(getStreamLength(-1, payloadChunkSize), 0);
}

TEST(StreamingSignV4, BodyMatchesItsDeclaredLengthAndChainsSignatures) {
    for (int64_t size : {int64_t{1}, int64_t{65536}, int64_t{65537}, int64_t{100000}, int64_t{3 * 65536 + 7}}) {
        std::vector<uint8_t> data(static_cast<size_t>(size));
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
        auto req = streamRequest(data);
        StreamingSignV4(req, "AKID", "secret", "", "us-east-1", size, kStreamTime);
        EXPECT_EQ(req.ContentLength, getStreamLength(size, payloadChunkSize)) << size;
        EXPECT_EQ(req.Header.Get("X-Amz-Decoded-Content-Length"), std::to_string(size));
        EXPECT_EQ(req.Header.Get("X-Amz-Content-Sha256"), streamingSignAlgorithm);
        EXPECT_EQ(req.Header.Get("X-Amz-Date"), "20130524T000000Z");

        auto* reader = dynamic_cast<StreamingReader*>(req.Body.get());
        ASSERT_NE(reader, nullptr);
        const std::string seed = reader->seedSignature();
        // 65536 is no multiple of 10000, so reads do not line up with the chunks.
        auto body = readAll(*req.Body, 10000);
        ASSERT_FALSE(body.err) << body.err.Message();
        EXPECT_EQ(static_cast<int64_t>(body.bytes.size()), req.ContentLength) << size;

        auto chunks = parseChunks(body.bytes);
        ASSERT_GE(chunks.size(), 2u);
        EXPECT_EQ(chunks.back().size, 0u);
        std::string prev = seed;
        std::string joined;
        for (size_t i = 0; i < chunks.size(); ++i) {
            const auto& c = chunks[i];
            // Leaves out the last two chunks, the last one with data and the final empty one. For
            // 3 * 65536 + 7 bytes there are five chunks, and the first three have to be full.
            if (i + 2 < chunks.size()) {
                EXPECT_EQ(c.size, 65536u);
            }
            const std::string want =
                buildChunkSignature(AsBytes(c.data), kStreamTime, "us-east-1", prev, "secret");
            EXPECT_EQ(c.signature, want) << "chunk " << i << " of " << size;
            // Continues the chain: the next chunk is signed over this signature.
            prev = c.signature;
            joined += c.data;
        }
        EXPECT_EQ(joined, std::string(data.begin(), data.end()));
    }
}

TEST(StreamingSignV4, OneByteGivesOneDataChunkAndTheFinalChunk) {
    auto req = streamRequest({'x'});
    StreamingSignV4(req, "AKID", "secret", "", "us-east-1", 1, kStreamTime);
    auto body = readAll(*req.Body);
    ASSERT_FALSE(body.err);
    ASSERT_EQ(body.bytes.size(), 173u);
    EXPECT_TRUE(body.bytes.starts_with("1;chunk-signature="));
    // The first header is 18 characters and the signature 64, so the data starts with the CRLF at
    // 82. These five characters end at 87, where the final chunk begins.
    EXPECT_EQ(body.bytes.substr(18 + 64, 5), "\r\nx\r\n");
    EXPECT_EQ(body.bytes.substr(87, 18), "0;chunk-signature=");
    EXPECT_TRUE(body.bytes.ends_with("\r\n\r\n"));
}

TEST(StreamingSignV4, SmallReadsOfTheBodyStillMakeFullChunks) {
    std::vector<uint8_t> data(65536 * 2 + 100, 'a');
    auto req = streamRequest({});
    auto trickle = std::make_unique<trickleReader>(data, 1000);
    // The request takes ownership below; this pointer is kept only to look at `closed` while
    // req.Body still exists.
    auto* raw = trickle.get();
    req.Body = std::move(trickle);
    StreamingSignV4(req, "AKID", "secret", "", "us-east-1", static_cast<int64_t>(data.size()), kStreamTime);
    // Both sides are slow here: the source gives at most 1000 bytes per read and the caller asks
    // for 7.
    auto body = readAll(*req.Body, 7);
    ASSERT_FALSE(body.err);
    auto chunks = parseChunks(body.bytes);
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(chunks[0].size, 65536u);
    EXPECT_EQ(chunks[1].size, 65536u);
    EXPECT_EQ(chunks[2].size, 100u);
    EXPECT_EQ(chunks[3].size, 0u);
    EXPECT_FALSE(req.Body->Close());
    EXPECT_TRUE(raw->closed);
}

TEST(StreamingSignV4, ZeroLengthStillSendsTheFinalChunk) {
    auto req = streamRequest({});
    // Signing has to cope with a request that has no body object and still provide one to read.
    req.Body.reset();
    StreamingSignV4(req, "AKID", "secret", "", "us-east-1", 0, kStreamTime);
    // The declared length covers the final chunk, so that it is sent: a
    // server takes a body without it for an incomplete upload.
    EXPECT_EQ(req.ContentLength, 86);
    EXPECT_EQ(req.Header.Get("X-Amz-Decoded-Content-Length"), "0");
    auto* reader = dynamic_cast<StreamingReader*>(req.Body.get());
    ASSERT_NE(reader, nullptr);
    const std::string seed = reader->seedSignature();
    auto body = readAll(*req.Body);
    ASSERT_FALSE(body.err);
    EXPECT_EQ(body.bytes, "0;chunk-signature=" + buildChunkSignature({}, kStreamTime, "us-east-1", seed, "secret") +
                              "\r\n\r\n");
}

TEST(StreamingSignV4, WrongBodyLengthsFailWithUnexpectedEnd) {
    struct lengthCase {
        size_t actual;
        int64_t declared;
    };
    // Too short, too long, too long by data that comes after a complete chunk, and a negative
    // declared length.
    for (auto c : {lengthCase{10, 20}, lengthCase{30, 20}, lengthCase{70000, 65536}, lengthCase{10, -1}}) {
        auto req = streamRequest(std::vector<uint8_t>(c.actual, 'z'));
        StreamingSignV4(req, "AKID", "secret", "", "us-east-1", c.declared, kStreamTime);
        auto body = readAll(*req.Body);
        EXPECT_EQ(body.err, io::ErrUnexpectedEOF) << c.actual << " vs " << c.declared;
        // The final chunk would tell the server that the upload is complete, so it must be missing
        // after a length error. It could stand at the very start or after the CRLF of a data
        // chunk, hence two checks.
        EXPECT_FALSE(body.bytes.starts_with("0;chunk-signature=")) << "no final chunk";
        EXPECT_EQ(body.bytes.find("\r\n0;chunk-signature="), std::string::npos) << "no final chunk";
    }
}

TEST(StreamingSignV4, OtherBodyErrorsArePassedOn) {
    class failing final : public io::ReadCloser {
    public:
        io::ReadResult Read(std::span<uint8_t>) override { return {0, Error::New("disk on fire")}; }
        Error Close() override { return {}; }
    };
    // The source fails on its first read, so no chunk can be made. Its own error has to come out
    // unchanged and not as an unexpected end.
    auto req = streamRequest({});
    req.Body = std::make_unique<failing>();
    StreamingSignV4(req, "AKID", "secret", "", "us-east-1", 5, kStreamTime);
    std::vector<uint8_t> buf(100);
    auto r = req.Body->Read(buf);
    EXPECT_EQ(r.n, 0u);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Message(), "disk on fire");
}

TEST(StreamingSignV4, AuthorizationHeaderShape) {
    auto req = streamRequest({'a', 'b'});
    StreamingSignV4(req, "AKID", "secret", "token-1", "us-east-1", 2, kStreamTime);
    const std::string auth = req.Header.Get("Authorization");
    auto* reader = dynamic_cast<StreamingReader*>(req.Body.get());
    ASSERT_NE(reader, nullptr);
    // The signed names are in sorted order and include the token header, so the token is covered
    // by the signature. The seed the reader starts its chain from must equal the signature in the
    // header.
    EXPECT_EQ(auth,
              "AWS4-HMAC-SHA256 Credential=AKID/20130524/us-east-1/s3/aws4_request,SignedHeaders=host;x-amz-content-"
              "sha256;x-amz-date;x-amz-decoded-content-length;x-amz-security-token,Signature=" +
                  reader->seedSignature());
    EXPECT_EQ(req.Header.Get("X-Amz-Security-Token"), "token-1");
}

TEST(StreamingSignV4, ChunkStringToSignLayout) {
    // The lines are algorithm, time, scope, previous signature, the hash of empty input and the
    // hash of the chunk's data. With empty data the last two are equal.
    const std::string sts = buildChunkStringToSign(kStreamTime, "us-east-1", "prev", AsBytes(std::string_view("")));
    EXPECT_EQ(sts, std::string("AWS4-HMAC-SHA256-PAYLOAD\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\nprev\n") +
                       std::string(emptySHA256) + "\n" + std::string(emptySHA256));
}

}  // namespace
}  // namespace vorex::s3signer
