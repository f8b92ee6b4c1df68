#include "pkg/s3select/select.h"
#include "pkg/s3select/select_errors.h"

namespace vorex::s3select {

// The Parquet record reader is not built in yet: Parquet input is refused
// before any answer is written.
Result<std::unique_ptr<recordReader>> openParquetReader(const getReaderFunc&) {
    return errNotImplemented(Error::New("Parquet input is not supported yet"));
}

}  // namespace vorex::s3select
