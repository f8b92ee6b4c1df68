// Records of the tests: a CSV-like record of named raw fields, a JSON-like
// record built from JSON text, an output record that keeps what is set, and
// a driver that runs a query over records as the select loop does.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/s3select/sql/statement.h"

namespace vorex::sql::testing {

// Fields are looked up by name and handed out as raw bytes, so whether "10" counts as a number or
// a text is left to the query's own inference.
class FieldsRecord : public Record {
public:
    explicit FieldsRecord(std::vector<std::pair<std::string, std::string>> fields) : fields_(std::move(fields)) {}

    // Takes the first field whose name matches exactly, case included, so of two fields with one
    // name the second can't be reached. A missing name is an error here, not NULL.
    Result<Value> Get(std::string_view name) override {
        for (const auto& [k, v] : fields_) {
            if (k == name) return Value::FromBytes(v);
        }
        return Error::New("column " + std::string(name) + " not found");
    }
    Result<std::string> MarshalCSV(char) override { return Error::New("not used"); }
    Result<std::string> MarshalJSON() override { return Error::New("not used"); }
    RawData Raw() const override { return {SelectObjectFormat::CSV, nullptr}; }
    Error Replace(KVS) override { return Error::New("not supported"); }
    Error Set(std::string_view, const Value&) override { return Error::New("not supported"); }

    // Gives names and values in field order, for example "a=1,b=2"; runQuery prints it for a
    // record passed through.
    std::string Text() const {
        std::string s;
        for (const auto& [k, v] : fields_) s += (s.empty() ? "" : ",") + k + "=" + v;
        return s;
    }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

// A CSV-like record whose fields a column list shared between records names
// by position, as CSV input's are: a name the list lacks fails, a field past
// the record's last is NULL. With `offerList` false it hides the list, so that
// only the general evaluator reads it. Counts its Get calls in `gets`.
class ListRecord : public Record {
public:
    ListRecord(std::shared_ptr<const std::vector<std::string>> names, std::vector<std::string> fields,
               bool offerList, std::shared_ptr<int> gets)
        : names_(std::move(names)),
          fields_(std::move(fields)),
          offerList_(offerList),
          gets_(std::move(gets)) {}

    // The count goes up before the lookup, so failed lookups count too. With names a, b, c and
    // fields 1, 2, asking for c gives NULL and asking for d gives an error.
    Result<Value> Get(std::string_view name) override {
        ++*gets_;
        auto pos = columnPosition(name);
        if (!pos) return Error::New("column " + std::string(name) + " not found");
        if (*pos >= fields_.size()) return Value::FromNull();
        return Value::FromBytes(fields_[*pos]);
    }
    Result<std::string> MarshalCSV(char) override { return Error::New("not used"); }
    Result<std::string> MarshalJSON() override { return Error::New("not used"); }
    RawData Raw() const override { return {SelectObjectFormat::CSV, nullptr}; }
    Error Replace(KVS) override { return Error::New("not supported"); }
    Error Set(std::string_view, const Value&) override { return Error::New("not supported"); }

    // The list's address is its identity: records built on the same shared list return the same
    // id, so a position found for one holds for the others.
    const void* columnListId() const override { return offerList_ ? names_.get() : nullptr; }
    // Shares ownership, so a caller that keeps the result also keeps the list alive and its
    // address from being reused.
    std::shared_ptr<const void> columnList() const override { return offerList_ ? names_ : nullptr; }
    // Answers even when the list is hidden, because Get depends on it. The position may lie past
    // this record's own fields.
    std::optional<size_t> columnPosition(std::string_view name) const override {
        for (size_t i = 0; i < names_->size(); ++i) {
            if ((*names_)[i] == name) return i;
        }
        return std::nullopt;
    }
    // The view points into fields_ and is good only while this record lives. Reads made here leave
    // the Get count alone, which lets a test tell the two ways of reading apart.
    std::optional<std::string_view> fieldAt(size_t pos) const override {
        if (pos >= fields_.size()) return std::nullopt;
        return fields_[pos];
    }

    std::string Text() const {
        std::string s;
        for (const auto& f : fields_) s += (s.empty() ? "" : ",") + f;
        return s;
    }

private:
    std::shared_ptr<const std::vector<std::string>> names_;
    std::vector<std::string> fields_;
    bool offerList_;
    // Shared so that copies of a record add to one counter; runQuery works on its own vector of
    // records, and the test still sees the total.
    std::shared_ptr<int> gets_;
};

inline JSONValue toJSONValue(const nlohmann::ordered_json& j) {
    if (j.is_null()) return {};
    if (j.is_boolean()) return {j.get<bool>()};
    if (j.is_number()) return {j.get<double>()};  // JSON input gives every number as a double
    if (j.is_string()) return {j.get<std::string>()};
    if (j.is_array()) {
        JSONValue::Array a;
        for (const auto& e : j) a.push_back(toJSONValue(e));
        return {std::move(a)};
    }
    // Whatever got past the checks above is treated as an object. ordered_json iterates in
    // insertion order, so {"b":1,"a":2} keeps b before a.
    KVS kvs;
    for (const auto& [k, v] : j.items()) kvs.push_back(KV{k, toJSONValue(v)});
    return {std::move(kvs)};
}

// Get is refused, so values have to be reached through the pairs that Raw points to.
class PairsRecord : public Record {
public:
    explicit PairsRecord(KVS kvs, SelectObjectFormat format = SelectObjectFormat::JSON)
        : kvs_(std::move(kvs)), format_(format) {}
    // The text must hold an object at the top: std::get throws for an array or a scalar, and parse
    // throws on malformed JSON.
    static PairsRecord FromJSON(const std::string& text) {
        return PairsRecord(std::get<KVS>(toJSONValue(nlohmann::ordered_json::parse(text)).V));
    }

