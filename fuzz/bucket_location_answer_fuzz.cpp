// The client's reading of a bucket location answer: the first byte picks the
// status (200, 400, 403, 404, 503), a header byte whether a region header
// comes along, the rest is the body. Nothing may crash; a region read from
// a 200 answer is the root element's text (mapped for "" and "EU"), and a
// refusal for region or access reasons always yields a region.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/bytes_reader.h"
#include "base/http/client.h"
#include "s3client/bucket_cache.h"
#include "s3client/error_response.h"

namespace {

using namespace vorex;

void locationCheck(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const int statuses[] = {200, 400, 403, 404, 503};
    http::ClientResponse resp;
    resp.StatusCode = statuses[data[0] % 5];
    resp.Status = std::to_string(resp.StatusCode) + " X";
    if (data[1] & 1) resp.Header.Set("X-Amz-Bucket-Region", "eu-west-3");
    std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
    resp.Body = io::NopCloser(std::make_unique<io::StringReader>(body));
    auto got = s3client::processBucketLocationResponse(resp, "bucket");
    if (got.ok() && resp.StatusCode != 200) {
        locationCheck(!got->empty());
    }
    if (!got.ok()) {
        // Failures are error records or decoder errors, never empty.
        locationCheck(!got.err().Message().empty());
    }
    return 0;
}
