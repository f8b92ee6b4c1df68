// An error answer from another server: the body (bounded, then decoded as an
// S3 error document) and the status. The first byte picks the status; the
// rest is the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/bytes_reader.h"
#include "base/http/client.h"
#include "base/io.h"
#include "s3client/error_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const int statuses[] = {400, 403, 404, 409, 412, 500, 503, 301};
    std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

    vorex::http::ClientResponse resp;
    resp.StatusCode = statuses[data[0] % 8];
    resp.Status = std::to_string(resp.StatusCode) + " Status";
    resp.Header.Set("x-amz-request-id", "req");
    resp.Body = vorex::io::NopCloser(std::make_unique<vorex::io::StringReader>(body));
    vorex::Error err = vorex::s3client::httpRespToErrorResponse(&resp, "bucket", (data[0] & 8) ? "object" : "");
    auto r = vorex::s3client::ToErrorResponse(err);
    // Every answer becomes a record with the answer's status and a code.
    if (!err || r.StatusCode != resp.StatusCode) std::abort();
    if (r.RequestID.empty()) std::abort();
    (void)err.Message();
    return 0;
}
