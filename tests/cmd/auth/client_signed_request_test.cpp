// The server's verifiers against the object-storage client's signers, two
// implementations written apart: every request the client signs must pass,
// and the same request with one byte changed must not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bytes_reader.h"
#include "cmd/auth/signature_test_util.h"
#include "cmd/auth/signature_v2.h"
#include "cmd/auth/streaming_signature_v4.h"
#include "s3client/pkg/s3signer/random_requests.h"
#include "s3client/pkg/s3signer/request_signature_streaming.h"
#include "s3client/pkg/s3signer/request_signature_v2.h"
#include "s3client/pkg/s3signer/request_signature_v4.h"
#include "s3client/pkg/s3utils/utils.h"

namespace vorex {
namespace {

using s3signer::testutil::randomRequests;

// The request as the server receives it: the target of the request line, the
// Host field, the header fields and the body.
http::Request asReceived(const http::Request& c, const std::string& body = "") {
    // Host is left out of the list because makeRequest takes it as its own argument. A field with
    // several values becomes one pair per value, so repeated headers survive.
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& f : c.Header) {
        if (EqualFold(f.Key, "Host")) continue;
        for (const auto& v : f.Values) headers.emplace_back(f.Key, v);
    }
    // The client's pipeline writes the path in the encoding it signs.
    std::string target = s3utils::EncodePath(c.URL.Path);
    if (!c.URL.RawQuery.empty()) target += "?" + c.URL.RawQuery;
    return sigtest::makeRequest(c.Method, target, s3signer::getHostAddr(c), headers, body);
}

// A client request for `cred` with a random path, query and headers.
http::Request randomClientRequest(randomRequests& rnd, bool v2) {
    http::Request r;
    r.Method = rnd.pick({"GET", "PUT", "HEAD", "DELETE"});
    r.URL.Scheme = "http";
    r.URL.Host = rnd.host();
    r.URL.Path = rnd.objectPath();
    r.URL.RawQuery = randomRequests::rawQuery(v2 ? rnd.v2Params() : rnd.params(false, 4));
    for (const auto& [k, v] : rnd.headers(!v2)) r.Header.Add(k, v);
    return r;
}

// One change of one byte that the signature covers.
enum class change { path, query, header, signature };

// Edits the signed request in place without signing it again, so the old signature now stands over
// different content. An empty sigKey means the signature sits in the Authorization header;
// otherwise it names the query parameter holding it, which must be present.
void changeOneByte(http::Request& r, change what, std::string_view sigKey) {
    switch (what) {
        case change::path:
            // Index 1 is the byte after the leading slash. Choosing between two letters guarantees
            // a real change: 'b' becomes 'c', anything else becomes 'b'.
            r.URL.Path[1] = r.URL.Path[1] == 'b' ? 'c' : 'b';
            return;
        case change::query:
            r.URL.RawQuery = r.URL.RawQuery.empty() ? "acl" : "z" + r.URL.RawQuery;
            return;
        case change::header: {
            std::string v = r.Header.Get("X-Amz-Date");
            if (v.empty()) v = r.Header.Get("Date");
            const std::string name = r.Header.Has("X-Amz-Date") ? "X-Amz-Date" : "Date";
            // The seconds digit: the date stays valid and within the skew.
            const size_t at = name == "Date" ? v.find(" GMT") - 1 : v.size() - 2;
            // In 20240506T100000Z the index is 14, the last digit of the seconds, just before the
            // Z; in a Date ending in 10:00:00 GMT it is the last 0 before the space.
            v[at] = v[at] == '0' ? '1' : '0';
            r.Header.Set(name, v);
            return;
        }
        case change::signature: {
            if (sigKey.empty()) {
                std::string auth = r.Header.Get("Authorization");
                // The third character from the end carries nothing but signature bits. In V4 it is
                // a hex digit. A V2 signature is the base64 of 20 bytes, 28 characters ending in
                // one '=', and the character before that '=' has two unused bits, so altering that
                // one could decode to the same bytes.
                const size_t at = auth.size() - 3;
                auth[at] = auth[at] == 'a' ? 'b' : 'a';
                r.Header.Set("Authorization", auth);
                return;
            }
            std::string& q = r.URL.RawQuery;
            const size_t at = q.find(std::string(sigKey) + "=") + sigKey.size() + 1;
            q[at] = q[at] == 'a' ? 'b' : 'a';
            return;
        }
    }
}

class ClientSignedRequests : public ::testing::Test {
protected:
    sigtest::regionScope region_{sigtest::kRegion};
    TokenContext ctx_ = sigtest::context();
    // The seed is fixed and each test gets a new fixture, so a failing round comes up again with
    // the same request.
    randomRequests rnd_{987654321};
    // Rounds step through this list by remainder, so 200 rounds try each kind 50 times.
    const std::vector<change> changes_ = {change::path, change::query, change::header, change::signature};
};

// Resolves the payload hash first, because both matchers take it as input. A hash that cannot be
// had yields ErrInternalError, which the changed-request checks also count as a refusal.
APIErrorCode verifyV4(http::Request& r, const TokenContext& ctx, bool presigned) {
    auto payload = getContentSha256Cksum(r, serviceS3);
    if (!payload.ok()) return ErrInternalError;
    return presigned ? doesPresignedSignatureMatch(*payload, r, sigtest::kRegion, serviceS3, ctx)
                     : doesSignatureMatch(*payload, r, sigtest::kRegion, serviceS3, ctx);
}

// Both sides' canonical requests, shown when they disagree.
std::string serverCanonical(const http::Request& r) {
    auto sv = parseSignV4(r.Header.Get("Authorization"), sigtest::kRegion, serviceS3);
    if (!sv.ok()) return "(unparsable Authorization)";
    auto extracted = extractSignedHeaders(sv.value.SignedHeaders, r);
    if (!extracted.ok()) return "(signed headers refused)";
    return getCanonicalRequest(extracted.value, getContentSha256Cksum(const_cast<http::Request&>(r), serviceS3).value_or(""),
                               canonicalQueryText(r.Query()), r.URL.Path, r.Method);
}

std::string clientCanonical(const http::Request& c) {
    http::Request copy;
    copy.Method = c.Method;
    copy.URL = c.URL;
    copy.Host = c.Host;
    copy.Header = c.Header;
    return s3signer::getCanonicalRequest(copy, s3signer::v4SkippedHeaders());
}

// Signs each request once, verifies it, then alters the client's copy and passes it through
// asReceived again with the old signature. The first check is an ASSERT because refusing the
// untouched request would make the later refusal meaningless.
TEST_F(ClientSignedRequests, HeaderSignedV4VerifiesAndAChangedByteDoesNot) {
    for (int i = 0; i < 200; ++i) {
        auto c = randomClientRequest(rnd_, false);
        // The pipeline always names the payload hash of a header-signed request.
        c.Header.Set("X-Amz-Content-Sha256", rnd_.coin() ? std::string(emptySHA256) : std::string(unsignedPayload));
        const auto& cred = rnd_.coin() ? sigtest::kOwner : sigtest::kUser;
        s3signer::SignV4(c, cred.AccessKey, cred.SecretKey, "", sigtest::kRegion, sigtest::kNow);
        auto r = asReceived(c);
        ASSERT_EQ(verifyV4(r, ctx_, false), ErrNone) << c.URL.String() << "\n" << c.Header.Get("Authorization")
                                                    << "\nserver's canonical request:\n" << serverCanonical(r)
                                                    << "\nclient's:\n" << clientCanonical(c);

        const change what = changes_[static_cast<size_t>(i) % changes_.size()];
        changeOneByte(c, what, "");
        auto changed = asReceived(c);
        EXPECT_NE(verifyV4(changed, ctx_, false), ErrNone) << static_cast<int>(what) << " " << c.URL.String();
    }
}

TEST_F(ClientSignedRequests, PresignedV4VerifiesAndAChangedByteDoesNot) {
    for (int i = 0; i < 200; ++i) {
        auto c = randomClientRequest(rnd_, false);
        c.Header.Clear();
        const std::string token = rnd_.coin() ? "" : "session/token+1";
        // Adding 1 rules out a lifetime of zero; 604800 seconds is seven days, the longest S3
        // allows for a presigned V4 URL.
        const int64_t expires = 1 + static_cast<int64_t>(rnd_.below(604800));
        s3signer::PreSignV4(c, sigtest::kUser.AccessKey, sigtest::kUser.SecretKey, token, sigtest::kRegion, expires,
                            sigtest::kNow);
        auto r = asReceived(c);
        ASSERT_EQ(verifyV4(r, ctx_, true), ErrNone) << c.URL.String();

        const change what = changes_[static_cast<size_t>(i) % changes_.size()];
        if (what == change::header) {
            // The date of a presigned URL is in its query.
            const auto at = c.URL.RawQuery.find("X-Amz-Expires=") + 14;
            // The offset 14 is the length of "X-Amz-Expires=" and lands on the first digit. A
            // lifetime of 86400 becomes 16400 and 100 becomes 200, so the value stays within 1 to
            // 604800 and its range cannot be what gets it refused.
            c.URL.RawQuery[at] = c.URL.RawQuery[at] == '1' ? '2' : '1';
        } else {
            changeOneByte(c, what, "X-Amz-Signature");
        }
        auto changed = asReceived(c);
        EXPECT_NE(verifyV4(changed, ctx_, true), ErrNone) << static_cast<int>(what) << " " << c.URL.String();
    }
}

TEST_F(ClientSignedRequests, SignaturesV2VerifyAndAChangedByteDoesNot) {
    for (int i = 0; i < 200; ++i) {
        auto c = randomClientRequest(rnd_, true);
        const bool presign = i % 2 == 1;
        const auto& cred = rnd_.coin() ? sigtest::kOwner : sigtest::kUser;
        if (presign) {
            c.Header.Clear();
            s3signer::PreSignV2(c, cred.AccessKey, cred.SecretKey, 600, false, sigtest::kNow);
        } else {
            s3signer::SignV2(c, cred.AccessKey, cred.SecretKey, false, sigtest::kNow);
        }
        auto verify = [&](const http::Request& signedReq) {
            auto r = asReceived(signedReq);
            return presign ? doesPresignV2SignatureMatch(r, ctx_) : doesSignV2Match(r, ctx_);
        };
        ASSERT_EQ(verify(c), ErrNone) << c.URL.String() << "\n" << c.Header.Get("Authorization");

        // Halving i keeps the kind of change independent of the way of signing: rounds 0 and 1
        // change the path, 2 and 3 the query, and all eight pairs come up 25 times each. With
        // plain i, the odd, presigned rounds would only ever change the query or the signature.
        change what = changes_[static_cast<size_t>(i / 2) % changes_.size()];
        if (presign && what == change::header) {
            const auto at = c.URL.RawQuery.find("Expires=") + 8;
            // In V2 Expires is an absolute Unix time, not a duration, so a leading 1 turned into 2
            // moves the expiry decades ahead, and the URL does not merely fail as expired.
            c.URL.RawQuery[at] = c.URL.RawQuery[at] == '1' ? '2' : '1';
        } else if (what == change::query) {
            // Only sub-resources are signed in V2.
            c.URL.RawQuery = c.URL.RawQuery.empty() ? "acl" : "torrent&" + c.URL.RawQuery;
        } else {
            changeOneByte(c, what, presign ? "Signature" : "");
        }
        EXPECT_NE(verify(c), ErrNone) << static_cast<int>(what) << " " << c.URL.String();
    }
}

// The body as the server decodes it, or the decoder's error.
struct decoded {
    std::string data;
    // Set when reading fails part way; reaching the end of the stream leaves it empty.
    Error err;
    // Set when no reader could be made at all, in which case data stays empty.
    APIErrorCode code = ErrNone;
};

decoded decodeStreamed(http::Request& r, const TokenContext& ctx) {
    auto res = newSignV4ChunkedReader(r, ctx);
    if (res.code != ErrNone) return {"", {}, res.code};
    decoded out;
    std::vector<uint8_t> buf(10000);
    for (;;) {
        auto n = res.reader->Read(buf);
        // Appends before looking at the error, since a read may deliver its last bytes together
        // with the end of the stream.
        out.data.append(reinterpret_cast<const char*>(buf.data()), n.n);
        if (n.err) {
            if (n.err != io::ErrEOF) out.err = n.err;
            return out;
        }
    }
}

TEST_F(ClientSignedRequests, StreamedUploadsDecodeAndAChangedByteDoesNot) {
    // The sizes lie on and around 64 KiB boundaries: nothing, one byte, exactly 65536, one more,
    // and up to 200000, which is three times 65536 plus 3392.
    for (int64_t size : {int64_t{0}, int64_t{1}, int64_t{65536}, int64_t{65537}, int64_t{100000}, int64_t{200000}}) {
        std::string data(static_cast<size_t>(size), '\0');
        for (auto& ch : data) ch = static_cast<char>(rnd_.below(256));
        http::Request c;
        c.Method = "PUT";
        c.URL = *ParseURL("http://127.0.0.1:9000/bucket/object");
        c.URL.Path = rnd_.objectPath();
        for (const auto& [k, v] : rnd_.headers(true)) c.Header.Add(k, v);
        c.Body = io::NopCloser(std::make_unique<io::BytesReader>(std::vector<uint8_t>(data.begin(), data.end())));
        s3signer::StreamingSignV4(c, sigtest::kUser.AccessKey, sigtest::kUser.SecretKey, "", sigtest::kRegion, size,
                                  sigtest::kNow);
        std::string body;
        std::vector<uint8_t> buf(4096);
        // After signing, the body reads as the framed upload. It is drained into a string so that
        // it can be altered and sent several times.
        for (;;) {
            auto n = c.Body->Read(buf);
            body.append(reinterpret_cast<const char*>(buf.data()), n.n);
            if (n.err) break;
        }
        if (size > 0) {
            EXPECT_EQ(static_cast<int64_t>(body.size()), c.ContentLength);
        }

        auto r = asReceived(c, body);
        auto got = decodeStreamed(r, ctx_);
        ASSERT_EQ(got.code, ErrNone) << size;
        ASSERT_FALSE(got.err) << size << ": " << got.err.Message();
        EXPECT_EQ(got.data, data) << size;

        // One byte of data, of a chunk signature, of the seed.
        std::string badData = body;
        // A chunk opens with a line such as "10000;chunk-signature=" and 64 hex digits, where
        // 10000 is 65536 in hex. So at is the first data byte, and at - 3, just before the line
        // break, is the last digit of the signature. With size 0 the first chunk is the closing
        // one, which has a signature but no data.
        const size_t at = body.find("\r\n") + 2;
        if (size > 0) {
            // Flipping the lowest bit always alters the byte and leaves the lengths in the framing
            // right, so only the chunk signature can show it.
            badData[at] = static_cast<char>(badData[at] ^ 1);
            auto r1 = asReceived(c, badData);
            auto bad = decodeStreamed(r1, ctx_);
            EXPECT_TRUE(bad.err || bad.code != ErrNone) << size;
        }
        std::string badSig = body;
        badSig[at - 3] = badSig[at - 3] == 'a' ? 'b' : 'a';
        auto r2 = asReceived(c, badSig);
        auto bad2 = decodeStreamed(r2, ctx_);
        EXPECT_TRUE(bad2.err || bad2.code != ErrNone) << size;

        // A wrong seed signature must be refused before any data is decoded, hence the check on
        // the code alone. This step comes last because it alters c, which the earlier ones still
        // need intact.
        changeOneByte(c, change::signature, "");
        auto r3 = asReceived(c, body);
        EXPECT_NE(decodeStreamed(r3, ctx_).code, ErrNone) << size;
    }
}

TEST_F(ClientSignedRequests, PostPolicySignaturesVerify) {
    const std::string policy = Base64Encode(R"({"expiration":"2030-01-01T00:00:00.000Z","conditions":[]})");
    http::Header v4;
    v4.Set("X-Amz-Credential", s3signer::getCredential(sigtest::kUser.AccessKey, sigtest::kRegion, sigtest::kNow));
    v4.Set("Policy", policy);
    v4.Set("X-Amz-Signature",
           s3signer::PostPresignSignatureV4(policy, sigtest::kNow, sigtest::kUser.SecretKey, sigtest::kRegion));
    EXPECT_EQ(doesPolicySignatureV4Match(v4, ctx_), ErrNone);
    // Dropping the first character changes the text under an unchanged signature. Asking for the
    // exact error tells a signature mismatch from a policy refused for another reason.
    v4.Set("Policy", policy.substr(1));
    EXPECT_EQ(doesPolicySignatureV4Match(v4, ctx_), ErrSignatureDoesNotMatch);

    http::Header v2;
    v2.Set("AWSAccessKeyId", sigtest::kUser.AccessKey);
    v2.Set("Policy", policy);
    v2.Set("Signature", s3signer::PostPresignSignatureV2(policy, sigtest::kUser.SecretKey));
    EXPECT_EQ(doesPolicySignatureV2Match(v2, ctx_), ErrNone);
    v2.Set("Policy", policy.substr(1));
    EXPECT_EQ(doesPolicySignatureV2Match(v2, ctx_), ErrSignatureDoesNotMatch);
}

}  // namespace
}  // namespace vorex
