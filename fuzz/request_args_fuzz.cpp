// The S3 front's parsers of request text: the byte-range header, the listing
// arguments of a raw query, the url name encoding and the SSE request
// headers (SSE-S3, SSE-KMS with its JSON context, SSE-C). The input is cut at
// newlines into: the range header, the raw query, a name, the SSE method
// value, the KMS context, and the three SSE-C header values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/http/header.h"
#include "base/url.h"
#include "cmd/api/api_resources.h"
#include "cmd/api/api_utils.h"
#include "cmd/crypto/sse.h"
#include "cmd/objectlayer/httprange.h"
#include "fuzz_fields.h"

namespace {

namespace crypto = vorex::crypto;
using vorex::fuzz::fields;

void checkRange(const std::string& header) {
    auto rs = vorex::parseRequestRangeSpec(header);
    if (!rs.ok()) {
        if (rs.err().Message().empty()) std::abort();
        return;
    }
    // Only the three shapes come out.
    if (rs->IsSuffixLength) {
        if (rs->Start >= 0 || rs->End != -1) std::abort();
    } else if (rs->Start < 0 || (rs->End != -1 && rs->End < rs->Start)) {
        std::abort();
    }
    for (int64_t size : {int64_t{0}, int64_t{1}, int64_t{10}, int64_t{1} << 40, INT64_MAX}) {
        vorex::OffsetLength ol = vorex::GetOffsetLength(&*rs, size);
        if (ol.err) continue;
        if (ol.offset < 0 || ol.length < 0 || ol.offset > size || ol.length > size - ol.offset) std::abort();
    }
}

void checkListing(const std::string& rawQuery) {
    auto values = vorex::ParseQuery(rawQuery);
    if (!values.ok()) return;
    auto v1 = vorex::getListObjectsV1Args(*values);
    auto v2 = vorex::getListObjectsV2Args(*values);
    auto uploads = vorex::getBucketMultipartResources(*values);
    auto parts = vorex::getObjectResources(*values);
    if (v1.errCode == vorex::ErrNone && v1.prefix != values->Get("prefix")) std::abort();
    if (v2.errCode == vorex::ErrNone && v2.fetchOwner != (values->Get("fetch-owner") == "true")) std::abort();
    if (v2.errCode == vorex::ErrNone && v2.token != values->Get("continuation-token")) std::abort();
    (void)uploads;
    (void)parts;
}

void checkEncoding(const std::string& name) {
    std::string enc = vorex::s3URLEncode(name);
    for (unsigned char c : enc) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  std::string_view("-._/*+%").find(static_cast<char>(c)) != std::string_view::npos;
        if (!ok) std::abort();
    }
    auto back = vorex::QueryUnescape(enc);
    if (!back.ok() || *back != name) std::abort();
    if (vorex::s3EncodeName(name, "") != name) std::abort();
}

void checkSSE(const std::vector<std::string>& f) {
    vorex::http::Header h;
    h.Set(crypto::SSEHeader, f[3]);
    if (!f[4].empty()) h.Set(crypto::SSEKmsContext, f[4]);
    (void)crypto::s3.IsRequested(h);
    bool kms = crypto::s3KMS.IsRequested(h);
    if (auto req = crypto::s3KMS.ParseHTTP(h); req.ok()) {
        if (!kms || f[3] != "aws:kms") std::abort();
    }
    h.Set(crypto::SSECAlgorithm, f[5]);
    h.Set(crypto::SSECKey, f[6]);
    h.Set(crypto::SSECKeyMD5, f[7]);
    if (auto k = crypto::ssec.ParseHTTP(h); k.ok() && (f[5] != "AES256" || f[6].empty())) std::abort();
    crypto::RemoveSensitiveHeaders(h);
    if (h.Has(crypto::SSECKey)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto f = fields(data, size, 8);
    checkRange(f[0]);
    checkListing(f[1]);
    checkEncoding(f[2]);
    checkSSE(f);
    return 0;
}
