/*
 * Plays the client side of chunk-framed PUT uploads and checks what the server's body reader makes
 * of them. startUpload or startTrailerUpload signs the headers, and the resulting seed signature
 * starts the chain that chunkedBody, withHeaderLine and trailerBody continue from chunk to chunk.
 * setBody attaches the framed bytes, and decode or decodeWith drains a reader, keeping the bytes
 * together with the error that ended them. The tests compare both, since the bytes released before
 * a failure matter as much as the error. Unsigned bodies skip the seed and feed a reader directly.
 */
#include "cmd/auth/streaming_signature_v4.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/bytes_reader.h"
#include "base/hash.h"
#include "cmd/auth/signature_test_util.h"

namespace vorex {
namespace {

using namespace sigtest;

// Kept in sorted order, as Signature Version 4 wants its signed header names. The decoded length
// has to stay last, because startUpload drops it with pop_back when no length is declared.
const std::vector<std::string> kSignedNames = {"host", "x-amz-content-sha256", "x-amz-date",
                                               "x-amz-decoded-content-length"};

// A streaming PUT of the owner: its headers signed as the seed, the body set later.
struct upload {
    http::Request req;
    // The signature of the headers, which stands as the previous signature for the first chunk.
    std::string seed;
    // Must be the date the headers were signed with, since the chunk signatures are computed from
    // it too.
    Time date;
};

// A negative decodedLength leaves the length header out of both the request and the signed names.
// The request date and the credential date are separate so that a test can make them disagree.
upload startUpload(int64_t decodedLength, Time date = kNow, Time credDate = kNow, serviceType stype = serviceS3) {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"X-Amz-Date", FormatISO8601Basic(date)},
        {"X-Amz-Content-Sha256", std::string(streamingContentSHA256)},
    };
    if (decodedLength >= 0) headers.emplace_back("X-Amz-Decoded-Content-Length", std::to_string(decodedLength));
    upload u{makeRequest("PUT", "/bucket/object", "example.com", headers), "", date};
    std::vector<std::string> names = kSignedNames;
    if (decodedLength < 0) names.pop_back();
    // The marker constant takes the place of a payload hash here, so the seed covers the headers
    // and says nothing about the data. It is computed before Authorization is set, and that header
    // is not among the signed names.
    u.seed = signV4At(u.req, names, streamingContentSHA256, date, credDate, kOwner, kRegion, stype);
    u.req.Header.Set("Authorization", authorizationV4(kOwner.AccessKey, credDate, kRegion, stype, Join(names, ";"), u.seed));
    return u;
}

// Lower-case hex without leading zeros, built from the last digit forwards: 5001 gives 9, 8, 3, 1
// and so "1389".
std::string hexSize(size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    // The body runs once even for zero, so the final chunk gets the size "0" and not an empty
    // field.
    do {
        s.insert(s.begin(), kHex[n % 16]);
        n /= 16;
    } while (n);
    return s;
}

// Chunks in the body format, each signed in the chain from `seed`; the
// final empty chunk is appended when `final`.
std::string chunkedBody(const upload& u, std::vector<std::string> chunks, bool final = true) {
    // The empty string goes through the same loop as the data, giving "0;chunk-signature=...", CR
    // LF, no data, CR LF, signed over the hash of nothing.
    if (final) chunks.emplace_back();
    std::string out, prev = u.seed;
    for (const std::string& c : chunks) {
        const std::string sig = getChunkSignature(kOwner, prev, kRegion, u.date, getSHA256Hash(c));
        out += hexSize(c.size()) + ";chunk-signature=" + sig + "\r\n" + c + "\r\n";
        // Each signature feeds the next one, so a chunk cannot be changed, dropped or moved
        // without breaking the chain from there on.
        prev = sig;
    }
    return out;
}

// ContentLength becomes the size of the framed body, which is larger than the decoded length in
// the signed header because it counts chunk lines and line ends.
void setBody(upload& u, const std::string& body) {
    u.req.Body = io::NopCloser(std::make_unique<io::BytesReader>(std::vector<uint8_t>(body.begin(), body.end())));
    u.req.ContentLength = static_cast<int64_t>(body.size());
}

struct decoded {
    std::string data;
    Error err;
};

// Everything the reader hands out, `bufSize` bytes at a time, and the error
// that ended it.
decoded decode(upload& u, const std::string& body, size_t bufSize = 64 * 1024) {
    setBody(u, body);
    auto rr = newSignV4ChunkedReader(u.req, context());
    EXPECT_EQ(rr.code, ErrNone);
    // EXPECT_EQ does not stop the test, so a missing reader must be caught here before it is
    // dereferenced.
    if (!rr.reader) return {"", Error::New("no reader")};
    decoded out;
    std::vector<uint8_t> buf(bufSize);
    while (true) {
        auto r = rr.reader->Read(buf);
        // The bytes are taken before the error is looked at, so data delivered in the same call as
        // an error still counts.
        out.data.append(reinterpret_cast<const char*>(buf.data()), r.n);
        if (r.err) {
            out.err = r.err;
            // Every later call repeats the end.
            auto again = rr.reader->Read(buf);
            // The end has to be sticky: a caller that reads on after a failure must get no bytes
            // and the same error, not a later part of the body.
            EXPECT_EQ(again.n, 0u);
            EXPECT_EQ(again.err, r.err);
            return out;
        }
    }
}

