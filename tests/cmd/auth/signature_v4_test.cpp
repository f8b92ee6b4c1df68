/*
 * Checks V4 signing in layers: parsing of the credential, header and query forms, the canonical
 * text, key lookup, the choice of payload hash, and then complete requests in header, presigned
 * and POST form. signedRequest and presigned act as the client: they sign with the primitives
 * under test and lay out the request, and a case then alters one input before or after signing to
 * reach a particular error code. The expected code often depends on which check runs first, so
 * reordering checks in the code under test can break cases whose signature logic is untouched.
 * Clock and accounts come from the context; the region is passed in, except for the POST form.
 */
#include "cmd/auth/signature_v4.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/io.h"
#include "cmd/auth/signature_test_util.h"

namespace vorex {
namespace {

using namespace sigtest;
using std::chrono::minutes;
using std::chrono::seconds;

// The last four pieces are date, region, service and terminal, and whatever stands before them is
// the access key. "AK/ID/20261215/us-east-1/s3/aws4_request" thus gives "AK/ID", while a text with
// just four pieces leaves no key and is malformed. A two-character key is refused, and so is a day
// that does not exist, such as 30 February.
TEST(SignatureV4, ParseCredentialHeader) {
    struct Case {
        std::string element;
        // The region the server expects, not the one inside the element.
        std::string region;
        APIErrorCode want;
        // Compared only when `want` is ErrNone, so the error rows leave it empty.
        std::string accessKey = "";
    } cases[] = {
        {"Credential=AKIDEXAMPLE/20261215/us-east-1/s3/aws4_request", "us-east-1", ErrNone, "AKIDEXAMPLE"},
        {" Credential= AKIDEXAMPLE/20261215/us-east-1/s3/aws4_request ", "us-east-1", ErrNone, "AKIDEXAMPLE"},
        // An access key holding one "/".
        {"Credential=AK/ID/20261215/us-east-1/s3/aws4_request", "us-east-1", ErrNone, "AK/ID"},
        {"Credential=20261215/us-east-1/s3/aws4_request", "us-east-1", ErrCredentialMalformed},
        {"Credential=AKIDEXAMPLE/20260230/us-east-1/s3/aws4_request", "us-east-1", ErrCredentialDateFormat},
        {"Credential=AKIDEXAMPLE/2026121/us-east-1/s3/aws4_request", "us-east-1", ErrCredentialDateFormat},
        {"Credential=AK/20261215/us-east-1/s3/aws4_request", "us-east-1", ErrInvalidAccessKeyId},
        {"Credential", "us-east-1", ErrMissingFields},
        {"Credentials=AKIDEXAMPLE/20261215/us-east-1/s3/aws4_request", "us-east-1", ErrMissingCredentialField},
        {"Credential=AKIDEXAMPLE/20261215/us-east-1/sts/aws4_request", "us-east-1", ErrCredentialWrongService},
        {"Credential=AKIDEXAMPLE/20261215/us-east-1/s3/aws5_request", "us-east-1", ErrCredentialWrongTerminal},
        // Regions: empty accepts all; "US" is the empty region on either side.
        {"Credential=AKIDEXAMPLE/20261215/eu-west-1/s3/aws4_request", "us-east-1", ErrAuthorizationHeaderMalformed},
        {"Credential=AKIDEXAMPLE/20261215/eu-west-1/s3/aws4_request", "", ErrNone, "AKIDEXAMPLE"},
        {"Credential=AKIDEXAMPLE/20261215/US/s3/aws4_request", "", ErrNone, "AKIDEXAMPLE"},
        {"Credential=AKIDEXAMPLE/20261215//s3/aws4_request", "", ErrNone, "AKIDEXAMPLE"},
        {"Credential=AKIDEXAMPLE/20261215/US/s3/aws4_request", "US", ErrNone, "AKIDEXAMPLE"},
        {"Credential=AKIDEXAMPLE/20261215//s3/aws4_request", "US", ErrNone, "AKIDEXAMPLE"},
        {"Credential=AKIDEXAMPLE/20261215/US/s3/aws4_request", "us-east-1", ErrAuthorizationHeaderMalformed},
    };
    for (const Case& c : cases) {
        auto got = parseCredentialHeader(c.element, c.region, serviceS3);
        EXPECT_EQ(got.code, c.want) << c.element << " region " << c.region;
        if (c.want == ErrNone) {
            EXPECT_EQ(got.value.accessKey, c.accessKey) << c.element;
        }
    }
    // The scope keeps the region as sent.
    auto us = parseCredentialHeader("Credential=AKIDEXAMPLE/20261215/US/s3/aws4_request", "", serviceS3);
    // "US" counts as the empty region when regions are compared, but the client signed the text it
    // sent, so the scope has to give "US" back or the signatures would differ.
    EXPECT_EQ(us.value.getScope(), "20261215/US/s3/aws4_request");
    EXPECT_EQ(us.value.scope.date, Time::Date(2026, 12, 15));
}

TEST(SignatureV4, ParseAuthorizationHeader) {
    const std::string cred = "Credential=AKIDEXAMPLE/20261215/us-east-1/s3/aws4_request";
    // The three elements must come in the order credential, signed headers, signature. A wrong one
    // is reported by the name of the element due at that place: with SignedHeaders in front, the
    // answer is ErrMissingCredentialField. Spaces around elements and a missing space after the
    // algorithm are tolerated. A second "=" in an element, as in "Signature=a=b", makes it
    // unreadable.
    struct Case {
        std::string value;
        APIErrorCode want;
    } cases[] = {
        {"AWS4-HMAC-SHA256 " + cred + ", SignedHeaders=host;x-amz-date, Signature=abcd", ErrNone},
        {"AWS4-HMAC-SHA256" + cred + ",SignedHeaders=host;x-amz-date,Signature=abcd", ErrNone},
        {"AWS4-HMAC-SHA256 " + cred + " , SignedHeaders = host , Signature = abcd", ErrNone},
        {"", ErrAuthorizationHeaderInvalid},
        {"   ", ErrAuthorizationHeaderInvalid},
        {"AWS4-HMAC-SHA512 " + cred + ", SignedHeaders=host, Signature=abcd", ErrUnsupportedAuthorizationMechanism},
        {"AWS4-HMAC-SHA256 " + cred + ", SignedHeaders=host", ErrMissingFields},
        {"AWS4-HMAC-SHA256 SignedHeaders=host, " + cred + ", Signature=abcd", ErrMissingCredentialField},
        {"AWS4-HMAC-SHA256 " + cred + ", Signature=abcd, SignedHeaders=host", ErrMissingSignedHeadersField},
        {"AWS4-HMAC-SHA256 " + cred + ", SignedHeaders=, Signature=abcd", ErrMissingFields},
        {"AWS4-HMAC-SHA256 " + cred + ", SignedHeaders=host, Sig=abcd", ErrMissingSignatureField},
        {"AWS4-HMAC-SHA256 " + cred + ", SignedHeaders=host, Signature=", ErrMissingFields},
        {"AWS4-HMAC-SHA256 " + cred + ", SignedHeaders=host, Signature=a=b", ErrMissingFields},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseSignV4(c.value, "us-east-1", serviceS3).code, c.want) << c.value;
    }
    auto sv = parseSignV4("AWS4-HMAC-SHA256 " + cred + ", SignedHeaders=host;;x-amz-date, Signature=abcd",
                          "us-east-1", serviceS3);
    // ASSERT rather than EXPECT, because the lines below read the parsed value.
    ASSERT_TRUE(sv.ok());
    // The empty name between the two semicolons is kept, so the list stays as the client sent it.
    EXPECT_EQ(sv.value.SignedHeaders, (std::vector<std::string>{"host", "", "x-amz-date"}));
    EXPECT_EQ(sv.value.Signature, "abcd");
}

TEST(SignatureV4, ParsePresignQuery) {
    // Builds a complete, valid parameter set in which the expiry alone varies, so a failure can be
    // put down to the one parameter a case changes.
    auto query = [](const std::string& expires) {
        Values q;
        q.Set("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
        q.Set("X-Amz-Credential", "AKIDEXAMPLE/20261215/us-east-1/s3/aws4_request");
        q.Set("X-Amz-Signature", "abcd");
        q.Set("X-Amz-Date", "20261215T120000Z");
        q.Set("X-Amz-SignedHeaders", "host");
        q.Set("X-Amz-Expires", expires);
        return q;
    };
    // The longest lifetime is 604800 seconds, which is seven days, and it is inclusive. Fractions
    // count against it: "604800.5" is too large. "1.5" passes the parser, though a request
    // carrying it later fails on its signature, as PresignedRequest shows.
    struct Case {
        std::string expires;
        APIErrorCode want;
    } cases[] = {
        {"604800", ErrNone},  {"604801", ErrExpiresTooLarge}, {"-1", ErrExpiresNegative},
        {"abc", ErrExpiresNotNumber}, {"", ErrExpiresNotNumber}, {"1.5", ErrNone},
        {"604800.5", ErrExpiresTooLarge}, {"1h", ErrExpiresNotNumber},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parsePreSignV4(query(c.expires), "us-east-1", serviceS3).code, c.want) << c.expires;
    }
    for (std::string p : {"X-Amz-Algorithm", "X-Amz-Credential", "X-Amz-Signature", "X-Amz-Date",
                          "X-Amz-SignedHeaders", "X-Amz-Expires"}) {
        Values q = query("60");
        // The parameter is removed, not emptied. The two differ: an empty X-Amz-Expires is
        // ErrExpiresNotNumber in the table above, an absent one is ErrPresignedParamsMissing.
        q.Del(p);
        EXPECT_EQ(parsePreSignV4(q, "us-east-1", serviceS3).code, ErrPresignedParamsMissing) << p;
    }
    Values q = query("60");
    q.Set("X-Amz-Algorithm", "AWS4-HMAC-SHA1");
    EXPECT_EQ(parsePreSignV4(q, "us-east-1", serviceS3).code, ErrPresignedAlgorithm);
    q = query("60");
    // Only the compact form 20261215T120000Z is accepted here; the same moment with dashes and
    // colons is refused.
    q.Set("X-Amz-Date", "2026-12-15T12:00:00Z");
    EXPECT_EQ(parsePreSignV4(q, "us-east-1", serviceS3).code, ErrPresignedDateFormat);
}

TEST(SignatureV4, TrimAndCanonicalParts) {
    // Runs of spaces and tabs inside the text shrink to one space, and those at the ends
    // disappear.
    EXPECT_EQ(signV4TrimAll("  a   b \t c  "), "a b c");
    EXPECT_EQ(signV4TrimAll(""), "");
    http::Header h;
    h.Add("X-Amz-Date", "20261215T120000Z");
    h.Add("Host", "example.com");
    h.Add("X-Amz-Meta-List", " one ");
    h.Add("X-Amz-Meta-List", "two  three");
    // Names are lowercased and sorted, so host moves ahead of x-amz-date although it was added
    // later. Values of one name are trimmed one by one and joined by a comma without a space, and
    // the last line ends in a newline too.
    EXPECT_EQ(getCanonicalHeaders(h), "host:example.com\nx-amz-date:20261215T120000Z\nx-amz-meta-list:one,two three\n");
    EXPECT_EQ(getSignedHeaders(h), "host;x-amz-date;x-amz-meta-list");
    Values q;
    q.Add("b", "a b");
    q.Add("a", "x/y~z");
    q.Add("a", "1+2");
    // Encoded names sorted, then encoded values; "%20" for a space.
    EXPECT_EQ(canonicalQueryText(q), "a=1%2B2&a=x%2Fy~z&b=a%20b");
    Values order;
    order.Add("a", "2");
    order.Add("a", "1");
    order.Add("a-b", "x");
    order.Add("a/b", "y");
    order.Add("z", "");
    order.Add("\xc3\xa9", "");
    order.Add("a b", "");
    order.Add("a!", "");
    // Sorting follows the encoded names: "a/b" becomes "a%2Fb" and goes before "a-b", since "%" is
    // a lower byte than "-", while the raw "/" is a higher one. Names are compared apart from
    // their values; if whole pairs were sorted, "a=1" would land after "a%20b=", because "=" is
    // higher than "%".
    EXPECT_EQ(canonicalQueryText(order), "%C3%A9=&a=1&a=2&a%20b=&a%21=&a%2Fb=y&a-b=x&z=");
    EXPECT_EQ(getScope(kNow, "eu-west-1"), "20261215/eu-west-1/s3/aws4_request");
}

TEST(SignatureV4, ExtractSignedHeaders) {
    http::Request r = makeRequest("PUT", "/b/o?X-Amz-Meta-Q=fromquery", "example.com:9000",
                                  {{"X-Amz-Date", "20261215T120000Z"}});
    // These are fields of the request, not entries in r.Header. The extraction has to turn them
    // into header values, with an undeclared length written as "-1".
    r.ContentLength = -1;
    r.TransferEncoding = {"chunked"};
    auto got = extractSignedHeaders({"host", "x-amz-date", "content-length", "transfer-encoding", "expect",
                                     "X-Amz-Meta-Q"},
                                    r);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value.Get("Host"), "example.com:9000");
    EXPECT_EQ(got.value.Get("Content-Length"), "-1");
    EXPECT_EQ(got.value.Get("Transfer-Encoding"), "chunked");
    // The request carries no Expect header at all; a signed "expect" is filled in with this fixed
    // value.
    EXPECT_EQ(got.value.Get("Expect"), "100-continue");
    // A signed name that is missing from the headers may be supplied by the query.
    EXPECT_EQ(got.value.Get("X-Amz-Meta-Q"), "fromquery");
    // The list must contain "host" in exactly this lowercase form; "Host" on the next line is
    // refused.
    EXPECT_EQ(extractSignedHeaders({"x-amz-date"}, r).code, ErrUnsignedHeadersPresent);
    EXPECT_EQ(extractSignedHeaders({"Host"}, r).code, ErrUnsignedHeadersPresent);
    EXPECT_EQ(extractSignedHeaders({"host", "x-unknown"}, r).code, ErrUnsignedHeadersPresent);

