#include "parquet/encoding.h"

#include <gtest/gtest.h>

#include "base/io.h"

namespace vorex::parquet {
namespace {

ByteCursor cursor(const std::vector<uint8_t>& b) {
    return ByteCursor{std::span<const uint8_t>(b), 0};
}

TEST(ParquetEncoding, BitWidth) {
    struct Case {
        uint64_t n;
        int want;
    };
    for (const Case& c : std::vector<Case>{{0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {7, 3}, {8, 4}, {255, 8}, {256, 9},
                                           {UINT64_MAX, 64}}) {
        EXPECT_EQ(getBitWidth(c.n), c.want) << c.n;
    }
}

TEST(ParquetEncoding, VarIntAndZigZag) {
    std::vector<uint8_t> b = {0x96, 0x01, 0x03, 0x04, 0x80};
    auto c = cursor(b);
    EXPECT_EQ(*readUnsignedVarInt(c), 150u);
    EXPECT_EQ(*readZigZagVarInt(c), -2);
    EXPECT_EQ(*readZigZagVarInt(c), 2);
    EXPECT_EQ(readUnsignedVarInt(c).err(), io::ErrUnexpectedEOF);  // a set high bit and then nothing
    EXPECT_EQ(readUnsignedVarInt(c).err(), io::ErrEOF);
}

// The hand-computed runs of the hybrid encoding.
TEST(ParquetEncoding, HybridRuns) {
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;  // without the length prefix
        int width;
        uint64_t limit;
        std::vector<int64_t> want;
    };
    for (const Case& c : std::vector<Case>{
             // Header 3: one bit-packed group of 8 one-bit values from 0x05.
             {"bit-packed", {0x03, 0x05}, 1, 100, {1, 0, 1, 0, 0, 0, 0, 0}},
             // Header 8: four copies of the one-byte value 5.
             {"repeated", {0x08, 0x05}, 3, 100, {5, 5, 5, 5}},
             // Three-bit values 0..7 packed in 3 bytes.
             {"bit-packed width 3", {0x03, 0x88, 0xc6, 0xfa}, 3, 100, {0, 1, 2, 3, 4, 5, 6, 7}},
             // A two-byte repeated value, then a bit-packed group.
             {"runs in a row", {0x04, 0x34, 0x12, 0x03, 0xff, 0, 0, 0, 0, 0, 0, 0, 0}, 9, 100, {0x1234, 0x1234, 0xff, 0, 0, 0, 0, 0, 0, 0}},
             // A run claiming 2^40 copies yields no more than asked.
             {"bounded", {0x80, 0x80, 0x80, 0x80, 0x80, 0x40, 0x01}, 1, 6, {1, 1, 1, 1, 1, 1}},
             // A bit-packed run cut by the end of the data keeps what its bytes hold.
             {"cut short", {0x05, 0xff}, 4, 100, {15, 15}},
         }) {
        SCOPED_TRACE(c.name);
        auto cur = cursor(c.bytes);
        auto v = readRLEBitPackedHybrid(cur, c.bytes.size(), c.width, c.limit);
        ASSERT_TRUE(v.ok()) << v.err().Message();
        EXPECT_EQ(*v, c.want);
    }
    // Without a length the first four bytes give it; the bytes after it are not touched.
    std::vector<uint8_t> prefixed = {0x02, 0x00, 0x00, 0x00, 0x08, 0x01, 0xaa};
    auto cur = cursor(prefixed);
    EXPECT_EQ(*readRLEBitPackedHybrid(cur, std::nullopt, 1, 100), (std::vector<int64_t>{1, 1, 1, 1}));
    EXPECT_EQ(cur.Pos, 6u);
    // Widths beyond 32 bits are refused.
    auto wide = cursor(prefixed);
    EXPECT_TRUE(readRLEBitPackedHybrid(wide, 3, 33, 10).err());
}

TEST(ParquetEncoding, DeltaBinaryPacked) {
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
        std::vector<int64_t> want;
    };
    for (const Case& c : std::vector<Case>{
             // Block size 128, 4 miniblocks, 1 value, first value 7: no block is read.
             {"single value", {0x80, 0x01, 0x04, 0x01, 0x0e}, {7}},
             // 5 values from 1, minimum delta 1, all widths 0: no miniblock bodies.
             {"constant step", {0x80, 0x01, 0x04, 0x05, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00}, {1, 2, 3, 4, 5}},
             // 7 5 3 1: minimum delta -2.
             {"descending", {0x80, 0x01, 0x04, 0x04, 0x0e, 0x03, 0x00, 0x00, 0x00, 0x00}, {7, 5, 3, 1}},
             // 1 3 4 8: minimum delta 1, relative deltas 1 0 3 at width 2 (one 8-byte miniblock);
             // the widths of the unneeded miniblocks say 5, yet they have no bodies.
             {"packed deltas",
              {0x80, 0x01, 0x04, 0x04, 0x02, 0x02, 0x02, 0x05, 0x05, 0x05, 0x31, 0, 0, 0, 0, 0, 0, 0},
              {1, 3, 4, 8}},
         }) {
        SCOPED_TRACE(c.name);
        auto cur = cursor(c.bytes);
        auto v = readDeltaBinaryPackedInt(cur, 1000);
        ASSERT_TRUE(v.ok()) << v.err().Message();
        EXPECT_EQ(*v, c.want);
        EXPECT_EQ(cur.Pos, c.bytes.size());
    }
}

TEST(ParquetEncoding, DeltaByteArrays) {
    // Lengths 2 and 3 (first 2, minimum delta 1, width 0), then the bytes.
    std::vector<uint8_t> lengths = {0x80, 0x01, 0x04, 0x02, 0x04, 0x02, 0x00, 0x09, 0x09, 0x09, 'a', 'b', 'x', 'y', 'z'};
    auto c = cursor(lengths);
    EXPECT_EQ(*readDeltaLengthByteArrays(c, 100), (std::vector<std::string>{"ab", "xyz"}));

    // "ab", "abc": prefix lengths 0 2, suffixes "ab" "c".
    std::vector<uint8_t> incremental = {0x80, 0x01, 0x04, 0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00,  // prefixes
                                        0x80, 0x01, 0x04, 0x02, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00,  // suffix lengths
                                        'a',  'b',  'c'};
    auto d = cursor(incremental);
    EXPECT_EQ(*readDeltaByteArrays(d, 100), (std::vector<std::string>{"ab", "abc"}));

    // A prefix longer than the value before it is damage, not a read past it.
    std::vector<uint8_t> bad = incremental;
    bad[5] = 0x08;  // minimum delta 4: prefix 4 of "ab"
    auto e = cursor(bad);
    EXPECT_TRUE(readDeltaByteArrays(e, 100).err());

    // Lengths beyond the data fail instead of reading past it.
    std::vector<uint8_t> longer = {0x80, 0x01, 0x04, 0x01, 0x14, 'a'};
    auto f = cursor(longer);
    EXPECT_EQ(readDeltaLengthByteArrays(f, 100).err(), io::ErrUnexpectedEOF);
}

TEST(ParquetEncoding, DeltaRefusesDamage) {
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
    };
    for (const Case& c : std::vector<Case>{
             {"no miniblocks", {0x80, 0x01, 0x00, 0x03, 0x00, 0x00}},
             {"miniblock below one group", {0x04, 0x04, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
             {"more values than allowed", {0x80, 0x01, 0x04, 0xe9, 0x07, 0x00}},
             {"widths cut", {0x80, 0x01, 0x04, 0x03, 0x00, 0x00, 0x00}},
             {"miniblock body cut", {0x80, 0x01, 0x04, 0x03, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x01}},
             {"width beyond 64 bits", {0x80, 0x01, 0x04, 0x03, 0x00, 0x00, 0x41, 0x00, 0x00, 0x00, 0x01}},
         }) {
        auto cur = cursor(c.bytes);
        EXPECT_TRUE(readDeltaBinaryPackedInt(cur, 1000).err()) << c.name;
    }
}

TEST(ParquetEncoding, PlainValues) {
    std::vector<uint8_t> b;
    auto c = cursor(b);
    // BOOLEAN: least significant bit first.
    b = {0x0d};
    c = cursor(b);
    EXPECT_EQ(*readValues(c, Type::BOOLEAN, 4, 0), (std::vector<Datum>{true, false, true, true}));
    b = {0xfe, 0xff, 0xff, 0xff, 0x05, 0x00, 0x00, 0x00};
    c = cursor(b);
    EXPECT_EQ(*readValues(c, Type::INT32, 2, 0), (std::vector<Datum>{int32_t{-2}, int32_t{5}}));
    b = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
    c = cursor(b);
    EXPECT_EQ(*readValues(c, Type::INT64, 1, 0), (std::vector<Datum>{int64_t{INT64_MAX}}));
    b = {0xcd, 0xcc, 0xcc, 0x3d};
    c = cursor(b);
    EXPECT_EQ(*readValues(c, Type::FLOAT, 1, 0), (std::vector<Datum>{0.1f}));
    b = {0x9a, 0x99, 0x99, 0x99, 0x99, 0x99, 0xb9, 0x3f};
    c = cursor(b);
    EXPECT_EQ(*readValues(c, Type::DOUBLE, 1, 0), (std::vector<Datum>{0.1}));
    b = {0x02, 0x00, 0x00, 0x00, 'h', 'i', 0x00, 0x00, 0x00, 0x00};
    c = cursor(b);
    EXPECT_EQ(*readValues(c, Type::BYTE_ARRAY, 2, 0), (std::vector<Datum>{std::string("hi"), std::string()}));
    b = {'a', 'b', 'c', 'd', 'e', 'f'};
    c = cursor(b);
    EXPECT_EQ(*readValues(c, Type::FIXED_LEN_BYTE_ARRAY, 2, 3),
              (std::vector<Datum>{std::string("abc"), std::string("def")}));
    b = std::vector<uint8_t>(12, 0x01);
    c = cursor(b);
    EXPECT_EQ(*readValues(c, Type::INT96, 1, 0), (std::vector<Datum>{std::string(12, '\x01')}));

    // A value starting at the end is the end of input; one cut short is damage.
    b = {0x01, 0x00, 0x00, 0x00};
    c = cursor(b);
    EXPECT_EQ(readValues(c, Type::INT32, 2, 0).err(), io::ErrEOF);
    b = {0x01, 0x00};
    c = cursor(b);
    EXPECT_EQ(readValues(c, Type::INT32, 1, 0).err(), io::ErrUnexpectedEOF);
    b = {0xff, 0xff, 0xff, 0x7f, 'x'};
    c = cursor(b);
    EXPECT_EQ(readValues(c, Type::BYTE_ARRAY, 1, 0).err(), io::ErrUnexpectedEOF);
    c = cursor(b);
    EXPECT_EQ(readValues(c, static_cast<Type>(9), 1, 0).err().Message(), "unknown parquet type 9");
}

TEST(ParquetEncoding, DataPageValuesByEncoding) {
    // Dictionary indices: a width byte, then hybrid runs over the rest.
    std::vector<uint8_t> dict = {0x02, 0x03, 0x1b};  // width 2, indices 3 2 1 0 ...
    auto c = cursor(dict);
    auto v = readDataPageValues(c, Encoding::PLAIN_DICTIONARY, Type::BYTE_ARRAY, 4, 0);
    ASSERT_TRUE(v.ok()) << v.err().Message();
    EXPECT_TRUE(v->Indices);
    EXPECT_EQ(v->Values, (std::vector<Datum>{int64_t{3}, int64_t{2}, int64_t{1}, int64_t{0}}));

    // RLE booleans: one bit each, whatever the type length says.
    std::vector<uint8_t> rle = {0x02, 0x00, 0x00, 0x00, 0x03, 0x05};
    c = cursor(rle);
    v = readDataPageValues(c, Encoding::RLE, Type::BOOLEAN, 3, 0);
    ASSERT_TRUE(v.ok()) << v.err().Message();
    EXPECT_EQ(v->Values, (std::vector<Datum>{true, false, true}));

    // DELTA_BINARY_PACKED keeps the low 32 bits for INT32 columns.
    std::vector<uint8_t> delta = {0x80, 0x01, 0x04, 0x01, 0x0e};
    c = cursor(delta);
    v = readDataPageValues(c, Encoding::DELTA_BINARY_PACKED, Type::INT32, 1, 0);
    EXPECT_EQ(v->Values, (std::vector<Datum>{int32_t{7}}));
    c = cursor(delta);
    v = readDataPageValues(c, Encoding::DELTA_BINARY_PACKED, Type::INT64, 1, 0);
    EXPECT_EQ(v->Values, (std::vector<Datum>{int64_t{7}}));
    // Fewer values than announced.
    c = cursor(delta);
    EXPECT_TRUE(readDataPageValues(c, Encoding::DELTA_BINARY_PACKED, Type::INT64, 2, 0).err());

    std::vector<uint8_t> any = {0x00, 0x00, 0x00, 0x00};
    c = cursor(any);
    EXPECT_EQ(readDataPageValues(c, Encoding::BIT_PACKED, Type::INT32, 1, 0).err().Message(),
              "deprecated parquet encoding BIT_PACKED");
    EXPECT_EQ(readDataPageValues(c, Encoding::BYTE_STREAM_SPLIT, Type::FLOAT, 1, 0).err().Message(),
              "unsupported parquet encoding BYTE_STREAM_SPLIT");
    EXPECT_EQ(readDataPageValues(c, static_cast<Encoding>(42), Type::FLOAT, 1, 0).err().Message(),
              "unsupported parquet encoding 42");
}

}  // namespace
}  // namespace vorex::parquet