// Sizes 5001, 7000 and 3, together 12004 bytes. The first two exceed a 4096-byte buffer, so a
// chunk has to survive being handed out over several reads.
const std::vector<std::string> kThree = {std::string(5000, 'a') + "x", std::string(7000, 'b'), "end"};

std::string joined(const std::vector<std::string>& chunks) {
    std::string s;
    for (const auto& c : chunks) s += c;
    return s;
}

TEST(StreamingSignatureV4, ThreeChunksDecodeToThePayload) {
    // The buffer size must not affect the result; one byte at a time makes the reader keep its
    // position inside a chunk across thousands of calls.
    for (size_t bufSize : {size_t{1}, size_t{7}, size_t{4096}, size_t{65536}}) {
        for (int64_t declared : {static_cast<int64_t>(joined(kThree).size()), int64_t{-1}}) {
            SCOPED_TRACE(testing::Message() << "buffer " << bufSize << " declared " << declared);
            upload u = startUpload(declared);
            decoded d = decode(u, chunkedBody(u, kThree), bufSize);
            EXPECT_EQ(d.err, io::ErrEOF);
            EXPECT_EQ(d.data, joined(kThree));
        }
    }
    // With nothing to send, the body is just the final chunk, signed straight from the seed, and
    // the end comes without any data.
    upload empty = startUpload(0);
    decoded d = decode(empty, chunkedBody(empty, {}));
    EXPECT_EQ(d.err, io::ErrEOF);
    EXPECT_EQ(d.data, "");
}

TEST(StreamingSignatureV4, OnlyVerifiedBytesAreHandedOut) {
    const int64_t total = static_cast<int64_t>(joined(kThree).size());
    {
        // A byte of the second chunk changed: only the first chunk comes out.
        upload u = startUpload(total);
        std::string body = chunkedBody(u, kThree);
        // A run of 100 "b" cannot lie in a 64-digit signature, so the search finds the start of
        // the second chunk's data, and offset 50 is well inside it. The size stays right and only
        // the hash no longer fits.
        body[body.find(std::string(100, 'b')) + 50] = 'c';
        decoded d = decode(u, body, 1);
        EXPECT_EQ(d.err, errSignatureDoesNotMatch);
        EXPECT_EQ(d.data, kThree[0]);
    }
    {
        // Without the final chunk the last data chunk is never handed out.
        upload u = startUpload(total);
        // The third chunk brings the count to the declared 12004 bytes and is correctly signed,
        // yet it is held until a valid final chunk follows. Its "end" is therefore missing from
        // the output.
        decoded d = decode(u, chunkedBody(u, kThree, false), 1);
        EXPECT_EQ(d.err, io::ErrUnexpectedEOF);
        EXPECT_EQ(d.data, kThree[0] + kThree[1]);
    }
    {
        // A wrong signature on the final chunk holds back the last data chunk.
        upload u = startUpload(total);
        std::string body = chunkedBody(u, kThree);
        // "chunk-signature=" is 16 characters long, so this is the first digit of the last
        // signature in the body.
        const size_t finalSig = body.rfind("chunk-signature=") + 16;
        // Picks a digit that differs from the present one whatever it is, so the signature is sure
        // to change.
        body[finalSig] = body[finalSig] == '0' ? '1' : '0';
        decoded d = decode(u, body, 1);
        EXPECT_EQ(d.err, errSignatureDoesNotMatch);
        EXPECT_EQ(d.data, kThree[0] + kThree[1]);
    }
    {
        upload u = startUpload(-1);
        // A body of no bytes is not an empty upload: even that needs a final chunk.
        decoded d = decode(u, "");
        EXPECT_EQ(d.err, io::ErrUnexpectedEOF);
        EXPECT_EQ(d.data, "");
    }
}