    // Every x-amz header of the request must be signed, whatever its case;
    // the payload hash is the canonical request's last line in any case.
    http::Request amz = makeRequest("PUT", "/b/o", "h",
                                    {{"X-Amz-Date", "20261215T120000Z"}, {"X-Amz-Content-Sha256", "abc"},
                                     {"X-Amz-Meta-A", "1"}, {"Content-Type", "text/plain"}});
    EXPECT_TRUE(extractSignedHeaders({"host", "x-amz-date", "x-amz-meta-a"}, amz).ok());
    EXPECT_TRUE(extractSignedHeaders({"host", "X-Amz-Date", "x-amz-meta-A"}, amz).ok());
    // X-Amz-Meta-A is on the request but not in the list. The case after it leaves out X-Amz-Date
    // in the same way.
    EXPECT_EQ(extractSignedHeaders({"host", "x-amz-date"}, amz).code, ErrUnsignedHeadersPresent);
    EXPECT_EQ(extractSignedHeaders({"host", "x-amz-meta-a"}, amz).code, ErrUnsignedHeadersPresent);
}

TEST(SignatureV4, AccessKeys) {
    // The owner wins over a user with the same key.
    auth::Credentials twin = *auth::CreateCredentials(kOwner.AccessKey, "another-secret-0000");
    auto owner = checkKeyValid(kOwner.AccessKey, context(kNow, kOwner, {twin}));
    EXPECT_EQ(owner.code, ErrNone);
    EXPECT_TRUE(owner.owner);
    // Both accounts have the same access key, so the secret is what tells which of them was found.
    EXPECT_EQ(owner.cred.SecretKey, kOwner.SecretKey);
    auto user = checkKeyValid(kUser.AccessKey, context());
    EXPECT_EQ(user.code, ErrNone);
    EXPECT_FALSE(user.owner);
    EXPECT_EQ(checkKeyValid("nobody", context()).code, ErrInvalidAccessKeyId);
    // Without an identity store only the owner is known.
    TokenContext bare{kOwner, nullptr, kNow};
    EXPECT_EQ(checkKeyValid(kUser.AccessKey, bare).code, ErrInvalidAccessKeyId);
    EXPECT_EQ(checkKeyValid(kOwner.AccessKey, bare).code, ErrNone);
    // Without any owner credential the empty key is nobody's.
    TokenContext none{{}, nullptr, kNow};
    // The empty key equals the empty owner key here, so a plain comparison would make a caller
    // without a key the owner.
    EXPECT_EQ(checkKeyValid("", none).code, ErrInvalidAccessKeyId);

    // A presigned credential that does not parse falls back to the header.
    const std::string wrongRegion = "?X-Amz-Credential=" + kUser.AccessKey + "%2F20261215%2Feu-west-1%2Fs3%2Faws4_request";
    http::Request r = makeRequest("GET", "/b/o" + wrongRegion, "h", {});
    // The region error of the query credential is not reported. The lookup goes on to the
    // Authorization header, which is absent, and its error is the one returned.
    EXPECT_EQ(getReqAccessKeyV4(r, kRegion, serviceS3, context()).code, ErrMissingFields);
    // The signature "00" is wrong on purpose: this function finds out whose key it is and does not
    // verify the signature.
    r.Header.Set("Authorization", authorizationV4(kOwner.AccessKey, kNow, kRegion, serviceS3, "host", "00"));
    auto fromHeader = getReqAccessKeyV4(r, kRegion, serviceS3, context());
    EXPECT_EQ(fromHeader.code, ErrNone);
    EXPECT_TRUE(fromHeader.owner);
    http::Request ok = makeRequest("GET", "/b/o" + ReplaceAll(wrongRegion, "eu-west-1", "us-east-1"), "h", {});
    EXPECT_EQ(getReqAccessKeyV4(ok, kRegion, serviceS3, context()).cred.AccessKey, kUser.AccessKey);
}

