// Pages of one column chunk: reading a page (its header and bytes) from the
// chunk's stream, decompressing it, and decoding data and dictionary pages
// into tables.
//
// Thread safety: a ChunkStream belongs to one column, read by one task.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "parquet/metadata.h"
#include "parquet/table.h"

namespace vorex::parquet {

// The bytes of one column chunk as they arrive from its ranged read: never
// more than the chunk's length, buffered only as far as one page needs.
class ChunkStream {
public:
    ChunkStream(std::unique_ptr<io::ReadCloser> rc, int64_t length) : rc_(std::move(rc)), remaining_(length) {}
    ~ChunkStream();
    ChunkStream(const ChunkStream&) = delete;
    ChunkStream& operator=(const ChunkStream&) = delete;

    // At least `n` bytes ahead, or all that is left of the chunk; a read
    // error of the stream is returned.
    Result<std::span<const uint8_t>> Peek(size_t n);
    void Skip(size_t n);
    // Exactly `n` bytes; io::ErrUnexpectedEOF when the chunk ends before.
    Result<std::vector<uint8_t>> ReadFull(size_t n);
    // Bytes of the chunk not consumed yet.
    uint64_t Left() const { return static_cast<uint64_t>(remaining_) + (buf_.size() - pos_); }
    Error Close();

private:
    Error fill(size_t want);

    std::unique_ptr<io::ReadCloser> rc_;
    int64_t remaining_;  // not fetched from the stream yet
    std::vector<uint8_t> buf_;
    size_t pos_ = 0;
    Error readErr_;
};

// What decoding a page needs to know of its column.
struct ColumnInfo {
    const ColumnMetaData* Meta = nullptr;
    // Column path -> position of its schema element.
    const std::map<std::string, size_t>* NameIndexMap = nullptr;
    const std::vector<SchemaElement>* Schema = nullptr;
};

// The column path: the parts of path_in_schema joined by ".".
std::string columnPath(const std::vector<std::string>& parts);

int32_t getMaxDefLevel(const std::vector<std::string>& path, const ColumnInfo& col);
int32_t getMaxRepLevel(const std::vector<std::string>& path, const ColumnInfo& col);

// One page as read: its header, and its table once decoded.
struct Page {
    PageHeader Header;
    Table DataTable;
};

// Reads the next page of the chunk and decodes it; a data page is resolved
// against `dict` (the column's last dictionary page, or none). Errors: the
// end of the chunk, a damaged header, "page type %v is not supported" for an
// index page, "unknown page type %v", and every decompression and decoding
// failure.
Result<Page> readPage(ChunkStream& chunk, const ColumnInfo& col, const Table* dict);

// The page's bytes, decompressed, in the layout of a version-1 data page.
Result<std::vector<uint8_t>> readPageBytes(ChunkStream& chunk, const PageHeader& h, CompressionCodec codec);
Result<Table> decodeDataPage(std::span<const uint8_t> bytes, const PageHeader& h, const ColumnInfo& col,
                             const Table* dict);
Result<Table> decodeDictionaryPage(std::span<const uint8_t> bytes, const ColumnInfo& col, int32_t numValues);

}  // namespace vorex::parquet