TEST(StreamingSignatureV4, TheBodyEndsWithTheFinalChunkAtTheDeclaredLength) {
    const int64_t total = static_cast<int64_t>(joined(kThree).size());
    // The data column shows how the declared length decides what is held back. With 5001 declared,
    // the first chunk already completes the length, so it waits for a final chunk, meets another
    // data chunk instead and is never released. With 12005 declared, no chunk completes the
    // length, so all 12004 bytes are out before the shortfall shows. With none declared, there is
    // no length to hold a chunk back for.
    struct Case {
        std::string name;
        int64_t declared;
        std::string trailer;
        Error want;
        std::string data;
    } cases[] = {
        {"trailing bytes", total, "GET / HTTP/1.1\r\n", errMalformedChunkedEncoding, kThree[0] + kThree[1]},
        {"trailing bytes, nothing declared", -1, "x", errMalformedChunkedEncoding, joined(kThree)},
        {"more than declared", total - 1, "", errMalformedChunkedEncoding, kThree[0] + kThree[1]},
        {"declared length reached early", static_cast<int64_t>(kThree[0].size()), "", errMalformedChunkedEncoding, ""},
        // A clean end short of the declared length is no complete upload.
        {"fewer than declared", total + 1, "", io::ErrUnexpectedEOF, joined(kThree)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        upload u = startUpload(c.declared);
        // The trailer is appended after the signed framing, so no signature covers it and the
        // reader has to notice it by reading past the final chunk.
        decoded d = decode(u, chunkedBody(u, kThree) + c.trailer, 1);
        EXPECT_EQ(d.err, c.want) << d.err.Message();
        EXPECT_EQ(d.data, c.data);
    }
}

// One data chunk "hello" whose header line is `line` (CR LF added), then the
// final chunk signed in the chain.
std::string withHeaderLine(const upload& u, const std::string& line, const std::string& data = "hello") {
    // The chain is computed from the true data whatever `line` says, so a fault in the line is the
    // one thing wrong with the body.
    const std::string sig = getChunkSignature(kOwner, u.seed, kRegion, u.date, getSHA256Hash(data));
    const std::string last = getChunkSignature(kOwner, sig, kRegion, u.date, std::string(emptySHA256));
    return line + "\r\n" + data + "\r\n0;chunk-signature=" + last + "\r\n\r\n";
}

// The value withHeaderLine uses as the previous signature of its final chunk, for tests that write
// the header line themselves.
std::string goodSig(const upload& u, const std::string& data = "hello") {
    return getChunkSignature(kOwner, u.seed, kRegion, u.date, getSHA256Hash(data));
}

TEST(StreamingSignatureV4, ChunkHeaderLines) {
    // Signing is deterministic and the inputs are fixed, so this upload has the same seed as each
    // one made in the loop below, and its signatures are valid there.
    upload probe = startUpload(-1);
    const std::string sig = goodSig(probe);
    // The limits sit on exact edges. Size fields are bounded by their digits, not their value:
    // sixteen digits meaning 5 pass, seventeen fail, even when all are zeros. "5;chunk-signature="
    // and 64 digits make 82 characters, so padding with 4095 - 2 - 82 blanks gives a line of 4095
    // bytes with its CR LF, which passes, and one blank more reaches 4096 and fails. Hex 1000001
    // is 16777217, one above the largest signed chunk.
    struct Case {
        std::string name;
        std::string line;
        Error want;
        // Rows that leave this out carry "hello", which is what `sig` was computed for.
        std::string data = "hello";
    } cases[] = {
        {"plain", "5;chunk-signature=" + sig, io::ErrEOF},
        {"upper-case size", "00A;chunk-signature=" + goodSig(probe, "helloworld"), io::ErrEOF, "helloworld"},
        {"sixteen digits", "0000000000000005;chunk-signature=" + sig, io::ErrEOF},
        {"seventeen digits", "00000000000000005;chunk-signature=" + sig, errChunkLengthTooLarge},
        {"seventeen zeros", "00000000000000000;chunk-signature=" + sig, errChunkLengthTooLarge},
        {"space before the extension", "5 ;chunk-signature=" + sig, errInvalidChunkLengthByte},
        {"not hex", "5g;chunk-signature=" + sig, errInvalidChunkLengthByte},
        {"blanks before CR LF", "5;chunk-signature=" + sig + " \t ", io::ErrEOF},
        {"no extension", "5", errSignatureDoesNotMatch},
        {"repeated extension", "5;chunk-signature=" + sig + ";chunk-signature=" + sig, errSignatureDoesNotMatch},
        {"upper-case signature", "5;chunk-signature=" + ToUpper(sig), errSignatureDoesNotMatch},
        {"longest line", "5;chunk-signature=" + sig + std::string(4095 - 2 - 82, ' '), io::ErrEOF},
        {"line too long", "5;chunk-signature=" + sig + std::string(4096 - 2 - 82, ' '), errHeaderLineTooLong},
        {"no line end within the buffer", std::string(5000, '0'), errHeaderLineTooLong},
        {"above the largest chunk", "1000001;chunk-signature=" + sig, errChunkLengthTooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        upload u = startUpload(-1);
        decoded d = decode(u, withHeaderLine(u, c.line, c.data));
        EXPECT_EQ(d.err, c.want) << d.err.Message();
        // Nothing of a chunk that failed is ever handed out.
        EXPECT_EQ(d.data, c.want == io::ErrEOF ? c.data : "");
    }
    // The largest chunk is accepted (the body then ends inside it).
    upload big = startUpload(-1);
    // Hex 1000000 is 16777216 bytes. The signature belongs to "hello", but that plays no part
    // because the data ends after three bytes, before there is a whole chunk to verify. A refused
    // size would have given errChunkLengthTooLarge instead.
    decoded d = decode(big, "1000000;chunk-signature=" + sig + "\r\nabc");
    EXPECT_EQ(d.err, io::ErrUnexpectedEOF);
}

TEST(StreamingSignatureV4, ChunkFraming) {
    {
        upload u = startUpload(-1);
        std::string body = withHeaderLine(u, "5;chunk-signature=" + goodSig(u));
        // Swaps the CR LF after the data for two line feeds. The length stays the same and the
        // data and signatures stay valid, so the fault lies in the line end alone.
        body.replace(body.find("hello\r\n") + 5, 2, "\n\n");
        EXPECT_EQ(decode(u, body).err, errMalformedChunkedEncoding);
    }
    {
        // An empty size field is the final chunk.
        upload u = startUpload(0);
        // With no data chunk before it, the final chunk is chained directly to the seed, over the
        // hash of empty data.
        const std::string last = getChunkSignature(kOwner, u.seed, kRegion, u.date, std::string(emptySHA256));
        decoded d = decode(u, ";chunk-signature=" + last + "\r\n\r\n");
        EXPECT_EQ(d.err, io::ErrEOF);
        EXPECT_EQ(d.data, "");
    }
    {
        // The body ends inside the data, inside a header line, or before the trailer.
        upload u = startUpload(-1);
        const std::string body = chunkedBody(u, {"hello"});
        // Three bytes end inside the header line, "hello" plus 2 inside the data, and plus 6
        // between the CR and the LF after the data. In the last case the data is complete but
        // still must not come out.
        for (size_t cut : {size_t{3}, body.find("hello") + 2, body.find("hello") + 6}) {
            // Reading needs a fresh request, and the same inputs give it the same seed, so the
            // body signed for `u` fits it.
            upload v = startUpload(-1);
            decoded d = decode(v, body.substr(0, cut));
            // Either error is accepted, as the test fixes that a cut body fails without data and
            // not which of the two is reported.
            EXPECT_TRUE(d.err == io::ErrUnexpectedEOF || d.err == errMalformedChunkedEncoding) << cut;
            EXPECT_EQ(d.data, "");
        }
    }
}

TEST(StreamingSignatureV4, SeedCheck) {
    // `now` moves the server's clock while the request stays as signed, which lets the time checks
    // run on an unchanged request.
    auto seedOf = [](const http::Request& r, Time now = kNow) {
        return calculateSeedSignature(r, kRegion, context(now)).code;
    };
    upload u = startUpload(5);
    EXPECT_EQ(seedOf(u.req), ErrNone);
    EXPECT_EQ(calculateSeedSignature(u.req, kRegion, context()).signature, u.seed);

    // The request is signed consistently, but its credential scope names another service, and that
    // is reported in its own right.
    EXPECT_EQ(seedOf(startUpload(5, kNow, kNow, serviceSTS).req), ErrCredentialWrongService);
    http::Request noAuth = startUpload(5).req;
    noAuth.Header.Del("Authorization");
    EXPECT_EQ(seedOf(noAuth), ErrAuthorizationHeaderInvalid);
    http::Request otherHash = startUpload(5).req;
    // The changed header is also a signed one, yet the wrong content hash marker is the error
    // expected, not the signature mismatch.
    otherHash.Header.Set("X-Amz-Content-Sha256", std::string(unsignedPayload));
    EXPECT_EQ(seedOf(otherHash), ErrXAmzContentSHA256Mismatch);
    http::Request tampered = startUpload(5).req;
    // The length is covered by the seed, so turning 5 into 6 after signing is enough to break it.
    // A client cannot alter the length that the reader later enforces.
    tampered.Header.Set("X-Amz-Decoded-Content-Length", "6");
    EXPECT_EQ(seedOf(tampered), ErrSignatureDoesNotMatch);
    // The window includes its edge: exactly 15 minutes of skew pass and 16 do not.
    EXPECT_EQ(seedOf(u.req, kNow.Add(std::chrono::minutes(15))), ErrNone);
    EXPECT_EQ(seedOf(u.req, kNow.Add(std::chrono::minutes(16))), ErrRequestTimeTooSkewed);

    // A request dated a day after its credential's day is refused; so is a
    // path that is not UTF-8 and a date far ahead.
    const Time late = Time::Date(2026, 12, 16, 0, 5, 0);
    // The clock is set to the request's own date, so skew cannot be the cause and the differing
    // credential day is what fails.
    EXPECT_EQ(seedOf(startUpload(5, late, Time::Date(2026, 12, 15)).req, late), ErrAuthorizationHeaderMalformed);
    http::Request latin = startUpload(5).req;
    // The byte 0xf6 can never occur in valid UTF-8. The path is replaced after signing, but the
    // error expected is the invalid name, not a mismatch.
    latin.URL.Path = "/bucket/\xf6";
    EXPECT_EQ(seedOf(latin), ErrXVorexInvalidObjectName);
    const Time farAhead = *ParseISO8601Basic("99991231T235959Z");
    // The credential day differs here as well, since it stays at kNow, but the skew is what gets
    // reported.
    EXPECT_EQ(seedOf(startUpload(5, farAhead).req), ErrRequestTimeTooSkewed);
    http::Request acl = startUpload(5).req;
    // Added after signing and absent from the signed names. It must be refused by name, or a
    // header could be slipped into a request whose signature still holds.
    acl.Header.Set("X-Amz-Acl", "public-read");
    EXPECT_EQ(seedOf(acl), ErrUnsignedHeadersPresent);

    // A failed seed check gives no reader.
    auto none = newSignV4ChunkedReader(tampered, context());
    EXPECT_EQ(none.code, ErrSignatureDoesNotMatch);
    EXPECT_EQ(none.reader, nullptr);

    // A verified seed on a request that carries no body at all gives no reader either.
    upload bare = startUpload(5);
    // The seed covers headers alone, so it still verifies with the body gone, and the missing body
    // has to be caught as a separate case.
    bare.req.Body = nullptr;
    auto noBody = newSignV4ChunkedReader(bare.req, context());
    EXPECT_EQ(noBody.code, ErrIncompleteBody);
    EXPECT_EQ(noBody.reader, nullptr);
}

// The chunk buffers of all uploads come from one bounded budget: an upload
// whose chunk does not fit now fails with errServerBusy, and a reader gives
// its share back when it goes.
TEST(StreamingSignatureV4, ChunkBuffersShareOneBudget) {
    BodyBudget budget(10000);
    const std::vector<std::string> chunks = {std::string(6000, 'a'), std::string(2000, 'b')};
    // Does the seed check itself and constructs the reader directly, so that it can be given the
    // local budget. The reader keeps working on the upload's body, so the upload has to outlive
    // it.
    auto open = [&](upload& u, const std::string& body) {
        setBody(u, body);
        auto seed = calculateSeedSignature(u.req, kRegion, context());
        EXPECT_EQ(seed.code, ErrNone);
        return std::make_unique<s3ChunkedReader>(*u.req.Body, seed.cred, seed.signature, seed.date, seed.region,
                                                 8000, &budget);
    };
    upload first = startUpload(8000);
    upload second = startUpload(8000);
    auto a = open(first, chunkedBody(first, chunks));
    auto b = open(second, chunkedBody(second, chunks));
    std::vector<uint8_t> buf(1000);
    auto ra = a->Read(buf);
    ASSERT_FALSE(ra.err) << ra.err.Message();
    // The 6000-byte chunk does not complete the declared 8000, so it is released once verified,
    // and the first call fills the 1000-byte buffer from it.
    EXPECT_EQ(ra.n, 1000u);
    // 6000 of 10000 are the first reader's: the second's 6000 do not fit.
    auto rb = b->Read(buf);
    EXPECT_EQ(rb.n, 0u);
    EXPECT_EQ(rb.err, errServerBusy);
    // The failure is final for this reader; a further call reports the same error.
    EXPECT_EQ(b->Read(buf).err, errServerBusy);
    // The first one's smaller chunk reuses its buffer; gone, it frees its share.
    std::string rest;
    for (;;) {
        auto r = a->Read(buf);
        rest.append(reinterpret_cast<const char*>(buf.data()), r.n);
        if (r.err) {
            EXPECT_EQ(r.err, io::ErrEOF);
            break;
        }
    }
    // 8000 decoded bytes less the 1000 already read above.
    EXPECT_EQ(rest.size(), 7000u);
    a.reset();
    b.reset();
    // Taking the full 10000 succeeds only if both readers have returned everything, including the
    // one that was refused.
    EXPECT_TRUE(budget.Take(10000));
    budget.Give(10000);
    upload third = startUpload(8000);
    // Declared after `budget`, so it is destroyed first and can still return its share.
    auto c = open(third, chunkedBody(third, chunks));
    EXPECT_FALSE(c->Read(buf).err);
}

// ---- trailers -------------------------------------------------------------------------

// A PUT with the signed trailer framing announcing `trailer`.
upload startTrailerUpload(int64_t decodedLength, const std::string& trailer = "x-amz-checksum-crc32") {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"X-Amz-Date", FormatISO8601Basic(kNow)},
        {"X-Amz-Content-Sha256", std::string(streamingContentSHA256Trailer)},
        {"X-Amz-Decoded-Content-Length", std::to_string(decodedLength)},
        {"X-Amz-Trailer", trailer},
    };
    upload u{makeRequest("PUT", "/bucket/object", "example.com", headers), "", kNow};
    const std::vector<std::string> names = {"host", "x-amz-content-sha256", "x-amz-date",
                                            "x-amz-decoded-content-length", "x-amz-trailer"};
    u.seed = signV4At(u.req, names, std::string(streamingContentSHA256Trailer), kNow, kNow, kOwner, kRegion,
                      serviceS3);
    u.req.Header.Set("Authorization", authorizationV4(kOwner.AccessKey, kNow, kRegion, serviceS3, Join(names, ";"), u.seed));
    return u;
}

