// The client's signers and endpoint check over arbitrary texts: an endpoint,
// a path, a raw query, header values and a body length. Nothing may crash,
// and what the signers promise must hold: the signed query is stable under
// a second canonicalisation (so the query on the wire is the one signed), a
// presigned URL ends with its signature, signing twice gives the same
// Authorization, and a streamed body is exactly its declared stream length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes_reader.h"
#include "base/io.h"
#include "fuzz_fields.h"
#include "s3client/pkg/s3signer/request_signature_streaming.h"
#include "s3client/pkg/s3signer/request_signature_v2.h"
#include "s3client/pkg/s3signer/request_signature_v4.h"
#include "s3client/utils.h"

namespace {

using namespace vorex;

const Time kSignerFuzzTime = Time::Date(2026, 12, 15, 12, 0, 0);

void check(bool ok) {
    if (!ok) std::abort();
}

http::Request signerFuzzRequest(const std::vector<std::string>& f) {
    http::Request r;
    r.Method = "PUT";
    r.URL.Scheme = "http";
    r.URL.Host = "127.0.0.1:9000";
    r.URL.Path = f[1];
    r.URL.RawQuery = f[2];
    r.Header.Set("X-Amz-Meta-A", f[3]);
    r.Header.Add("X-Amz-Meta-A", f[4]);
    r.Header.Set("Content-Md5", f[4]);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto f = fuzz::fields(data, size, 6);

    (void)s3client::getEndpointURL(f[0], !f[0].empty() && f[0][0] % 2 == 0);

    const std::string once = s3signer::canonicalQuery(f[2]);
    check(s3signer::canonicalQuery(once) == once);
    (void)s3signer::signV4TrimAll(f[3]);

    auto a = signerFuzzRequest(f);
    auto b = signerFuzzRequest(f);
    s3signer::SignV4(a, "AK", "SK", f[5], "us-east-1", kSignerFuzzTime);
    s3signer::SignV4(b, "AK", "SK", f[5], "us-east-1", kSignerFuzzTime);
    check(a.Header.Get("Authorization") == b.Header.Get("Authorization"));
    check(a.URL.RawQuery == once);

    auto p = signerFuzzRequest(f);
    p.Header.Clear();
    s3signer::PreSignV4(p, "AK", "SK", f[5], "us-east-1", 3600, kSignerFuzzTime);
    const auto at = p.URL.RawQuery.rfind("&X-Amz-Signature=");
    check(at != std::string::npos && p.URL.RawQuery.size() - at == 17 + 64);

    auto v2 = signerFuzzRequest(f);
    s3signer::SignV2(v2, "AK", "SK", !f[5].empty(), kSignerFuzzTime);
    auto pv2 = signerFuzzRequest(f);
    s3signer::PreSignV2(pv2, "AK", "SK", 60, f[5].empty(), kSignerFuzzTime);
    check(pv2.URL.RawQuery.find("&Signature=") != std::string::npos);

    // A body of up to 200000 bytes, declared right or wrong.
    const size_t len = f[5].size() * 997 % 200001;
    const int64_t declared = f[4].empty() ? static_cast<int64_t>(len) : static_cast<int64_t>(f[4].size()) * 50000 - 1;
    auto s = signerFuzzRequest(f);
    s.Body = io::NopCloser(std::make_unique<io::BytesReader>(std::vector<uint8_t>(len, 'x')));
    s3signer::StreamingSignV4(s, "AK", "SK", "", "us-east-1", declared, kSignerFuzzTime);
    std::vector<uint8_t> buf(1 + f[3].size() % 70000);
    int64_t total = 0;
    Error err;
    for (;;) {
        auto res = s.Body->Read(buf);
        total += static_cast<int64_t>(res.n);
        if (res.err) {
            err = res.err;
            break;
        }
    }
    if (declared == static_cast<int64_t>(len)) {
        check(err == io::ErrEOF);
        if (declared > 0) check(total == s3signer::getStreamLength(declared, s3signer::payloadChunkSize));
    } else {
        check(err == io::ErrUnexpectedEOF);
    }
    return 0;
}
