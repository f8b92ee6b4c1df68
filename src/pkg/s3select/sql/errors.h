// s3Error: the SQL package's error meant for the client (code, message,
// status and the underlying cause), and the helpers that make its kinds.
//
// Every failure of the SQL layer that the client must see under an S3 error
// code is one of these; all other failures are plain errors carrying only a
// message.
//
// Thread safety: immutable; safe to share.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"
#include "pkg/s3select/select_error.h"

namespace vorex::sql {

class s3Error : public s3select::SelectError {
public:
    s3Error(std::string code, std::string message, int statusCode, Error cause)
        : code_(std::move(code)), message_(std::move(message)), statusCode_(statusCode), cause_(std::move(cause)) {}

    Error Cause() const override { return cause_; }
    std::string ErrorCode() const override { return code_; }
    std::string ErrorMessage() const override { return message_; }
    int HTTPStatusCode() const override { return statusCode_; }

private:
    std::string code_;
    std::string message_;
    int statusCode_;
    Error cause_;
};

// InvalidDataType: "The SQL expression contains an invalid data type." with
// `cause` attached.
Error errInvalidDataType(Error cause);
// BadTableName: "The table name is not supported: <cause>".
Error errBadTableName(Error cause);
// ParseSelectFailure: the parser's error text.
Error errParseSelectFailure(Error cause);
// InvalidQuery with the given message.
Error errInvalidQuery(std::string message, Error cause);
// DataSourcePathUnsupported: "Data source: <cause>".
Error errDataSourcePathUnsupported(Error cause);
// LikeInvalidInputs: "Invalid argument given to the LIKE clause in the SQL expression.".
Error errLikeInvalidInputs(Error cause);
// IncorrectSqlFunctionArgumentType: "Incorrect type of arguments in function call.".
Error errIncorrectSqlFunctionArgumentType(Error cause);

}  // namespace vorex::sql