// Signed chunks, then the final chunk's header line and the trailer `fields`
// ("name:value" lines), signed when `sign`.
std::string trailerBody(const upload& u, const std::vector<std::string>& chunks, const std::string& fields,
                        bool sign = true) {
    std::string out, prev = u.seed;
    for (const std::string& c : chunks) {
        const std::string sig = getChunkSignature(kOwner, prev, kRegion, u.date, getSHA256Hash(c));
        out += hexSize(c.size()) + ";chunk-signature=" + sig + "\r\n" + c + "\r\n";
        prev = sig;
    }
    const std::string last = getChunkSignature(kOwner, prev, kRegion, u.date, std::string(emptySHA256));
    // The final chunk has no CR LF of its own for its empty data; the trailer fields start right
    // after its header line.
    out += "0;chunk-signature=" + last + "\r\n" + fields + "\r\n";
    if (sign) {
        // The trailer signature continues the chain from the final chunk's signature. It covers
        // the fields ended by a single line feed, although the body itself ends them with CR LF.
        out += "x-amz-trailer-signature:" + getTrailerSignature(kOwner, last, kRegion, u.date, fields + "\n") +
               "\r\n";
    }
    // The empty line that closes the trailer, present whether or not the trailer is signed.
    return out + "\r\n";
}

