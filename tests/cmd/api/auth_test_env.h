// The accounts and stores that request authorisation asks, made real for a
// test: the owner credential, an identity store on a four-drive erasure set
// (with the IAM user "alicekey" mapped to "readonly"), an empty bucket-policy
// store and the server's region; and V4 header signing of test requests.
// Everything process-wide is put back when the environment ends.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "cmd/auth/opa.h"
#include "cmd/auth/signature_test_util.h"
#include "cmd/iam/iam_test_util.h"
#include "cmd/policy/policy_sys.h"
#include "cmd/util/server_values.h"
#include "sha256accel/sha256accel.h"

namespace vorex::authtest {

inline const auth::Credentials kAlice = *auth::CreateCredentials("alicekey", "alice-secret-1234");

class authEnv {
public:
    authEnv() {
        ownerCredential.store(std::make_shared<const auth::Credentials>(sigtest::kOwner));
        serverRegion.Store(sigtest::kRegion);
        iam = fx.store();
        setIdentityStore(iam);
        policies = std::make_shared<PolicySys>();
        bucketPolicyStore.store(policies);
        policyAgent.store(nullptr);
        EXPECT_FALSE(iam->SetUser(kAlice.AccessKey, UserInfo{kAlice.SecretKey, "", "enabled"}));
        EXPECT_FALSE(iam->SetUserPolicy(kAlice.AccessKey, "readonly"));
    }
    ~authEnv() {
        setIdentityStore(nullptr);
        bucketPolicyStore.store(nullptr);
        ownerCredential.store(std::make_shared<const auth::Credentials>());
        serverRegion.Store("");
    }
    authEnv(const authEnv&) = delete;
    authEnv& operator=(const authEnv&) = delete;

    // A temporary credential of the owner's signing, mapped to `policyName`.
    auth::Credentials tempUser(const std::string& policyName = "readwrite") {
        nlohmann::json claims = {{"exp", UTCNow().Unix() + 3600}, {"policy", policyName}};
        auto cred = auth::GetNewCredentialsWithMetadata(claims, sigtest::kOwner.SecretKey);
        EXPECT_TRUE(cred.ok());
        EXPECT_FALSE(iam->SetTempUser(cred->AccessKey, *cred, policyName));
        return *cred;
    }

    testing::IAMFixture fx;
    std::shared_ptr<IAMSys> iam;
    std::shared_ptr<PolicySys> policies;
};

inline std::string sha256Hex(std::string_view s) {
    return HexEncode(std::span<const uint8_t>(sha256accel::Sum256(s)));
}

struct signOpts {
    std::vector<std::pair<std::string, std::string>> headers;  // also signed when "X-Amz-*"
    std::string body;
    std::string payload;  // the announced payload hash; empty: the body's SHA-256
    std::string region = sigtest::kRegion;
    std::string host = "example.com";
};

// A request signed now in its Authorization header (V4) by `cred`, over
// host, the payload hash, the date and every "X-Amz-" header given.
inline http::Request signedV4(const std::string& method, const std::string& target, const auth::Credentials& cred,
                              signOpts o = {}) {
    const Time now = UTCNow();
    const std::string payload = o.payload.empty() ? sha256Hex(o.body) : o.payload;
    auto headers = o.headers;
    headers.push_back({"X-Amz-Date", FormatISO8601Basic(now)});
    headers.push_back({"X-Amz-Content-Sha256", payload});
    std::vector<std::string> names = {"host"};
    for (const auto& [k, v] : headers) {
        if (HasPrefix(ToLower(k), "x-amz-")) names.push_back(ToLower(k));
    }
    std::sort(names.begin(), names.end());
    http::Request r = sigtest::makeRequest(method, target, o.host, headers, o.body);
    const std::string sig = sigtest::signV4(r, names, payload, now, cred, o.region);
    r.Header.Set("Authorization",
                 sigtest::authorizationV4(cred.AccessKey, now, o.region, serviceS3, Join(names, ";"), sig));
    return r;
}

// A presigned V4 URL of `path` made now by `cred`: the six parameters and
// `extra` (signed too), over the payload hash the server will take for it.
inline http::Request presignedV4(const std::string& method, const std::string& path, const auth::Credentials& cred,
                                 const std::vector<std::pair<std::string, std::string>>& extra = {},
                                 const std::vector<std::pair<std::string, std::string>>& headers = {},
                                 const std::string& body = "") {
    const Time now = UTCNow();
    Values q;
    for (const auto& [k, v] : extra) q.Add(k, v);
    q.Set("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
    q.Set("X-Amz-Credential", cred.AccessKey + "/" + FormatDate(now) + "/" + sigtest::kRegion + "/s3/aws4_request");
    q.Set("X-Amz-Date", FormatISO8601Basic(now));
    q.Set("X-Amz-Expires", "600");
    q.Set("X-Amz-SignedHeaders", "host");
    http::Request probe = sigtest::makeRequest(method, path + "?" + q.Encode(), "example.com", headers, body);
    const std::string payload = *getContentSha256Cksum(probe, serviceS3);
    auto extracted = extractSignedHeaders({"host"}, probe);
    // Every parameter is signed, an empty hash parameter too, as clients do.
    const std::string canonical = getCanonicalRequest(extracted.value, payload, canonicalQueryText(q), path, method);
    const std::string scope = FormatDate(now) + "/" + sigtest::kRegion + "/s3/aws4_request";
    q.Set("X-Amz-Signature", getSignature(getSigningKey(cred.SecretKey, now, sigtest::kRegion, serviceS3),
                                          getStringToSign(canonical, now, scope)));
    return sigtest::makeRequest(method, path + "?" + q.Encode(), "example.com", headers, body);
}

inline http::Request anonymous(const std::string& method, const std::string& target,
                               const std::vector<std::pair<std::string, std::string>>& headers = {},
                               const std::string& body = "") {
    http::Request r = sigtest::makeRequest(method, target, "example.com", headers, body);
    r.RemoteAddr = "192.0.2.10:50000";
    return r;
}

inline std::string readBody(http::Request& r, Error* err = nullptr) {
    std::vector<uint8_t> out;
    Error e = io::ReadAllInto(*r.Body, out);
    if (err) *err = e;
    return std::string(out.begin(), out.end());
}

}  // namespace vorex::authtest
