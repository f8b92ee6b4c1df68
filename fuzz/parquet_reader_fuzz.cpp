// Parquet files from outside (S3 Select over an uploaded object): the footer,
// the Thrift metadata, page headers, codecs and every value decoder. The
// first byte picks the target: a whole file read row by row, or one column
// chunk of pages read with a column description taken from the next bytes.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>

#include "base/bytes_reader.h"
#include "parquet/page.h"
#include "parquet/reader.h"

namespace {

using namespace vorex;

class SliceReader final : public io::ReadCloser {
public:
    explicit SliceReader(std::span<const uint8_t> b) : r_(b) {}
    io::ReadResult Read(std::span<uint8_t> p) override { return r_.Read(p); }
    Error Close() override { return {}; }

private:
    io::BytesReader r_;
};

parquet::GetReaderFunc serve(std::span<const uint8_t> file) {
    return [file](int64_t offset, int64_t length) -> Result<std::unique_ptr<io::ReadCloser>> {
        auto size = static_cast<int64_t>(file.size());
        int64_t start = offset < 0 ? size + offset : offset;
        if (start < 0 || start > size) return Error::New("invalid range");
        int64_t n = length < 0 ? size - start : std::min(length, size - start);
        return std::unique_ptr<io::ReadCloser>(new SliceReader(file.subspan(static_cast<size_t>(start), static_cast<size_t>(n))));
    };
}

void readFile(std::span<const uint8_t> file) {
    auto r = parquet::Reader::New(serve(file));
    if (!r.ok()) return;
    // A damaged row count may announce billions of rows of nulls.
    for (int i = 0; i < 2000; ++i) {
        auto rec = (*r)->Read();
        if (!rec.ok()) break;
        (void)rec->String();
    }
    ignoreError((*r)->Close(), "fuzzing");
}

void readChunk(std::span<const uint8_t> data) {
    if (data.size() < 4) return;
    parquet::ColumnMetaData meta;
    meta.type = static_cast<parquet::Type>(data[0] % 9);
    meta.codec = static_cast<parquet::CompressionCodec>(data[1] % 8);
    meta.path_in_schema = {"c"};
    parquet::SchemaElement root, col;
    root.name = "root";
    col.name = "c";
    col.repetition_type = static_cast<parquet::FieldRepetitionType>(data[2] % 3);
    col.type_length = data[3] % 17;
    std::vector<parquet::SchemaElement> schema{root, col};
    std::map<std::string, size_t> index{{"c", 1}};
    parquet::ColumnInfo info{&meta, &index, &schema};
    auto rest = data.subspan(4);
    parquet::ChunkStream chunk(std::unique_ptr<io::ReadCloser>(new SliceReader(rest)), static_cast<int64_t>(rest.size()));
    std::optional<parquet::Table> dict;
    for (int i = 0; i < 64; ++i) {
        auto p = parquet::readPage(chunk, info, dict ? &*dict : nullptr);
        if (!p.ok()) break;
        if (p->Header.type == parquet::PageType::DICTIONARY_PAGE) dict = std::move(p->DataTable);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::span<const uint8_t> in(data + 1, size - 1);
    if (data[0] & 1) {
        readChunk(in);
    } else {
        readFile(in);
    }
    return 0;
}