decoded decodeWith(s3ChunkedReader& reader, size_t bufSize) {
    decoded out;
    std::vector<uint8_t> buf(bufSize);
    // The bound turns a reader that returns neither bytes nor an error into a failed test instead
    // of an endless loop. Reading kThree one byte at a time takes about 12000 rounds, far below
    // it.
    for (int i = 0; i < 100000; i++) {
        auto r = reader.Read(buf);
        out.data.append(reinterpret_cast<const char*>(buf.data()), r.n);
        if (r.err) {
            out.err = r.err;
            auto again = reader.Read(buf);
            EXPECT_EQ(again.n, 0u);
            EXPECT_EQ(again.err, r.err);
            return out;
        }
    }
    out.err = io::ErrNoProgress;
    return out;
}

TEST(StreamingSignatureV4, TrailerSignatureOfAKnownTrailer) {
    // Computed apart from this code from the same inputs: key chain of the
    // owner's secret for 2026-12-15, us-east-1, s3; the previous signature
    // 64 "a"; the trailer "x-amz-checksum-crc32:NhCmhg==" and a line feed.
    EXPECT_EQ(getTrailerSignature(kOwner, std::string(64, 'a'), kRegion, kNow, "x-amz-checksum-crc32:NhCmhg==\n"),
              "2001ed61ceb00ae78dc3346e63052cbf8bb42983d2f3a509cd965a25283218d9");
}

