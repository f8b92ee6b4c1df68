// Signature headers, presigned queries and request targets from clients:
// the V4 and V2 parsers and verifiers take any text without a crash, and no
// text verifies without the secret key. The input is split at NUL bytes into
// the Authorization value, the request target and the date header.
//
// Three more parts, when present, check V4 against altered requests: a
// target ("h" or "p" first, for header-signed or presigned) is signed with
// the key, then the sent target (presigned: the part before the presign
// parameters, then the part after them) is verified with that signature.
// When it verifies, the handlers must read the same request from it: the
// same decoded path and the same query, every parameter and value (the
// order of a repeated parameter's values aside).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes_reader.h"
#include "base/strings.h"
#include "base/url.h"
#include "cmd/auth/signature_v2.h"
#include "cmd/auth/signature_v4.h"
#include "fuzz_parts.h"

namespace {

using namespace vorex;
using fuzz::parts;

const Time kNow = Time::Date(2026, 12, 15, 12, 0, 0);

http::Request request(const std::string& target, const URL& url) {
    http::Request r;
    r.Method = "GET";
    r.RequestURI = target;
    r.URL = url;
    r.Host = "example.com";
    r.Header.Set("X-Amz-Date", FormatISO8601Basic(kNow));
    return r;
}

void tampered(const std::string& mode, const std::string& sentPrefix, const std::string& sentSuffix) {
    if (mode.empty()) return;
    const bool header = mode[0] == 'h';
    const std::string signedTarget = mode.substr(1);
    auto signedURL = ParseRequestURI(signedTarget);
    if (!signedURL.ok()) return;
    auto owner = auth::CreateCredentials("AKIAFUZZKEY", "fuzz-secret-key-0000");
    const TokenContext ctx{*owner, nullptr, kNow};
    const std::string scope = FormatDate(kNow) + "/us-east-1/s3/aws4_request";
    const auto key = getSigningKey(owner->SecretKey, kNow, "us-east-1", serviceS3);
    const std::vector<std::string> names = header ? std::vector<std::string>{"host", "x-amz-date"}
                                                  : std::vector<std::string>{"host"};

    Values signedQuery = signedURL->Query();
    for (std::string_view p : {"X-Amz-Algorithm", "X-Amz-Credential", "X-Amz-Signature", "X-Amz-Date",
                               "X-Amz-SignedHeaders", "X-Amz-Expires"}) {
        if (signedQuery.Has(p)) return;
    }
    http::Request probe = request(signedTarget, *signedURL);
    if (!header) {
        probe.Header.Del("X-Amz-Date");
        signedQuery.Set("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
        signedQuery.Set("X-Amz-Credential", owner->AccessKey + "/" + scope);
        signedQuery.Set("X-Amz-Date", FormatISO8601Basic(kNow));
        signedQuery.Set("X-Amz-Expires", "600");
        signedQuery.Set("X-Amz-SignedHeaders", "host");
    }
    auto extracted = extractSignedHeaders(names, probe);
    if (!extracted.ok()) return;
    const std::string payload(header ? emptySHA256 : unsignedPayload);
    const std::string canonical = getCanonicalRequest(extracted.value, payload, canonicalQueryText(signedQuery),
                                                      signedURL->Path, "GET");
    const std::string sig = getSignature(key, getStringToSign(canonical, kNow, scope));

    std::string sent = sentPrefix;
    if (!header) {
        Values auth = signedQuery;
        for (auto it = auth.begin(); it != auth.end();) {
            it = HasPrefix(it->first, "X-Amz-") ? std::next(it) : auth.erase(it);
        }
        auth.Set("X-Amz-Signature", sig);
        sent += (Contains(sent, "?") ? "&" : "?") + auth.Encode() + sentSuffix;
    }
    auto sentURL = ParseRequestURI(sent);
    if (!sentURL.ok()) return;
    http::Request r = request(sent, *sentURL);
    APIErrorCode code;
    if (header) {
        r.Header.Set("Authorization", "AWS4-HMAC-SHA256 Credential=" + owner->AccessKey + "/" + scope +
                                          ", SignedHeaders=" + Join(names, ";") + ", Signature=" + sig);
        code = doesSignatureMatch(payload, r, "us-east-1", serviceS3, ctx);
    } else {
        r.Header.Del("X-Amz-Date");
        code = doesPresignedSignatureMatch(payload, r, "us-east-1", serviceS3, ctx);
    }
    if (code != ErrNone) return;
    if (sentURL->Path != signedURL->Path) std::abort();
    // The order of a repeated parameter's values is not signed (clients
    // sort them); everything else is.
    Values got = sentURL->Query();
    got.Del("X-Amz-Signature");
    for (Values* v : {&got, &signedQuery}) {
        for (auto& [name, values] : *v) std::sort(values.begin(), values.end());
    }
    if (got != signedQuery) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const auto p = parts(in, 6);
    tampered(p[3], p[4], p[5]);
    const std::string& authorization = p[0];
    const std::string& target = p[1];
    const std::string& date = p[2];

    for (std::string_view region : {"", "us-east-1", "US"}) {
        (void)parseSignV4(authorization, region, serviceS3);
        (void)parseCredentialHeader(authorization, region, serviceSTS);
    }
    (void)parseAmzDate(date);
    if (auto q = unescapeQueries(target); q.ok()) (void)canonicalizedResourceV2("/b/o", *q);
    (void)signV4TrimAll(authorization);

    http::Request r;
    r.Method = "PUT";
    r.RequestURI = target;
    if (auto u = ParseRequestURI(target); u.ok()) r.URL = *u;
    r.Host = "example.com";
    r.Header.Set("Authorization", authorization);
    r.Header.Set("X-Amz-Date", date);
    r.Header.Set("Date", date);
    r.Body = io::NopCloser(std::make_unique<io::BytesReader>(std::vector<uint8_t>(data, data + size)));

    auto owner = auth::CreateCredentials("AKIAFUZZKEY", "fuzz-secret-key-0000");
    TokenContext ctx{*owner, nullptr, kNow};
    const APIErrorCode codes[] = {
        doesSignatureMatch(emptySHA256, r, "us-east-1", serviceS3, ctx),
        doesPresignedSignatureMatch(unsignedPayload, r, "", serviceS3, ctx),
        doesSignV2Match(r, ctx),
        doesPresignV2SignatureMatch(r, ctx),
    };
    // A signature cannot be forged without the key.
    for (APIErrorCode c : codes) {
        if (c == ErrNone) std::abort();
    }
    (void)getReqAccessKeyV4(r, "", serviceS3, ctx);
    (void)getReqAccessKeyV2(r, ctx);
    (void)getContentSha256Cksum(r, serviceSTS);
    return 0;
}
