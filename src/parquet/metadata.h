// The published Parquet metadata structures, as far as the reader uses them,
// with their compact-protocol decoders, and the names of the enumerations.
//
// Fields the reader does not consult are decoded past (checked, not kept).
// A field that the format marks required and that is missing fails the
// decoding.
//
// Thread safety: plain values; decoding functions keep no state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "parquet/thrift_compact.h"

namespace vorex::parquet {

enum class Type : int32_t {
    BOOLEAN = 0,
    INT32 = 1,
    INT64 = 2,
    INT96 = 3,
    FLOAT = 4,
    DOUBLE = 5,
    BYTE_ARRAY = 6,
    FIXED_LEN_BYTE_ARRAY = 7,
};

enum class FieldRepetitionType : int32_t { REQUIRED = 0, OPTIONAL = 1, REPEATED = 2 };

enum class Encoding : int32_t {
    PLAIN = 0,
    GROUP_VAR_INT = 1,
    PLAIN_DICTIONARY = 2,
    RLE = 3,
    BIT_PACKED = 4,
    DELTA_BINARY_PACKED = 5,
    DELTA_LENGTH_BYTE_ARRAY = 6,
    DELTA_BYTE_ARRAY = 7,
    RLE_DICTIONARY = 8,
    BYTE_STREAM_SPLIT = 9,
};

enum class CompressionCodec : int32_t {
    UNCOMPRESSED = 0,
    SNAPPY = 1,
    GZIP = 2,
    LZO = 3,
    BROTLI = 4,
    LZ4 = 5,
    ZSTD = 6,
    LZ4_RAW = 7,
};

enum class PageType : int32_t { DATA_PAGE = 0, INDEX_PAGE = 1, DICTIONARY_PAGE = 2, DATA_PAGE_V2 = 3 };

// The published names; a value outside the enumeration prints as its number.
std::string TypeName(Type t);
std::string EncodingName(Encoding e);
std::string PageTypeName(PageType t);

struct SchemaElement {
    std::optional<Type> type;
    std::optional<int32_t> type_length;
    std::optional<FieldRepetitionType> repetition_type;
    std::string name;
    std::optional<int32_t> num_children;
    std::optional<int32_t> converted_type;
};

struct ColumnMetaData {
    Type type = Type::BOOLEAN;
    std::vector<Encoding> encodings;
    std::vector<std::string> path_in_schema;
    CompressionCodec codec = CompressionCodec::UNCOMPRESSED;
    int64_t num_values = 0;
    int64_t total_uncompressed_size = 0;
    int64_t total_compressed_size = 0;
    int64_t data_page_offset = 0;
    std::optional<int64_t> index_page_offset;
    std::optional<int64_t> dictionary_page_offset;
};

struct ColumnChunk {
    std::string file_path;
    int64_t file_offset = 0;
    // Absent in the file: an empty ColumnMetaData.
    ColumnMetaData meta_data;
};

struct RowGroup {
    std::vector<ColumnChunk> columns;
    int64_t total_byte_size = 0;
    int64_t num_rows = 0;
};

struct FileMetaData {
    int32_t version = 0;
    std::vector<SchemaElement> schema;
    int64_t num_rows = 0;
    std::vector<RowGroup> row_groups;
};

struct DataPageHeader {
    int32_t num_values = 0;
    Encoding encoding = Encoding::PLAIN;
    Encoding definition_level_encoding = Encoding::PLAIN;
    Encoding repetition_level_encoding = Encoding::PLAIN;
};

struct DictionaryPageHeader {
    int32_t num_values = 0;
    Encoding encoding = Encoding::PLAIN;
    std::optional<bool> is_sorted;
};

struct DataPageHeaderV2 {
    int32_t num_values = 0;
    int32_t num_nulls = 0;
    int32_t num_rows = 0;
    Encoding encoding = Encoding::PLAIN;
    int32_t definition_levels_byte_length = 0;
    int32_t repetition_levels_byte_length = 0;
    // Absent: true.
    bool is_compressed = true;
};

struct PageHeader {
    PageType type = PageType::DATA_PAGE;
    int32_t uncompressed_page_size = 0;
    int32_t compressed_page_size = 0;
    std::optional<int32_t> crc;
    std::optional<DataPageHeader> data_page_header;
    std::optional<DictionaryPageHeader> dictionary_page_header;
    std::optional<DataPageHeaderV2> data_page_header_v2;
};

// Decode one structure from `r`. Errors: ErrThriftShort when the data ends
// inside it, else a decoding error.
Error ReadFileMetaData(CompactReader& r, FileMetaData& out);
Error ReadPageHeader(CompactReader& r, PageHeader& out);

}  // namespace vorex::parquet
