#include "parquet/page.h"

#include <gtest/gtest.h>

#include "base/bytes_reader.h"
#include "parquet/compression.h"

namespace vorex::parquet {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The zigzag form of a small compact-protocol integer (one byte).
uint8_t zz(int n) {
    return static_cast<uint8_t>(n >= 0 ? 2 * n : -2 * n - 1);
}

// Page header bytes laid out by hand, field by field (compact protocol:
// 0x15 is "next field, i32", 0x2c/0x4c/0x5c "field +2/+4/+5, struct").
Bytes dataPageV1(int size, int numValues, Encoding enc) {
    return {0x15, zz(0), 0x15, zz(size), 0x15, zz(size), 0x2c, 0x15, zz(numValues), 0x15,
            zz(static_cast<int>(enc)), 0x15, zz(3), 0x15, zz(3), 0x00, 0x00};
}
Bytes dictionaryPage(int size, int numValues) {
    return {0x15, zz(2), 0x15, zz(size), 0x15, zz(size), 0x4c, 0x15, zz(numValues), 0x15, zz(0), 0x00, 0x00};
}
Bytes dataPageV2(int size, int numValues, int nulls, Encoding enc, int defLen, std::optional<bool> compressed) {
    Bytes h = {0x15, zz(3), 0x15, zz(size), 0x15, zz(size), 0x5c, 0x15, zz(numValues), 0x15, zz(nulls), 0x15,
               zz(numValues), 0x15, zz(static_cast<int>(enc)), 0x15, zz(defLen), 0x15, zz(0)};
    if (compressed) h.push_back(*compressed ? 0x11 : 0x12);  // field 7, boolean true / false
    h.push_back(0x00);
    h.push_back(0x00);
    return h;
}

class SliceReader final : public io::ReadCloser {
public:
    explicit SliceReader(Bytes b) : r_(std::move(b)) {}
    io::ReadResult Read(std::span<uint8_t> p) override { return r_.Read(p); }
    Error Close() override { return {}; }

private:
    io::BytesReader r_;
};

// One column "c" of a flat schema, as the reader describes it to the page decoder.
struct Column {
    ColumnMetaData meta;
    std::vector<SchemaElement> schema;
    std::map<std::string, size_t> index{{"c", 1}};

    Column(Type t, FieldRepetitionType rep, CompressionCodec codec = CompressionCodec::UNCOMPRESSED) {
        meta.type = t;
        meta.codec = codec;
        meta.path_in_schema = {"c"};
        SchemaElement root, c;
        root.name = "root";
        c.name = "c";
        c.type = t;
        c.repetition_type = rep;
        schema = {root, c};
    }
    ColumnInfo Info() const { return ColumnInfo{&meta, &index, &schema}; }

