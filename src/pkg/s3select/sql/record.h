// Record: the interface of one input or output record of S3 Select, which
// the CSV, JSON and Parquet record types implement, and the ordered
// key-value list that JSON and Parquet records hold.
//
// Thread safety: a record is used by one request's task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "pkg/s3select/sql/value.h"

namespace vorex::sql {

enum class SelectObjectFormat : int { CSV = 1, JSON = 2, Parquet = 3 };

// JSON text written into JSON output as it is.
struct RawJSON {
    std::string Text;
};

struct KV;
// The content of a JSON or Parquet record: pairs in input order. Lookups
// take the first pair with the key.
using KVS = std::vector<KV>;

// One value of a key-value list: absent (JSON null), a boolean, an integer,
// a double, a text, raw JSON text, a nested list (an object) or an array.
struct JSONValue {
    using Array = std::vector<JSONValue>;
    std::variant<std::monostate, bool, int64_t, double, std::string, RawJSON, KVS, Array> V;
};

struct KV {
    std::string Key;
    JSONValue Value;
};

class Record {
public:
    virtual ~Record() = default;

    // The field called `name` (CSV records; the others fail).
    virtual Result<Value> Get(std::string_view name) = 0;
    // The record as one CSV line without the record delimiter.
    virtual Result<std::string> MarshalCSV(char fieldDelimiter) = 0;
    // The record as one JSON object.
    virtual Result<std::string> MarshalJSON() = 0;
    // The record's format and, for JSON and Parquet records, its key-value
    // list (null for CSV), valid while the record is unchanged.
    struct RawData {
        SelectObjectFormat Format;
        const KVS* Pairs;
    };
    virtual RawData Raw() const = 0;
    // Replaces the content with `kvs` (JSON records; the others fail).
    virtual Error Replace(KVS kvs) = 0;
    // Appends a named field; output keeps the fields in the order of the calls.
    virtual Error Set(std::string_view name, const Value& v) = 0;

    // Fields by position, for input records whose fields a column list
    // shared between records names (CSV input); the others have no list.
    // What Get(name) gives is then: a failure when columnPosition(name) has
    // none, NULL when fieldAt has none, else BYTES of fieldAt's text.
    //
    // The list's address, null without one. A list the caller holds (through
    // columnList) keeps its address to itself.
    virtual const void* columnListId() const { return nullptr; }
    virtual std::shared_ptr<const void> columnList() const { return nullptr; }
    // The position of `name` in the list, or none.
    virtual std::optional<size_t> columnPosition(std::string_view) const { return std::nullopt; }
    // The raw text of the field at `pos`, valid while the record is
    // unchanged; none past the record's last field.
    virtual std::optional<std::string_view> fieldAt(size_t) const { return std::nullopt; }
};

// The compact JSON text of a value: members as "key":value in their order,
// no blanks, texts escaped with <, > and & as \u003c, \u003e and \u0026,
// doubles in the shortest form that reads back (exponent form only below
// 1e-6 or from 1e21 on in magnitude). Fails on a NaN or infinite double.
Result<std::string> JSONText(const JSONValue& v);

// The JSON object of `kvs` as S3 Select writes its JSON output: like
// JSONText, except that a key holding a double quote, a backslash or a
// control character fails (keys are not escaped), as does a NaN or infinite
// double. Raw JSON values must be valid JSON already.
Result<std::string> MarshalPairsJSON(const KVS& kvs);

// A JSON string literal of `s` with the escapes above.
std::string jsonQuote(std::string_view s);

// A double as JSON writes it (see JSONText); the caller excludes NaN and infinities.
std::string jsonFloat(double f);

}  // namespace vorex::sql
