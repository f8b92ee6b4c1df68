#include "pkg/s3select/sql/errors.h"

namespace vorex::sql {

Error errInvalidDataType(Error cause) {
    return s3Error("InvalidDataType", "The SQL expression contains an invalid data type.", 400, std::move(cause));
}

Error errBadTableName(Error cause) {
    std::string msg = "The table name is not supported: " + cause.Message();
    return s3Error("BadTableName", std::move(msg), 400, std::move(cause));
}

}  // namespace vorex::sql