    // Every page of a chunk made of `bytes`, until the first failure.
    std::vector<Result<Page>> Pages(Bytes bytes) const {
        auto n = static_cast<int64_t>(bytes.size());
        ChunkStream chunk(std::make_unique<SliceReader>(std::move(bytes)), n);
        std::vector<Result<Page>> out;
        std::optional<Table> dict;
        for (;;) {
            auto p = readPage(chunk, Info(), dict ? &*dict : nullptr);
            bool ok = p.ok();
            if (ok && p->Header.type == PageType::DICTIONARY_PAGE) dict = p->DataTable;
            out.push_back(std::move(p));
            if (!ok) return out;
        }
    }
};

TEST(ParquetPage, OptionalColumnPutsNullsWhereLevelsAreLow) {
    Column col(Type::INT32, FieldRepetitionType::OPTIONAL);
    // Levels 1,0,1,1,0: a 4-byte length, then one bit-packed group (0b01101).
    Bytes page = {0x02, 0x00, 0x00, 0x00, 0x03, 0x0d, 0x0a, 0, 0, 0, 0x14, 0, 0, 0, 0x1e, 0, 0, 0};
    PageHeader h;
    h.data_page_header = DataPageHeader{5, Encoding::PLAIN, Encoding::RLE, Encoding::RLE};
    auto t = decodeDataPage(page, h, col.Info(), nullptr);
    ASSERT_TRUE(t.ok()) << t.err().Message();
    EXPECT_EQ(t->Values, (std::vector<Datum>{int32_t{10}, {}, int32_t{20}, int32_t{30}, {}}));
    EXPECT_EQ(t->DefinitionLevels, (std::vector<int32_t>{1, 0, 1, 1, 0}));
    EXPECT_EQ(t->MaxDefinitionLevel, 1);
    EXPECT_EQ(t->MaxRepetitionLevel, 0);

    // A REQUIRED column has no level section: the same bytes are values.
    Column req(Type::INT32, FieldRepetitionType::REQUIRED);
    h.data_page_header->num_values = 2;
    t = decodeDataPage(page, h, req.Info(), nullptr);
    ASSERT_TRUE(t.ok()) << t.err().Message();
    EXPECT_EQ(t->Values, (std::vector<Datum>{int32_t{2}, int32_t{0x000a0d03}}));
    EXPECT_EQ(t->DefinitionLevels, (std::vector<int32_t>{0, 0}));

    // Fewer levels than slots, or values of the wrong kind for the column, fail the page.
    h.data_page_header->num_values = 9;
    EXPECT_TRUE(decodeDataPage(page, h, col.Info(), nullptr).err());
    Column floats(Type::FLOAT, FieldRepetitionType::REQUIRED);
    Bytes delta = {0x80, 0x01, 0x04, 0x01, 0x0e};
    h.data_page_header = DataPageHeader{1, Encoding::DELTA_BINARY_PACKED, Encoding::RLE, Encoding::RLE};
    EXPECT_TRUE(decodeDataPage(delta, h, floats.Info(), nullptr).err());
}

TEST(ParquetPage, DictionaryPagesResolveBothPageVersions) {
    Column col(Type::BYTE_ARRAY, FieldRepetitionType::REQUIRED);
    Bytes dictValues = {0x01, 0, 0, 0, 'x', 0x01, 0, 0, 0, 'y'};
    Bytes v1Data = {0x01, 0x03, 0x05};  // width 1; indices 1 0 1
    Bytes v2Data = {0x01, 0x03, 0x02};  // width 1; indices 0 1 0
    Bytes chunk = cat({dictionaryPage(10, 2), dictValues, dataPageV1(3, 3, Encoding::PLAIN_DICTIONARY), v1Data,
                       dataPageV2(3, 3, 0, Encoding::RLE_DICTIONARY, 0, std::nullopt), v2Data});
    auto pages = col.Pages(chunk);
    ASSERT_EQ(pages.size(), 4u);
    ASSERT_TRUE(pages[1].ok()) << pages[1].err().Message();
    EXPECT_EQ(pages[1]->DataTable.Values, (std::vector<Datum>{std::string("y"), std::string("x"), std::string("y")}));
    ASSERT_TRUE(pages[2].ok()) << pages[2].err().Message();
    EXPECT_EQ(pages[2]->Header.type, PageType::DATA_PAGE_V2);
    EXPECT_EQ(pages[2]->DataTable.Values, (std::vector<Datum>{std::string("x"), std::string("y"), std::string("x")}));
    EXPECT_EQ(pages[3].err(), io::ErrEOF);  // the end of the chunk

    // Indices outside the dictionary, or without one, fail the page.
    Bytes outside = {0x02, 0x03, 0x03};  // index 3
    auto bad = col.Pages(cat({dictionaryPage(10, 2), dictValues, dataPageV1(3, 1, Encoding::RLE_DICTIONARY), outside}));
    EXPECT_TRUE(bad[1].err());
    auto none = col.Pages(cat({dataPageV1(3, 3, Encoding::PLAIN_DICTIONARY), v1Data}));
    EXPECT_TRUE(none[0].err());
}

TEST(ParquetPage, VersionTwoLevelsComeBeforeTheCompressedData) {
    Column col(Type::INT32, FieldRepetitionType::OPTIONAL, CompressionCodec::SNAPPY);
    // Levels 1,0,1 taken as they are (no length), then two values that are
    // not Snappy: the page says it was stored uncompressed.
    Bytes levels = {0x03, 0x05};
    Bytes values = {0x07, 0, 0, 0, 0x09, 0, 0, 0};
    auto pages = col.Pages(cat({dataPageV2(10, 3, 1, Encoding::PLAIN, 2, false), levels, values}));
    ASSERT_TRUE(pages[0].ok()) << pages[0].err().Message();
    EXPECT_EQ(pages[0]->DataTable.Values, (std::vector<Datum>{int32_t{7}, {}, int32_t{9}}));
    // Marked compressed, the same bytes fail in the codec.
    pages = col.Pages(cat({dataPageV2(10, 3, 1, Encoding::PLAIN, 2, true), levels, values}));
    EXPECT_TRUE(pages[0].err());
}

TEST(ParquetPage, RefusedPagesAndCodecs) {
    Column col(Type::INT32, FieldRepetitionType::REQUIRED);
    Bytes values = {0x01, 0, 0, 0, 0x02, 0, 0, 0};
    auto index = col.Pages(Bytes{0x15, zz(1), 0x15, 0x00, 0x15, 0x00, 0x00});
    EXPECT_EQ(index[0].err().Message(), "page type INDEX_PAGE is not supported");
    auto unknown = col.Pages(Bytes{0x15, zz(7), 0x15, 0x00, 0x15, 0x00, 0x00});
    EXPECT_EQ(unknown[0].err().Message(), "unknown page type 7");

    for (auto [codec, text] : std::vector<std::pair<CompressionCodec, std::string>>{
             {CompressionCodec::LZO, "invalid compression codec 3"},
             {CompressionCodec::BROTLI, "invalid compression codec 4"},
             {CompressionCodec::ZSTD, "invalid compression codec 6"},
             {CompressionCodec::LZ4_RAW, "invalid compression codec 7"}}) {
        Column c(Type::INT32, FieldRepetitionType::REQUIRED, codec);
        auto p = c.Pages(cat({dataPageV1(8, 2, Encoding::PLAIN), values}));
        EXPECT_EQ(p[0].err().Message(), text);
    }

    // A header cut by the end of the chunk, and a page longer than the chunk.
    auto cut = col.Pages(Bytes{0x15, 0x00, 0x15});
    EXPECT_TRUE(cut[0].err());
    auto longer = col.Pages(cat({dataPageV1(60, 2, Encoding::PLAIN), values}));
    EXPECT_EQ(longer[0].err(), io::ErrUnexpectedEOF);
}

TEST(ParquetPage, Lz4FramePage) {
    Column col(Type::INT32, FieldRepetitionType::REQUIRED, CompressionCodec::LZ4);
    // The values 1 and 2 as one LZ4 frame, written by the lz4 command-line tool.
    Bytes frame = {0x04, 0x22, 0x4d, 0x18, 0x64, 0x40, 0xa7, 0x08, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00,
                   0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xdb, 0x83, 0x0b, 0x69};
    auto pages = col.Pages(cat({dataPageV1(27, 2, Encoding::PLAIN), frame}));
    ASSERT_TRUE(pages[0].ok()) << pages[0].err().Message();
    EXPECT_EQ(pages[0]->DataTable.Values, (std::vector<Datum>{int32_t{1}, int32_t{2}}));

    // A frame cut short, or with a damaged checksum, is not taken.
    EXPECT_TRUE(uncompress(CompressionCodec::LZ4, std::span<const uint8_t>(frame).first(20)).err());
    Bytes damaged = frame;
    damaged[frame.size() - 1] ^= 1;
    EXPECT_TRUE(uncompress(CompressionCodec::LZ4, damaged).err());
}

// A compact-protocol integer of any size: zigzag, then 7 bits a byte.
Bytes varint(int64_t n) {
    auto u = static_cast<uint64_t>((n << 1) ^ (n >> 63));
    Bytes out;
    do {
        uint8_t b = u & 0x7f;
        u >>= 7;
        out.push_back(u ? (b | 0x80) : b);
    } while (u);
    return out;
}

TEST(ParquetPage, DictionaryEntriesDoNotMultiplyPastTheBound) {
    Column col(Type::BYTE_ARRAY, FieldRepetitionType::REQUIRED);
    // One entry of 1 MiB, named by 200 slots: 200 MiB of values from 1 MiB of data.
    const int entry = 1 << 20;
    Bytes dict = {0x00, 0x00, 0x10, 0x00};  // the length, then the bytes
    dict.resize(4 + entry, 'x');
    Bytes indices = {0x00, 0x90, 0x03};  // width 0; a run of 200 copies
    auto header = [](int type, int size, Bytes sub) {
        Bytes h = cat({{0x15}, varint(type), {0x15}, varint(size), {0x15}, varint(size)});
        h.insert(h.end(), sub.begin(), sub.end());
        h.push_back(0x00);
        return h;
    };
    Bytes dictHeader = header(2, 4 + entry, cat({{0x4c, 0x15}, varint(1), {0x15, 0x00, 0x00}}));
    Bytes dataHeader = header(0, 3, cat({{0x2c, 0x15}, varint(200), {0x15}, varint(8), {0x15, 0x06, 0x15, 0x06, 0x00}}));
    auto pages = col.Pages(cat({dictHeader, dict, dataHeader, indices}));
    ASSERT_EQ(pages.size(), 2u);
    ASSERT_TRUE(pages[0].ok()) << pages[0].err().Message();
    EXPECT_EQ(pages[1].err().Message(), "parquet: page values too large");
}

TEST(ParquetPage, DecompressionIsBounded) {
    // A Snappy block claiming 4 GiB is refused before anything is allocated.
    Bytes huge = {0xff, 0xff, 0xff, 0xff, 0x0f, 0x00};
    EXPECT_EQ(uncompress(CompressionCodec::SNAPPY, huge).err().Message(), "parquet: decompressed page too large");
    // Not gzip at all.
    Bytes junk = {'n', 'o', 't', ' ', 'g', 'z'};
    EXPECT_TRUE(uncompress(CompressionCodec::GZIP, junk).err());
}

}  // namespace
}  // namespace vorex::parquet
