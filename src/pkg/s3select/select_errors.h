// The errors of the select request front meant for the client (all status
// 400 unless said otherwise); the format and SQL packages have their own.
//
// Thread safety: immutable; safe to share.
#pragma once

#include <string>

#include "base/error.h"
#include "pkg/s3select/sql/errors.h"

namespace vorex::s3select {

// The select package's errors meant for the client share the SQL package's record.
using s3Error = sql::s3Error;

Error errMalformedXML(Error cause);
Error errInvalidDataSource(Error cause);
Error errInvalidRequestParameter(Error cause);
Error errObjectSerializationConflict(Error cause);
Error errInvalidExpressionType(Error cause);
Error errMissingRequiredParameter(Error cause);
Error errInvalidCompressionFormat(Error cause);

}  // namespace vorex::s3select
