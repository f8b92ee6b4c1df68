/*
 * Turns an STS error code into its fixed code text, description and HTTP status, and writes these
 * as the XML error document. The enum overload of writeSTSErrorResponse looks up its row through
 * ToSTSErr and hands the row's fields to the string overload, which does all the writing. Callers
 * with an error from elsewhere use the string overload directly.
 */
#include "cmd/sts/sts_errors.h"

#include <array>

#include "base/xml.h"
#include "cmd/response/api_response.h"

namespace vorex {

namespace {

// Rows are found by position, so their order must follow the STSErrorCode values. Row 0 only fills
// the place of ErrSTSNone. Rows 4 and 5 share the code "ExpiredToken" and differ in their
// description alone.
const std::array<STSError, 10>& stsErrorTable() {
    // Built on the first call and kept until the program ends, so references to its rows stay
    // valid.
    static const std::array<STSError, 10> table = {{
        {"", "", 0},
        {"AccessDenied", "Generating temporary credentials not allowed for this request.", 403},
        {"MissingParameter", "A required parameter for the specified action is not supplied.", 400},
        {"InvalidParameterValue", "An invalid or out-of-range value was supplied for the input parameter.", 400},
        {"ExpiredToken",
         "The web identity token that was passed is expired or is not valid. Get a new identity token from the "
         "identity provider and then retry the request.",
         400},
        {"ExpiredToken",
         "The client grants that was passed is expired or is not valid. Get a new client grants token from the "
         "identity provider and then retry the request.",
         400},
        {"InvalidClientGrantsToken", "The client grants token that was passed could not be validated by Vorex.",
         400},
        {"MalformedPolicyDocument", "The request was rejected because the policy document was malformed.", 400},
        {"STSNotInitialized", "STS API not initialized, please try again.", 503},
        {"InternalError", "We encountered an internal error generating credentials, please try again.", 500},
    }};
    return table;
}

}  // namespace

const STSError& ToSTSErr(int code) {
    const auto& table = stsErrorTable();
    // Zero is refused along with negative and too large numbers: 0, -1 and 10 all give row 9,
    // status 500, so the blank row is never answered.
    if (code < 1 || code >= static_cast<int>(table.size())) return table[ErrSTSInternalError];
    return table[static_cast<size_t>(code)];
}

void writeSTSErrorResponse(http::ResponseWriter& w, std::string_view code, std::string_view message, int status) {
    XMLWriter x;
    x.Declaration();
    x.Open("ErrorResponse", {{"xmlns", stsDocumentNamespace}});
    x.Open("Error").Element("Type", "").Element("Code", code).Element("Message", message).Close();
    x.Element("RequestId", w.Header().Get("x-amz-request-id"));
    // The chain above has already closed Error, so this closes ErrorResponse and RequestId stands
    // beside Error, not inside it.
    x.Close();
    writeResponse(w, status, std::move(x).str(), mimeXML);
}

void writeSTSErrorResponse(http::ResponseWriter& w, STSErrorCode code) {
    const STSError& e = ToSTSErr(code);
    writeSTSErrorResponse(w, e.Code, e.Description, e.HTTPStatusCode);
}

}  // namespace vorex
