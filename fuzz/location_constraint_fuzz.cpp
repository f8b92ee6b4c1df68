// The create-bucket body: the location constraint's XML under every kind of
// announced length. The first byte picks the length (unknown, 0, exact, or
// past the bound); the rest is the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/bytes_reader.h"
#include "base/http/handler.h"
#include "cmd/api/handler_utils.h"
#include "cmd/api/request_auth.h"
#include "cmd/util/server_values.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const bool once = [] {
        vorex::serverRegion.Store("us-east-1");
        return true;
    }();
    (void)once;
    std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    int64_t lengths[] = {-1, 0, static_cast<int64_t>(body.size()), vorex::createBucketBodyMax + 1};
    const int64_t length = lengths[data[0] % 4];

    vorex::http::Request r;
    r.Method = "PUT";
    r.Body = vorex::io::NopCloser(std::make_unique<vorex::io::StringReader>(body));
    r.ContentLength = length;
    vorex::LocationConstraint lc = vorex::parseLocationConstraint(r);
    if (lc.code != vorex::ErrNone && lc.code != vorex::ErrMalformedXML) std::abort();
    if (lc.code == vorex::ErrMalformedXML && !lc.location.empty()) std::abort();
    if (length > vorex::createBucketBodyMax && lc.code != vorex::ErrMalformedXML) std::abort();
    if (lc.code == vorex::ErrNone && lc.location.empty()) std::abort();  // the region stands in
    return 0;
}
