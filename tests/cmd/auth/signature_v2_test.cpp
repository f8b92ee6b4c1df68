/*
 * Checks V2 signing from the inside out: first the decoded query pieces, the resource text and the
 * string to sign, then whole requests in header, presigned and POST form. signedV2 and presignedV2
 * build a valid request with the signing functions under test, and most later cases change one
 * thing and expect a particular error code. Since signer and checker share those functions, only
 * the literal strings of the early tests pin the format itself; the request cases pin agreement
 * and the order of errors. The clock is the fixed time in the context, so results don't depend on
 * when the tests run.
 */
#include "cmd/auth/signature_v2.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "cmd/auth/signature_test_util.h"

namespace vorex {
namespace {

using namespace sigtest;
using std::chrono::seconds;

// The decoded parameters of an encoded query.
queryParamsV2 params(std::string_view encoded) {
    // A query that fails to decode is recorded as a test failure and yields an empty list, so the
    // calling test carries on instead of reading a failed result.
    auto q = unescapeQueries(encoded);
    EXPECT_TRUE(q.ok()) << encoded;
    return q.ok() ? *q : queryParamsV2{};
}

// Parameters that are no sub-resource, such as prefix and max-keys, drop out of the signed text,
// and the rest are sorted by name. An empty value loses its "=", so "acl=" and "acl" sign alike.
// Values appear decoded.
TEST(SignatureV2, CanonicalResource) {
    struct Case {
        std::string query;
        std::string want;
    } cases[] = {
        {"", "/b/o"},
        {"versioning&acl", "/b/o?acl&versioning"},
        {"uploadId=u1&partNumber=2", "/b/o?partNumber=2&uploadId=u1"},
        {"prefix=x&max-keys=3", "/b/o"},
        {"acl=", "/b/o?acl"},
        {"acl", "/b/o?acl"},
        {"response-content-type=text/plain&delete", "/b/o?delete&response-content-type=text/plain"},
        // The sub-resources clients sign beside the classic ones, in byte order.
        {"tagging&cors&restore&replication&select&select-type=2&object-lock",
         "/b/o?cors&object-lock&replication&restore&select&select-type=2&tagging"},
        // A value is decoded after the split: an encoded "&" or "=" stays in it.
        {"response-content-disposition=attachment%3B%20filename%3D%22a%26b.txt%22",
         "/b/o?response-content-disposition=attachment; filename=\"a&b.txt\""},
        {"response-content-type=text%2Fplain", "/b/o?response-content-type=text/plain"},
        // "uploadId%3DX" is one name, no sub-resource.
        {"uploadId%3DX", "/b/o"},
    };
    for (const Case& c : cases) EXPECT_EQ(canonicalizedResourceV2("/b/o", params(c.query)), c.want) << c.query;
}

TEST(SignatureV2, QueryPiecesAreSplitThenDecoded) {
    // The cut is made on the raw text and both halves are decoded after it: "a+b=c%3Dd" becomes
    // the name "a b" with the value "c=d". The trailing "&" leaves an empty piece, which is kept
    // as a pair of empty strings.
    EXPECT_EQ(params("response-content-type=text%2Fplain&a+b=c%3Dd&acl&"),
              (queryParamsV2{{"response-content-type", "text/plain"}, {"a b", "c=d"}, {"acl", ""}, {"", ""}}));
    EXPECT_EQ(params("uploadId%3DX"), (queryParamsV2{{"uploadId=X", ""}}));
    EXPECT_EQ(params(""), (queryParamsV2{{"", ""}}));
    // One bad escape fails the whole query, whether it stands in a value or in a name.
    EXPECT_FALSE(unescapeQueries("a=%zz").ok());
    EXPECT_FALSE(unescapeQueries("%zz=a").ok());

    // Only repeated sub-resources count, so prefix may come twice. "acl&acl=" is a repeat too,
    // although the two pieces are written differently.
    EXPECT_FALSE(repeatsSubResource(params("versionId=v1&prefix=a&prefix=b")));
    EXPECT_TRUE(repeatsSubResource(params("versionId=OTHER&versionId=v1")));
    EXPECT_TRUE(repeatsSubResource(params("acl&acl=")));
}

TEST(SignatureV2, StringToSign) {
    http::Header h;
    // Values of one header are joined with a comma and keep their spaces: "one" and " two " become
    // "one, two ". X-Other has no amz prefix and must not show up in the text.
    h.Add("Content-Md5", "md5");
    h.Add("Content-Type", "text/plain");
    h.Add("X-Amz-Date", "Tue, 15 Dec 2026 12:00:00 GMT");
    h.Add("X-Amz-Meta-Tag", "one");
    h.Add("X-Amz-Meta-Tag", " two ");
    h.Add("X-Other", "ignored");
    // Without "Date" the date line is empty; x-amz-date is an amz line.
    EXPECT_EQ(getStringToSignV2("PUT", "/b/o", params("acl"), h, ""),
              "PUT\nmd5\ntext/plain\n\nx-amz-date:Tue, 15 Dec 2026 12:00:00 GMT\nx-amz-meta-tag:one, two \n/b/o?acl");
    // With no amz headers the block is empty, without a newline of its own, so in the next case
    // the resource follows straight after the date line.
    EXPECT_EQ(canonicalizedAmzHeadersV2(http::Header{}), "");
    http::Header plain;
    plain.Add("Date", "Tue, 15 Dec 2026 12:00:00 GMT");
    EXPECT_EQ(getStringToSignV2("GET", "/b", {}, plain, ""), "GET\n\n\nTue, 15 Dec 2026 12:00:00 GMT\n/b");
    // A non-empty expiry takes the place of the Date header on the date line; this is the form
    // that presigned URLs sign.
    EXPECT_EQ(getStringToSignV2("GET", "/b", {}, plain, "1700000000"), "GET\n\n\n1700000000\n/b");
    // HMAC-SHA1 in padded standard base64.
    EXPECT_EQ(calculateSignatureV2("text", "secret").size(), 28u);
}

// Both sides are decoded before they are compared. Text that is not base64 makes the comparison
// false, on whichever side it stands.
TEST(SignatureV2, CompareDecodesBase64) {
    const std::string sig = calculateSignatureV2("text", "secret");
    EXPECT_TRUE(compareSignatureV2(sig, sig));
    EXPECT_FALSE(compareSignatureV2(sig, calculateSignatureV2("text", "secret2")));
    EXPECT_FALSE(compareSignatureV2("not base64!", sig));
    EXPECT_FALSE(compareSignatureV2(sig, "%%%"));
}

// A header-signed V2 request of the user.
http::Request signedV2(const std::string& target, std::vector<std::pair<std::string, std::string>> headers,
                       const std::string& host = "example.com", const std::string& resource = "") {
    // The signature covers r.Header before Authorization is added, so `headers` must already hold
    // the date. `resource` replaces the path taken from the target, for requests whose signed path
    // includes a bucket that is named in the host.
    http::Request r = makeRequest("GET", target, host, headers);
    auto cut = Cut(target, "?");
    const std::string sig =
        signatureV2(kUser, "GET", resource.empty() ? std::string(cut.before) : resource, params(cut.after), r.Header);
    r.Header.Set("Authorization", "AWS " + kUser.AccessKey + ":" + sig);
    return r;
}

TEST(SignatureV2, HeaderForm) {
    const std::string date = FormatHTTPDate(kNow);
    auto check = [](const http::Request& r, Time now = kNow) { return doesSignV2Match(r, context(now)); };
    EXPECT_EQ(check(signedV2("/b/o?uploadId=u&partNumber=1", {{"Date", date}})), ErrNone);
    EXPECT_EQ(check(signedV2("/b/o", {{"X-Amz-Date", date}})), ErrNone);

    // Key and signature stay correct here; the second space after "AWS" alone is enough to have
    // the header refused.
    http::Request twoSpaces = signedV2("/b/o", {{"Date", date}});
    twoSpaces.Header.Set("Authorization", ReplaceAll(twoSpaces.Header.Get("Authorization"), "AWS ", "AWS  "));
    EXPECT_EQ(check(twoSpaces), ErrMissingFields);
    http::Request empty = signedV2("/b/o", {{"Date", date}});
    empty.Header.Set("Authorization", "");
    EXPECT_EQ(check(empty), ErrAuthorizationHeaderInvalid);
    empty.Header.Set("Authorization", "Basic abc");
    EXPECT_EQ(check(empty), ErrUnsupportedAuthorizationMechanism);
    // A signature that can't be decoded is reported as a mismatch, not as a malformed header.
    http::Request badB64 = signedV2("/b/o", {{"Date", date}});
    badB64.Header.Set("Authorization", "AWS " + kUser.AccessKey + ":!!!!");
    EXPECT_EQ(check(badB64), ErrSignatureDoesNotMatch);
    http::Request unknown = signedV2("/b/o", {{"Date", date}});
    unknown.Header.Set("Authorization", "AWS stranger:abcd");
    EXPECT_EQ(check(unknown), ErrInvalidAccessKeyId);

    // The date is checked against the clock here too.
    EXPECT_EQ(check(signedV2("/b/o", {{"Date", date}}), kNow.Add(std::chrono::minutes(15))), ErrNone);
    // The limit is inclusive: with a date of 12:00:00, a clock at 12:15:00 passes and one at
    // 12:15:01 does not.
    EXPECT_EQ(check(signedV2("/b/o", {{"Date", date}}), kNow.Add(std::chrono::minutes(15) + seconds(1))),
              ErrRequestTimeTooSkewed);
    // A date centuries ahead is skewed, not wrapped around.
    EXPECT_EQ(check(signedV2("/b/o", {{"Date", "Fri, 31 Dec 9999 23:59:59 GMT"}})), ErrRequestTimeTooSkewed);
    // X-Amz-Date may also use the compact timestamp form. The skew error shows that this text was
    // parsed; otherwise the answer would be ErrMalformedDate, as for "yesterday" below.
    EXPECT_EQ(check(signedV2("/b/o", {{"X-Amz-Date", "99991231T235959Z"}})), ErrRequestTimeTooSkewed);
    EXPECT_EQ(check(signedV2("/b/o", {})), ErrDateHeaderMissing);
    EXPECT_EQ(check(signedV2("/b/o", {{"Date", "yesterday"}})), ErrMalformedDate);
}

TEST(SignatureV2, VirtualHostResource) {
    // bucketDomains is shared by the whole process, so the old value is put back at the end. Keep
    // the checks in between as EXPECT: a failing ASSERT would return before the restore.
    const auto saved = bucketDomains.Get();
    bucketDomains.Store({"example.com"});
    const std::string date = FormatHTTPDate(kNow);
    // With example.com as a bucket domain, the host "photos.example.com:9000" names the bucket
    // "photos", and the port plays no part. The signed resource is therefore "/photos/img/a.jpg",
    // although the target is just "/img/a.jpg".
    http::Request r = signedV2("/img/a.jpg", {{"Date", date}}, "photos.example.com:9000", "/photos/img/a.jpg");
    EXPECT_EQ(doesSignV2Match(r, context()), ErrNone);
    http::Request path = signedV2("/img/a.jpg", {{"Date", date}}, "photos.example.com:9000");
    EXPECT_EQ(doesSignV2Match(path, context()), ErrSignatureDoesNotMatch);
    bucketDomains.Store(saved);
}

// A presigned V2 URL of the user, expiring at `expires`.
http::Request presignedV2(const std::string& path, const std::string& extra, const std::string& expires) {
    // No headers are signed, so the date line holds `expires` alone. `extra` must arrive encoded:
    // it is decoded for signing and placed in the target as given.
    const std::string sig = preSignatureV2(kUser, "GET", path, params(extra), http::Header{}, expires);
    // The signature is base64 and may contain "+", which would decode to a space in a query, hence
    // the escaping.
    std::string target = path + "?" + (extra.empty() ? "" : extra + "&") + "AWSAccessKeyId=" + kUser.AccessKey +
                         "&Expires=" + expires + "&Signature=" + QueryEscape(sig);
    return makeRequest("GET", target, "example.com", {});
}

TEST(SignatureV2, PresignedForm) {
    const std::string now = std::to_string(kNow.Unix());
    auto check = [](const http::Request& r) { return doesPresignV2SignatureMatch(r, context()); };
    // An expiry equal to the current second is still valid; one second earlier, two cases below,
    // is expired.
    EXPECT_EQ(check(presignedV2("/b/o", "", now)), ErrNone);
    EXPECT_EQ(check(presignedV2("/b/o", "response-content-type=text%2Fplain", now)), ErrNone);
    EXPECT_EQ(check(presignedV2("/b/o", "", std::to_string(kNow.Unix() - 1))), ErrPresignedRequestExpired);
    EXPECT_EQ(check(presignedV2("/b/o", "", "tomorrow")), ErrExpiresNotNumber);
    // A sub-resource without a value, as clients send "?acl".
    EXPECT_EQ(check(presignedV2("/b/o", "acl", now)), ErrNone);
    EXPECT_EQ(check(presignedV2("/b/o", "tagging&versionId=v1", now)), ErrNone);
    http::Request trailing = presignedV2("/b/o", "", now);
    // Edits go into RequestURI because the V2 check reads the raw target; r.URL keeps the old
    // query. The added "&" leaves an empty piece, and the URL is refused although its three
    // parameters are present.
    trailing.RequestURI += "&";
    EXPECT_EQ(check(trailing), ErrPresignedParamsMissing);
    EXPECT_EQ(check(makeRequest("GET", "/b/o?AWSAccessKeyId=x&Expires=1", "example.com", {})),
              ErrPresignedParamsMissing);
    // Signed once, sent twice: the handlers would read the first copy.
    http::Request twice = presignedV2("/b/o", "versionId=v1", now);
    twice.RequestURI = ReplaceAll(twice.RequestURI, "?versionId=v1", "?versionId=OTHER&versionId=v1");
    EXPECT_EQ(check(twice), ErrInvalidRequest);
    // An expired URL with a bad signature answers the expiry; an unknown key
    // with a bad expiry answers the key.
    http::Request both = presignedV2("/b/o", "", std::to_string(kNow.Unix() - 1));
    both.RequestURI = ReplaceAll(both.RequestURI, "/b/o", "/b/x");
    EXPECT_EQ(check(both), ErrPresignedRequestExpired);
    EXPECT_EQ(check(makeRequest("GET", "/b/o?AWSAccessKeyId=stranger&Expires=x&Signature=abc", "example.com", {})),
              ErrInvalidAccessKeyId);
    http::Request tampered = presignedV2("/b/o", "", now);
    tampered.RequestURI = ReplaceAll(tampered.RequestURI, "/b/o", "/b/x");
    EXPECT_EQ(check(tampered), ErrSignatureDoesNotMatch);
}

// A signature over an upload part ("?partNumber=2&uploadId=u1") must not
// verify a request whose one parameter decodes to that text: the handlers
// would read it as a plain PUT of the object.
TEST(SignatureV2, EncodedDelimitersInsideAValueAreRefused) {
    // An "&" inside the value matters when a sub-resource name follows it, up to "=" or the end.
    // In the last of these four, "&a" is harmless but "&uploads" after it is found.
    EXPECT_TRUE(subResourceHoldsDelimiter(params("partNumber=2%26uploadId%3Du1")));
    EXPECT_TRUE(subResourceHoldsDelimiter(params("partNumber=2%26uploadId")));
    EXPECT_TRUE(subResourceHoldsDelimiter(params("response-content-type=x%26versionId%3Dv1")));
    EXPECT_TRUE(subResourceHoldsDelimiter(params("response-content-type=x%26a%26uploads")));
    // Plain text: an "=" after the name's own, an "&" before anything but a sub-resource.
    EXPECT_FALSE(subResourceHoldsDelimiter(params("versionId=a%3Db")));
    EXPECT_FALSE(subResourceHoldsDelimiter(params("response-content-disposition=attachment%3B%20filename%3Da.txt")));
    EXPECT_FALSE(subResourceHoldsDelimiter(params("response-content-disposition=filename%3D%22a%26b.txt%22")));
    EXPECT_FALSE(subResourceHoldsDelimiter(params("response-content-type=x%26%26")));
    // prefix never enters the signed text, so delimiters inside its value can't be confused with
    // signed parameters.
    EXPECT_FALSE(subResourceHoldsDelimiter(params("prefix=a%26b%3Dc&partNumber=2&uploadId=u1")));
    EXPECT_FALSE(subResourceHoldsDelimiter(params("uploadId%3Du1%26x")));  // a name, no sub-resource

    const std::string date = FormatHTTPDate(kNow);
    const std::string forged = "/b/o?partNumber=2%26uploadId%3Du1";
    http::Request header = signedV2("/b/o?partNumber=2&uploadId=u1", {{"Date", date}});
    EXPECT_EQ(doesSignV2Match(header, context()), ErrNone);
    // Both targets decode to the same signed text, "/b/o?partNumber=2&uploadId=u1", so the old
    // signature would still match. The refusal must come from the delimiter check, which is why
    // ErrInvalidRequest is expected and not a mismatch.
    header.RequestURI = forged;
    EXPECT_EQ(doesSignV2Match(header, context()), ErrInvalidRequest);

    const std::string now = std::to_string(kNow.Unix());
    http::Request presigned = presignedV2("/b/o", "partNumber=2&uploadId=u1", now);
    EXPECT_EQ(doesPresignV2SignatureMatch(presigned, context()), ErrNone);
    presigned.RequestURI = ReplaceAll(presigned.RequestURI, "partNumber=2&uploadId=u1", "partNumber=2%26uploadId%3Du1");
    EXPECT_EQ(doesPresignV2SignatureMatch(presigned, context()), ErrInvalidRequest);

    // A download that names its file keeps working.
    EXPECT_EQ(doesPresignV2SignatureMatch(
                  presignedV2("/b/o", "response-content-disposition=attachment%3B%20filename%3Da.txt", now), context()),
              ErrNone);
}

TEST(SignatureV2, PostFormDispatch) {
    regionScope region(kRegion);
    // The signature is computed over the base64 text as sent, not over the decoded JSON.
    const std::string policy = Base64Encode(std::string_view(R"({"conditions":[]})"));
    http::Header v2;
    v2.Add("AWSAccessKeyId", kUser.AccessKey);
    v2.Add("Policy", policy);
    v2.Add("Signature", calculateSignatureV2(policy, kUser.SecretKey));
    EXPECT_EQ(doesPolicySignatureMatch(v2, context()), ErrNone);
    v2.Set("Signature", calculateSignatureV2(policy + "x", kUser.SecretKey));
    EXPECT_EQ(doesPolicySignatureMatch(v2, context()), ErrSignatureDoesNotMatch);
    // This replaces the AWSAccessKeyId added above, as header names ignore case. The signature is
    // wrong by now as well, so the case also shows that the unknown key is reported first.
    v2.Set("Awsaccesskeyid", "stranger");
    EXPECT_EQ(doesPolicySignatureMatch(v2, context()), ErrInvalidAccessKeyId);
    // Without "Signature" the form is a V4 one.
    http::Header v4;
    v4.Add("Policy", policy);
    EXPECT_EQ(doesPolicySignatureMatch(v4, context()), ErrMissingFields);
}

}  // namespace
}  // namespace vorex
