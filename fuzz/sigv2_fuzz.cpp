// V2 signatures against altered requests: a request target is signed with
// the key (header form or presigned), then a second target, as an attacker
// would send it, is verified with that signature. When it verifies, the
// handlers must read the same request from it: the same decoded path, the
// same values of every signed sub-resource and, presigned, the same access
// key. Any text must also pass through the V2 parsers without a crash.
//
// The input is split at NUL bytes: the form ("h" header, anything else
// presigned), the signed target, the sent target (presigned: the part before
// the authentication parameters) and, presigned, what follows them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes_reader.h"
#include "base/strings.h"
#include "base/url.h"
#include "cmd/auth/signature_v2.h"
#include "fuzz_parts.h"

namespace {

using namespace vorex;
using fuzz::parts;

const Time kNow = Time::Date(2026, 12, 15, 12, 0, 0);
const std::string kExpires = std::to_string(kNow.Unix() + 600);

http::Request makeRequest(const std::string& target, const URL& url) {
    http::Request r;
    r.Method = "GET";
    r.RequestURI = target;
    r.URL = url;
    r.Host = "example.com";
    r.Header.Set("Date", FormatHTTPDate(kNow));
    r.Body = io::NopCloser(std::make_unique<io::BytesReader>(std::vector<uint8_t>{}));
    return r;
}

// What the handlers read of a verified request.
void sameMeaning(const URL& signedURL, const URL& sentURL) {
    if (signedURL.Path != sentURL.Path) std::abort();
    const Values want = signedURL.Query();
    const Values got = sentURL.Query();
    for (std::string_view name : resourceList) {
        auto w = want.find(name);
        auto g = got.find(name);
        if ((w == want.end()) != (g == got.end())) std::abort();
        if (w != want.end() && w->second != g->second) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const auto p = parts(in, 4);
    const bool headerForm = p[0] == "h";
    const std::string& signedTarget = p[1];

    (void)unescapeQueries(p[2]);
    if (auto q = unescapeQueries(p[2]); q.ok()) (void)canonicalizedResourceV2("/b/o", *q);

    auto signedURL = ParseRequestURI(signedTarget);
    if (!signedURL.ok()) return 0;
    const auto cut = Cut(signedTarget, "?");
    auto signedQuery = unescapeQueries(cut.after);
    // A signed request that itself would be refused proves nothing.
    if (!signedQuery.ok() || repeatsSubResource(*signedQuery)) return 0;

    auto owner = auth::CreateCredentials("AKIAFUZZKEY", "fuzz-secret-key-0000");
    TokenContext ctx{*owner, nullptr, kNow};
    const http::Header headers = makeRequest(signedTarget, *signedURL).Header;

    std::string sent;
    if (headerForm) {
        sent = p[2];
    } else {
        // The signer leaves the authentication parameters out of what it signs.
        queryParamsV2 kept;
        for (const queryParamV2& q : *signedQuery) {
            if (q.name == "Expires" || q.name == "Signature" || q.name == "AWSAccessKeyId") return 0;
            kept.push_back(q);
        }
        const std::string sig = preSignatureV2(*owner, "GET", cut.before, kept, headers, kExpires);
        sent = p[2] + (Contains(p[2], "?") ? "&" : "?") + "AWSAccessKeyId=" + owner->AccessKey +
               "&Expires=" + kExpires + "&Signature=" + QueryEscape(sig) + p[3];
    }
    auto sentURL = ParseRequestURI(sent);
    if (!sentURL.ok()) return 0;
    http::Request r = makeRequest(sent, *sentURL);

    APIErrorCode code;
    if (headerForm) {
        const std::string sig = signatureV2(*owner, "GET", cut.before, *signedQuery, headers);
        r.Header.Set("Authorization", "AWS " + owner->AccessKey + ":" + sig);
        code = doesSignV2Match(r, ctx);
    } else {
        code = doesPresignV2SignatureMatch(r, ctx);
    }
    (void)getReqAccessKeyV2(r, ctx);
    if (code != ErrNone) return 0;

    sameMeaning(*signedURL, *sentURL);
    // The credential the authorisation step takes is the one that signed.
    if (!headerForm && sentURL->Query().Get("AWSAccessKeyId") != owner->AccessKey) std::abort();
    return 0;
}
