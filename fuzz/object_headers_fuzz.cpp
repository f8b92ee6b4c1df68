// The object answers' treatment of request and stored text: the range
// header resolved against a size, the condition headers of reads and copies,
// the response-header overrides of the query, stored metadata turned into
// headers, and the reserved-metadata test. The input is cut at newlines into:
// the range header, If-Modified-Since, If-Unmodified-Since, If-Match,
// If-None-Match, a metadata key, its value, and a raw query.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/http/header.h"
#include "base/strings.h"
#include "base/url.h"
#include "cmd/api/object_headers.h"
#include "cmd/api/reserved_metadata.h"
#include "cmd/object/object_handlers_common.h"
#include "cmd/objectlayer/httprange.h"
#include "cmd/objectlayer/object_api_datatypes.h"
#include "cmd/response/api_response.h"
#include "fuzz_fields.h"

namespace {

using vorex::fuzz::fields;

// Stands in for the client connection: it keeps headers and the first status and counts body bytes
// as written without storing them. A status of 0 means that no answer has begun.
class recorder final : public vorex::http::ResponseWriter {
public:
    vorex::http::Header& Header() override { return h; }
    void WriteHeader(int code) override {
        // The first status wins, so a body written after a 412 still leaves 412 to be checked.
        if (status == 0) status = code;
    }
    vorex::io::WriteResult Write(std::span<const uint8_t> p) override {
        WriteHeader(200);
        return {p.size(), {}};
    }
    vorex::Error Flush() override { return {}; }
    bool ClientGone() const override { return false; }
    bool HeaderWritten() const override { return status != 0; }

    vorex::http::Header h;
    int status = 0;
};

bool clean(const vorex::http::Header& h) {
    for (const auto& f : h) {
        for (const auto& v : f.Values) {
            // The length 3 is given because the NUL would otherwise end the literal and go
            // unsearched.
            if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto f = fields(data, size, 8);
    vorex::ObjectInfo oi;
    oi.Size = 1000;
    oi.ETag = "0123456789abcdef0123456789abcdef";
    oi.ModTime = vorex::Time::Date(2026, 12, 15, 12, 0, 0);
    if (!f[5].empty()) oi.UserDefined[f[5]] = f[6];

    std::optional<vorex::HTTPRangeSpec> rs;
    // A range that does not parse leaves rs empty, and the headers are then set with a null range.
    if (auto parsed = vorex::parseRequestRangeSpec(f[0]); parsed.ok()) rs = *parsed;
    recorder w;
    if (!vorex::setObjectHeaders(w, oi, rs ? &*rs : nullptr, {})) {
        // Without an error the length must be a number from 0 to the object's 1000 bytes; 1001 or
        // a missing header aborts.
        auto n = vorex::ParseInt(w.h.Get("Content-Length"));
        if (!n.ok() || *n < 0 || *n > oi.Size) std::abort();
    }
    if (auto q = vorex::ParseQuery(f[7]); q.ok()) vorex::setHeadGetRespHeaders(w, *q);
    // Scrubbing comes last because both the stored metadata and the query overrides may have put
    // input text into these headers.
    vorex::scrubHeaderValues(w.h);
    if (!clean(w.h)) std::abort();

    vorex::http::Request r;
    r.Method = "GET";
    if (!f[1].empty()) r.Header.Set("If-Modified-Since", f[1]);
    if (!f[2].empty()) r.Header.Set("If-Unmodified-Since", f[2]);
    if (!f[3].empty()) r.Header.Set("If-Match", f[3]);
    if (!f[4].empty()) r.Header.Set("If-None-Match", f[4]);
    recorder cw;
    const vorex::Context ctx = vorex::Context::Background();
    // The return value and the status must agree: true with no status written aborts, and so does
    // false with 304. A fresh recorder is needed because an earlier status would stick.
    if (vorex::checkPreconditions(ctx, cw, r, oi) != (cw.status == 304 || cw.status == 412)) std::abort();
    r.Method = "PUT";
    for (const char* k : {"If-Modified-Since", "If-Unmodified-Since", "If-Match", "If-None-Match"}) {
        // The plain conditions stay in the request beside their copy-source twins.
        if (r.Header.Has(k)) r.Header.Set(std::string("X-Amz-Copy-Source-") + k, r.Header.Get(k));
    }
    recorder pw;
    // A copy has 412 as its single refusal, so true with 304 aborts here, unlike for the read
    // above.
    if (vorex::checkCopyObjectPreconditions(ctx, pw, r, oi, "") != (pw.status == 412)) std::abort();

    // Letter case must not change the answer, or a reserved key could pass in another spelling.
    if (vorex::isReservedUserMetadataKey(f[5]) != vorex::isReservedUserMetadataKey(vorex::ToUpper(f[5]))) {
        std::abort();
    }
    return 0;
}
