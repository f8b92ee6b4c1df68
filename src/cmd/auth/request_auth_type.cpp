/*
 * Sorts requests by how they authenticate, using small predicates over headers, method and query
 * names. getRequestAuthType runs them in a fixed order and the first match wins, so the order
 * decides the kind of a request that passes two tests. Anonymous is what remains once no predicate
 * matched, there is no "Action" parameter and no Authorization header. guessIsBrowserReq builds on
 * that result. No state is kept between calls; the one shared value read is the browserEnabled
 * switch.
 */
#include "cmd/auth/request_auth_type.h"

#include "base/strings.h"
#include "cmd/util/server_values.h"

namespace vorex {

namespace {

std::string authorization(const http::Request& r) {
    return r.Header.Get("Authorization");
}

bool queryHas(const http::Request& r, std::string_view key) {
    if (r.URL.RawQuery.empty()) return false;
    Values q = r.Query();
    return q.find(key) != q.end();
}

}  // namespace

bool isRequestSignatureV2(const http::Request& r) {
    const std::string a = authorization(r);
    // The V4 algorithm name itself begins with "AWS", so the second test keeps V4 requests out.
    return HasPrefix(a, "AWS") && !HasPrefix(a, signV4Algorithm);
}

bool isRequestPresignedSignatureV2(const http::Request& r) {
    return queryHas(r, "AWSAccessKeyId");
}

bool isRequestSignStreamingV4(const http::Request& r) {
    const std::string marker = r.Header.Get("X-Amz-Content-Sha256");
    // The unsigned-trailer marker is not matched, so such a PUT is sorted by its Authorization
    // header instead.
    return (marker == streamingContentSHA256 || marker == streamingContentSHA256Trailer) && r.Method == "PUT";
}

bool isRequestSignatureV4(const http::Request& r) {
    return HasPrefix(authorization(r), signV4Algorithm);
}

bool isRequestPresignedSignatureV4(const http::Request& r) {
    return queryHas(r, "X-Amz-Credential");
}

bool isRequestJWT(const http::Request& r) {
    return HasPrefix(authorization(r), "Bearer");
}

bool isRequestPostPolicySignatureV4(const http::Request& r) {
    return r.Header.Get("Content-Type").find("multipart/form-data") != std::string::npos && r.Method == "POST";
}

authType getRequestAuthType(const http::Request& r) {
    if (isRequestSignatureV2(r)) return authType::authSignedV2;
    if (isRequestPresignedSignatureV2(r)) return authType::authPresignedV2;
    // Must stay ahead of the plain V4 test: a chunk-signed PUT also carries a V4 Authorization
    // header and would otherwise become authSignedV4.
    if (isRequestSignStreamingV4(r)) return authType::authStreamingSignedV4;
    if (isRequestSignatureV4(r)) return authType::authSignedV4;
    if (isRequestPresignedSignatureV4(r)) return authType::authPresignedV4;
    if (isRequestJWT(r)) return authType::authWebToken;
    if (isRequestPostPolicySignatureV4(r)) return authType::authPostPolicy;
    if (queryHas(r, "Action")) return authType::authSTS;
    if (r.Header.Has("Authorization")) return authType::authUnknown;
    return authType::authAnonymous;
}

bool guessIsBrowserReq(const http::Request& r) {
    if (r.Header.Get("User-Agent").find("Mozilla") == std::string::npos || !browserEnabled.load()) return false;
    const authType kind = getRequestAuthType(r);
    return kind == authType::authWebToken || kind == authType::authAnonymous;
}

}  // namespace vorex
