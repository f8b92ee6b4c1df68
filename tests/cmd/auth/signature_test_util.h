// Signed requests for the signature tests: requests built as the HTTP server
// hands them to handlers, a small V4 signer over the primitives under test
// (for the edge tables; the committed client fixtures check the primitives
// themselves), and the accounts the checks look keys up in.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes_reader.h"
#include "base/strings.h"
#include "base/url.h"
#include "cmd/auth/accounts.h"
#include "cmd/auth/signature_v4.h"
#include "cmd/util/server_values.h"

namespace vorex::sigtest {

inline const auth::Credentials kOwner = *auth::CreateCredentials("ownerkey0001", "owner-secret-key/1234");
inline const auth::Credentials kUser = *auth::CreateCredentials("userkey0001", "user-secret-key/5678");
inline const Time kNow = Time::Date(2026, 12, 15, 12, 0, 0);
inline const std::string kRegion = "us-east-1";

// An identity store holding the given users.
class fakeStore final : public CredentialStore {
public:
    explicit fakeStore(std::vector<auth::Credentials> users) : users_(std::move(users)) {}
    std::pair<auth::Credentials, bool> GetUser(const std::string& accessKey) const override {
        for (const auto& u : users_) {
            if (u.AccessKey == accessKey) return {u, u.IsValid()};
        }
        return {{}, false};
    }

private:
    std::vector<auth::Credentials> users_;
};

inline TokenContext context(Time now = kNow, auth::Credentials owner = kOwner,
                            std::vector<auth::Credentials> users = {kUser}) {
    return TokenContext{std::move(owner), std::make_shared<fakeStore>(std::move(users)), now};
}

// The server's region for the checks that read it, restored afterwards.
class regionScope {
public:
    explicit regionScope(std::string region) : saved_(serverRegion.Get()) { serverRegion.Store(std::move(region)); }
    ~regionScope() { serverRegion.Store(saved_); }

private:
    std::string saved_;
};

// A request as the server hands it over: the target split into decoded path
// and raw query, "Host" in its own field, the body as a stream.
inline http::Request makeRequest(const std::string& method, const std::string& target, const std::string& host,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 const std::string& body = "") {
    http::Request r;
    r.Method = method;
    r.RequestURI = target;
    auto u = ParseRequestURI(target);
    EXPECT_TRUE(u.ok()) << target;
    if (u.ok()) r.URL = *u;
    r.Host = host;
    for (const auto& [k, v] : headers) r.Header.Add(k, v);
    r.ContentLength = static_cast<int64_t>(body.size());
    std::vector<uint8_t> bytes(body.begin(), body.end());
    r.Body = io::NopCloser(std::make_unique<io::BytesReader>(std::move(bytes)));
    return r;
}

// The V4 header signature of `r` as a client computes it, over the given
// signed header names and payload hash, dated `date` with a credential of
// day `credDate`, for `cred`.
inline std::string signV4At(const http::Request& r, const std::vector<std::string>& signedNames,
                            std::string_view payload, Time date, Time credDate, const auth::Credentials& cred,
                            const std::string& region = kRegion, serviceType stype = serviceS3) {
    // Names the check refuses (no "host") still get a signature: garbage.
    auto extracted = extractSignedHeaders(signedNames, r);
    if (!extracted.ok()) return std::string(64, '0');
    const std::string canonical =
        getCanonicalRequest(extracted.value, payload, canonicalQueryText(r.Query()), r.URL.Path, r.Method);
    const std::string scope =
        FormatDate(credDate) + "/" + region + "/" + std::string(stype) + "/" + std::string(scopeTerminal);
    return getSignature(getSigningKey(cred.SecretKey, credDate, region, stype),
                        getStringToSign(canonical, date, scope));
}

inline std::string signV4(const http::Request& r, const std::vector<std::string>& signedNames,
                          std::string_view payload, Time date, const auth::Credentials& cred,
                          const std::string& region = kRegion, serviceType stype = serviceS3) {
    return signV4At(r, signedNames, payload, date, date, cred, region, stype);
}

inline std::string authorizationV4(const std::string& accessKey, Time date, const std::string& region,
                                   std::string_view stype, const std::string& signedHeaders,
                                   const std::string& signature) {
    return "AWS4-HMAC-SHA256 Credential=" + accessKey + "/" + FormatDate(date) + "/" + region + "/" +
           std::string(stype) + "/aws4_request, SignedHeaders=" + signedHeaders + ", Signature=" + signature;
}

// Reads a committed fixture: tests/cmd/auth/fixtures/<name>.json.
inline std::string readFixture(const std::string& name) {
    const char* src = std::getenv("VOREX_SOURCE_DIR");
    const std::string path = std::string(src ? src : ".") + "/tests/cmd/auth/fixtures/" + name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The same text with the byte at `pos` replaced by another of its class.
inline std::string flipByte(std::string s, size_t pos) {
    s[pos] = s[pos] == 'a' ? 'b' : 'a';
    return s;
}

}  // namespace vorex::sigtest