TEST(StreamingSignatureV4, SignedTrailerDecodesAndKeepsItsValue) {
    for (size_t bufSize : {size_t{1}, size_t{5}, size_t{65536}}) {
        SCOPED_TRACE(bufSize);
        upload u = startTrailerUpload(static_cast<int64_t>(joined(kThree).size()));
        setBody(u, trailerBody(u, kThree, "x-amz-checksum-crc32:AbCdEf==") );
        auto rr = newSignV4ChunkedReader(u.req, context());
        ASSERT_EQ(rr.code, ErrNone);
        decoded d = decodeWith(*rr.reader, bufSize);
        EXPECT_EQ(d.err, io::ErrEOF) << d.err.Message();
        EXPECT_EQ(d.data, joined(kThree));
        // The value is read after the end was reached, and its mixed case must come through
        // unchanged.
        EXPECT_EQ(rr.reader->TrailerValue(), "AbCdEf==");
    }
    // No data: the final chunk and the trailer alone.
    upload empty = startTrailerUpload(0);
    setBody(empty, trailerBody(empty, {}, "x-amz-checksum-crc32:AAAAAA=="));
    auto rr = newSignV4ChunkedReader(empty.req, context());
    ASSERT_EQ(rr.code, ErrNone);
    decoded d = decodeWith(*rr.reader, 16);
    EXPECT_EQ(d.err, io::ErrEOF);
    EXPECT_EQ(rr.reader->TrailerValue(), "AAAAAA==");
}