TEST(SignatureV4, PayloadHashChoice) {
    // X-Amz-Credential in the query marks a request as presigned. For those the hash in the query
    // wins over the header, and without either the payload counts as unsigned; other requests fall
    // back to the hash of an empty body. A hash that is present but empty still counts as
    // announced and is returned as it is.
    struct Case {
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string want;
        // True when no hash is announced or when it says UNSIGNED-PAYLOAD, as there is then no
        // digest to hold the body against.
        bool skip;
    } cases[] = {
        {"/b/o", {}, std::string(emptySHA256), true},
        {"/b/o", {{"X-Amz-Content-Sha256", "abc"}}, "abc", false},
        {"/b/o", {{"X-Amz-Content-Sha256", "UNSIGNED-PAYLOAD"}}, "UNSIGNED-PAYLOAD", true},
        {"/b/o", {{"X-Amz-Content-Sha256", ""}}, "", false},
        {"/b/o?X-Amz-Credential=x", {}, "UNSIGNED-PAYLOAD", true},
        {"/b/o?X-Amz-Credential=x", {{"X-Amz-Content-Sha256", "hdr"}}, "hdr", false},
        {"/b/o?X-Amz-Credential=x&X-Amz-Content-Sha256=qry", {{"X-Amz-Content-Sha256", "hdr"}}, "qry", false},
        {"/b/o?X-Amz-Credential=x&X-Amz-Content-Sha256=", {}, "", false},
    };
    for (const Case& c : cases) {
        http::Request r = makeRequest("PUT", c.target, "h", c.headers);
        auto got = getContentSha256Cksum(r, serviceS3);
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(*got, c.want) << c.target;
        EXPECT_EQ(skipContentSha256Cksum(r), c.skip) << c.target;
    }
}

