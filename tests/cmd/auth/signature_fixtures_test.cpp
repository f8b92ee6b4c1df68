// Requests signed by a real client library (the committed fixtures, made by
// fixtures/make_fixtures.py): each verifies, and a one-byte change anywhere
// the signature covers gives the signature mismatch.
#include <gtest/gtest.h>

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

struct fixture {
    std::string name;
    std::string kind;
    std::string method;
    std::string target;
    std::string host;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::pair<std::string, std::string>> form;
    std::string body;
    Time now;
    auth::Credentials cred;
    std::string region;
};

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
    const TokenContext ctx = context(f.now, f.cred, {});
    if (f.kind == "v4-post" || f.kind == "v2-post") {
        http::Header h;
        for (const auto& [k, v] : form) h.Add(k, v);
        return doesPolicySignatureMatch(h, ctx);
    }
    http::Request r = makeRequest(f.method, target, f.host, headers, f.body);
    if (f.kind == "v4-header" || f.kind == "v4-presigned") {
        EXPECT_EQ(getRequestAuthType(r), f.kind == "v4-header" ? authType::authSignedV4 : authType::authPresignedV4);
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
    std::string* text;
    size_t pos;
};

signaturePlace findSignature(fixture& f) {
    for (auto& [k, v] : f.headers) {
        if (k != "Authorization") continue;
        size_t p = v.find("Signature=");
        if (p != std::string::npos) return {&v, p + 14};
        return {&v, v.find(':') + 5};
    }
    for (auto& [k, v] : f.form) {
        if (EqualFold(k, "x-amz-signature") || EqualFold(k, "signature")) return {&v, 4};
    }
    for (std::string key : {"X-Amz-Signature=", "Signature="}) {
        size_t p = f.target.find(key);
        if (p != std::string::npos) return {&f.target, p + key.size() + 4};
    }
    return {nullptr, 0};
}

TEST(SignatureFixtures, ClientSignedRequestsVerifyAndOneByteBreaksThem) {
    regionScope region("us-east-1");
    const char* names[] = {"v4_header_put",    "v4_header_list",   "v4_presigned_get", "v4_presigned_upload_part",
                           "v2_header_get",    "v2_header_acl",    "v2_presigned_get", "v4_post_form",
                           "v2_post_form"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        fixture f = loadFixture(name);
        EXPECT_EQ(verify(f, f.target, f.headers, f.form), ErrNone);

        // One byte of the presented signature.
        fixture sig = f;
        signaturePlace place = findSignature(sig);
        ASSERT_NE(place.text, nullptr);
        *place.text = flipByte(*place.text, place.pos);
        EXPECT_EQ(verify(sig, sig.target, sig.headers, sig.form), ErrSignatureDoesNotMatch);

        if (f.form.empty()) {
            // One byte of the object path ("/photos/..." -> "/phatos/...").
            EXPECT_EQ(verify(f, flipByte(f.target, 3), f.headers, f.form), ErrSignatureDoesNotMatch);
        } else {
            // One byte of the signed policy document.
            fixture policy = f;
            for (auto& [k, v] : policy.form) {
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
        target.replace(target.find("partNumber=3"), 12, "partNumber=4");
        EXPECT_EQ(verify(f, target, f.headers, {}), ErrSignatureDoesNotMatch);
    }
    {
        fixture f = loadFixture("v2_header_get");
        std::string target = f.target;
        // A parameter outside the sub-resources is not signed in V2; a sub-resource is.
        target.replace(target.find("prefix=x"), 8, "prefix=y");
        EXPECT_EQ(verify(f, target, f.headers, {}), ErrNone);
        target.replace(target.find("partNumber=2"), 12, "partNumber=3");
        EXPECT_EQ(verify(f, target, f.headers, {}), ErrSignatureDoesNotMatch);
    }
}

TEST(SignatureFixtures, ClockDecidesPresignedAndHeaderSignedValidity) {
    fixture put = loadFixture("v4_header_put");
    put.now = put.now.Add(std::chrono::minutes(16));
    EXPECT_EQ(verify(put, put.target, put.headers, {}), ErrRequestTimeTooSkewed);

    fixture v2 = loadFixture("v2_header_get");
    v2.now = v2.now.Add(-std::chrono::minutes(16));
    EXPECT_EQ(verify(v2, v2.target, v2.headers, {}), ErrRequestTimeTooSkewed);

    fixture part = loadFixture("v4_presigned_upload_part");
    part.now = part.now.Add(std::chrono::seconds(900));
    EXPECT_EQ(verify(part, part.target, part.headers, {}), ErrNone);
    part.now = part.now.Add(std::chrono::seconds(1));
    EXPECT_EQ(verify(part, part.target, part.headers, {}), ErrPresignedRequestExpired);

    fixture get = loadFixture("v2_presigned_get");
    get.now = get.now.Add(std::chrono::seconds(600));
    EXPECT_EQ(verify(get, get.target, get.headers, {}), ErrNone);
    get.now = get.now.Add(std::chrono::seconds(1));
    EXPECT_EQ(verify(get, get.target, get.headers, {}), ErrPresignedRequestExpired);
}

}  // namespace
}  // namespace vorex
