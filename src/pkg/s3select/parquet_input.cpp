/*
 * Adapts the Parquet reader to the recordReader interface. The same record_ is handed out for each
 * row, so a Read overwrites the row returned before it.
 */
#include "pkg/s3select/json/record.h"
#include "pkg/s3select/parquet/reader.h"
#include "pkg/s3select/select.h"

namespace vorex::s3select {

namespace {

// Each Parquet row as a JSON record with the Parquet format code.
class parquetRecords final : public recordReader {
public:
    explicit parquetRecords(std::unique_ptr<parquet::Reader> r) : reader_(std::move(r)) {}
    Result<sql::Record*> Read() override {
        Result<sql::KVS> row = reader_->Read();
        if (!row.ok()) return row.err();
        // Replaces the whole list, so changes the caller made to the preceding row do not carry
        // over.
        record_.KVS = std::move(*row);
        return static_cast<sql::Record*>(&record_);
    }
    Error Close() override { return reader_->Close(); }

private:
    std::unique_ptr<parquet::Reader> reader_;
    json::Record record_{sql::SelectObjectFormat::Parquet};
};

}  // namespace

Result<std::unique_ptr<recordReader>> openParquetReader(const getReaderFunc& getReader) {
    parquet::ReaderArgs args;
    // Set by hand because no XML element reaches this function; it makes IsEmpty return false.
    args.unmarshaled = true;
    auto r = parquet::Reader::NewReader(getReader, args);
    if (!r.ok()) return r.err();
    return std::unique_ptr<recordReader>(std::make_unique<parquetRecords>(std::move(*r)));
}

}  // namespace vorex::s3select