TEST(SignatureV4, STSPayloadHashReadsABoundedBodyAndKeepsIt) {
    const std::string body = "Action=AssumeRole&Version=2011-06-15";
    http::Request r = makeRequest("POST", "/", "h", {}, body);
    auto got = getContentSha256Cksum(r, serviceSTS);
    ASSERT_TRUE(got.ok());
    // The S3 rows above fall back to a fixed value, but for STS the hash is taken from the body
    // itself.
    EXPECT_EQ(*got, getSHA256Hash(body));
    // Hashing uses up the stream, so r.Body must be able to deliver the same bytes again, or a
    // handler would find an empty form.
    auto again = io::ReadAll(*r.Body);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(std::string(again->begin(), again->end()), body);
    EXPECT_FALSE(r.Body->Close());

    http::Request limit = makeRequest("POST", "/", "h", {}, std::string(maxSTSPayloadSize, 'x'));
    // A body of exactly maxSTSPayloadSize bytes is accepted. One byte more has to give an error,
    // not the hash of a shortened body.
    EXPECT_TRUE(getContentSha256Cksum(limit, serviceSTS).ok());
    http::Request over = makeRequest("POST", "/", "h", {}, std::string(maxSTSPayloadSize + 1, 'x'));
    auto refused = getContentSha256Cksum(over, serviceSTS);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.err(), errSTSPayloadTooLarge);
}

