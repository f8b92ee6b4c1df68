// ErrorResponse: how the object-storage client reports an S3 request that
// another server refused: the server's error document, or a record the
// client makes from the answer's status. The record travels inside an
// `Error` (`ErrorResponseError`); `ToErrorResponse` reads it back.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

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

}  // namespace vorex::s3client
