// Reader: reads a Parquet file row by row through ranged reads of it. It
// reads the footer and the file metadata when opened, then, one row group
// at a time, opens one ranged read per column chunk and decodes its pages
// as the rows are taken. Only flat schemas are read as records: a column is
// listed in a record when its path is the name of a schema element.
//
// A damaged page ends its column quietly: the column yields nulls for the
// rest of its row group, and the next row group starts afresh.
//
// Thread safety: a Reader and its records belong to one task at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "parquet/encoding.h"
#include "parquet/metadata.h"
#include "parquet/page.h"
#include "parquet/table.h"

namespace vorex::parquet {

// Opens `length` bytes of the file from `offset`; a negative offset counts
// from the end of the file. The reader closes every stream it is given.
using GetReaderFunc = std::function<Result<std::unique_ptr<io::ReadCloser>>(int64_t offset, int64_t length)>;

// One value of a row: the value (none for a null) and its column's physical type.
struct Value {
    Datum V;
    parquet::Type Type = parquet::Type::BOOLEAN;
};

// One row: a value per column path, listed in schema order.
class Record {
public:
    Record(std::shared_ptr<const std::vector<std::string>> nameList) : nameList_(std::move(nameList)) {}

    // The value of the column `name`; none when the record holds no such column.
    std::optional<Value> Get(const std::string& name) const;
    // Calls fn for every name of the schema, in order, that the record holds
    // (a null included), until fn returns false.
    void Range(const std::function<bool(const std::string& name, const Value& v)>& fn) const;
    // "map[" and the name:value texts joined by spaces, and "]".
    std::string String() const;

    void Set(std::string name, Value v) { nameValueMap_[std::move(name)] = std::move(v); }

private:
    std::shared_ptr<const std::vector<std::string>> nameList_;
    std::unordered_map<std::string, Value> nameValueMap_;
};

class Reader {
public:
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Reads the footer and the file metadata. `columnNames`: the column
    // paths to read, none for all. Errors: the callback's, io::ErrEOF or
    // io::ErrUnexpectedEOF for a file too short, and decoding errors.
    static Result<std::unique_ptr<Reader>> New(GetReaderFunc getReaderFunc,
                                               std::optional<std::set<std::string>> columnNames = std::nullopt);

    // The next row; io::ErrEOF after the last row of the last row group; the
    // callback's error when a column chunk cannot be opened.
    Result<Record> Read();
    // Closes the streams of the current row group. Never fails.
    Error Close();

    const FileMetaData& Metadata() const { return meta_; }

private:
    class Column;

    Reader() = default;
    Error getColumns();

    GetReaderFunc getReaderFunc_;
    FileMetaData meta_;
    size_t rowGroupIndex_ = 0;
    std::shared_ptr<const std::vector<std::string>> nameList_;
    std::optional<std::set<std::string>> columnNames_;
    std::map<std::string, std::unique_ptr<Column>> columns_;
    std::map<std::string, size_t> nameIndexMap_;
    bool columnsOpen_ = false;
    int64_t rowIndex_ = 0;
};

// The footer: the metadata length in the last 8 bytes of the file.
Result<uint32_t> footerSize(const GetReaderFunc& getReaderFunc);
Result<FileMetaData> fileMetadata(const GetReaderFunc& getReaderFunc);

}  // namespace vorex::parquet
