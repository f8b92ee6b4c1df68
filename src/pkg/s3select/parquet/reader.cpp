/*
 * Opens a Parquet object and turns each of its rows into the key-value list of a JSON record.
 * NewReader wraps the package reader, and Read walks the columns of one row and converts each
 * value with toJSONValue. Failures on both paths become ParquetParsingError, except io::ErrEOF,
 * which passes unchanged because callers compare against it to recognize the end of the rows.
 */
#include "pkg/s3select/parquet/reader.h"

#include "pkg/s3select/sql/errors.h"

namespace vorex::s3select::parquet {

namespace pq = vorex::parquet;

namespace {

// The record value of one Parquet value; false when its kind does not fit
// its column's physical type.
bool toJSONValue(const pq::Value& v, sql::JSONValue& out) {
    // Comes before the switch because a null holds no value of its column's type and would
    // otherwise count as a mismatch.
    if (std::holds_alternative<std::monostate>(v.V)) {
        out = {};
        return true;
    }
    switch (v.Type) {
    case pq::Type::BOOLEAN:
        if (auto* b = std::get_if<bool>(&v.V)) return out = {*b}, true;
        break;
    case pq::Type::INT32:
        // Widened so that INT32 and INT64 columns give the same kind of number to the SQL code.
        if (auto* i = std::get_if<int32_t>(&v.V)) return out = {int64_t{*i}}, true;
        break;
    case pq::Type::INT64:
        if (auto* i = std::get_if<int64_t>(&v.V)) return out = {*i}, true;
        break;
    case pq::Type::INT96:
    case pq::Type::BYTE_ARRAY:
    case pq::Type::FIXED_LEN_BYTE_ARRAY:
        if (auto* s = std::get_if<std::string>(&v.V)) return out = {*s}, true;
        break;
    case pq::Type::FLOAT:
        // Widening is exact but shows the float's real value: 0.1f becomes about 0.10000000149.
        if (auto* f = std::get_if<float>(&v.V)) return out = {double{*f}}, true;
        break;
    case pq::Type::DOUBLE:
        if (auto* d = std::get_if<double>(&v.V)) return out = {*d}, true;
        break;
    }
    return false;
}

}  // namespace

Error errParquetParsing(Error cause) {
    return sql::s3Error("ParquetParsingError", "Error parsing Parquet file. Please check the file and try again.", 400,
                        std::move(cause));
}

Result<std::unique_ptr<Reader>> Reader::NewReader(const GetReaderFunc& getReader, ReaderArgs args) {
    auto r = pq::Reader::New(getReader);
    if (!r.ok()) {
        if (r.err() == io::ErrEOF) return r.err();
        return errParquetParsing(r.err());
    }
    return std::unique_ptr<Reader>(new Reader(args, std::move(*r)));
}

Result<sql::KVS> Reader::Read() {
    auto row = reader_->Read();
    if (!row.ok()) {
        if (row.err() == io::ErrEOF) return row.err();
        return errParquetParsing(row.err());
    }
    sql::KVS kvs;
    // Carries a conversion failure out of the callback; the pairs gathered until then are dropped
    // with the row.
    bool ok = true;
    row->Range([&](const std::string& name, const pq::Value& v) {
        sql::JSONValue jv;
        if (!toJSONValue(v, jv)) {
            ok = false;
            return false;
        }
        kvs.push_back(sql::KV{name, std::move(jv)});
        return true;
    });
    if (!ok) return errParquetParsing({});
    return kvs;
}

Error Reader::Close() {
    return reader_->Close();
}

}  // namespace vorex::s3select::parquet
