/*
 * Builds the client-facing errors of the select request front, each pairing a fixed S3 code and
 * fixed text with status 400. The cause is moved into the record and stays reachable through
 * Cause() and Unwrap(). Its text never enters the message, since Message() returns only the client
 * text, so log the cause separately when the details matter. The record type is the SQL package's
 * s3Error, so a handler can treat errors from both packages alike through SelectError.
 */
#include "pkg/s3select/select_errors.h"

namespace vorex::s3select {

Error errMalformedXML(Error cause) {
    return s3Error("MalformedXML",
                   "The XML provided was not well-formed or did not validate against our published schema. Check the "
                   "service documentation and try again.",
                   400, std::move(cause));
}

Error errInvalidDataSource(Error cause) {
    return s3Error("InvalidDataSource", "Invalid data source type. Only CSV, JSON, and Parquet are supported.", 400,
                   std::move(cause));
}

Error errInvalidRequestParameter(Error cause) {
    return s3Error("InvalidRequestParameter",
                   "The value of a parameter in SelectRequest element is invalid. Check the service API documentation "
                   "and try again.",
                   400, std::move(cause));
}

// One code covers both directions: two input formats, or two output formats, in the same request.
// The message names both elements, so only the cause can tell which of them conflicted.
Error errObjectSerializationConflict(Error cause) {
    return s3Error("ObjectSerializationConflict",
                   "InputSerialization specifies more than one format (CSV, JSON, or Parquet), or OutputSerialization "
                   "specifies more than one format (CSV or JSON). InputSerialization and OutputSerialization can only "
                   "specify one format each.",
                   400, std::move(cause));
}

Error errInvalidExpressionType(Error cause) {
    return s3Error("InvalidExpressionType", "The ExpressionType is invalid. Only SQL expressions are supported.", 400,
                   std::move(cause));
}

Error errMissingRequiredParameter(Error cause) {
    return s3Error("MissingRequiredParameter",
                   "The SelectRequest entity is missing a required parameter. Check the service documentation and try "
                   "again.",
                   400, std::move(cause));
}

Error errInvalidCompressionFormat(Error cause) {
    return s3Error("InvalidCompressionFormat",
                   "The file is not in a supported compression format. Only GZIP and BZIP2 are supported.", 400,
                   std::move(cause));
}

}  // namespace vorex::s3select
