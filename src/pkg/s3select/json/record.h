// The JSON record of S3 Select: an ordered list of key/value pairs, the
// input record of JSON and Parquet input and the output record of JSON
// output.
//
// Thread safety: a record is used by one request's task at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/s3select/sql/record.h"

namespace vorex::json {

class Record final : public sql::Record {
public:
    explicit Record(sql::SelectObjectFormat format = sql::SelectObjectFormat::JSON) : SelectFormat(format) {}
    Record(sql::KVS kvs, sql::SelectObjectFormat format) : KVS(std::move(kvs)), SelectFormat(format) {}

    // Always fails: these records are read through Raw.
    Result<sql::Value> Get(std::string_view name) override;
    // The values as one CSV line (keys not written); nested objects and
    // arrays fail with "Cannot marshal unhandled type".
    Result<std::string> MarshalCSV(char fieldDelimiter) override;
    // The pairs as one compact JSON object (sql::MarshalPairsJSON).
    Result<std::string> MarshalJSON() override;
    RawData Raw() const override { return {SelectFormat, &KVS}; }
    Error Replace(sql::KVS kvs) override {
        KVS = std::move(kvs);
        return {};
    }
    // Appends the pair; every "*" of the name becomes "__ALL__". BYTES holding
    // a JSON object or array are kept as that JSON, other BYTES as text.
    Error Set(std::string_view name, const sql::Value& v) override;

    void Reset() { KVS.clear(); }

    sql::KVS KVS;
    sql::SelectObjectFormat SelectFormat;
};

// The compact form of `text` when it is one JSON object or array, else none.
std::optional<std::string> compactJSONContainer(std::string_view text);

}  // namespace vorex::json