// A header-signed request of the owner, signed over `names`, dated `date`
// with a credential of day `credDate` (by default the same).
http::Request signedRequest(Time date, const std::vector<std::string>& names = {"host", "x-amz-date"},
                            const std::string& region = kRegion, serviceType stype = serviceS3,
                            const std::string& target = "/photos/a%20b.txt?list-type=2&prefix=x%2By",
                            std::optional<Time> credDate = std::nullopt) {
    // The date header only when it is signed: an unsigned one is refused.
    std::vector<std::pair<std::string, std::string>> headers;
    // The list decides which headers exist: with {"host"} alone the request has no date at all,
    // which the missing-date cases build on.
    if (std::find(names.begin(), names.end(), "x-amz-date") != names.end()) {
        headers.emplace_back("X-Amz-Date", FormatISO8601Basic(date));
    }
    http::Request r = makeRequest("GET", target, "example.com", headers);
    const Time day = credDate.value_or(date);
    // The signature is made before Authorization is set, and the date in the string to sign may
    // differ from the credential's day. A list without "host" gets a dummy signature, so such a
    // case must fail on the list first.
    std::string sig = signV4At(r, names, emptySHA256, date, day, kOwner, region, stype);
    r.Header.Set("Authorization", authorizationV4(kOwner.AccessKey, day, region, stype, Join(names, ";"), sig));
    return r;
}

