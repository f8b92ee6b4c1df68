/*
 * Makes the SQL layer's client-facing errors, all with status 400 and the cause attached. Some use
 * a fixed text that hides the cause, some build the message from the cause's text, and
 * errInvalidQuery takes its message from the caller.
 */
#include "pkg/s3select/sql/errors.h"

namespace vorex::sql {

Error errInvalidDataType(Error cause) {
    return s3Error("InvalidDataType", "The SQL expression contains an invalid data type.", 400, std::move(cause));
}

Error errBadTableName(Error cause) {
    // The text is copied out before the cause is moved; reading it inside the constructor call
    // could see an already emptied cause, as argument evaluation order is unspecified.
    std::string msg = "The table name is not supported: " + cause.Message();
    return s3Error("BadTableName", std::move(msg), 400, std::move(cause));
}

Error errParseSelectFailure(Error cause) {
    std::string msg = cause.Message();
    return s3Error("ParseSelectFailure", std::move(msg), 400, std::move(cause));
}

Error errInvalidQuery(std::string message, Error cause) {
    return s3Error("InvalidQuery", std::move(message), 400, std::move(cause));
}

Error errDataSourcePathUnsupported(Error cause) {
    std::string msg = "Data source: " + cause.Message();
    return s3Error("DataSourcePathUnsupported", std::move(msg), 400, std::move(cause));
}

Error errLikeInvalidInputs(Error cause) {
    return s3Error("LikeInvalidInputs", "Invalid argument given to the LIKE clause in the SQL expression.", 400,
                   std::move(cause));
}

Error errIncorrectSqlFunctionArgumentType(Error cause) {
    return s3Error("IncorrectSqlFunctionArgumentType", "Incorrect type of arguments in function call.", 400,
                   std::move(cause));
}

}  // namespace vorex::sql
