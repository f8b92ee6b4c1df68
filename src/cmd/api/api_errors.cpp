/*
 * Finds the S3 error row for an error number in a constant map that is built on first use. ErrNone
 * is answered before the lookup with the shared empty row, and a number without a row gets the
 * InternalError row.
 */
#include "cmd/api/api_errors.h"

#include <map>

namespace vorex {

namespace {

const std::map<APIErrorCode, APIError>& apiErrorTable() {
    static const std::map<APIErrorCode, APIError> table = {
        {ErrInternalError, {"InternalError", "We encountered an internal error, please try again.", 500}},
        {ErrMalformedXML,
         {"MalformedXML",
          "The XML you provided was not well-formed or did not validate against our published schema.", 400}},
        {ErrMethodNotAllowed,
         {"MethodNotAllowed", "The specified method is not allowed against this resource.", 405}},
        {ErrPOSTFileRequired, {"InvalidArgument", "POST requires exactly one file upload per request.", 400}},
    };
    return table;
}

}  // namespace

const APIError& ToAPIErr(APIErrorCode code) {
    if (code == ErrNone) return apiErrorNone;
    const auto& table = apiErrorTable();
    auto it = table.find(code);
    // at() throws for a missing key, so the ErrInternalError row has to stay in the table.
    return it != table.end() ? it->second : table.at(ErrInternalError);
}

}  // namespace vorex