TEST(SignatureV4, HeaderSignedRequest) {
    auto check = [](const http::Request& r, Time now = kNow) {
        return doesSignatureMatch(emptySHA256, r, kRegion, serviceS3, context(now));
    };
    EXPECT_EQ(check(signedRequest(kNow)), ErrNone);
    // The clock: 15 minutes either way pass, one second more does not.
    EXPECT_EQ(check(signedRequest(kNow), kNow.Add(minutes(15))), ErrNone);
    EXPECT_EQ(check(signedRequest(kNow), kNow.Add(-minutes(15))), ErrNone);
    EXPECT_EQ(check(signedRequest(kNow), kNow.Add(minutes(15) + seconds(1))), ErrRequestTimeTooSkewed);
    EXPECT_EQ(check(signedRequest(kNow), kNow.Add(-minutes(15) - seconds(1))), ErrRequestTimeTooSkewed);

    http::Request upper = signedRequest(kNow);
    std::string a = upper.Header.Get("Authorization");
    // 10 is the length of "Signature=", so p points at the first hex digit and only the signature
    // is uppercased. The comparison is on the text, so the same digits in capitals do not match.
    const size_t p = a.find("Signature=") + 10;
    upper.Header.Set("Authorization", a.substr(0, p) + ToUpper(a.substr(p)));
    EXPECT_EQ(check(upper), ErrSignatureDoesNotMatch);

    http::Request noDate = signedRequest(kNow, {"host"});
    EXPECT_EQ(check(noDate), ErrDateHeaderMissing);
    // The HTTP date form, which the V2 header check accepts, is malformed here.
    noDate.Header.Set("Date", FormatHTTPDate(kNow));
    EXPECT_EQ(check(noDate), ErrMalformedDate);
    // "Date" in the timestamp form stands in for "X-Amz-Date".
    noDate.Header.Set("Date", FormatISO8601Basic(kNow));
    EXPECT_EQ(check(noDate), ErrNone);
    // A signed header that the request lacks.
    http::Request lacking = signedRequest(kNow);
    lacking.Header.Del("X-Amz-Date");
    // The Date header keeps the date check satisfied, so the error can only come from x-amz-date
    // being listed as signed and no longer present.
    lacking.Header.Set("Date", FormatISO8601Basic(kNow));
    EXPECT_EQ(check(lacking), ErrUnsignedHeadersPresent);

    EXPECT_EQ(check(signedRequest(kNow, {"x-amz-date"})), ErrUnsignedHeadersPresent);
    // The client signed consistently for eu-west-1. The request is refused because the credential
    // names another region than the server's, not because of the signature.
    EXPECT_EQ(check(signedRequest(kNow, {"host", "x-amz-date"}, "eu-west-1")), ErrAuthorizationHeaderMalformed);
    EXPECT_EQ(check(signedRequest(kNow, {"host", "x-amz-date"}, kRegion, serviceSTS)), ErrCredentialWrongService);

    // A signed content-length on a request without a declared length is "-1".
    http::Request cl = makeRequest("PUT", "/b/o", "example.com", {{"X-Amz-Date", FormatISO8601Basic(kNow)}});
    // The length is changed before signing because signV4 reads it from the request: the signed
    // line is "content-length:-1". Setting it to 0 afterwards changes that line to
    // "content-length:0", and the signature no longer fits.
    cl.ContentLength = -1;
    std::string sig = signV4(cl, {"content-length", "host", "x-amz-date"}, emptySHA256, kNow, kOwner);
    cl.Header.Set("Authorization",
                  authorizationV4(kOwner.AccessKey, kNow, kRegion, serviceS3, "content-length;host;x-amz-date", sig));
    EXPECT_EQ(check(cl), ErrNone);
    cl.ContentLength = 0;
    EXPECT_EQ(check(cl), ErrSignatureDoesNotMatch);

    // The credential's day must be the request's day, even when both sign.
    EXPECT_EQ(check(signedRequest(kNow, {"host", "x-amz-date"}, kRegion, serviceS3, "/b/o", kNow.Add(-minutes(24 * 60)))),
              ErrAuthorizationHeaderMalformed);
    // Five seconds past midnight with the previous day's credential is well inside the 15 minutes
    // allowed for the clock, yet it is refused: the day has no tolerance. The same request with a
    // credential of the new day passes.
    const Time justAfterMidnight = Time::Date(2026, 12, 16, 0, 0, 5);
    EXPECT_EQ(check(signedRequest(justAfterMidnight, {"host", "x-amz-date"}, kRegion, serviceS3, "/b/o",
                                  Time::Date(2026, 12, 15)),
                    justAfterMidnight),
              ErrAuthorizationHeaderMalformed);
    EXPECT_EQ(check(signedRequest(justAfterMidnight, {"host", "x-amz-date"}, kRegion, serviceS3, "/b/o"),
                    justAfterMidnight),
              ErrNone);

    // A date far ahead is skewed, not wrapped around.
    const Time farAhead = *ParseISO8601Basic("99991231T235959Z");
    EXPECT_EQ(checkClockSkew(farAhead, kNow), ErrRequestTimeTooSkewed);
    // A default-constructed time is refused as well, so a date that was never filled in doesn't
    // count as current.
    EXPECT_EQ(checkClockSkew(Time{}, kNow), ErrRequestTimeTooSkewed);
    EXPECT_EQ(check(signedRequest(farAhead)), ErrRequestTimeTooSkewed);

    // A path that is not UTF-8 is refused before its signature is looked at:
    // re-encoded, every such byte would read as U+FFFD.
    http::Request latin = signedRequest(kNow, {"host", "x-amz-date"}, kRegion, serviceS3, "/b/%F6");
    EXPECT_EQ(check(latin), ErrXVorexInvalidObjectName);
    // The decoded path is altered after signing, with a raw byte in place of an escape. The answer
    // stays the object name error and not a mismatch, so the path is judged first.
    latin.URL.Path = "/b/\xf7";
    EXPECT_EQ(check(latin), ErrXVorexInvalidObjectName);
    EXPECT_EQ(check(signedRequest(kNow, {"host", "x-amz-date"}, kRegion, serviceS3, "/b/%C3%B6")), ErrNone);

    // Unsigned x-amz headers added to a signed request.
    http::Request acl = signedRequest(kNow);
    // Added after signing. The signature itself still fits the listed headers, so the error has to
    // come from comparing the list with the headers present.
    acl.Header.Set("X-Amz-Acl", "public-read");
    EXPECT_EQ(check(acl), ErrUnsignedHeadersPresent);

    http::Request stranger = signedRequest(kNow);
    stranger.Header.Set("Authorization", ReplaceAll(stranger.Header.Get("Authorization"), kOwner.AccessKey, "strangerkey"));
    EXPECT_EQ(check(stranger), ErrInvalidAccessKeyId);
}

// A presigned URL as a client builds it: the six parameters plus `extra`,
// signed over the canonical query of all but the signature.
struct presignOptions {
    Time date = kNow;
    std::optional<Time> credDate;  // the credential's day; by default the date's
    // Written as it goes on the wire, with escapes; the signature is computed over the decoded
    // path.
    std::string path = "/photos/big.bin";
    // Text rather than a number, so that cases can send forms such as "soon" or "060".
    std::string expires = "3600";
    std::string signedHeaders = "host";
    // Added before signing and therefore covered by the signature. Repeated names are kept as
    // separate values.
    std::vector<std::pair<std::string, std::string>> extra;
    // Parameters the client adds after signing.
    std::vector<std::pair<std::string, std::string>> unsignedExtra;
};

using presignEdit = std::function<void(presignOptions&)>;

