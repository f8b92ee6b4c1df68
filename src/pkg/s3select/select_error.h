// SelectError: the error of every S3 Select failure meant for the client.
//
// The select front and each of its format and SQL packages raise their own
// error records; all of them derive from this interface, so the handler can
// answer any of them with its code, message and status (err.As<SelectError>()).
//
// Thread safety: error objects are immutable; safe to share.
#pragma once

#include <string>

#include "base/error.h"

namespace vorex::s3select {

class SelectError : public ErrorBase {
public:
    // The underlying error, or an empty Error.
    virtual Error Cause() const = 0;
    // The S3 error code ("ParseSelectFailure", ...).
    virtual std::string ErrorCode() const = 0;
    // The message shown to the client.
    virtual std::string ErrorMessage() const = 0;
    virtual int HTTPStatusCode() const = 0;

    // The text of the error is its client message, never its code.
    std::string Message() const override { return ErrorMessage(); }
    Error Unwrap() const override { return Cause(); }
};

}  // namespace vorex::s3select
