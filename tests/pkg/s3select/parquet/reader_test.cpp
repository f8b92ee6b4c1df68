/*
 * Reads small Parquet files held in memory through the select reader and checks the key-value rows
 * it returns. Values are compared as JSON text, types by the alternative the variant holds. The
 * last test makes the file refuse a range, or gives it a bad footer, and expects a SelectError
 * both from opening and from reading.
 */
#include "pkg/s3select/parquet/reader.h"

#include <gtest/gtest.h>

#include "parquet/parquet_test_util.h"
#include "pkg/s3select/select_error.h"

namespace vorex::s3select::parquet {
namespace {

using vorex::parquet::testing::MemoryFile;
using vorex::parquet::testing::readTestFile;

std::string jsonOf(const sql::KVS& kvs) {
    auto s = sql::JSONText(sql::JSONValue{kvs});
    return s.ok() ? *s : "error: " + s.err().Message();
}

TEST(SelectParquet, RowsBecomePairsInSchemaOrder) {
    MemoryFile f(readTestFile("dict_snappy_v1.parquet"));
    auto r = Reader::NewReader(f.Func(), ReaderArgs{});
    ASSERT_TRUE(r.ok()) << r.err().Message();
    std::vector<std::string> rows;
    for (;;) {
        auto kvs = (*r)->Read();
        if (!kvs.ok()) {
            // The loop stops on any error, so an unexpected one fails the test instead of
            // repeating forever.
            EXPECT_EQ(kvs.err(), io::ErrEOF);
            break;
        }
        rows.push_back(jsonOf(*kvs));
    }
    ASSERT_EQ(rows.size(), 10u);
    // INT32 widened, FLOAT widened to the double of its single-precision
    // value, nulls as null, FIXED_LEN_BYTE_ARRAY as its raw bytes.
    EXPECT_EQ(rows[0],
              R"({"id":1,"name":"alpha","price":0,"ratio":0.10000000149011612,"flag":true,"big":-3,"code":"A0z"})");
    EXPECT_EQ(rows[1],
              R"({"id":2,"name":null,"price":1.5,"ratio":0.20000000298023224,"flag":false,"big":9999999997,"code":"B1z"})");
    // 0.5 is exact in binary, so widening from FLOAT adds no digits, unlike 0.1 and 0.2 in the
    // rows above.
    EXPECT_EQ(rows[4],
              R"({"id":5,"name":"beta4","price":null,"ratio":0.5,"flag":true,"big":39999999997,"code":"E4z"})");
    EXPECT_EQ((*r)->Close(), Error{});
    // Has to come after Close, which must leave nothing open.
    EXPECT_EQ(f.Open(), 0);
}

TEST(SelectParquet, KindsOfTheRecordValues) {
    MemoryFile f(readTestFile("delta_v2.parquet"));
    auto r = Reader::NewReader(f.Func(), ReaderArgs{});
    ASSERT_TRUE(r.ok()) << r.err().Message();
    auto kvs = (*r)->Read();
    ASSERT_TRUE(kvs.ok()) << kvs.err().Message();
    ASSERT_EQ(kvs->size(), 7u);
    // JSON text cannot show these types: a whole double such as the price 0 prints just like an
    // integer.
    EXPECT_TRUE(std::holds_alternative<int64_t>((*kvs)[0].Value.V));      // INT32
    EXPECT_TRUE(std::holds_alternative<std::string>((*kvs)[1].Value.V));  // BYTE_ARRAY
    EXPECT_TRUE(std::holds_alternative<double>((*kvs)[3].Value.V));       // FLOAT
    EXPECT_TRUE(std::holds_alternative<bool>((*kvs)[4].Value.V));         // BOOLEAN (RLE in this file)
    EXPECT_TRUE(std::holds_alternative<int64_t>((*kvs)[5].Value.V));      // INT64
}

TEST(SelectParquet, FailuresAreParquetParsingErrors) {
    auto expectParsing = [](const Error& err, const std::string& cause) {
        auto* se = err.As<SelectError>();
        // ASSERT_TRUE returns from the lambda alone, which keeps a null se from being used while
        // the rest of the test goes on.
        ASSERT_TRUE(se) << err.Message();
        EXPECT_EQ(se->ErrorCode(), "ParquetParsingError");
        EXPECT_EQ(se->ErrorMessage(), "Error parsing Parquet file. Please check the file and try again.");
        EXPECT_EQ(se->HTTPStatusCode(), 400);
        EXPECT_EQ(se->Cause().Message(), cause);
    };
    // The callback's own error when opening.
    MemoryFile refused(readTestFile("plain.parquet"));
    refused.failAt = 1;
    expectParsing(Reader::NewReader(refused.Func(), ReaderArgs{}).err(), "range refused");
    // Metadata that does not decode.
    MemoryFile junk(std::vector<uint8_t>{0x07, 0x07, 0x07, 0x07, 0x04, 0x00, 0x00, 0x00, 'P', 'A', 'R', '1'});
    // A Parquet file ends with a little-endian footer length and PAR1. The length here is 4, so
    // the four 0x07 bytes are taken as the metadata, and decoding them fails.
    EXPECT_TRUE(Reader::NewReader(junk.Func(), ReaderArgs{}).err().As<SelectError>());
    // A column chunk that cannot be opened while reading.
    MemoryFile later(readTestFile("plain.parquet"));
    // With 3, opening still succeeds and the refusal falls into the first Read; with 1, as above,
    // opening itself fails.
    later.failAt = 3;
    auto r = Reader::NewReader(later.Func(), ReaderArgs{});
    ASSERT_TRUE(r.ok()) << r.err().Message();
    expectParsing((*r)->Read().err(), "range refused");
}

}  // namespace
}  // namespace vorex::s3select::parquet
