/*
 * Reads stored sample files through the Parquet reader and compares the records with rows that
 * sampleRow builds from the row number. The first test checks values, end of input, open streams
 * and the byte ranges requested. The second goes below the reader, to ChunkStream and readPage, to
 * see which encodings the files really hold, and the last covers a codec the reader refuses. The
 * reader's I/O is seen through MemoryFile: calls holds (offset, length) pairs in the order of the
 * requests, and Open() must be back at 0 once reading is over.
 */
#include "parquet/reader.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "parquet/page.h"
#include "parquet/parquet_test_util.h"

namespace vorex::parquet {
namespace {

using testing::MemoryFile;
using testing::readAll;
using testing::readTestFile;
using testing::sampleRow;

// The order counts as well as the names, because the names collected from a record are compared
// with this list as a whole.
const std::vector<std::string> kColumns = {"id", "name", "price", "ratio", "flag", "big", "code"};

// Compares row i with sampleRow(i) for i from 0 to n - 1. The size is asserted first because the
// loop indexes rows up to n. A failed ASSERT leaves only this helper, not the test that called it.
void expectSampleRows(const std::vector<Record>& rows, size_t n, const std::string& file) {
    ASSERT_EQ(rows.size(), n) << file;
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(file + " row " + std::to_string(i));
        auto want = sampleRow(static_cast<int>(i));
        const Record& r = rows[i];
        // std::get throws when the variant holds another alternative, so this checks the C++ type
        // of the value as well as the number.
        EXPECT_EQ(std::get<int32_t>(r.Get("id")->V), want.id);
        auto name = r.Get("name");
        ASSERT_TRUE(name);
        // Checked before asking whether this row has a name: a null keeps the type of its column,
        // and only V turns into monostate.
        EXPECT_EQ(name->Type, Type::BYTE_ARRAY);
        if (want.name) {
            EXPECT_EQ(std::get<std::string>(name->V), *want.name);
        } else {
            EXPECT_TRUE(std::holds_alternative<std::monostate>(name->V));
        }
        auto price = r.Get("price");
        if (want.price) {
            EXPECT_EQ(std::get<double>(price->V), *want.price);
        } else {
            EXPECT_TRUE(std::holds_alternative<std::monostate>(price->V));
        }
        // There is no null branch for ratio, nor for id, big and code, so a null in one of them
        // makes std::get throw.
        EXPECT_EQ(std::get<float>(r.Get("ratio")->V), want.ratio);
        auto flag = r.Get("flag");
        if (want.flag) {
            EXPECT_EQ(std::get<bool>(flag->V), *want.flag);
        } else {
            EXPECT_TRUE(std::holds_alternative<std::monostate>(flag->V));
        }
        EXPECT_EQ(std::get<int64_t>(r.Get("big")->V), want.big);
        auto code = r.Get("code");
        // Fixed-length values are held as std::string just like BYTE_ARRAY ones, so only Type
        // tells the two apart.
        EXPECT_EQ(code->Type, Type::FIXED_LEN_BYTE_ARRAY);
        EXPECT_EQ(std::get<std::string>(code->V), want.code);
    }
}

// Every file holds the same rows, written with the encodings, page versions
// and codecs its name says.
TEST(ParquetReader, ReadsTheIndependentWritersFiles) {
    struct Case {
        std::string file;
        size_t rows;
    };
    for (const Case& c : std::vector<Case>{{"plain.parquet", 10},
                                           {"dict_snappy_v1.parquet", 10},
                                           {"dict_gzip_v2.parquet", 10},
                                           {"delta_v2.parquet", 10},
                                           {"delta_length_v1.parquet", 10},
                                           {"row_groups.parquet", 1000}}) {
        MemoryFile f(readTestFile(c.file));
        auto r = Reader::New(f.Func());
        ASSERT_TRUE(r.ok()) << c.file << ": " << r.err().Message();
        auto rows = readAll(**r);
        // Rows are numbered over the whole file, so a row group that was skipped, repeated or read
        // out of order gives wrong values from its first row on.
        expectSampleRows(rows, c.rows, c.file);
        // readAll has already taken the rows, so one more Read must report the end as an error
        // value.
        EXPECT_EQ((*r)->Read().err(), io::ErrEOF);
        EXPECT_EQ((*r)->Close(), Error{});
        EXPECT_EQ(f.Open(), 0) << c.file;

        // The footer, the metadata, then one ranged read per column chunk of each row group.
        const FileMetaData& meta = (*r)->Metadata();
        ASSERT_GE(f.calls.size(), 2u);
        // Negative offsets count back from the end of the file. A Parquet file ends with a 4-byte
        // metadata length and 4 magic bytes, so this request fetches just the length.
        EXPECT_EQ(f.calls[0], (std::pair<int64_t, int64_t>{-8, 4}));
        // The metadata lies right before those 8 bytes: 500 bytes of it would be requested at
        // offset -508.
        EXPECT_EQ(f.calls[1].first, -(f.calls[1].second + 8));
        // Starts from the two footer requests. With 7 columns, a file of 2 row groups would come
        // to 2 + 14 = 16 calls.
        size_t want = 2;
        for (const RowGroup& g : meta.row_groups) want += g.columns.size();
        EXPECT_EQ(f.calls.size(), want) << c.file;
        // SELECT * lists the columns in schema order.
        std::vector<std::string> names;
        rows[0].Range([&](const std::string& n, const Value&) {
            names.push_back(n);
            return true;
        });
        EXPECT_EQ(names, kColumns);
    }
}

// Checks that the writer used what each file is meant to cover, so the test
// above does not pass on files that miss the point.
TEST(ParquetReader, TestFilesCoverTheEncodingsAndPageVersions) {
    // One column of one file, with the encoding and page type expected of its first data page and
    // the codec expected in the chunk's metadata.
    struct Want {
        std::string file, column;
        Encoding encoding;
        PageType firstDataPage;
        CompressionCodec codec;
    };
    for (const Want& w : std::vector<Want>{
             {"plain.parquet", "price", Encoding::PLAIN, PageType::DATA_PAGE, CompressionCodec::UNCOMPRESSED},
             {"dict_snappy_v1.parquet", "name", Encoding::RLE_DICTIONARY, PageType::DATA_PAGE, CompressionCodec::SNAPPY},
             {"dict_gzip_v2.parquet", "name", Encoding::RLE_DICTIONARY, PageType::DATA_PAGE_V2, CompressionCodec::GZIP},
             {"delta_v2.parquet", "id", Encoding::DELTA_BINARY_PACKED, PageType::DATA_PAGE_V2, CompressionCodec::SNAPPY},
             {"delta_v2.parquet", "name", Encoding::DELTA_BYTE_ARRAY, PageType::DATA_PAGE_V2, CompressionCodec::SNAPPY},
             {"delta_v2.parquet", "flag", Encoding::RLE, PageType::DATA_PAGE_V2, CompressionCodec::SNAPPY},
             {"delta_length_v1.parquet", "name", Encoding::DELTA_LENGTH_BYTE_ARRAY, PageType::DATA_PAGE,
              CompressionCodec::UNCOMPRESSED},
         }) {
        SCOPED_TRACE(w.file + " " + w.column);
        MemoryFile f(readTestFile(w.file));
        auto r = Reader::New(f.Func());
        ASSERT_TRUE(r.ok()) << r.err().Message();
        const FileMetaData& meta = (*r)->Metadata();
        const ColumnChunk* cc = nullptr;
        size_t pos = 0;
        for (size_t p = 0; p < meta.row_groups[0].columns.size(); ++p) {
            if (columnPath(meta.row_groups[0].columns[p].meta_data.path_in_schema) == w.column) {
                cc = &meta.row_groups[0].columns[p];
                // The schema list starts with the root element, so in this flat schema column p is
                // element p + 1: price is chunk 2 and element 3.
                pos = p + 1;
            }
        }
        ASSERT_TRUE(cc);
        EXPECT_EQ(cc->meta_data.codec, w.codec);
        std::map<std::string, size_t> index{{w.column, pos}};
        ColumnInfo info{&cc->meta_data, &index, &meta.schema};
        // A dictionary page comes before the data pages, so the chunk starts there when it has
        // one, and otherwise at the first data page.
        int64_t off = cc->meta_data.dictionary_page_offset.value_or(cc->meta_data.data_page_offset);
        auto rc = f.Func()(off, cc->meta_data.total_compressed_size);
        ASSERT_TRUE(rc.ok());
        ChunkStream chunk(std::move(*rc), cc->meta_data.total_compressed_size);
        // Lives outside the loop because the data page that follows needs it to turn indexes into
        // values. readPage gets a null pointer until a dictionary has been read.
        std::optional<Table> dict;
        // Runs up to the first data page: one pass for a chunk without a dictionary, two for a
        // chunk that begins with one.
        for (;;) {
            auto p = readPage(chunk, info, dict ? &*dict : nullptr);
            ASSERT_TRUE(p.ok()) << p.err().Message();
            if (p->Header.type == PageType::DICTIONARY_PAGE) {
                dict = std::move(p->DataTable);
                continue;
            }
            EXPECT_EQ(p->Header.type, w.firstDataPage);
            EXPECT_EQ(p->DataTable.Encoding, w.encoding);
            break;
        }
    }
}

// The codec is refused column by column: opening succeeds and the 10 rows still come out, with
// null in every column.
TEST(ParquetReader, RefusedCodecEndsEveryColumnQuietly) {
    MemoryFile f(readTestFile("zstd.parquet"));
    auto r = Reader::New(f.Func());
    ASSERT_TRUE(r.ok()) << r.err().Message();
    auto rows = readAll(**r);
    ASSERT_EQ(rows.size(), 10u);
    for (const Record& rec : rows) {
        rec.Range([&](const std::string& name, const Value& v) {
            EXPECT_TRUE(std::holds_alternative<std::monostate>(v.V)) << name;
            return true;
        });
    }
    // Close has not been called at this point, so a count of 0 shows that the streams were
    // released during reading.
    EXPECT_EQ(f.Open(), 0) << "a column that ended closed its stream at once";
}

}  // namespace
}  // namespace vorex::parquet