TEST(StreamingSignatureV4, SignedTrailerFaults) {
    const int64_t total = static_cast<int64_t>(joined(kThree).size());
    struct Case {
        std::string name;
        // A function and not a finished string, because the signatures depend on the seed of the
        // upload made in the loop.
        std::function<std::string(const upload&)> body;
        Error want;
    } cases[] = {
        {"wrong trailer signature",
         [](const upload& u) {
             std::string b = trailerBody(u, kThree, "x-amz-checksum-crc32:AbCdEf==");
             // "signature:" with a colon occurs only in the trailer signature line, as the chunk
             // lines write "signature=". Ten characters further is the first digit of the
             // signature.
             const size_t at = b.rfind("signature:") + 10;
             b[at] = b[at] == '0' ? '1' : '0';
             return b;
         },
         errSignatureDoesNotMatch},
        {"trailer value changed after signing",
         [](const upload& u) {
             std::string b = trailerBody(u, kThree, "x-amz-checksum-crc32:AbCdEf==");
             // The replacement has the same length and is still a well-formed value, so just the
             // signature can give the change away.
             b.replace(b.find("AbCdEf=="), 8, "AbCdEg==");
             return b;
         },
         errSignatureDoesNotMatch},
        {"no trailer signature",
         [](const upload& u) { return trailerBody(u, kThree, "x-amz-checksum-crc32:AbCdEf==", false); },
         errMalformedChunkedEncoding},
        {"another field than announced",
         [](const upload& u) { return trailerBody(u, kThree, "x-amz-checksum-sha1:AbCdEf=="); },
         errMalformedChunkedEncoding},
        {"a field besides the checksum",
         [](const upload& u) { return trailerBody(u, kThree, "x-amz-checksum-crc32:AbCdEf==\r\nx-amz-meta-a:b"); },
         errMalformedChunkedEncoding},
        {"a line without a colon",
         [](const upload& u) { return trailerBody(u, kThree, "x-amz-checksum-crc32"); },
         errMalformedChunkedEncoding},
        {"cut inside the trailer",
         [](const upload& u) {
             std::string b = trailerBody(u, kThree, "x-amz-checksum-crc32:AbCdEf==");
             // Cuts right after the colon, so the field's line never ends.
             return b.substr(0, b.find("AbCd"));
         },
         io::ErrUnexpectedEOF},
        {"bytes after the trailer",
         [](const upload& u) { return trailerBody(u, kThree, "x-amz-checksum-crc32:AbCdEf==") + "x"; },
         errMalformedChunkedEncoding},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        upload u = startTrailerUpload(total);
        setBody(u, c.body(u));
        auto rr = newSignV4ChunkedReader(u.req, context());
        ASSERT_EQ(rr.code, ErrNone);
        decoded d = decodeWith(*rr.reader, 1);
        EXPECT_EQ(d.err, c.want) << d.err.Message();
        // The last chunk is never handed out before its trailer checked out.
        EXPECT_EQ(d.data, kThree[0] + kThree[1]);
        // A value from a trailer that failed must not be readable, or a caller could compare a
        // checksum nobody vouched for.
        EXPECT_EQ(rr.reader->TrailerValue(), "");
    }
    // The signed trailer framing without an announced trailer has no reader.
    upload bare = startTrailerUpload(total);
    bare.req.Header.Del("X-Amz-Trailer");
    setBody(bare, trailerBody(bare, kThree, "x-amz-checksum-crc32:AbCdEf=="));
    // Removing the header also breaks the seed, because it was signed, so the test asks for a
    // refusal without fixing which error it is.
    EXPECT_NE(newSignV4ChunkedReader(bare.req, context()).code, ErrNone);
}

// An unsigned body over `body`, the trailer field x-amz-checksum-crc32.
struct unsignedUpload {
    explicit unsignedUpload(std::string b, int64_t declared)
        : body(std::vector<uint8_t>(b.begin(), b.end())), reader(body, declared, "X-Amz-Checksum-Crc32") {}
    // Declared before `reader`, because members are initialized in declaration order and the
    // reader is constructed on this body.
    io::BytesReader body;
    s3ChunkedReader reader;
};

