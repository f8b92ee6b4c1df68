// The headers of a V4 header signature with an unsigned payload, as clients
// over TLS send them, for the benchmarks that drive the S3 router over HTTP.
#pragma once

#include <string>
#include <vector>

#include "base/http/header.h"
#include "base/http/handler.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/url.h"
#include "cmd/auth/signature_v4.h"
#include "pkg/auth/credentials.h"

namespace vorex::bench {

// Signs a throwaway request and returns only its headers, so the caller must send the same method,
// path and host or the signature will not match. Data runs through the V4 chain: canonical
// request, string to sign, then a signature under a key derived for the day, region and service.
// No state is kept between calls.
inline http::Header signV4(const auth::Credentials& cred, const std::string& region, const std::string& host,
                           const std::string& method, const std::string& path) {
    // One clock reading feeds the date header, the scope, the key and the string to sign, so they
    // agree even across midnight.
    const Time now = UTCNow();
    http::Request r;
    r.Method = method;
    r.URL = *ParseRequestURI(path);
    r.Host = host;
    r.Header.Set("X-Amz-Date", FormatISO8601Basic(now));
    r.Header.Set("X-Amz-Content-Sha256", std::string(unsignedPayload));
    const std::vector<std::string> names = {"host", "x-amz-content-sha256", "x-amz-date"};
    auto extracted = extractSignedHeaders(names, r);
    const std::string canonical =
        getCanonicalRequest(extracted.value, unsignedPayload, canonicalQueryText(r.Query()), r.URL.Path, r.Method);
    const std::string scope = FormatDate(now) + "/" + region + "/s3/" + std::string(scopeTerminal);
    const std::string sig =
        getSignature(getSigningKey(cred.SecretKey, now, region, serviceS3), getStringToSign(canonical, now, scope));
    r.Header.Set("Authorization", "AWS4-HMAC-SHA256 Credential=" + cred.AccessKey + "/" + scope +
                                      ", SignedHeaders=" + Join(names, ";") + ", Signature=" + sig);
    return r.Header;
}

}  // namespace vorex::bench
