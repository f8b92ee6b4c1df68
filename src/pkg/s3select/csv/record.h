// The CSV record of S3 Select: an input record (its fields named by the
// header or by position) and the output record built field by field through
// Set. Also the CSV line writer that the JSON records share.
//
// Thread safety: a record is used by one request's task at a time; the
// column names of input records are immutable and shared between records.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/s3select/sql/record.h"

namespace vorex::csv {

// Column names with the position of each name (a repeated name keeps its
// last position).
struct columnSet {
    struct hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    explicit columnSet(std::vector<std::string> names);

    std::vector<std::string> names;
    std::unordered_map<std::string, size_t, hash, std::equal_to<>> index;
};

class Record final : public sql::Record {
public:
    // An empty output record.
    Record() = default;
    // Input records view their bytes: copies would view the original's.
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    // An input record over `fields`, named by `columns`.
    Record(std::shared_ptr<const columnSet> columns, const std::vector<std::string>& fields);

    // The field named `name` as BYTES; NULL when the header names more fields
    // than the record has; fails with "column <name> not found".
    Result<sql::Value> Get(std::string_view name) override;
    // One CSV line without line end; fails for a delimiter that cannot
    // separate fields (NUL, a double quote, CR, LF or a byte above 0x7F).
    Result<std::string> MarshalCSV(char fieldDelimiter) override;
    // {"name":"field",...} for each column name; a missing field is null.
    Result<std::string> MarshalJSON() override;
    RawData Raw() const override { return {sql::SelectObjectFormat::CSV, nullptr}; }
    Error Replace(sql::KVS) override;
    // Appends the name and the value's CSV text; never fails.
    Error Set(std::string_view name, const sql::Value& v) override;

    const void* columnListId() const override { return columns_.get(); }
    std::shared_ptr<const void> columnList() const override { return columns_; }
    std::optional<size_t> columnPosition(std::string_view name) const override;
    std::optional<std::string_view> fieldAt(size_t pos) const override;

    // Empties an output record for the next row.
    void Reset();

    size_t fieldCount() const { return columns_ ? fieldEnds_.size() : csvRecord_.size(); }
    std::string_view field(size_t i) const;

private:
    friend class Reader;
    const std::vector<std::string>& names() const { return columns_ ? columns_->names : outNames_; }

    // Input records: the fields' bytes, each but the last followed by one
    // separator byte, and where each ends. `fields_` views the reader's buffer
    // or `fieldBuf_`.
    std::shared_ptr<const columnSet> columns_;
    std::string_view fields_;
    std::string fieldBuf_;
    std::vector<uint32_t> fieldEnds_;
    // Output records.
    std::vector<std::string> outNames_;
    std::vector<std::string> csvRecord_;
};

// Writes `fields` as one CSV line with `delim` between fields and no line end:
// a field is quoted when it is not empty and is "\.", holds the delimiter, a
// double quote, CR or LF, or begins with white space; quotes inside are doubled.
Result<std::string> writeCSVLine(std::span<const std::string_view> fields, char delim);

// The parser's and writer's refusal of a delimiter.
inline const Error errInvalidDelim = Error::New("csv: invalid field or comment delimiter");

// True for a delimiter that may separate fields.
bool validDelim(char c);

}  // namespace vorex::csv
