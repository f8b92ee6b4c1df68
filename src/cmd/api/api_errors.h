// API errors: the S3 error rows (code, message, HTTP status) that handlers
// answer with, looked up by error number.
//
// The table holds the rows the request helpers and the HTTP front need so
// far; the S3 API front adds its rows here.
//
// Thread safety: the table is constant; lookups are safe from any task.
#pragma once

#include <string>

namespace vorex {

struct APIError {
    std::string Code;
    std::string Description;
    int HTTPStatusCode = 0;

    bool operator==(const APIError&) const = default;
};

// The "no error" row.
inline const APIError apiErrorNone{};

enum APIErrorCode : int {
    ErrNone = 0,
    ErrInternalError,
    ErrMalformedXML,
    ErrMethodNotAllowed,
    ErrPOSTFileRequired,
};

// The row of `code`; InternalError for a number without a row.
const APIError& ToAPIErr(APIErrorCode code);

}  // namespace vorex
