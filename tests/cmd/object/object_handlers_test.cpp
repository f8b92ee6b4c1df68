// GET, HEAD and PUT of objects through the real S3 router and request
// authorisation, over a real four-drive erasure set on temporary drives.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes_reader.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "base/http/router.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "cmd/api/api_router.h"
#include "cmd/api/object_headers.h"
#include "cmd/auth/signature_test_util.h"
#include "cmd/auth/streaming_signature_v4.h"
#include "cmd/config/compression.h"
#include "cmd/erasure/xl_set_test_util.h"
#include "cmd/logger/audit.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/logger_test_peer.h"
#include "cmd/object/object_handlers_common.h"
#include "cmd/objectlayer/httprange.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/policy/policy_sys.h"
#include "cmd/util/fake_response_writer.h"
#include "cmd/util/server_values.h"
#include "pkg/auth/credentials.h"
#include "pkg/hash/checksum.h"
#include "pkg/policy/policy.h"
#include "sha256accel/sha256accel.h"

namespace vorex {
namespace {

using sigtest::kOwner;
using sigtest::kRegion;
using sigtest::kUser;
using Headers = std::vector<std::pair<std::string, std::string>>;

// request() declares this hash of the body unless its caller passes another payload. Passing the
// hash of some other text makes a request whose signature holds but whose body does not match.
std::string sha256Hex(std::string_view s) {
    return HexEncode(std::span<const uint8_t>(sha256accel::Sum256(s)));
}

// The same size and seed give the same bytes on every run, so a failure can be repeated. Each
// character is the low byte of one 64-bit draw.
std::string randomBytes(size_t n, uint64_t seed = 7) {
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// The 6 is the length of "<Code>". A body without both tags gives "", so comparing with "" also
// asserts that the answer is no error document.
std::string codeOf(const std::string& body) {
    auto b = body.find("<Code>");
    auto e = body.find("</Code>");
    return b == std::string::npos || e == std::string::npos ? "" : body.substr(b + 6, e - b - 6);
}

// Chunk sizes are framed in hex without prefix or padding: 65536 becomes "10000" and 0 becomes
// "0".
std::string hexSize(size_t n) {
    return fmt::format("{:x}", n);
}

// Requests are built and signed by request(), pass through router_ in the test's own thread and
// end in a FakeResponseWriter. The handlers find the erasure set and the credentials through
// process-wide variables, so SetUp fills those and TearDown has to put them back before the next
// test.
class ObjectHandlers : public ::testing::Test {
protected:
    void SetUp() override {
        savedOwner_ = ownerCredential.load();
        ownerCredential.store(std::make_shared<const auth::Credentials>(kOwner));
        // kUser is known to the server but is given no policy, so its signature verifies and its
        // requests are then refused for lack of rights.
        credentialStore.store(std::make_shared<const sigtest::fakeStore>(std::vector<auth::Credentials>{kUser}));
        ASSERT_FALSE(set_.xl.MakeBucketWithLocation(Context::Background(), "photos", ""));
        // The aliasing constructor with an empty owner makes a pointer that owns nothing, so
        // dropping it never deletes the member set_. In exchange the fixture must withdraw it
        // before set_ is destroyed, which TearDown does.
        setObjectLayer(std::shared_ptr<ObjectLayer>(std::shared_ptr<void>(), &set_.xl));
        registerAPIRouter(router_, true, false);
        ASSERT_FALSE(router_.Err());
    }
    void TearDown() override {
        setObjectLayer(nullptr);
        ownerCredential.store(savedOwner_);
        credentialStore.store(nullptr);
        // Resetting the compression here lets a test switch it on without a guard of its own, even
        // when an ASSERT ends that test early.
        setGlobalCompressionConfig(CompressionConfig{});
    }

    // A request signed now by `cred` (V4 header) over `body`, or anonymous.
    http::Request request(const std::string& method, const std::string& target, const std::string& body = "",
                          Headers headers = {}, const auth::Credentials* cred = &kOwner,
                          std::string payload = "") {
        // One reading of the clock serves the date header, the signature and the credential scope.
        // Two readings could fall on either side of a second or of midnight and give a signature
        // that does not verify.
        const Time now = UTCNow();
        // An empty payload argument means the honest hash of the body. Callers pass their own to
        // declare a wrong hash or the marker of an unsigned chunked body.
        if (payload.empty()) payload = sha256Hex(body);
        // These two headers must be in the list before the request is made, because the signed
        // names are gathered from the same list further down.
        if (cred) {
            headers.push_back({"X-Amz-Date", FormatISO8601Basic(now)});
            headers.push_back({"X-Amz-Content-Sha256", payload});
        }
        http::Request r = sigtest::makeRequest(method, target, "localhost:9000", headers, body);
        // An anonymous request leaves here with no date, no payload hash and no Authorization,
        // only with a client address to be judged by.
        if (!cred) {
            r.RemoteAddr = "192.0.2.10:50000";
            return r;
        }
        // Host and every x-amz- header are signed; others, such as Range, Content-Type and
        // Content-Md5, travel unsigned. The server demands this coverage of x-amz- headers under
        // Signature V4, so a test may add any of them without more work.
        std::vector<std::string> names = {"host"};
        for (const auto& [k, v] : headers) {
            if (HasPrefix(ToLower(k), "x-amz-")) names.push_back(ToLower(k));
        }
        // Signature V4 wants the names in lower case and sorted. The same list is joined into the
        // Authorization header below, and the server recomputes the signature from that list, so
        // the two must agree.
        std::sort(names.begin(), names.end());
        const std::string sig = sigtest::signV4(r, names, payload, now, *cred, kRegion);
        r.Header.Set("Authorization",
                     sigtest::authorizationV4(cred->AccessKey, now, kRegion, serviceS3, Join(names, ";"), sig));
        return r;
    }

    utiltest::FakeResponseWriter serve(http::Request r) {
        utiltest::FakeResponseWriter w;
        router_.ServeHTTP(w, r);
        return w;
    }
    utiltest::FakeResponseWriter put(const std::string& object, const std::string& body, Headers h = {}) {
        return serve(request("PUT", "/photos/" + object, body, std::move(h)));
    }
    // The query is appended as it stands: it must start with "?" and be percent-encoded already.
    utiltest::FakeResponseWriter get(const std::string& object, Headers h = {}, const std::string& query = "") {
        return serve(request("GET", "/photos/" + object + query, "", std::move(h)));
    }
    utiltest::FakeResponseWriter head(const std::string& object, Headers h = {}) {
        return serve(request("HEAD", "/photos/" + object, "", std::move(h)));
    }
    // This asks the object layer directly, past router and authorisation, so it tells what is
    // stored and not what a client may see. Any error counts as absent.
    bool exists(const std::string& object) {
        return set_.xl.GetObjectInfo(Context::Background(), "photos", object, ObjectOptions{}).ok();
    }

    sigtest::regionScope region_{kRegion};
    // Four drives of its own for each test, since gtest builds a new fixture every time. A key
    // used in one test is therefore free in the next.
    testing::XLSet set_{4};
    http::Router router_;

private:
    std::shared_ptr<const auth::Credentials> savedOwner_;
};

TEST_F(ObjectHandlers, PutThenGetByteEqual) {
    // Nothing, one byte, one byte past 5 MiB (5242881) and 64 MiB. The size is also the seed, so
    // the objects do not share a common beginning.
    for (size_t size : {size_t(0), size_t(1), size_t(5 << 20) + 1, size_t(64) << 20}) {
        const std::string name = "obj-" + std::to_string(size);
        const std::string data = randomBytes(size, size);
        auto p = put(name, data, {{"Content-Type", "image/png"}, {"X-Amz-Meta-Owner", "bob"}});
        ASSERT_EQ(p.status, 200) << size << ": " << p.body;
        const std::string etag = p.sentHeader.Get("ETag");
        // Without Content-Md5 or the strict mode the ETag is random, marked "-1".
        EXPECT_EQ(etag.size(), 36u) << etag;
        // The quotes count in the 36: two of them, 32 characters and "-1". The suffix is therefore
        // looked for together with the closing quote.
        EXPECT_TRUE(HasSuffix(etag, "-1\"")) << etag;

        auto g = get(name);
        ASSERT_EQ(g.status, 200) << size << ": " << g.body.substr(0, 300);
        // Compared inside EXPECT_TRUE so that a mismatch does not print up to 64 MiB of random
        // bytes; the error text above is cut to 300 characters for the same reason.
        EXPECT_TRUE(g.body == data) << size;
        EXPECT_EQ(g.sentHeader.Get("Content-Length"), std::to_string(size));
        EXPECT_EQ(g.sentHeader.Get("ETag"), etag);
        EXPECT_EQ(g.sentHeader.Get("Content-Type"), "image/png");
        EXPECT_EQ(g.sentHeader.Get("X-Amz-Meta-Owner"), "bob");
        EXPECT_FALSE(g.sentHeader.Get("Last-Modified").empty());

        auto h = head(name);
        EXPECT_EQ(h.status, 200);
        EXPECT_EQ(h.body, "");
        // HEAD sends no body but still announces the size GET would send.
        EXPECT_EQ(h.sentHeader.Get("Content-Length"), std::to_string(size));
        EXPECT_EQ(h.sentHeader.Get("ETag"), etag);
    }
}

TEST_F(ObjectHandlers, ContentMD5GivesTheETagAndABadOneStoresNothing) {
    const std::string data = "hello world";
    const auto md5 = MD5Sum(data);
    auto p = put("a.txt", data, {{"Content-Md5", Base64Encode(std::span<const uint8_t>(md5))}});
    ASSERT_EQ(p.status, 200) << p.body;
    EXPECT_EQ(p.sentHeader.Get("ETag"), "\"" + HexEncode(std::span<const uint8_t>(md5)) + "\"");

    // Sixteen bytes are the length of an MD5, so this is a well-formed digest of other data and
    // gives BadDigest. The "%%%" below is no base64 at all and gives InvalidDigest.
    auto bad = put("b.txt", data, {{"Content-Md5", Base64Encode(std::string_view("0123456789abcdef"))}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(codeOf(bad.body), "BadDigest");
    // A mismatch is known only once the whole body has been read, so the write has to be dropped
    // at its end.
    EXPECT_FALSE(exists("b.txt"));
    auto notBase64 = put("b.txt", data, {{"Content-Md5", "%%%"}});
    EXPECT_EQ(codeOf(notBase64.body), "InvalidDigest");
}

TEST_F(ObjectHandlers, RangesGive206) {
    // Ten bytes have offsets 0 to 9. So bytes=-3 starts at 10 - 3 = 7, bytes=5-100 is cut to 5-9
    // and gives five bytes, and bytes=20- starts past the end. bytes=-0 asks for the last zero
    // bytes, which no 206 can express.
    ASSERT_EQ(put("ten", "0123456789").status, 200);
    struct Case {
        std::string range;
        int status;
        std::string body;
        std::string contentRange;
        std::string code;
    } cases[] = {
        {"bytes=2-5", 206, "2345", "bytes 2-5/10", ""},
        {"bytes=0-0", 206, "0", "bytes 0-0/10", ""},
        {"bytes=7-", 206, "789", "bytes 7-9/10", ""},
        {"bytes=-3", 206, "789", "bytes 7-9/10", ""},
        {"bytes=5-100", 206, "56789", "bytes 5-9/10", ""},
        {"bytes=5-2", 416, "", "", "InvalidRange"},
        {"bytes=-0", 416, "", "", "InvalidRange"},
        {"bytes=20-", 416, "", "", "InvalidRange"},
        // Malformed ranges are ignored: the whole object.
        {"items=0-1", 200, "0123456789", "", ""},
        {"bytes=+1-2", 200, "0123456789", "", ""},
    };
    for (const Case& c : cases) {
        auto g = get("ten", {{"Range", c.range}});
        EXPECT_EQ(g.status, c.status) << c.range << ": " << g.body;
        // On a 416 the body is an error document, so its code is compared instead of the bytes.
        if (c.code.empty()) {
            EXPECT_EQ(g.body, c.body) << c.range;
            EXPECT_EQ(g.sentHeader.Get("Content-Length"), std::to_string(c.body.size())) << c.range;
        } else {
            EXPECT_EQ(codeOf(g.body), c.code) << c.range;
        }
        // Get returns "" for a missing header, so this also checks that neither a 416 nor a
        // whole-object answer carries a Content-Range.
        EXPECT_EQ(g.sentHeader.Get("Content-Range"), c.contentRange) << c.range;
    }
    auto h = head("ten", {{"Range", "bytes=20-"}});
    EXPECT_EQ(h.status, 416);
    EXPECT_EQ(h.body, "");
    // HEAD cannot carry the error document, so its length must not be announced either.
    EXPECT_EQ(h.sentHeader.Get("Content-Length"), "0");
    auto hr = head("ten", {{"Range", "bytes=2-5"}});
    EXPECT_EQ(hr.status, 206);
    EXPECT_EQ(hr.sentHeader.Get("Content-Range"), "bytes 2-5/10");
}

TEST_F(ObjectHandlers, PreconditionsInOrder) {
    ASSERT_EQ(put("c", "conditional").status, 200);
    auto info = set_.xl.GetObjectInfo(Context::Background(), "photos", "c", ObjectOptions{});
    ASSERT_TRUE(info.ok());
    // The object layer keeps the ETag without quotes. The table sends it both quoted and bare, as
    // both must match, while "*" is compared as plain text and matches nothing.
    const std::string etag = info->ETag;
    // Ten seconds either way are well beyond the lost fraction of a second in an HTTP date and the
    // slack ifModifiedSince allows, so the outcome does not depend on when the object was written.
    const std::string before = FormatHTTPDate(info->ModTime.Add(std::chrono::seconds(-10)));
    const std::string after = FormatHTTPDate(info->ModTime.Add(std::chrono::seconds(10)));
    struct Case {
        Headers h;
        int status;
    } cases[] = {
        {{{"If-Match", "\"" + etag + "\""}}, 200},
        {{{"If-Match", etag}}, 200},
        {{{"If-Match", "*"}}, 412},
        {{{"If-Match", "\"other\""}}, 412},
        {{{"If-None-Match", "\"" + etag + "\""}}, 304},
        {{{"If-None-Match", "\"other\""}}, 200},
        {{{"If-Modified-Since", after}}, 304},
        {{{"If-Modified-Since", before}}, 200},
        {{{"If-Unmodified-Since", before}}, 412},
        {{{"If-Unmodified-Since", after}}, 200},
        // The date is asked first.
        {{{"If-Modified-Since", after}, {"If-Match", "\"other\""}}, 304},
        // Only the IMF-fixdate form counts.
        {{{"If-Modified-Since", "Monday, 02-Jan-06 15:04:05 GMT"}}, 200},
        {{{"If-Unmodified-Since", "garbage"}}, 200},
    };
    for (const Case& c : cases) {
        auto g = get("c", c.h);
        EXPECT_EQ(g.status, c.status) << c.h[0].first << ": " << c.h[0].second;
        // A 304 has no body but must still name the version the client may keep using, hence ETag
        // and Last-Modified.
        if (c.status == 304) {
            EXPECT_EQ(g.body, "");
            EXPECT_EQ(g.sentHeader.Get("ETag"), "\"" + etag + "\"");
            EXPECT_FALSE(g.sentHeader.Get("Last-Modified").empty());
        }
        if (c.status == 412) {
            EXPECT_EQ(codeOf(g.body), "PreconditionFailed");
        }
        // Success means that the condition held or that its date could not be read, in which case
        // it is passed over as if absent.
        if (c.status == 200) {
            EXPECT_EQ(g.body, "conditional");
        }
        EXPECT_EQ(head("c", c.h).status, c.status) << c.h[0].first;
    }
}

// GET, HEAD and PUT of an object and the ACL answers record the claims of
// the request's session token in their audit entries, as every other
// handler does; the token itself is never recorded.
TEST_F(ObjectHandlers, AuditEntriesCarryTheSessionTokensClaims) {
    logger::LoggerTestPeer::Scope logScope;
    auto audit = std::make_shared<logger::CaptureTarget>();
    logger::AddAuditTarget(audit);
    // The policy name is a marker that occurs nowhere else in the request, so finding it in an
    // entry proves that the claims were read out of the token. The token lasts an hour, far longer
    // than the test.
    nlohmann::json claims = {{"exp", UTCNow().Unix() + 3600}, {"policy", "auditedpolicy"}};
    // The token is signed with the owner's secret key, and the requests below are signed by the
    // owner as well.
    auto temp = auth::GetNewCredentialsWithMetadata(claims, kOwner.SecretKey);
    ASSERT_TRUE(temp.ok());
    // This PUT comes after the target was added and may leave an entry itself, so the loop counts
    // from the number before each request and not from zero.
    ASSERT_EQ(put("audited", "data").status, 200);
    struct Case {
        std::string method, target, api;
    };
    for (const auto& c : std::vector<Case>{{"GET", "/photos/audited", "GetObject"},
                                           {"HEAD", "/photos/audited", "HeadObject"},
                                           {"PUT", "/photos/audited", "PutObject"},
                                           {"GET", "/photos/audited?acl", "GetObjectACL"},
                                           {"GET", "/photos?acl", "GetBucketACL"}}) {
        SCOPED_TRACE(c.api);
        const size_t before = audit->Entries().size();
        // The token's name starts with x-amz-, so request() signs it along with the rest.
        serve(request(c.method, c.target, "", {{"X-Amz-Security-Token", temp->SessionToken}}));
        const auto entries = audit->JSON();
        // Exactly one more entry per request; this also makes back() the entry of the request just
        // served.
        ASSERT_EQ(entries.size(), before + 1);
        const std::string& entry = entries.back();
        EXPECT_NE(entry.find("\"" + c.api + "\""), std::string::npos) << entry;
        EXPECT_NE(entry.find("auditedpolicy"), std::string::npos) << entry;
        EXPECT_EQ(entry.find(temp->SessionToken), std::string::npos) << entry;
    }
}

TEST(ObjectConditions, ModifiedSinceHasOneSecondOfSlack) {
    // An object counts as modified only when it is more than a second newer than the date given:
    // 12:00:00.5 against 12:00:00 is 0.5 s and against 11:59:59 is 1.5 s, so false and true.
    // Exactly one second is still false, two seconds are true.
    const Time noonHalf = Time::Date(2026, 12, 15, 12, 0, 0).Add(std::chrono::milliseconds(500));
    const Time noon = Time::Date(2026, 12, 15, 12, 0, 0);
    const Time minus1 = noon.Add(std::chrono::seconds(-1));
    const Time minus2 = noon.Add(std::chrono::seconds(-2));
    EXPECT_FALSE(ifModifiedSince(noonHalf, noon));
    EXPECT_TRUE(ifModifiedSince(noonHalf, minus1));
    EXPECT_FALSE(ifModifiedSince(noon, minus1));
    EXPECT_TRUE(ifModifiedSince(noon, minus2));
    // Quotes around an ETag make no difference, but a weak tag keeps its W/ and differs, and "*"
    // is no wildcard.
    EXPECT_TRUE(isETagEqual("\"abc\"", "abc"));
    EXPECT_FALSE(isETagEqual("W/\"abc\"", "abc"));
    EXPECT_FALSE(isETagEqual("abc", "*"));
}

TEST(ObjectHeaders, SizesRangesAndInternalKeys) {
    ObjectInfo oi;
    oi.Size = 10;
    oi.ModTime = Time::Date(2026, 12, 15, 12, 0, 0);
    oi.UserDefined = {{"X-Vorex-Internal-foo", "x"}, {"X-Amz-Meta-Colour", "blue"}};
    utiltest::FakeResponseWriter w;
    // Both ends are included, so 2 to 5 is 5 - 2 + 1 = 4 bytes.
    HTTPRangeSpec rs{false, 2, 5};
    EXPECT_FALSE(setObjectHeaders(w, oi, &rs, {}));
    EXPECT_EQ(w.Header().Get("Content-Length"), "4");
    EXPECT_EQ(w.Header().Get("Content-Range"), "bytes 2-5/10");
    EXPECT_EQ(w.Header().Get("Last-Modified"), "Tue, 15 Dec 2026 12:00:00 GMT");
    EXPECT_EQ(w.Header().Get("X-Amz-Meta-Colour"), "blue");
    // User metadata names go on the wire in lower case, as clients wrote them.
    std::vector<std::string> spelt;
    // Get ignores case, as the lookup above shows, so it cannot tell how a name is spelt. Walking
    // the fields shows the spelling that goes on the wire.
    for (const auto& f : w.Header()) {
        if (EqualFold(f.Key, "x-amz-meta-colour") || EqualFold(f.Key, "last-modified")) spelt.push_back(f.Key);
    }
    EXPECT_EQ(spelt, (std::vector<std::string>{"Last-Modified", "x-amz-meta-colour"}));
    EXPECT_FALSE(w.Header().Has("X-Vorex-Internal-foo"));
    // The ObjectInfo has neither an ETag nor an expiry, and an unset value must leave its header
    // out instead of sending it empty.
    EXPECT_FALSE(w.Header().Has("ETag"));
    EXPECT_FALSE(w.Header().Has("Expires"));

    utiltest::FakeResponseWriter whole;
    // A null range means the whole object: the full size, and no Content-Range.
    EXPECT_FALSE(setObjectHeaders(whole, oi, nullptr, {}));
    EXPECT_EQ(whole.Header().Get("Content-Length"), "10");
    EXPECT_FALSE(whole.Header().Has("Content-Range"));

    // The metadata marks the object as compressed but holds no original size. The stored size
    // would be a wrong Content-Length, so setObjectHeaders returns an error instead of using it.
    oi.UserDefined = {{"X-Vorex-Internal-compression", "zenthar/snappy/LZ77"}};
    utiltest::FakeResponseWriter compressed;
    EXPECT_EQ(setObjectHeaders(compressed, oi, nullptr, {}), errInvalidDecompressedSize);
    EXPECT_FALSE(compressed.Header().Has("X-Vorex-Internal-Compression"));
}

TEST_F(ObjectHandlers, ResponseOverridesAndMissingObjects) {
    ASSERT_EQ(put("img", "png bytes", {{"Content-Type", "image/png"}}).status, 200);
    // The names of the override parameters are matched with case: the lower-case one replaces the
    // stored type, the capitalised one is ignored and sets no Cache-Control.
    auto g = get("img", {}, "?response-content-type=text%2Fplain&Response-Cache-Control=x");
    EXPECT_EQ(g.sentHeader.Get("Content-Type"), "text/plain");
    EXPECT_FALSE(g.sentHeader.Has("Cache-Control"));
    // Decoded query values never break the answer's header.
    auto crlf = get("img", {}, "?response-content-disposition=a%0D%0AX-Injected:%201%00");
    // CR, LF and NUL each become one space, hence two spaces after the "a" and one at the end. The
    // text that would have been a header of its own stays inside the value.
    EXPECT_EQ(crlf.sentHeader.Get("Content-Disposition"), "a  X-Injected: 1 ");
    EXPECT_EQ(head("img").status, 200);

    auto missing = get("nothing");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(codeOf(missing.body), "NoSuchKey");
    auto h = head("nothing");
    EXPECT_EQ(h.status, 404);
    EXPECT_EQ(h.body, "");

    // These objects have a single version, which "null" names; any other id is an unknown version
    // even though the key exists.
    EXPECT_EQ(codeOf(get("img", {}, "?versionId=v1").body), "NoSuchVersion");
    EXPECT_EQ(get("img", {}, "?versionId=null").status, 200);
}

TEST_F(ObjectHandlers, AuthorisationAndTheAnonymousListingRule) {
    ASSERT_EQ(put("img", "png bytes").status, 200);
    // The user has no rights; the anonymous client is asked of the bucket policy.
    auto user = serve(request("GET", "/photos/img", "", {}, &kUser));
    EXPECT_EQ(codeOf(user.body), "AccessDenied");
    // The key does not exist, yet the answer is AccessDenied and not NoSuchKey, so a client
    // without rights cannot probe for names.
    auto anon = serve(request("GET", "/photos/nothing", "", {}, nullptr));
    EXPECT_EQ(codeOf(anon.body), "AccessDenied");
    auto anonPut = serve(request("PUT", "/photos/x", "data", {}, nullptr));
    EXPECT_EQ(codeOf(anonPut.body), "AccessDenied");
    EXPECT_FALSE(exists("x"));

    // A wrong payload hash is caught while the body is read: nothing stored.
    auto tampered = serve(request("PUT", "/photos/y", "data", {}, &kOwner, sha256Hex("other")));
    // The signature covers the declared hash and not the body, so it verifies. The fault is
    // therefore a 400 about the content and not a 403.
    EXPECT_EQ(tampered.status, 400) << tampered.body;
    EXPECT_EQ(codeOf(tampered.body), "XAmzContentSHA256Mismatch");
    EXPECT_FALSE(exists("y"));
}

TEST_F(ObjectHandlers, AnonymousListersLearnOnlyThatAKeyIsMissing) {
    ASSERT_EQ(put("img", "png bytes").status, 200);
    auto policies = std::make_shared<PolicySys>();
    bucketPolicyStore.store(policies);
    // The store is process-wide; the guard empties it even when an ASSERT returns early.
    auto restore = makeScopeGuard([] { bucketPolicyStore.store(nullptr); });
    // Anyone may list the bucket, but nothing is said of s3:GetObject. Listing alone is what turns
    // the refusal of a missing key into NoSuchKey.
    auto parsed = policy::ParseConfig(R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow",)"
                                      R"("Principal":{"AWS":["*"]},"Action":["s3:ListBucket"],)"
                                      R"("Resource":["arn:aws:s3:::photos"]}]})",
                                      "photos");
    ASSERT_TRUE(parsed.policy) << parsed.err.Message();
    // Without the listing permission a missing key is refused like any other.
    EXPECT_EQ(codeOf(serve(request("GET", "/photos/nothing", "", {}, nullptr)).body), "AccessDenied");
    // The store shares this very PolicySys, so the policy takes effect for the next request
    // without being stored again.
    policies->Set("photos", *parsed.policy);
    EXPECT_EQ(codeOf(serve(request("GET", "/photos/nothing", "", {}, nullptr)).body), "NoSuchKey");
    EXPECT_EQ(serve(request("HEAD", "/photos/nothing", "", {}, nullptr)).status, 404);
    // The key exists and may not be read: a lister is told what is missing and still gets no data.
    EXPECT_EQ(codeOf(serve(request("GET", "/photos/img", "", {}, nullptr)).body), "AccessDenied");
    // A signed requester without rights never learns it.
    EXPECT_EQ(codeOf(serve(request("GET", "/photos/nothing", "", {}, &kUser)).body), "AccessDenied");
}

// The expression goes into the XML as it stands, so a "<" in it has to be written as &lt; by the
// caller. FileHeaderInfo USE lets queries name columns by the first line of the CSV.
std::string selectBody(const std::string& expr, const std::string& type = "SQL") {
    return "<SelectObjectContentRequest><Expression>" + expr + "</Expression><ExpressionType>" + type +
           "</ExpressionType><InputSerialization><CSV><FileHeaderInfo>USE</FileHeaderInfo></CSV>"
           "</InputSerialization><OutputSerialization><CSV/></OutputSerialization></SelectObjectContentRequest>";
}

TEST_F(ObjectHandlers, SelectStreamsTheQueryAndAnswersRequestFaultsAsDocuments) {
    ASSERT_EQ(put("people.csv", "name,age\nana,31\nbo,25\n").status, 200);
    auto sel = [&](const std::string& body, Headers h = {}, const std::string& object = "people.csv") {
        return serve(request("POST", "/photos/" + object + "?select&select-type=2", body, std::move(h)));
    };
    // The server decodes &lt; to "<". Of 31 and 25 only bo's age is below 30, so the single record
    // is "bo" and a newline, which are the 3 bytes the statistics report.
    auto ok = sel(selectBody("SELECT s.name FROM S3Object s WHERE s.age &lt; 30"));
    EXPECT_EQ(ok.status, 200);
    EXPECT_NE(ok.body.find("Records"), std::string::npos);
    EXPECT_NE(ok.body.find("bo\n"), std::string::npos);
    EXPECT_EQ(ok.body.find("ana"), std::string::npos);
    EXPECT_NE(ok.body.find("<BytesReturned>3</BytesReturned>"), std::string::npos);
    // An event-stream header is the name, the type byte 7 for a string, a two-byte length and the
    // value. The count 14 (11 + 1 + 2) is needed because the literal holds a NUL, and "End" is
    // added separately because its E would otherwise be read as part of the \x03 escape.
    EXPECT_NE(ok.body.find(std::string(":event-type\x07\x00\x03", 14) + "End"), std::string::npos);

    // The engine's own code and message, the request path as Resource, no Region.
    auto badType = sel(selectBody("SELECT * FROM S3Object", "XQuery"));
    EXPECT_EQ(badType.status, 400);
    EXPECT_EQ(codeOf(badType.body), "InvalidExpressionType");
    EXPECT_NE(badType.body.find("<Message>The ExpressionType is invalid. Only SQL expressions are supported.</Message>"),
              std::string::npos);
    EXPECT_NE(badType.body.find("<Resource>/photos/people.csv</Resource>"), std::string::npos);
    EXPECT_EQ(badType.body.find("<Region>"), std::string::npos);

    EXPECT_EQ(codeOf(sel(selectBody("SELECT * FROM S3Object"), {{"Range", "bytes=0-1"}}).body),
              "UnsupportedRangeHeader");
    EXPECT_EQ(codeOf(sel("").body), "EmptyRequestBody");
    http::Request chunked = request("POST", "/photos/people.csv?select&select-type=2", selectBody("SELECT 1"));
    // A length of -1 stands for unknown. The body is really there, but without a declared length
    // the request is answered as if it were empty.
    chunked.ContentLength = -1;
    EXPECT_EQ(codeOf(serve(std::move(chunked)).body), "EmptyRequestBody");
    EXPECT_EQ(codeOf(sel(selectBody("SELECT * FROM S3Object"), {}, "missing.csv").body), "NoSuchKey");
    // A user without rights learns nothing of the object.
    auto user = serve(request("POST", "/photos/people.csv?select&select-type=2", selectBody("SELECT * FROM S3Object"),
                              {}, &kUser));
    EXPECT_EQ(codeOf(user.body), "AccessDenied");
}

TEST_F(ObjectHandlers, WriteOnceRefusesOverwrites) {
    wormEnabled.store(true);
    // The flag is process-wide and would make later tests fail; the guard clears it even when an
    // ASSERT returns early.
    auto restore = makeScopeGuard([] { wormEnabled.store(false); });
    // Write-once mode lets a new key be created and refuses only to replace it.
    ASSERT_EQ(put("w", "first").status, 200);
    auto again = put("w", "second");
    EXPECT_EQ(again.status, 405);
    EXPECT_EQ(codeOf(again.body), "MethodNotAllowed");
    EXPECT_EQ(get("w").body, "first");
}

TEST_F(ObjectHandlers, PutRefusals) {
    // An empty code means that the answer carries no error document. The storage class is matched
    // with case, and a header that is present but empty is refused, unlike one that is absent.
    struct Case {
        Headers h;
        int status;
        std::string code;
    } cases[] = {
        {{{"X-Amz-Storage-Class", "standard"}}, 400, "InvalidStorageClass"},
        {{{"X-Amz-Storage-Class", ""}}, 400, "InvalidStorageClass"},
        {{{"X-Amz-Copy-Source", "nobucketorkey"}}, 400, "InvalidArgument"},
        // Metadata that would read as the server's own.
        {{{"X-Amz-Meta-X-Vorex-Internal-Server-Side-Encryption-Sealed-Key", "forged"}}, 400, "InvalidArgument"},
        {{{"x-amz-meta-x-vorex-internal-actual-size", "1"}}, 400, "InvalidArgument"},
        {{{"X-Vorex-Meta-X-Vorex-Internal-compression", "zenthar/snappy/LZ77"}}, 400, "InvalidArgument"},
        // SSE-S3 without a key-management service; SSE-C without the key's MD5.
        {{{"X-Amz-Server-Side-Encryption", "AES256"}}, 400, "InvalidArgument"},
        {{{"X-Amz-Server-Side-Encryption-Customer-Algorithm", "AES256"},
          {"X-Amz-Server-Side-Encryption-Customer-Key", Base64Encode(std::string(32, 'k'))}},
         400, ""},  // the write options fail: the status alone
        {{{"X-Amz-Server-Side-Encryption", "aws:kms"}}, 501, "NotImplemented"},
    };
    for (const Case& c : cases) {
        // All cases use one key, so a case that stored something would also show in those after
        // it; each has to leave the key absent.
        auto p = put("refused", "body", c.h);
        EXPECT_EQ(p.status, c.status) << c.h[0].first << ": " << p.body;
        EXPECT_EQ(codeOf(p.body), c.code) << c.h[0].first;
        EXPECT_FALSE(exists("refused")) << c.h[0].first;
    }
    // The same metadata key as a query parameter.
    auto q = serve(request("PUT", "/photos/refused?X-Amz-Meta-X-Vorex-Internal-compression=x", "body"));
    EXPECT_EQ(codeOf(q.body), "InvalidArgument");
    EXPECT_FALSE(exists("refused"));

    // SSE headers on reads: SSE-S3 is a bad request, SSE-C on a plain object too.
    ASSERT_EQ(put("plain", "body").status, 200);
    EXPECT_EQ(codeOf(get("plain", {{"X-Amz-Server-Side-Encryption", "AES256"}}).body), "BadRequest");
    auto ssec = get("plain", {{"X-Amz-Server-Side-Encryption-Customer-Algorithm", "AES256"}});
    EXPECT_EQ(ssec.status, 400) << ssec.body;
}

TEST_F(ObjectHandlers, CompressedObjectsKeepTheirSizeAndGetAnETagSuffix) {
    CompressionConfig cfg;
    cfg.compressionEnabled = true;
    setGlobalCompressionConfig(cfg);
    // 301000 bytes: two long runs that compress well around 1000 random bytes that do not, so the
    // stored form is shorter and still mixed.
    const std::string data = std::string(200000, 'a') + randomBytes(1000) + std::string(100000, 'z');
    auto p = put("log.txt", data);
    ASSERT_EQ(p.status, 200) << p.body;
    const std::string etag = p.sentHeader.Get("ETag");
    EXPECT_TRUE(HasSuffix(etag, "-1\"")) << etag;
    auto info = set_.xl.GetObjectInfo(Context::Background(), "photos", "log.txt", ObjectOptions{});
    ASSERT_TRUE(info.ok());
    EXPECT_LT(info->Size, int64_t(data.size()));  // stored compressed

    auto g = get("log.txt");
    ASSERT_EQ(g.status, 200);
    EXPECT_TRUE(g.body == data);
    EXPECT_EQ(g.sentHeader.Get("Content-Length"), std::to_string(data.size()));
    EXPECT_FALSE(g.sentHeader.Has("X-Vorex-Internal-Compression"));
    // Ranges count in the original bytes, not the stored ones. The six bytes are the last two of
    // the "a" run (199998 and 199999) and the first four random ones, so the answer must be right
    // across the change.
    auto r = get("log.txt", {{"Range", "bytes=199998-200003"}});
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, data.substr(199998, 6));
    EXPECT_EQ(r.sentHeader.Get("Content-Range"), "bytes 199998-200003/" + std::to_string(data.size()));
}

// Streaming-signed uploads in the chunk format, signed in the chain from the
// request's seed signature.
class StreamingPut : public ObjectHandlers {
protected:
    // The seed signature and the date are kept because body() needs both to sign the chunks. The
    // order is start(), body(), send().
    struct upload {
        http::Request req;
        std::string seed;
        Time date;
    };
    // The declared length is passed as text so that malformed values can be sent. No body is
    // attached yet; send() does that.
    upload start(const std::string& object, const std::string& decodedLength, Headers extra = {}) {
        const Time now = UTCNow();
        Headers headers = {{"X-Amz-Date", FormatISO8601Basic(now)},
                           {"X-Amz-Content-Sha256", std::string(streamingContentSHA256)},
                           {"X-Amz-Decoded-Content-Length", decodedLength},
                           {"Content-Encoding", "aws-chunked"}};
        for (auto& e : extra) headers.push_back(e);
        upload u{sigtest::makeRequest("PUT", "/photos/" + object, "localhost:9000", headers), "", now};
        // A fixed list, written in sorted order as Signature V4 needs it. Content-Encoding and the
        // extra headers travel unsigned.
        std::vector<std::string> names = {"host", "x-amz-content-sha256", "x-amz-date",
                                          "x-amz-decoded-content-length"};
        // The payload here is the streaming marker and not a hash of the data, which is why the
        // headers can be signed before any chunk exists.
        u.seed = sigtest::signV4(u.req, names, streamingContentSHA256, now, kOwner, kRegion);
        u.req.Header.Set("Authorization", sigtest::authorizationV4(kOwner.AccessKey, now, kRegion, serviceS3,
                                                                   Join(names, ";"), u.seed));
        return u;
    }
    std::string body(const upload& u, std::vector<std::string> chunks) {
        // The empty chunk ends the stream and is signed like the others. With no chunks given, it
        // is the whole body.
        chunks.emplace_back();
        std::string out, prev = u.seed;
        for (const std::string& c : chunks) {
            // Each signature takes in the one before it, starting from the seed, so changing,
            // dropping or reordering a chunk breaks the chain. The chunk "data" is framed as
            // 4;chunk-signature=, 64 hex digits, CRLF, data, CRLF.
            const std::string sig = getChunkSignature(kOwner, prev, kRegion, u.date, getSHA256Hash(c));
            out += hexSize(c.size()) + ";chunk-signature=" + sig + "\r\n" + c + "\r\n";
            prev = sig;
        }
        return out;
    }
    utiltest::FakeResponseWriter send(upload& u, const std::string& b) {
        u.req.Body = io::NopCloser(std::make_unique<io::StringReader>(b));
        // Content-Length is the size on the wire, signatures included; the size of the data is in
        // X-Amz-Decoded-Content-Length.
        u.req.ContentLength = static_cast<int64_t>(b.size());
        // The request is moved out, so an upload can be sent once; another attempt needs a new
        // start().
        return serve(std::move(u.req));
    }
};

TEST_F(StreamingPut, VerifiedChunksAreStoredAndATamperedChunkLeavesNothing) {
    const std::vector<std::string> chunks = {std::string(65536, 'a'), std::string(65536, 'b'), "tail"};
    std::string all;
    for (const auto& c : chunks) all += c;
    {
        upload u = start("s", std::to_string(all.size()));
        auto p = send(u, body(u, chunks));
        ASSERT_EQ(p.status, 200) << p.body;
        auto g = get("s");
        EXPECT_TRUE(g.body == all);
        EXPECT_FALSE(g.sentHeader.Has("Content-Encoding"));  // "aws-chunked" is not stored
    }
    {
        upload u = start("t", std::to_string(all.size()));
        std::string b = body(u, chunks);
        // A 64 KiB chunk takes 88 + 65536 + 2 = 65626 bytes on the wire and the whole body 131428.
        // The middle, 65714, is 65626 + 88: the first data byte of the second chunk, where "b"
        // becomes "c". The first chunk has verified by then and must be thrown away too.
        b[b.size() / 2] ^= 1;
        auto p = send(u, b);
        EXPECT_EQ(codeOf(p.body), "SignatureDoesNotMatch") << p.body;
        EXPECT_FALSE(exists("t"));
    }
    {
        // A tampered final chunk: nothing is committed either.
        upload u = start("f", std::to_string(all.size()));
        std::string b = body(u, chunks);
        // rfind finds the signature of the last chunk, and 16 is the length of "chunk-signature=".
        // Swapping one hex digit for another keeps the signature well formed but wrong.
        const size_t finalSig = b.rfind("chunk-signature=") + 16;
        b[finalSig] = b[finalSig] == '0' ? '1' : '0';
        auto p = send(u, b);
        EXPECT_NE(p.status, 200);
        EXPECT_FALSE(exists("f"));
    }
    {
        // With no data the final chunk is the only one, and its signature has to be checked
        // although there is nothing to read from it.
        upload u = start("e", "0");
        std::string b = body(u, {});
        const size_t finalSig = b.rfind("chunk-signature=") + 16;
        b[finalSig] = b[finalSig] == '0' ? '1' : '0';
        auto p = send(u, b);
        EXPECT_EQ(codeOf(p.body), "SignatureDoesNotMatch") << p.body;
        EXPECT_FALSE(exists("e"));
        // The same key with a good signature is accepted, which shows that the refusal above was
        // due to the signature and not to the empty object.
        upload ok = start("e", "0");
        EXPECT_EQ(send(ok, body(ok, {})).status, 200);
        EXPECT_TRUE(exists("e"));
    }
}

TEST_F(StreamingPut, DecodedLengthMustBeANonNegativeNumber) {
    // The whole text has to be a number: "12x" is not taken as 12.
    for (const std::string v : {"-1", "abc", "12x"}) {
        upload u = start("n", v);
        auto p = send(u, body(u, {"data"}));
        EXPECT_EQ(p.status, 400) << v << ": " << p.body;
        EXPECT_FALSE(exists("n"));
    }
    // An empty value counts as no length at all and gets a code of its own.
    upload u = start("n", "");
    EXPECT_EQ(codeOf(send(u, body(u, {"data"})).body), "MissingContentLength");
}

TEST_F(StreamingPut, AnEmptyOrCutBodyIsIncompleteNeverAServerError) {
    // No final chunk at all (what an older client sent for 0 bytes), or a
    // body cut inside a chunk: the client's fault, answered 400.
    struct Case {
        std::string name;
        std::string decoded;
        // A function and not a string, because the chunks are signed from the seed of an upload
        // that is made only inside the loop.
        std::function<std::string(const upload&)> body;
    } cases[] = {
        {"empty body, nothing declared", "0", [](const upload&) { return std::string(); }},
        {"cut inside the data", "4", [this](const upload& u) { return body(u, {"data"}).substr(0, 90); }},
        {"no final chunk", "4",
         [this](const upload& u) {
             // All 4 declared bytes are there and verify; without the final chunk the stream still
             // has not ended, so it may not be taken as complete.
             std::string b = body(u, {"data"});
             return b.substr(0, b.rfind("0;chunk-signature="));
         }},
        {"broken line end", "4",
         [this](const upload& u) {
             std::string b = body(u, {"data"});
             // The 4 steps over "data" to the CRLF behind it. The total length stays the same, so
             // the framing alone is at fault.
             b.replace(b.find("data\r\n") + 4, 2, "XX");
             return b;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        upload u = start("cut", c.decoded);
        auto p = send(u, c.body(u));
        EXPECT_EQ(p.status, 400) << p.body;
        EXPECT_EQ(codeOf(p.body), "IncompleteBody") << p.body;
        EXPECT_FALSE(exists("cut"));
    }
}

// What current S3 clients send: checksum headers, and aws-chunked bodies of
// unsigned chunks with a checksum trailer (no Content-Length of the data).
class ChecksummedPut : public ObjectHandlers {
protected:
    // The digest in base64, the form that both the checksum headers and the trailers use.
    static std::string sumOf(hash::ChecksumAlgorithm a, const std::string& data) {
        auto h = hash::newChecksumHasher(a);
        h->Write(data);
        return Base64Encode(h->Sum());
    }
    static std::string crc32Of(const std::string& data) { return sumOf(hash::ChecksumAlgorithm::CRC32, data); }
    static std::string crc32cOf(const std::string& data) { return sumOf(hash::ChecksumAlgorithm::CRC32C, data); }
    // Small chunks by default, so that even short data is split: "hello" becomes 3, hel, 2, lo,
    // each followed by CRLF. Empty data gives no chunk but the final one.
    static std::string unsignedBody(const std::string& data, const std::string& trailer, size_t chunk = 3) {
        std::string out;
        for (size_t i = 0; i < data.size(); i += chunk) {
            const std::string piece = data.substr(i, chunk);
            out += hexSize(piece.size()) + "\r\n" + piece + "\r\n";
        }
        // The trailer line follows the final size line directly, and an empty line ends the body.
        return out + "0\r\n" + trailer + "\r\n\r\n";
    }
    // The announced name and the trailer line are separate arguments so that a test can make them
    // disagree.
    utiltest::FakeResponseWriter putTrailer(const std::string& target, const std::string& data,
                                            const std::string& trailerLine, Headers extra = {},
                                            std::string trailerName = "x-amz-checksum-crc32") {
        Headers h = {{"Content-Encoding", "aws-chunked"},
                     {"X-Amz-Decoded-Content-Length", std::to_string(data.size())},
                     {"X-Amz-Trailer", trailerName},
                     {"X-Amz-Sdk-Checksum-Algorithm", "CRC32"}};
        for (auto& e : extra) h.push_back(e);
        // The signature covers the marker for an unsigned payload, so it does not protect the
        // chunks. A changed body is noticed through the trailer's checksum alone.
        return serve(request("PUT", target, unsignedBody(data, trailerLine), std::move(h), &kOwner,
                             std::string(streamingUnsignedPayloadTrailer)));
    }
};

TEST_F(ChecksummedPut, TrailerChecksumIsVerified) {
    // In pieces of 3 bytes this is 23333 full chunks and a last one of a single byte.
    const std::string data = randomBytes(70000, 3);
    const std::string good = "x-amz-checksum-crc32:" + crc32Of(data);
    auto p = putTrailer("/photos/t", data, good);
    ASSERT_EQ(p.status, 200) << p.body;
    auto g = get("t");
    EXPECT_TRUE(g.body == data);
    EXPECT_FALSE(g.sentHeader.Has("Content-Encoding"));  // "aws-chunked" is no encoding of the object

    auto bad = putTrailer("/photos/bad", data, "x-amz-checksum-crc32:AAAAAA==");
    EXPECT_EQ(bad.status, 400) << bad.body;
    EXPECT_EQ(codeOf(bad.body), "BadDigest") << bad.body;
    // The trailer comes after all the data, so the object must not be committed before it has been
    // compared.
    EXPECT_FALSE(exists("bad"));

    // An empty object: its trailer is checked although no byte is read.
    EXPECT_EQ(putTrailer("/photos/empty", "", "x-amz-checksum-crc32:AAAAAA==").status, 200);
    EXPECT_TRUE(exists("empty"));
    // HeaderChecksumsAreVerified accepts this digest for "hello", so it is well formed and merely
    // wrong for an empty body.
    auto emptyBad = putTrailer("/photos/empty-bad", "", "x-amz-checksum-crc32:NhCmhg==");
    EXPECT_EQ(codeOf(emptyBad.body), "BadDigest") << emptyBad.body;
    EXPECT_FALSE(exists("empty-bad"));

    // The trailer of another field than announced, or a field we cannot check.
    auto other = putTrailer("/photos/other", data, "x-amz-checksum-sha1:AAAAAA==");
    // CRC32 was announced and SHA1 arrived: the promised field is missing, so the body counts as
    // incomplete and not as damaged.
    EXPECT_EQ(codeOf(other.body), "IncompleteBody") << other.body;
    auto unknown = putTrailer("/photos/unknown", data, "x-amz-checksum-crc64nvme:AAAAAAAAAAA=", {},
                              "x-amz-checksum-crc64nvme");
    // The framing is in order, but the server has no hasher for this algorithm. It refuses the
    // upload instead of storing data it could not verify.
    EXPECT_EQ(unknown.status, 501) << unknown.body;
    EXPECT_FALSE(exists("other") || exists("unknown"));
}

TEST_F(ChecksummedPut, UploadPartTakesTheTrailerFramingToo) {
    auto init = serve(request("POST", "/photos/mp?uploads"));
    ASSERT_EQ(init.status, 200) << init.body;
    // The 10 is the length of "<UploadId>", so the id starts right behind the tag.
    const auto b = init.body.find("<UploadId>") + 10;
    const std::string id = init.body.substr(b, init.body.find("</UploadId>") - b);
    const std::string data = randomBytes(1000, 5);
    auto part = putTrailer("/photos/mp?partNumber=1&uploadId=" + id, data, "x-amz-checksum-crc32:" + crc32Of(data));
    EXPECT_EQ(part.status, 200) << part.body;
    auto bad = putTrailer("/photos/mp?partNumber=2&uploadId=" + id, data, "x-amz-checksum-crc32:AAAAAA==");
    EXPECT_EQ(codeOf(bad.body), "BadDigest") << bad.body;
}

TEST_F(ChecksummedPut, HeaderChecksumsAreVerified) {
    const std::string data = "hello";
    // Most digests of "hello" are written out as literals, so the hashers are checked against
    // fixed values and not just against themselves. A value that cannot be a digest gives
    // InvalidRequest, one that is merely wrong gives BadDigest.
    struct Case {
        std::string name;
        Headers h;
        int status;
        std::string code;
    } cases[] = {
        {"crc32", {{"X-Amz-Checksum-Crc32", "NhCmhg=="}}, 200, ""},
        {"crc32c", {{"x-amz-checksum-crc32c", crc32cOf(data)}}, 200, ""},
        {"sha1", {{"x-amz-checksum-sha1", "qvTGHdzF6KLavt4PO0gs2a6pQ00="}}, 200, ""},
        {"sha256", {{"x-amz-checksum-sha256", "LPJNul+wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ="}}, 200, ""},
        {"wrong crc32", {{"x-amz-checksum-crc32", "AAAAAA=="}}, 400, "BadDigest"},
        {"wrong sha256", {{"x-amz-checksum-sha256", "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="}}, 400,
         "BadDigest"},
        {"no digest", {{"x-amz-checksum-crc32", "hello"}}, 400, "InvalidRequest"},
        // Fields that announce no checksum of the body are no checksums.
        {"mode", {{"x-amz-checksum-mode", "ENABLED"}}, 200, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = put("h", data, c.h);
        EXPECT_EQ(p.status, c.status) << p.body;
        EXPECT_EQ(codeOf(p.body), c.code) << p.body;
        EXPECT_EQ(exists("h"), c.status == 200);
        // All cases share one key. Without this delete, the object of a case that succeeded would
        // make the next refusal look as if it had stored something.
        if (exists("h")) {
            ASSERT_FALSE(set_.xl.DeleteObject(Context::Background(), "photos", "h"));
        }
    }
    // Empty bodies are checked too.
    EXPECT_EQ(put("z", "", {{"x-amz-checksum-crc32", "AAAAAA=="}}).status, 200);
    // The digest that is right for "hello" is wrong for no bytes at all, so an empty body does not
    // slip past the check.
    EXPECT_EQ(codeOf(put("zz", "", {{"x-amz-checksum-crc32", "NhCmhg=="}}).body), "BadDigest");
    EXPECT_FALSE(exists("zz"));
}

}  // namespace
}  // namespace vorex
