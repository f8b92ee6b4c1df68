/*
 * Turns SQL values into JSON pairs and the pairs into output text. Set picks a JSON kind by the
 * SQL type and appends to `KVS`; MarshalCSV walks that list, and MarshalJSON passes it to
 * sql::MarshalPairsJSON. BYTES go through compactJSONContainer first, which tells a JSON container
 * from plain text. Pairs are never looked up by key here, so repeated keys remain separate
 * entries.
 */
#include "pkg/s3select/json/record.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "base/strings.h"
#include "pkg/s3select/csv/record.h"

namespace vorex::json {

Result<sql::Value> Record::Get(std::string_view) {
    return Error::New("not implemented here");
}

Result<std::string> Record::MarshalCSV(char fieldDelimiter) {
    std::vector<std::string> fields;
    fields.reserve(KVS.size());
    for (const auto& kv : KVS) {
        struct Visitor {
            std::vector<std::string>& out;
            // Null becomes an empty field, which in the CSV line looks the same as an empty
            // string.
            bool operator()(std::monostate) const { return out.emplace_back(), true; }
            bool operator()(const sql::RawJSON& r) const { return out.push_back(r.Text), true; }
            bool operator()(bool b) const { return out.emplace_back(b ? "true" : "false"), true; }
            bool operator()(int64_t i) const { return out.push_back(std::to_string(i)), true; }
            bool operator()(const std::string& s) const { return out.push_back(s), true; }
            bool operator()(double f) const { return out.push_back(sql::formatFloat(f)), true; }
            bool operator()(const sql::KVS&) const { return false; }
            bool operator()(const sql::JSONValue::Array&) const { return false; }
        };
        if (!std::visit(Visitor{fields}, kv.Value.V)) return Error::New("Cannot marshal unhandled type");
    }
    // The views point into `fields`, which must stay unchanged until the line is written.
    std::vector<std::string_view> views(fields.begin(), fields.end());
    return csv::writeCSVLine(views, fieldDelimiter);
}

Result<std::string> Record::MarshalJSON() {
    return sql::MarshalPairsJSON(KVS);
}

std::optional<std::string> compactJSONContainer(std::string_view text) {
    std::string_view t = TrimSpace(text);
    // Only containers qualify: the texts 12 and true are valid JSON too, but stay strings.
    if (t.empty() || (t.front() != '{' && t.front() != '[')) return std::nullopt;
    if (!nlohmann::json::accept(t)) return std::nullopt;
    // Valid JSON: blanks outside strings go.
    std::string out;
    out.reserve(t.size());
    bool inString = false;
    for (size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (inString) {
            out += c;
            if (c == '\\') {
                // The byte after a backslash is copied unseen, so an escaped quote does not end
                // the string. Valid JSON always has such a byte, which keeps the index in range.
                out += t[++i];
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        // Turns { "a b" : 1 } into {"a b":1}; the blank in the key was copied by the branch above.
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (c == '"') inString = true;
        out += c;
    }
    return out;
}

Error Record::Set(std::string_view name, const sql::Value& v) {
    std::string key = ReplaceAll(name, "*", "__ALL__");
    sql::JSONValue jv;
    // Each case uses the accessor of its own type, since the results are dereferenced unchecked.
    switch (v.Type()) {
        case sql::typeBool: jv.V = *v.ToBool(); break;
        case sql::typeInt: jv.V = *v.ToInt(); break;
        case sql::typeFloat: jv.V = *v.ToFloat(); break;
        case sql::typeTimestamp: jv.V = sql::FormatSQLTimestamp(*v.ToTimestamp()); break;
        case sql::typeString: jv.V = std::string(*v.ToString()); break;
        // The value keeps its default, which is written as null.
        case sql::typeNull: break;
        case sql::typeBytes: {
            std::string_view b = *v.ToBytes();
            if (auto c = compactJSONContainer(b)) {
                jv.V = sql::RawJSON{std::move(*c)};
            } else {
                jv.V = std::string(b);
            }
            break;
        }
        default:
            // Returns before the append, so a refused value leaves no pair behind.
            return Error::New("unsupported sql value " + v.CSVString() + " and type " + v.GetTypeString());
    }
    KVS.push_back(sql::KV{std::move(key), std::move(jv)});
    return {};
}

}  // namespace vorex::json
