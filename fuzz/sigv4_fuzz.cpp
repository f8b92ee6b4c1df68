// Signature headers, presigned queries and request targets from clients:
// the V4 and V2 parsers and verifiers take any text without a crash, and no
// text verifies without the secret key. The input is split at NUL bytes into
// the Authorization value, the request target and the date header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes_reader.h"
#include "base/url.h"
#include "cmd/auth/signature_v2.h"
#include "cmd/auth/signature_v4.h"

namespace {

using namespace vorex;

std::vector<std::string> parts(std::string_view in, size_t n) {
    std::vector<std::string> out;
    while (out.size() + 1 < n) {
        size_t p = in.find('\0');
        if (p == std::string_view::npos) break;
        out.emplace_back(in.substr(0, p));
        in.remove_prefix(p + 1);
    }
    out.emplace_back(in);
    out.resize(n);
    return out;
}

const Time kNow = Time::Date(2026, 12, 15, 12, 0, 0);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const auto p = parts(in, 3);
    const std::string& authorization = p[0];
    const std::string& target = p[1];
    const std::string& date = p[2];

    for (std::string_view region : {"", "us-east-1", "US"}) {
        (void)parseSignV4(authorization, region, serviceS3);
        (void)parseCredentialHeader(authorization, region, serviceSTS);
    }
    (void)parseAmzDate(date);
    (void)unescapeQueries(target);
    (void)canonicalizedResourceV2("/b/o", target);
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
