// S3Select: one SelectObjectContent request: the decoded and checked
// request document, the record reader of its input, and the evaluation loop
// that streams the results as event-stream messages.
//
// The handler calls, in this order: NewS3Select on the body; Open with a
// callback that opens byte ranges of the object; Evaluate with the answer;
// Close. Failures of NewS3Select and Open come before any answer is written
// and are SelectError values (or the callback's error); once Evaluate runs,
// every failure travels inside the stream.
//
// Thread safety: one request's task owns the object; Evaluate starts the
// message writer's task, which reads the byte counters concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/io.h"
#include "base/result.h"
#include "pkg/s3select/csv/args.h"
#include "pkg/s3select/json/args.h"
#include "pkg/s3select/message.h"
#include "pkg/s3select/record_reader.h"

namespace pugi {
class xml_node;
}

namespace vorex::sql {
class SelectStatement;
}

namespace vorex::s3select {

class progressReader;

// The request document is read from at most this many bytes.
inline constexpr int64_t maxSelectRequestSize = 1 << 20;

struct InputSerialization {
    std::string CompressionType = "none";  // "none", "gzip" or "bzip2"
    csv::ReaderArgs CSVArgs;
    json::ReaderArgs JSONArgs;
    bool ParquetArgs = false;  // the element is present; it has no fields
    bool unmarshaled = false;
    std::string format;  // "csv", "json" or "parquet"

    bool IsEmpty() const { return !unmarshaled; }
    Error UnmarshalXML(const pugi::xml_node& node);
};

struct OutputSerialization {
    csv::WriterArgs CSVArgs;
    json::WriterArgs JSONArgs;
    bool unmarshaled = false;
    std::string format;  // "csv" or "json"

    bool IsEmpty() const { return !unmarshaled; }
    Error UnmarshalXML(const pugi::xml_node& node);
};

struct RequestProgress {
    bool Enabled = false;
};

// Opens the object's bytes from `offset` for `length` bytes: a negative offset
// counts from the end, a length of -1 means up to the end.
using getReaderFunc = std::function<Result<std::unique_ptr<io::ReadCloser>>(int64_t offset, int64_t length)>;

// Opens the Parquet record reader over the object (parquet_input.cpp).
Result<std::unique_ptr<recordReader>> openParquetReader(const getReaderFunc& getReader);

class S3Select {
public:
    S3Select();
    ~S3Select();
    S3Select(S3Select&&) noexcept;
    S3Select& operator=(S3Select&&) noexcept;

    std::string Expression;
    std::string ExpressionType;
    InputSerialization Input;
    OutputSerialization Output;
    RequestProgress Progress;

    // Decodes the root element and checks the request; see NewS3Select.
    Error UnmarshalXML(const pugi::xml_node& root);

    // Opens the record reader. CSV and JSON read the whole object once
    // (offset 0, length -1); Parquet reads by ranges. Errors: the callback's
    // unchanged, TruncatedInput for a gzip object whose header does not read,
    // the CSV reader's opening errors, the Parquet reader's.
    Error Open(const getReaderFunc& getReader);
    // Runs the query and writes the whole answer to `w`.
    void Evaluate(flushWriter& w, const messageTimings& timings = {});
    // Closes the record reader and with it the object stream.
    Error Close();

    // (bytes scanned, bytes processed), or (-1, -1) without a progress reader.
    std::pair<int64_t, int64_t> getProgress() const;

private:
    std::unique_ptr<sql::SelectStatement> statement_;
    progressReader* progressReader_ = nullptr;  // owned by the CSV or JSON reader
    std::unique_ptr<recordReader> recordReader_;
};

// Reads the request document from `body` and checks it. Every fault of the
// request is a SelectError: MalformedXML, InvalidDataSource,
// InvalidRequestParameter, ObjectSerializationConflict, InvalidExpressionType,
// MissingRequiredParameter, or the statement's ParseSelectFailure,
// InvalidQuery, BadTableName.
Result<std::unique_ptr<S3Select>> NewS3Select(io::Reader& body);

}  // namespace vorex::s3select
