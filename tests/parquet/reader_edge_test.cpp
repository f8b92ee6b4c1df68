// The reader's rules for what no independent writer makes: chunks in other
// files, empty row groups, LZ4 frames, damaged and refused chunks, files
// without the magic bytes. The small file is laid out by hand, byte by byte.
#include <gtest/gtest.h>

#include "parquet/parquet_test_util.h"
#include "parquet/reader.h"

namespace vorex::parquet {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::MemoryFile;
using testing::readAll;
using testing::readTestFile;

void put(Bytes& out, std::initializer_list<uint8_t> b) {
    out.insert(out.end(), b);
}

// The zigzag form of a small compact-protocol integer (one byte).
uint8_t zz(int n) {
    return static_cast<uint8_t>(n >= 0 ? 2 * n : -2 * n - 1);
}

// One DATA_PAGE of INT32 values 1 and 2: 15 header bytes and 8 data bytes.
Bytes plainChunk() {
    return {0x15, zz(0), 0x15, zz(8), 0x15, zz(8), 0x2c, 0x15, zz(2), 0x15, zz(0), 0x15, zz(3), 0x15, zz(3),
            0x00, 0x00, 0x01, 0, 0, 0, 0x02, 0, 0, 0};
}

// The same values as an LZ4 frame (made by the lz4 command-line tool).
Bytes lz4Chunk() {
    Bytes b = {0x15, zz(0), 0x15, zz(8), 0x15, zz(27), 0x2c, 0x15, zz(2), 0x15, zz(0), 0x15, zz(3), 0x15, zz(3),
               0x00, 0x00};
    put(b, {0x04, 0x22, 0x4d, 0x18, 0x64, 0x40, 0xa7, 0x08, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00,
            0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xdb, 0x83, 0x0b, 0x69});
    return b;
}

// A ColumnChunk of column `name` (INT32): optional file_path, file_offset,
// then ColumnMetaData with type, encodings [PLAIN], path, codec, num_values,
// sizes and data_page_offset.
void columnChunk(Bytes& out, char name, int codec, int offset, int size, const std::string& filePath = "") {
    if (!filePath.empty()) {
        out.push_back(0x18);  // field 1, binary
        out.push_back(static_cast<uint8_t>(filePath.size()));
        out.insert(out.end(), filePath.begin(), filePath.end());
        out.push_back(0x16);  // field 2, i64
    } else {
        out.push_back(0x26);  // field 2, i64
    }
    out.push_back(zz(offset));
    put(out, {0x1c,                                          // field 3, struct ColumnMetaData
              0x15, zz(1),                                   // 1 type INT32
              0x19, 0x15, zz(0),                             // 2 encodings: list of one i32
              0x19, 0x18, 0x01, static_cast<uint8_t>(name),  // 3 path_in_schema: list of one binary
              0x15, zz(codec),                               // 4 codec
              0x16, zz(2),                                   // 5 num_values
              0x16, zz(size), 0x16, zz(size),                // 6, 7 sizes
              0x26, zz(offset),                              // 9 data_page_offset
              0x00, 0x00});
}

// Row groups: [a, b] with 2 rows; [a] with 0 rows; [a in another file, b] with 2 rows.
Bytes handFile(int codecB) {
    Bytes a = plainChunk();
    Bytes b = codecB == 5 ? lz4Chunk() : plainChunk();
    Bytes file = {'P', 'A', 'R', '1'};
    int offA = static_cast<int>(file.size());
    file.insert(file.end(), a.begin(), a.end());
    int offB = static_cast<int>(file.size());
    file.insert(file.end(), b.begin(), b.end());
    Bytes meta = {0x15, zz(1),  // 1 version
                  0x19, 0x3c,   // 2 schema: list of three structs
                  0x48, 0x04, 'r', 'o', 'o', 't', 0x15, zz(2), 0x00,          // root: name, num_children
                  0x15, zz(1), 0x25, zz(0), 0x18, 0x01, 'a', 0x00,            // a: type, REQUIRED, name
                  0x15, zz(1), 0x25, zz(0), 0x18, 0x01, 'b', 0x00,            // b: type, REQUIRED, name
                  0x16, zz(4),  // 3 num_rows
                  0x19, 0x3c};  // 4 row_groups: list of three structs
    auto rowGroup = [&](auto columns, int ncols, int rows) {
        meta.push_back(0x19);  // 1 columns
        meta.push_back(static_cast<uint8_t>(ncols << 4 | 0x0c));
        columns();
        put(meta, {0x16, zz(40), 0x16, zz(rows), 0x00});  // 2 total_byte_size, 3 num_rows
    };
    int sizeA = static_cast<int>(a.size()), sizeB = static_cast<int>(b.size());
    rowGroup([&] {
        columnChunk(meta, 'a', 0, offA, sizeA);
        columnChunk(meta, 'b', codecB, offB, sizeB);
    }, 2, 2);
    rowGroup([&] { columnChunk(meta, 'a', 0, offA, sizeA); }, 1, 0);
    rowGroup([&] {
        columnChunk(meta, 'a', 0, offA, sizeA, "other.parquet");
        columnChunk(meta, 'b', codecB, offB, sizeB);
    }, 2, 2);
    meta.push_back(0x00);
    file.insert(file.end(), meta.begin(), meta.end());
    auto n = static_cast<uint32_t>(meta.size());
    put(file, {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
               static_cast<uint8_t>(n >> 24), 'P', 'A', 'R', '1'});
    return file;
}

std::string rowsText(const std::vector<Record>& rows) {
    std::string s;
    for (const Record& r : rows) s += r.String() + "\n";
    return s;
}

TEST(ParquetReaderEdges, OtherFilesEmptyRowGroupsAndLz4Frames) {
    MemoryFile f(handFile(5));
    auto r = Reader::New(f.Func());
    ASSERT_TRUE(r.ok()) << r.err().Message();
    auto rows = readAll(**r);
    // The empty row group is passed over; the chunk in another file never appears.
    EXPECT_EQ(rowsText(rows),
              "map[a:{1 INT32} b:{1 INT32}]\n"
              "map[a:{2 INT32} b:{2 INT32}]\n"
              "map[b:{1 INT32}]\n"
              "map[b:{2 INT32}]\n");
    EXPECT_EQ(f.Open(), 0);
    // Footer, metadata, two chunks, one chunk of the empty group, one of the last.
    EXPECT_EQ(f.calls.size(), 6u);
}

TEST(ParquetReaderEdges, NoMagicNeeded) {
    Bytes file = handFile(0);
    file[0] = file[1] = 'x';
    file[file.size() - 1] = file[file.size() - 2] = 'y';
    MemoryFile f(file);
    auto r = Reader::New(f.Func());
    ASSERT_TRUE(r.ok()) << r.err().Message();
    EXPECT_EQ(readAll(**r).size(), 4u);
}

TEST(ParquetReaderEdges, TooShortOrDamagedFilesFailToOpen) {
    for (const Bytes& file : std::vector<Bytes>{{}, {0x01, 0x02}, {0xff, 0xff, 0xff, 0x00, 'P', 'A', 'R', '1'}}) {
        MemoryFile f(file);
        EXPECT_TRUE(Reader::New(f.Func()).err());
        EXPECT_EQ(f.Open(), 0);
    }
    // Metadata cut in the middle.
    Bytes file = handFile(0);
    Bytes cut(file.begin(), file.begin() + 60);
    Bytes tail(file.end() - 8, file.end());
    cut.insert(cut.end(), tail.begin(), tail.end());
    MemoryFile f(cut);
    EXPECT_TRUE(Reader::New(f.Func()).err());
    EXPECT_EQ(f.Open(), 0);
}

TEST(ParquetReaderEdges, ChunkOpenFailureIsReturnedAndClosesTheOthers) {
    MemoryFile f(handFile(0));
    f.failAt = 4;  // the second chunk of the first row group
    auto r = Reader::New(f.Func());
    ASSERT_TRUE(r.ok()) << r.err().Message();
    auto row = (*r)->Read();
    ASSERT_FALSE(row.ok());
    EXPECT_EQ(row.err().Message(), "range refused");
    EXPECT_EQ(f.Open(), 0);
}

// A GZIP chunk whose bytes are damaged yields nulls for that column to the
// end of the row group; the other columns read on.
TEST(ParquetReaderEdges, DamagedGzipChunkEndsOnlyItsColumn) {
    MemoryFile probe(readTestFile("dict_gzip_v2.parquet"));
    auto meta = Reader::New(probe.Func());
    ASSERT_TRUE(meta.ok());
    const ColumnMetaData* price = nullptr;
    for (const ColumnChunk& cc : (*meta)->Metadata().row_groups[0].columns) {
        if (columnPath(cc.meta_data.path_in_schema) == "price") price = &cc.meta_data;
    }
    ASSERT_TRUE(price);
    Bytes file = probe.Data();
    // The last bytes of the chunk are its last page's gzip trailer.
    int64_t end = price->dictionary_page_offset.value_or(price->data_page_offset) + price->total_compressed_size;
    for (int64_t i = end - 6; i < end; ++i) file[static_cast<size_t>(i)] ^= 0x5a;
    MemoryFile f(file);
    auto r = Reader::New(f.Func());
    ASSERT_TRUE(r.ok()) << r.err().Message();
    auto rows = readAll(**r);
    ASSERT_EQ(rows.size(), 10u);
    for (size_t i = 0; i < rows.size(); ++i) {
        auto want = testing::sampleRow(static_cast<int>(i));
        EXPECT_TRUE(std::holds_alternative<std::monostate>(rows[i].Get("price")->V)) << i;
        EXPECT_EQ(std::get<int32_t>(rows[i].Get("id")->V), want.id);
        EXPECT_EQ(std::get<int64_t>(rows[i].Get("big")->V), want.big);
    }
}

TEST(ParquetReaderEdges, ColumnSetReadsOnlyItsColumns) {
    MemoryFile f(readTestFile("plain.parquet"));
    auto r = Reader::New(f.Func(), std::set<std::string>{"name", "id"});
    ASSERT_TRUE(r.ok()) << r.err().Message();
    auto rows = readAll(**r);
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_EQ(rows[0].String(), "map[id:{1 INT32} name:{[97 108 112 104 97] BYTE_ARRAY}]");
    EXPECT_EQ(f.calls.size(), 4u);
}

}  // namespace
}  // namespace vorex::parquet