    Result<Value> Get(std::string_view) override { return Error::New("not implemented here"); }
    Result<std::string> MarshalCSV(char) override { return Error::New("not used"); }
    Result<std::string> MarshalJSON() override { return JSONText(JSONValue{kvs_}); }
    // Points at the member itself, so a later Replace shows through the pointer, and moving or
    // destroying the record makes it stale.
    RawData Raw() const override { return {format_, &kvs_}; }
    Error Replace(KVS kvs) override {
        kvs_ = std::move(kvs);
        return {};
    }
    Error Set(std::string_view, const Value&) override { return Error::New("not supported"); }

private:
    KVS kvs_;
    SelectObjectFormat format_;
};

// Keeps each field set as "name=<Repr>".
class OutputRecord : public Record {
public:
    Result<Value> Get(std::string_view) override { return Error::New("not used"); }
    Result<std::string> MarshalCSV(char) override { return Error::New("not used"); }
    Result<std::string> MarshalJSON() override { return Error::New("not used"); }
    RawData Raw() const override { return {SelectObjectFormat::JSON, nullptr}; }
    Error Replace(KVS) override { return Error::New("not supported"); }
    // Appends without looking for an equal name, so a column set twice appears twice, in the order
    // of the calls.
    Error Set(std::string_view name, const Value& v) override {
        fields.emplace_back(std::string(name), v);
        return {};
    }
    std::string Text() const {
        std::string s;
        for (const auto& [k, v] : fields) s += (s.empty() ? "" : ",") + k + "=" + v.Repr();
        return s;
    }
    std::vector<std::pair<std::string, Value>> fields;
};

// The rows of `query` over `records` ("input" for a record passed through by
// SELECT *), or "error: <message>" at the first failure.
template <class R>
std::vector<std::string> runQuery(const std::string& query, std::vector<R> records,
                                  const std::string& format = "csv") {
    auto st = ParseSelectStatement(query);
    if (!st.ok()) return {"error: " + st.err().Message()};
    std::vector<std::string> rows;
    for (auto& rec : records) {
        // Asked before a record is touched, so nothing after the limit can add a row or an error.
        if ((*st)->LimitReached()) break;
        if (Error err = (*st)->EvalFrom(format, rec)) {
            // Rows gathered before the failure stay in front of the error text, so a test can see
            // how far the query got.
            rows.push_back("error: " + err.Message());
            return rows;
        }
        // Aggregated queries only feed the record in here; their single output row is made after
        // the loop.
        if ((*st)->IsAggregated()) {
            if (Error err = (*st)->AggregateRow(rec)) {
                rows.push_back("error: " + err.Message());
                return rows;
            }
            continue;
        }
        OutputRecord out;
        auto r = (*st)->Eval(rec, out);
        if (!r.ok()) {
            rows.push_back("error: " + r.err().Message());
            return rows;
        }
        // A null result means the record yields no row.
        if (!*r) continue;
        if (*r == &rec) {
            // Chosen at compile time because PairsRecord has no Text, so an ordinary if would not
            // compile.
            if constexpr (std::is_same_v<R, PairsRecord>) {
                rows.push_back("input " + *rec.MarshalJSON());
            } else {
                rows.push_back("input " + rec.Text());
            }
        } else {
            rows.push_back(out.Text());
        }
    }
    // Also reached when there were no records at all, so an aggregate over empty input still
    // reports its result.
    if ((*st)->IsAggregated() && !(*st)->LimitReached()) {
        OutputRecord out;
        if (Error err = (*st)->AggregateResult(out)) {
            rows.push_back("error: " + err.Message());
        } else {
            rows.push_back(out.Text());
        }
    }
    return rows;
}

// Pairs names with values up to the shorter of the two. With names a, b and row {1}, b is absent
// and Get fails on it; values beyond the names are dropped.
inline std::vector<FieldsRecord> csvRows(const std::vector<std::string>& names,
                                         const std::vector<std::vector<std::string>>& rows) {
    std::vector<FieldsRecord> out;
    for (const auto& r : rows) {
        std::vector<std::pair<std::string, std::string>> f;
        for (size_t i = 0; i < r.size() && i < names.size(); ++i) f.emplace_back(names[i], r[i]);
        out.emplace_back(std::move(f));
    }
    return out;
}

inline std::vector<PairsRecord> jsonRows(const std::vector<std::string>& texts) {
    std::vector<PairsRecord> out;
    for (const auto& t : texts) out.push_back(PairsRecord::FromJSON(t));
    return out;
}

}  // namespace vorex::sql::testing
