// Requests signed by a real client library (the committed fixtures, made by
// fixtures/make_fixtures.py): each verifies, and a one-byte change anywhere
// the signature covers gives the signature mismatch.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/auth/request_auth_type.h"
#include "cmd/auth/signature_test_util.h"
#include "cmd/auth/signature_v2.h"
#include "cmd/auth/signature_v4.h"

namespace vorex {
namespace {

using namespace sigtest;

// One signed request or POST form, with the time, credentials and region needed to check it. It is
// a plain value: tests copy it and alter the copy.
struct fixture {
    std::string name;
    // Chooses the check in verify: v4-header, v4-presigned, v2-header, v4-post or v2-post. Any
    // other value is checked as presigned V2.
    std::string kind;
    std::string method;
    std::string target;
    std::string host;
    // A list of pairs and not a map, so that order and repeated names survive.
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::pair<std::string, std::string>> form;
    std::string body;
    // Used as the current time by the check, so the committed signatures do not expire as real
    // time passes.
    Time now;
    auth::Credentials cred;
    std::string region;
};

// Members read with at() are required and throw when missing. Those read with value() may be left
// out, since a POST form needs no target and a request needs no form.
fixture loadFixture(const std::string& name) {
    auto j = nlohmann::json::parse(readFixture(name + ".json"));
    fixture f;
    f.name = j.at("name");
    f.kind = j.at("kind");
    f.method = j.value("method", "");
    f.target = j.value("target", "");
    f.host = j.value("host", "");
    for (const auto& h : j.value("headers", nlohmann::json::array())) f.headers.emplace_back(h[0], h[1]);
    for (const auto& h : j.value("form", nlohmann::json::array())) f.form.emplace_back(h[0], h[1]);
    f.body = j.value("body", "");
    f.now = *ParseISO8601Basic(j.at("now").get<std::string>());
    f.cred = *auth::CreateCredentials(j.at("accessKey").get<std::string>(), j.at("secretKey").get<std::string>());
    f.region = j.at("region");
    return f;
}

// The check of the fixture's kind over a request or form built from it.
APIErrorCode verify(const fixture& f, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers,
                    const std::vector<std::pair<std::string, std::string>>& form) {
    // Time and credentials come from f, while target, headers and form are separate arguments. A
    // caller can thus alter one signed part and keep the rest, or move the clock by changing
    // f.now.
    const TokenContext ctx = context(f.now, f.cred, {});
    // A POST form is signed through its policy field, so target and headers play no part here. One
    // function checks both signature versions.
    if (f.kind == "v4-post" || f.kind == "v2-post") {
        http::Header h;
        for (const auto& [k, v] : form) h.Add(k, v);
        return doesPolicySignatureMatch(h, ctx);
    }
    http::Request r = makeRequest(f.method, target, f.host, headers, f.body);
    if (f.kind == "v4-header" || f.kind == "v4-presigned") {
        // Checked for altered requests too: an edit must not change the kind of the request, or
        // the result would come from a different check than the one meant.
        EXPECT_EQ(getRequestAuthType(r), f.kind == "v4-header" ? authType::authSignedV4 : authType::authPresignedV4);
        // The payload checksum is part of what V4 signs, so it is needed before either V4 check.
        // The V2 checks below take neither checksum nor region.
        auto payload = getContentSha256Cksum(r, serviceS3);
        EXPECT_TRUE(payload.ok());
        if (f.kind == "v4-header") return doesSignatureMatch(*payload, r, f.region, serviceS3, ctx);
        return doesPresignedSignatureMatch(*payload, r, f.region, serviceS3, ctx);
    }
    EXPECT_EQ(getRequestAuthType(r), f.kind == "v2-header" ? authType::authSignedV2 : authType::authPresignedV2);
    if (f.kind == "v2-header") return doesSignV2Match(r, ctx);
    return doesPresignV2SignatureMatch(r, ctx);
}

// Where the signature sits: the Authorization header, the query or a form field.
struct signaturePlace {
    // Points into the fixture given to findSignature, so that fixture must outlive this pointer
    // and is the one changed through it.
    std::string* text;
    // Index of the byte to change. It is the fifth character of the signature in all places, well
    // away from the base64 padding that ends a V2 signature.
    size_t pos;
};

// Takes the fixture by non-const reference because the caller writes through the returned pointer.
signaturePlace findSignature(fixture& f) {
    for (auto& [k, v] : f.headers) {
        if (k != "Authorization") continue;
        // "Signature=" is 10 characters long, so p + 14 is index 4 of a V4 signature.
        size_t p = v.find("Signature=");
        if (p != std::string::npos) return {&v, p + 14};
        // A V2 header has the form "AWS key:signature" without that label. The signature starts
        // one past the colon, so + 5 is again index 4.
        return {&v, v.find(':') + 5};
    }
    for (auto& [k, v] : f.form) {
        if (EqualFold(k, "x-amz-signature") || EqualFold(k, "signature")) return {&v, 4};
    }
    // The first name is the V4 query parameter, the second the V2 one.
    for (std::string key : {"X-Amz-Signature=", "Signature="}) {
        size_t p = f.target.find(key);
        if (p != std::string::npos) return {&f.target, p + key.size() + 4};
    }
    // Nothing was found. The caller asserts on the null pointer before using it.
    return {nullptr, 0};
}

TEST(SignatureFixtures, ClientSignedRequestsVerifyAndOneByteBreaksThem) {
    regionScope region("us-east-1");
    const char* names[] = {
        "v4_header_put",         "v4_header_list",        "v4_header_repeated_query", "v4_header_query_order",
        "v4_presigned_get",      "v4_presigned_upload_part", "v4_presigned_session_token", "v4_presigned_acl",
        "v4_presigned_acl_header", "v2_header_get",       "v2_header_acl",            "v2_header_abort",
        "v2_header_tagging",     "v2_header_cors",        "v2_header_restore",        "v2_header_replication",
        "v2_header_select",      "v2_header_object_lock", "v2_header_disposition",    "v2_presigned_get",
        "v2_presigned_acl",      "v2_presigned_version",  "v4_post_form",             "v2_post_form"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        fixture f = loadFixture(name);
        // The untouched fixture must pass first, or the mismatches below would prove nothing.
        EXPECT_EQ(verify(f, f.target, f.headers, f.form), ErrNone);

        // One byte of the presented signature.
        fixture sig = f;
        // The place points into the copy, so f stays intact for the edits that follow.
        signaturePlace place = findSignature(sig);
        ASSERT_NE(place.text, nullptr);
        *place.text = flipByte(*place.text, place.pos);
        EXPECT_EQ(verify(sig, sig.target, sig.headers, sig.form), ErrSignatureDoesNotMatch);

        // Requests sign their path, while forms sign the policy document, so the second changed
        // byte depends on which one this is.
        if (f.form.empty()) {
            // One byte of the object path ("/photos/..." -> "/phatos/...").
            EXPECT_EQ(verify(f, flipByte(f.target, 3), f.headers, f.form), ErrSignatureDoesNotMatch);
        } else {
            // One byte of the signed policy document.
            fixture policy = f;
            for (auto& [k, v] : policy.form) {
                // The signature covers the policy text as it was sent, still encoded, so changing
                // an encoded character is enough.
                if (EqualFold(k, "policy")) v = flipByte(v, 10);
            }
            EXPECT_EQ(verify(policy, policy.target, policy.headers, policy.form), ErrSignatureDoesNotMatch);
        }
    }
}

TEST(SignatureFixtures, SignedHeaderAndQueryChangesBreakTheSignature) {
    {
        fixture f = loadFixture("v4_header_put");
        auto headers = f.headers;
        for (auto& [k, v] : headers) {
            // The letter case differs as well as the spacing. Trimmed and with runs of spaces
            // joined, this is "two spaceS", so the capital S is what breaks the signature.
            if (k == "X-Amz-Meta-Camera") v = "  two   spaceS  ";
        }
        EXPECT_EQ(verify(f, f.target, headers, {}), ErrSignatureDoesNotMatch);
        // Runs of white space inside a signed value are not signed.
        for (auto& [k, v] : headers) {
            if (k == "X-Amz-Meta-Camera") v = "two spaces";
        }
        EXPECT_EQ(verify(f, f.target, headers, {}), ErrNone);
    }
    {
        // The part number of a presigned UploadPart URL is signed under its own name.
        fixture f = loadFixture("v4_presigned_upload_part");
        std::string target = f.target;
        // Both texts are 12 characters long. If the fixture lacked the first, find would give npos
        // and replace would throw, so the edit cannot silently do nothing.
        target.replace(target.find("partNumber=3"), 12, "partNumber=4");
        EXPECT_EQ(verify(f, target, f.headers, {}), ErrSignatureDoesNotMatch);
    }
    {
        fixture f = loadFixture("v2_header_get");
        std::string target = f.target;
        // A parameter outside the sub-resources is not signed in V2; a sub-resource is.
        target.replace(target.find("prefix=x"), 8, "prefix=y");
        EXPECT_EQ(verify(f, target, f.headers, {}), ErrNone);
        // Builds on the target with the changed prefix. That one was just accepted, so the
        // mismatch comes from partNumber alone.
        target.replace(target.find("partNumber=2"), 12, "partNumber=3");
        EXPECT_EQ(verify(f, target, f.headers, {}), ErrSignatureDoesNotMatch);
    }
}

// A client-signed request altered on the way: none may verify.
using fixtureEdit = std::function<void(fixture&)>;

struct tamper {
    std::string name;  // of the fixture
    std::string what;
    fixtureEdit edit;
    // The result expected after the edit. Before it, the same fixture must give ErrNone.
    APIErrorCode want;
};

// Picks the separator by whether a query exists: "/b/k" becomes "/b/k?x" and "/b/k?a=1" becomes
// "/b/k?a=1&x". The parameter goes in as written, so it must already be encoded.
fixtureEdit appendQuery(std::string param) {
    return [param](fixture& f) { f.target += (f.target.find('?') == std::string::npos ? "?" : "&") + param; };
}

// Puts the parameter first: "/b/k?a=1" becomes "/b/k?x&a=1". The target must already have a query,
// as the position is taken from its '?'.
fixtureEdit prependQuery(std::string param) {
    return [param](fixture& f) { f.target.insert(f.target.find('?') + 1, param + "&"); };
}

// Changes the first occurrence only. The ASSERT leaves just the lambda, so the test goes on with
// an unchanged target after recording the failure.
fixtureEdit replaceInTarget(std::string from, std::string to) {
    return [from, to](fixture& f) {
        const size_t p = f.target.find(from);
        ASSERT_NE(p, std::string::npos) << from;
        f.target.replace(p, from.size(), to);
    };
}

// The header joins after signing, so the signature's list of signed headers does not name it.
fixtureEdit addHeader(std::string name, std::string value) {
    return [name, value](fixture& f) { f.headers.emplace_back(name, value); };
}

// If no header has this name the fixture stays valid, and the row then fails because it gets
// ErrNone.
fixtureEdit setHeader(std::string name, std::string value) {
    return [name, value](fixture& f) {
        for (auto& [k, v] : f.headers) {
            if (EqualFold(k, name)) v = value;
        }
    };
}

TEST(SignatureFixtures, TamperedRequestsFail) {
    // As long as a real V4 signature, which is 64 hex digits, so the refusal is for the repetition
    // and not for a malformed value.
    const std::string zeros(64, '0');
    // A changed signed part gives a mismatch, and an x-amz header left out of the signature has
    // its own error. Repeated parameters are tried before and after the signed one, so neither a
    // first-wins nor a last-wins reading gets through. A repeated V4 storage class is a plain
    // mismatch, because the whole query is signed. Order of decoding matters in V2:
    // uploadId%3Dabc123 is one name without a value, though decoded first it would read as
    // uploadId=abc123.
    const tamper cases[] = {
        // V4 presigned: every parameter but the signature is signed.
        {"v4_presigned_get", "x-amz-acl appended", appendQuery("x-amz-acl=public-read"), ErrSignatureDoesNotMatch},
        {"v4_presigned_get", "x-amz-meta appended", appendQuery("x-amz-meta-k=v"), ErrSignatureDoesNotMatch},
        {"v4_presigned_get", "server-side parameter appended",
         appendQuery("x-amz-server-side-encryption=AES256"), ErrSignatureDoesNotMatch},
        {"v4_presigned_get", "security token appended", appendQuery("X-Amz-Security-Token=t"), ErrSignatureDoesNotMatch},
        {"v4_presigned_get", "second signature after the valid one", appendQuery("X-Amz-Signature=" + zeros),
         ErrInvalidRequest},
        {"v4_presigned_get", "second signature before the valid one", prependQuery("X-Amz-Signature=" + zeros),
         ErrInvalidRequest},
        {"v4_presigned_session_token", "token changed",
         replaceInTarget("X-Amz-Security-Token=fixture", "X-Amz-Security-Token=fixturf"), ErrSignatureDoesNotMatch},
        {"v4_presigned_acl", "acl changed", replaceInTarget("x-amz-acl=public-read", "x-amz-acl=public-read-write"),
         ErrSignatureDoesNotMatch},
        {"v4_presigned_acl", "storage class repeated", appendQuery("x-amz-storage-class=STANDARD"),
         ErrSignatureDoesNotMatch},
        {"v4_presigned_acl_header", "signed header changed", setHeader("X-Amz-Acl", "public-read-write"),
         ErrSignatureDoesNotMatch},
        // V4: every x-amz header must be signed.
        {"v4_presigned_get", "unsigned x-amz-acl header", addHeader("X-Amz-Acl", "public-read"),
         ErrUnsignedHeadersPresent},
        {"v4_header_put", "unsigned x-amz-acl header", addHeader("X-Amz-Acl", "public-read"),
         ErrUnsignedHeadersPresent},
        {"v4_header_put", "unsigned x-amz-meta header", addHeader("X-Amz-Meta-Extra", "x"), ErrUnsignedHeadersPresent},
        {"v4_header_list", "unsigned lower-case x-amz header", addHeader("x-amz-tagging", "a=b"),
         ErrUnsignedHeadersPresent},
        // V4 header-signed: the query as clients order it.
        {"v4_header_repeated_query", "repeated value changed", replaceInTarget("a=2&a=1", "a=2&a=3"),
         ErrSignatureDoesNotMatch},
        {"v4_header_repeated_query", "third value", appendQuery("a=1"), ErrSignatureDoesNotMatch},
        {"v4_header_query_order", "values swapped between names", replaceInTarget("a-b=1&a%2Fb=2", "a-b=2&a%2Fb=1"),
         ErrSignatureDoesNotMatch},
        {"v4_header_list", "parameter appended", appendQuery("delimiter=%2F"), ErrSignatureDoesNotMatch},
        // V2: a repeated sub-resource would be signed with one value and read with another.
        {"v2_header_get", "uploadId repeated, signed one last", prependQuery("uploadId=OTHER"), ErrInvalidRequest},
        {"v2_header_get", "uploadId repeated, signed one first", appendQuery("uploadId=OTHER"), ErrInvalidRequest},
        {"v2_presigned_version", "versionId repeated", replaceInTarget("versionId=v1", "versionId=OTHER&versionId=v1"),
         ErrInvalidRequest},
        {"v2_presigned_get", "access key repeated", prependQuery("AWSAccessKeyId=AKIAOTHERKEY0001"), ErrInvalidRequest},
        {"v2_presigned_get", "expiry repeated", appendQuery("Expires=9999999999"), ErrInvalidRequest},
        {"v2_presigned_get", "signature repeated", appendQuery("Signature=AAAA"), ErrInvalidRequest},
        // V2: pieces are split before they are decoded.
        {"v2_header_abort", "uploadId= encoded into the name", replaceInTarget("uploadId=abc123", "uploadId%3Dabc123"),
         ErrSignatureDoesNotMatch},
        {"v2_presigned_version", "encoded & decoded apart", replaceInTarget("a%26b", "a&b"), ErrSignatureDoesNotMatch},
        {"v2_header_disposition", "disposition changed", replaceInTarget("a%26b.txt%22", "a%26c.txt%22"),
         ErrSignatureDoesNotMatch},
        {"v2_header_tagging", "versionId changed", replaceInTarget("versionId=v1", "versionId=v2"),
         ErrSignatureDoesNotMatch},
        {"v2_header_select", "select-type changed", replaceInTarget("select-type=2", "select-type=3"),
         ErrSignatureDoesNotMatch},
        {"v2_header_cors", "cors dropped", replaceInTarget("?cors", ""), ErrSignatureDoesNotMatch},
        {"v2_presigned_acl", "acl dropped", replaceInTarget("acl&", ""), ErrSignatureDoesNotMatch},
    };
    for (const tamper& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.what);
        // Loaded anew for each row, so edits do not add up.
        fixture f = loadFixture(c.name);
        // Stops the test if the fixture itself is bad, since an expected error would then say
        // nothing about the edit.
        ASSERT_EQ(verify(f, f.target, f.headers, f.form), ErrNone);
        c.edit(f);
        EXPECT_EQ(verify(f, f.target, f.headers, f.form), c.want);
    }
}

TEST(SignatureFixtures, ClockDecidesPresignedAndHeaderSignedValidity) {
    fixture put = loadFixture("v4_header_put");
    // The server's clock moves and the request stays as signed. This one arrives 16 minutes late;
    // the V2 request below comes 16 minutes early, so both directions are covered.
    put.now = put.now.Add(std::chrono::minutes(16));
    EXPECT_EQ(verify(put, put.target, put.headers, {}), ErrRequestTimeTooSkewed);

    fixture v2 = loadFixture("v2_header_get");
    v2.now = v2.now.Add(-std::chrono::minutes(16));
    EXPECT_EQ(verify(v2, v2.target, v2.headers, {}), ErrRequestTimeTooSkewed);

    fixture part = loadFixture("v4_presigned_upload_part");
    // The limit is inclusive: at 900 seconds the URL still works, and the one second added next
    // makes it 901 and expired.
    part.now = part.now.Add(std::chrono::seconds(900));
    EXPECT_EQ(verify(part, part.target, part.headers, {}), ErrNone);
    part.now = part.now.Add(std::chrono::seconds(1));
    EXPECT_EQ(verify(part, part.target, part.headers, {}), ErrPresignedRequestExpired);

    fixture get = loadFixture("v2_presigned_get");
    // V2 carries its expiry as an absolute time, where V4 gives a duration from the signing date.
    // The edge is the same: 600 seconds passes and 601 does not.
    get.now = get.now.Add(std::chrono::seconds(600));
    EXPECT_EQ(verify(get, get.target, get.headers, {}), ErrNone);
    get.now = get.now.Add(std::chrono::seconds(1));
    EXPECT_EQ(verify(get, get.target, get.headers, {}), ErrPresignedRequestExpired);
}

}  // namespace
}  // namespace vorex
