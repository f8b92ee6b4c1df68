// The STS endpoint's own error table and its error document. STS failures
// never use the S3 error table's documents: every refusal is an
// "ErrorResponse" in the STS document namespace, with the request's ID.
//
// Thread safety: the table is constant; the writer works on one answer.
#pragma once

#include <string>
#include <string_view>

#include "base/http/handler.h"

namespace vorex {

// The STS API version the endpoint speaks, and its document namespace.
inline constexpr std::string_view stsAPIVersion = "2011-06-15";
inline constexpr std::string_view stsDocumentNamespace = "https://sts.amazonaws.com/doc/2011-06-15/";

enum STSErrorCode : int {
    ErrSTSNone = 0,
    ErrSTSAccessDenied = 1,
    ErrSTSMissingParameter = 2,
    ErrSTSInvalidParameterValue = 3,
    ErrSTSWebIdentityExpiredToken = 4,
    ErrSTSClientGrantsExpiredToken = 5,
    ErrSTSInvalidClientGrantsToken = 6,
    ErrSTSMalformedPolicyDocument = 7,
    ErrSTSNotInitialized = 8,
    ErrSTSInternalError = 9,
};

struct STSError {
    std::string Code;
    std::string Description;
    int HTTPStatusCode = 0;
};

// The row of `code`; a number without a row gives the InternalError row.
const STSError& ToSTSErr(int code);

// An "ErrorResponse" document with the given code, message and status; its
// RequestId is the answer's "x-amz-request-id" header.
void writeSTSErrorResponse(http::ResponseWriter& w, std::string_view code, std::string_view message, int status);
// The same for a row of the table.
void writeSTSErrorResponse(http::ResponseWriter& w, STSErrorCode code);

}  // namespace vorex