TEST(StreamingSignatureV4, UnsignedTrailer) {
    const std::string trailer = "x-amz-checksum-crc32:NhCmhg==\r\n\r\n";
    // The data and value columns are compared only in rows that want io::ErrEOF. For the other
    // rows the loop checks the error and, with a declared length, that fewer bytes than declared
    // came out.
    struct Case {
        std::string name;
        std::string body;
        int64_t declared;
        Error want;
        std::string data;
        std::string value;
    } cases[] = {
        {"one chunk", "5\r\nhello\r\n0\r\n" + trailer, 5, io::ErrEOF, "hello", "NhCmhg=="},
        {"two chunks", "3\r\nhel\r\n2\r\nlo\r\n0\r\n" + trailer, 5, io::ErrEOF, "hello", "NhCmhg=="},
        {"nothing declared", "3\r\nhel\r\n2\r\nlo\r\n0\r\n" + trailer, -1, io::ErrEOF, "hello", "NhCmhg=="},
        {"no data", "0\r\nx-amz-checksum-crc32:AAAAAA==\r\n\r\n", 0, io::ErrEOF, "", "AAAAAA=="},
        {"field name in capitals, blank after the colon", "5\r\nhello\r\n0\r\nX-Amz-Checksum-CRC32: NhCmhg==\r\n\r\n",
         5, io::ErrEOF, "hello", "NhCmhg=="},
        {"chunk extension", "5;x=y\r\nhello\r\n0\r\n" + trailer, 5, io::ErrEOF, "hello", "NhCmhg=="},
        // What the decoder must refuse, with nothing of the last chunk out.
        {"shorter than declared", "5\r\nhello\r\n0\r\n" + trailer, 6, io::ErrUnexpectedEOF, "hello", "NhCmhg=="},
        {"longer than declared", "5\r\nhello\r\n0\r\n" + trailer, 4, errMalformedChunkedEncoding, "", ""},
        {"no final chunk", "5\r\nhello\r\n", 5, io::ErrUnexpectedEOF, "", ""},
        {"cut inside the data", "5\r\nhel", 5, io::ErrUnexpectedEOF, "", ""},
        {"cut in the trailer", "5\r\nhello\r\n0\r\nx-amz-check", 5, io::ErrUnexpectedEOF, "", ""},
        {"no empty line after the trailer", "5\r\nhello\r\n0\r\nx-amz-checksum-crc32:NhCmhg==\r\n", 5,
         io::ErrUnexpectedEOF, "", ""},
        {"no trailer", "5\r\nhello\r\n0\r\n\r\n", 5, errMalformedChunkedEncoding, "", ""},
        {"empty value", "5\r\nhello\r\n0\r\nx-amz-checksum-crc32:\r\n\r\n", 5, errMalformedChunkedEncoding, "", ""},
        {"other field", "5\r\nhello\r\n0\r\nx-amz-meta-a:b\r\n\r\n", 5, errMalformedChunkedEncoding, "", ""},
        {"field twice", "5\r\nhello\r\n0\r\nx-amz-checksum-crc32:a\r\nx-amz-checksum-crc32:b\r\n\r\n", 5,
         errMalformedChunkedEncoding, "", ""},
        {"a trailer signature on an unsigned body",
         "5\r\nhello\r\n0\r\nx-amz-checksum-crc32:NhCmhg==\r\nx-amz-trailer-signature:" + std::string(64, 'a') +
             "\r\n\r\n",
         5, errMalformedChunkedEncoding, "", ""},
        {"bytes after the end", "5\r\nhello\r\n0\r\n" + trailer + "GET /", 5, errMalformedChunkedEncoding, "", ""},
        {"bad line end after data", "5\r\nhelloXX0\r\n" + trailer, 5, errMalformedChunkedEncoding, "", ""},
        {"not hex", "5g\r\nhello\r\n0\r\n" + trailer, 5, errInvalidChunkLengthByte, "", ""},
        {"seventeen digits", "00000000000000005\r\nhello\r\n0\r\n" + trailer, 5, errChunkLengthTooLarge, "", ""},
        {"line too long", std::string(5000, '0'), 5, errHeaderLineTooLong, "", ""},
        {"empty body", "", 0, io::ErrUnexpectedEOF, "", ""},
    };
    for (const Case& c : cases) {
        for (size_t bufSize : {size_t{1}, size_t{3}, size_t{4096}}) {
            SCOPED_TRACE(c.name + ", buffer " + std::to_string(bufSize));
            // A new body and reader for each buffer size, since a reader that has reached its end
            // stays there.
            unsignedUpload u(c.body, c.declared);
            decoded d = decodeWith(u.reader, bufSize);
            EXPECT_EQ(d.err, c.want) << d.err.Message();
            if (c.want == io::ErrEOF) {
                EXPECT_EQ(d.data, c.data);
                EXPECT_EQ(u.reader.TrailerValue(), c.value);
            } else if (c.declared >= 0) {
                // With the declared length in sight, the bytes that complete
                // it never come out of a body that fails.
                EXPECT_LT(static_cast<int64_t>(d.data.size()), std::max<int64_t>(c.declared, 1));
            }
        }
    }
}

TEST(StreamingSignatureV4, UnsignedChunksPassStraightThrough) {
    // A chunk far above the signed chunks' bound: nothing is held back.
    const std::string big(maxChunkSize + 10, 'z');
    std::string body = hexSize(big.size()) + "\r\n" + big + "\r\n0\r\nx-amz-checksum-crc32:AAAAAA==\r\n\r\n";
    unsignedUpload u(body, static_cast<int64_t>(big.size()));
    decoded d = decodeWith(u.reader, 1 << 20);
    EXPECT_EQ(d.err, io::ErrEOF);
    EXPECT_EQ(d.data.size(), big.size());
}

TEST(StreamingSignatureV4, StateNames) {
    EXPECT_EQ(String(chunkState::readChunkHeader), "readChunkHeader");
    EXPECT_EQ(String(chunkState::readChunkTrailer), "readChunkTrailer");
    EXPECT_EQ(String(chunkState::readChunk), "readChunk");
    EXPECT_EQ(String(chunkState::verifyChunk), "verifyChunk");
    EXPECT_EQ(String(chunkState::eofChunk), "eofChunk");
    // A value outside the named states gives an empty string.
    EXPECT_EQ(String(static_cast<chunkState>(9)), "");
}

}  // namespace
}  // namespace vorex
