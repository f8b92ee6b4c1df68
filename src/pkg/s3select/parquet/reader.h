// Reader: the Parquet input of S3 Select. It reads the object through the
// request's ranged-read callback with the Parquet reader package and turns
// each row into the key-value list of a JSON record: the columns in schema
// order, each value by its column's physical type (booleans; INT32 and
// INT64 as 64-bit integers; FLOAT and DOUBLE as doubles; INT96, BYTE_ARRAY
// and FIXED_LEN_BYTE_ARRAY as strings of their raw bytes; a null as an
// absent value). Converted and logical types are not applied.
//
// The request front keeps the pairs in a JSON record with the Parquet format
// code; Parquet input has no byte counters.
//
// Thread safety: one request's task at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/io.h"
#include "base/result.h"
#include "parquet/reader.h"
#include "pkg/s3select/parquet/args.h"
#include "pkg/s3select/sql/record.h"

namespace vorex::s3select::parquet {

// The request's ranged-read callback: (offset, length) -> stream; a negative
// offset counts from the end of the object.
using GetReaderFunc = vorex::parquet::GetReaderFunc;

// ParquetParsingError (400) with `cause` attached (none allowed).
Error errParquetParsing(Error cause);

class Reader {
public:
    // Opens the Parquet reader over all columns. io::ErrEOF is returned as
    // it is; every other failure (footer, metadata, the callback) becomes
    // ParquetParsingError with it as cause.
    static Result<std::unique_ptr<Reader>> NewReader(const GetReaderFunc& getReader, ReaderArgs args);

    // The next row as the pairs of a JSON record (format code Parquet), or
    // io::ErrEOF after the last row; other failures are ParquetParsingError.
    Result<sql::KVS> Read();
    // Closes the open column streams.
    Error Close();

private:
    Reader(ReaderArgs args, std::unique_ptr<vorex::parquet::Reader> r) : args_(args), reader_(std::move(r)) {}

    ReaderArgs args_;
    std::unique_ptr<vorex::parquet::Reader> reader_;
};

}  // namespace vorex::s3select::parquet
