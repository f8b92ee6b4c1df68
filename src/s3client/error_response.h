// ErrorResponse: how the object-storage client reports an S3 request that
// another server refused: the server's error document, or a record the
// client makes from the answer's status. The record travels inside an
// `Error` (`ErrorResponseError`); `ToErrorResponse` reads it back.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorex::http {
class Header;
struct ClientResponse;
}  // namespace vorex::http

namespace vorex::s3client {

struct ErrorResponse {
    std::string Code;
    std::string Message;
    std::string BucketName;
    std::string Key;
    std::string RequestID;
    std::string HostID;
    std::string Region;
    int StatusCode = 0;  // HTTP status of the answer; not part of the document

    bool operator==(const ErrorResponse&) const = default;
};

// The text of the record: its Message, else the default message of its Code,
// else "Error response code <Code>.".
std::string errorResponseText(const ErrorResponse& e);
// The default message of an S3 error code; empty for a code without one.
std::string_view s3ErrorMessage(std::string_view code);

// The error that carries an ErrorResponse. Kind "ErrorResponse".
class ErrorResponseError final : public ErrorBase {
public:
    explicit ErrorResponseError(ErrorResponse r) : Response(std::move(r)) {}
    std::string Message() const override { return errorResponseText(Response); }
    std::string_view Kind() const override { return "ErrorResponse"; }

    const ErrorResponse Response;
};

// The record carried by `err` (not looking into wrapped errors); an empty
// record (every text empty, status 0) for any other error.
ErrorResponse ToErrorResponse(const Error& err);

// Decodes an S3 error document into `out` (StatusCode untouched). False for
// an empty body, a body that is not XML and a root element other than
// "Error"; `out` is then left as it was.
bool decodeErrorResponse(std::string_view body, ErrorResponse& out);

// The most of an error answer's body that is read: error documents are small,
// and a peer must not make us hold an unbounded body.
inline constexpr int64_t maxErrorResponseBody = 1 << 20;

// The error for an unsuccessful answer: the decoded error document, else a
// record made from the status; missing ids and region come from the answer's
// headers. `status` is the numeric code, `statusText` the "404 Not Found"
// form. Always an ErrorResponseError.
Error httpRespToErrorResponse(int status, std::string_view statusText, const http::Header& header,
                              std::string_view body, std::string_view bucketName,
                              std::string_view objectName);
// The same for an answer of the HTTP client, reading at most
// maxErrorResponseBody bytes of its body (the body is consumed, not closed).
// A null answer gives an "InvalidArgument" error.
Error httpRespToErrorResponse(http::ClientResponse* resp, std::string_view bucketName,
                              std::string_view objectName);

// Errors the client makes itself.
Error ErrInvalidArgument(std::string message);
Error ErrTransferAccelerationBucket(std::string bucketName);
Error ErrEntityTooLarge(int64_t totalSize, int64_t maxObjectSize, std::string bucketName,
                        std::string objectName);
Error ErrEntityTooSmall(int64_t totalSize, std::string bucketName, std::string objectName);
Error ErrUnexpectedEOF(int64_t totalRead, int64_t totalSize, std::string bucketName, std::string objectName);
Error ErrAPINotSupported(std::string message);

}  // namespace vorex::s3client