http::Request presigned(const presignEdit& edit = {}) {
    presignOptions o;
    if (edit) edit(o);
    Values q;
    for (const auto& [k, v] : o.extra) q.Add(k, v);
    q.Set("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
    const Time day = o.credDate.value_or(o.date);
    q.Set("X-Amz-Credential", kUser.AccessKey + "/" + FormatDate(day) + "/" + kRegion + "/s3/aws4_request");
    q.Set("X-Amz-Date", FormatISO8601Basic(o.date));
    q.Set("X-Amz-Expires", o.expires);
    q.Set("X-Amz-SignedHeaders", o.signedHeaders);
    // Serves only to obtain the host and the decoded path for signing; the request that is
    // returned is built anew at the end, with the query.
    http::Request probe = makeRequest("PUT", o.path, "example.com", {});
    // The result is used without looking at its code. For a list that is refused, such as "Host",
    // the signature means nothing, and the case expects the check to reject the list itself.
    auto extracted = extractSignedHeaders(Split(o.signedHeaders, ";"), probe);
    // X-Amz-Signature is not in q yet, so the canonical query covers everything else. Setting it
    // earlier would make the signature depend on itself.
    const std::string canonical = getCanonicalRequest(extracted.value, unsignedPayload, canonicalQueryText(q),
                                                      probe.URL.Path, "PUT");
    const std::string scope = FormatDate(day) + "/" + kRegion + "/s3/aws4_request";
    q.Set("X-Amz-Signature",
          getSignature(getSigningKey(kUser.SecretKey, day, kRegion, serviceS3), getStringToSign(canonical, o.date, scope)));
    // These join the query after the signature is made, so the server sees parameters that the
    // client never signed.
    for (const auto& [k, v] : o.unsignedExtra) q.Add(k, v);
    return makeRequest("PUT", o.path + "?" + q.Encode(), "example.com", {});
}

APIErrorCode checkPresigned(const http::Request& r, Time now = kNow) {
    // Passes UNSIGNED-PAYLOAD as the hash the caller would verify, the same value that presigned()
    // signs with.
    return doesPresignedSignatureMatch(unsignedPayload, r, kRegion, serviceS3, context(now));
}

TEST(SignatureV4, PresignedRequest) {
    EXPECT_EQ(checkPresigned(presigned()), ErrNone);
    // Mixed-case parameters keep their names in the canonical query.
    EXPECT_EQ(checkPresigned(presigned([](presignOptions& o) { o.extra = {{"uploadId", "u-1"}, {"partNumber", "7"}}; })), ErrNone);

    // Lifetime and clock.
    EXPECT_EQ(checkPresigned(presigned(), kNow.Add(seconds(3600))), ErrNone);
    // Signed at 12:00:00 for 3600 seconds, the URL still works at 13:00:00 and has expired at
    // 13:00:01.
    EXPECT_EQ(checkPresigned(presigned(), kNow.Add(seconds(3601))), ErrPresignedRequestExpired);
    EXPECT_EQ(checkPresigned(presigned([](presignOptions& o) { o.date = kNow.Add(minutes(15)); })), ErrNone);
    // A URL dated in the future gets the same 15 minutes of tolerance as a header-signed request,
    // but one second more has its own error code.
    EXPECT_EQ(checkPresigned(presigned([](presignOptions& o) { o.date = kNow.Add(minutes(15) + seconds(1)); })), ErrPresignedRequestNotYetValid);
    EXPECT_EQ(checkPresigned(presigned([](presignOptions& o) { o.expires = "604800"; })), ErrNone);
    EXPECT_EQ(checkPresigned(presigned([](presignOptions& o) { o.expires = "604801"; })), ErrExpiresTooLarge);
    EXPECT_EQ(checkPresigned(presigned([](presignOptions& o) { o.expires = "-1"; })), ErrExpiresNegative);
    EXPECT_EQ(checkPresigned(presigned([](presignOptions& o) { o.expires = "soon"; })), ErrExpiresNotNumber);
    // Forms the rebuilt query does not reproduce.
    for (std::string e : {"1.5", "+60", "060"}) {
        // The client signs the text as sent, but the check writes the parsed number back: "060" is
        // read as 60 seconds and becomes "60", so the two canonical queries differ.
        EXPECT_EQ(checkPresigned(presigned([&](presignOptions& o) { o.expires = e; })), ErrSignatureDoesNotMatch) << e;
    }
    for (std::string h : {"host;expect", "host;host"}) {
        // With "host;host" the client signs the doubled list, while the list rebuilt from the
        // extracted headers names host once.
        EXPECT_EQ(checkPresigned(presigned([&](presignOptions& o) { o.signedHeaders = h; })), ErrSignatureDoesNotMatch) << h;
    }
    EXPECT_EQ(checkPresigned(presigned([](presignOptions& o) { o.signedHeaders = "Host"; })), ErrUnsignedHeadersPresent);

    // Every parameter but the signature is signed: x-amz ones, a session
    // token and every value of a repeated one.
    EXPECT_EQ(checkPresigned(presigned([](presignOptions& o) {
                  o.extra = {{"x-amz-meta-k", "first"}, {"x-amz-meta-k", "second"}, {"X-Amz-Security-Token", "t"},
                             {"x-amz-acl", "private"}};
              })),
              ErrNone);
    for (std::string name : {"x-amz-meta-k", "X-Amz-Security-Token", "x-amz-acl", "prefix"}) {
        // The appended value turns up in the query that the server rebuilds. prefix is among the
        // names to show that ordinary parameters are covered as well as the amz ones.
        EXPECT_EQ(checkPresigned(presigned([&](presignOptions& o) { o.unsignedExtra = {{name, "x"}}; })),
                  ErrSignatureDoesNotMatch)
            << name;
    }
    // A second signature is refused outright instead of one of the two being picked for the
    // comparison.
    EXPECT_EQ(checkPresigned(presigned([](presignOptions& o) { o.unsignedExtra = {{"X-Amz-Signature", "0"}}; })),
              ErrInvalidRequest);

    // The credential's day must be the request's day.
    EXPECT_EQ(checkPresigned(presigned([](presignOptions& o) { o.credDate = kNow.Add(-minutes(24 * 60)); })),
              ErrCredentialMalformed);
    // The credential's day follows the date here, so the day check is satisfied and the far future
    // itself is what gets refused.
    EXPECT_EQ(checkPresigned(presigned([](presignOptions& o) { o.date = *ParseISO8601Basic("99991231T235959Z"); })),
              ErrPresignedRequestNotYetValid);
    EXPECT_EQ(checkPresigned(presigned([](presignOptions& o) { o.path = "/b/%F6"; })), ErrXVorexInvalidObjectName);
    EXPECT_EQ(checkPresigned(presigned([](presignOptions& o) { o.path = "/b/%C3%B6"; })), ErrNone);
    http::Request acl = presigned();
    acl.Header.Set("X-Amz-Acl", "public-read");
    EXPECT_EQ(checkPresigned(acl), ErrUnsignedHeadersPresent);

    // An announced payload hash must be the one the caller verifies against.
    http::Request sha = presigned([](presignOptions& o) { o.unsignedExtra = {{"X-Amz-Content-Sha256", "abc"}}; });
    // The added parameter is unsigned too and would cause a mismatch by itself, so this code also
    // shows that the hash is compared before the signature.
    EXPECT_EQ(checkPresigned(sha), ErrXAmzContentSHA256Mismatch);

    // An unknown key stops the check before anything else.
    EXPECT_EQ(doesPresignedSignatureMatch(unsignedPayload, presigned(), kRegion, serviceS3,
                                          context(kNow, kOwner, {})),
              ErrInvalidAccessKeyId);
}

TEST(SignatureV4, PostForm) {
    // The POST form check takes no region argument and reads the server's, so it has to be set for
    // the credential's us-east-1 to be accepted.
    regionScope region(kRegion);
    const std::string policy = Base64Encode(std::string_view(R"({"expiration":"2026-12-16T00:00:00Z"})"));
    http::Header form;
    form.Add("X-Amz-Credential", kUser.AccessKey + "/20261215/us-east-1/s3/aws4_request");
    form.Add("Policy", policy);
    // A form has no canonical request. The base64 policy is itself the string to sign, so the
    // single "=" appended below is enough to break the signature.
    form.Add("X-Amz-Signature", getSignature(getSigningKey(kUser.SecretKey, kNow, kRegion, serviceS3), policy));
    EXPECT_EQ(doesPolicySignatureV4Match(form, context()), ErrNone);
    http::Header bad = form;
    bad.Set("Policy", policy + "=");
    EXPECT_EQ(doesPolicySignatureV4Match(bad, context()), ErrSignatureDoesNotMatch);
    bad = form;
    bad.Set("X-Amz-Credential", kUser.AccessKey + "/20261215/eu-west-1/s3/aws4_request");
    // Unlike the header check, which answers ErrAuthorizationHeaderMalformed, a wrong region in a
    // form comes out as ErrMissingFields.
    EXPECT_EQ(doesPolicySignatureV4Match(bad, context()), ErrMissingFields);
    bad = form;
    bad.Set("X-Amz-Credential", "unknownkey/20261215/us-east-1/s3/aws4_request");
    EXPECT_EQ(doesPolicySignatureV4Match(bad, context()), ErrInvalidAccessKeyId);
}

TEST(SignatureV4, RequestDateForms) {
    // Offsets are converted to UTC: 13:00 at +0100 and 07:00 at -0500 are both 12:00, which is
    // kNow. An offset needs four digits, so "+01" is refused, as is the timestamp with dashes and
    // colons.
    struct Case {
        std::string text;
        bool ok;
        Time want;
    } cases[] = {
        {"Tue, 15 Dec 2026 12:00:00 GMT", true, kNow},
        {"Tue, 15 Dec 2026 12:00:00 UTC", true, kNow},
        {"Tue, 15 Dec 2026 13:00:00 +0100", true, kNow},
        {"Tue, 15 Dec 2026 07:00:00 -0500", true, kNow},
        {"20261215T120000Z", true, kNow},
        {"2026-12-15T12:00:00Z", false, {}},
        {"", false, {}},
        {"Tue, 15 Dec 2026 12:00:00 +01", false, {}},
    };
    for (const Case& c : cases) {
        auto t = parseAmzDate(c.text);
        EXPECT_EQ(t.ok(), c.ok) << c.text;
        // Both conditions are needed: if a date that should parse does not, the line above has
        // already recorded it, and reading *t would use a failed result.
        if (c.ok && t.ok()) {
            EXPECT_EQ(*t, c.want) << c.text;
        }
    }
}

}  // namespace
}  // namespace vorex
