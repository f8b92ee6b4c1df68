// recordReader: what an input format of S3 Select implements. The request
// front opens one reader per request (CSV, JSON, Parquet) and pulls records
// from it until the end of the input.
//
// A new input format implements Read and Close, hands out records that
// implement sql::Record (Get for CSV-like records, Raw with the key-value list
// for JSON-like ones, both marshallers, since SELECT * writes the input
// record itself), and bounds what one record may hold in memory
// (errOverMaxRecordSize).
//
// Thread safety: a reader is used by the request's task only.
#pragma once

#include "base/error.h"
#include "base/result.h"
#include "pkg/s3select/sql/errors.h"
#include "pkg/s3select/sql/record.h"

namespace vorex::s3select {

// The most bytes one record may take, in the input and in the output.
inline constexpr size_t maxRecordSize = 1 << 20;

class recordReader {
public:
    virtual ~recordReader() = default;
    // The next record, or io::ErrEOF after the last one. The record belongs
    // to the reader and stays valid until the next Read or Close; the caller
    // may change it (the FROM path replaces a JSON record's content).
    virtual Result<sql::Record*> Read() = 0;
    // Releases the input (closes the object stream).
    virtual Error Close() = 0;
};

// OverMaxRecordSize: a record of the input or of the result is larger than
// maxRecordSize. The request front ends the stream with this code.
inline Error errOverMaxRecordSize() {
    return sql::s3Error("OverMaxRecordSize",
                        "The length of a record in the input or result is greater than maxCharsPerRecord of 1 MB.",
                        400, {});
}

}  // namespace vorex::s3select
