// S3 Select query texts and raw field texts from outside. Any text either
// parses or fails with a message; a parsed query survives its checks and the
// text forms of its paths, and a statement runs over a few records of raw
// fields and of JSON pairs to its end or to an error. Over records that name
// their fields by a column list, as CSV input does, a statement gives the
// same rows and errors as over the same records with the list hidden (the
// fast comparisons agree with the general evaluator). The same bytes as a
// field: every reading and operation against a few values fails cleanly or
// gives a value, and a text that reads as a timestamp formats back to the
// same timestamp.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/s3select/select_error.h"
#include "pkg/s3select/sql/parser.h"
#include "pkg/s3select/sql/statement.h"
#include "pkg/s3select/sql/value.h"

namespace {

namespace sql = vorex::sql;

// Queries beyond this are cut: the parser is linear, longer inputs only slow the run.
constexpr size_t kMaxQuery = 1 << 16;

// A record of raw fields (as CSV input gives), or of JSON pairs.
class fuzzRecord final : public sql::Record {
public:
    explicit fuzzRecord(bool json) : json_(json) {
        using V = sql::JSONValue;
        sql::KVS inner{{"b", V{V::Array{V{1.0}, V{std::string("x<y")}, V{}}}}, {"c", V{int64_t{-7}}}};
        pairs_ = {{"a", V{std::move(inner)}}, {"n", V{2.5}}, {"t", V{std::string("2019-03-02T10:30+05:30")}},
                  {"_1", V{true}}};
    }
    vorex::Result<sql::Value> Get(std::string_view name) override {
        if (name == "a" || name == "_1") return sql::Value::FromBytes("10");
        if (name == "b" || name == "_2") return sql::Value::FromBytes("2019T");
        if (name == "c" || name == "_3") return sql::Value::FromBytes("abc%");
        return vorex::Error::New("no such column");
    }
    vorex::Result<std::string> MarshalCSV(char) override { return std::string(); }
    vorex::Result<std::string> MarshalJSON() override { return sql::JSONText(sql::JSONValue{pairs_}); }
    RawData Raw() const override {
        return json_ ? RawData{sql::SelectObjectFormat::JSON, &pairs_} : RawData{sql::SelectObjectFormat::CSV, nullptr};
    }
    vorex::Error Replace(sql::KVS kvs) override {
        pairs_ = std::move(kvs);
        return {};
    }
    vorex::Error Set(std::string_view, const sql::Value& v) override {
        (void)v.CSVString();
        return {};
    }

private:
    bool json_;
    sql::KVS pairs_;
};

void runStatement(std::string_view q, bool json) {
    auto st = sql::ParseSelectStatement(q);
    if (!st.ok()) {
        if (!st.err().As<vorex::s3select::SelectError>()) std::abort();
        return;
    }
    for (int i = 0; i < 3 && !(*st)->LimitReached(); ++i) {
        fuzzRecord rec(json);
        if ((*st)->EvalFrom(json ? "json" : "csv", rec)) return;
        if ((*st)->IsAggregated()) {
            if ((*st)->AggregateRow(rec)) return;
            continue;
        }
        fuzzRecord out(true);
        auto r = (*st)->Eval(rec, out);
        if (!r.ok()) return;
        if (*r) (void)(*r)->MarshalJSON();
    }
    if ((*st)->IsAggregated()) {
        fuzzRecord out(true);
        (void)(*st)->AggregateResult(out);
    }
}

// Fields named by the positional column list _1 ... _8; the last name has no field (NULL).
class listRecord final : public sql::Record {
public:
    listRecord(int row, bool offerList) : row_(row), offerList_(offerList) {}
    vorex::Result<sql::Value> Get(std::string_view name) override {
        auto pos = columnPosition(name);
        if (!pos) return vorex::Error::New("column " + std::string(name) + " not found");
        auto text = fieldAt(*pos);
        if (!text) return sql::Value::FromNull();
        return sql::Value::FromBytes(std::string(*text));
    }
    vorex::Result<std::string> MarshalCSV(char) override { return std::string(); }
    vorex::Result<std::string> MarshalJSON() override { return std::string(); }
    RawData Raw() const override { return RawData{sql::SelectObjectFormat::CSV, nullptr}; }
    vorex::Error Replace(sql::KVS) override { return vorex::Error::New("not supported"); }
    vorex::Error Set(std::string_view name, const sql::Value& v) override {
        set += std::string(name) + "=" + v.Repr() + ";";
        return {};
    }
    const void* columnListId() const override { return offerList_ ? names().get() : nullptr; }
    std::shared_ptr<const void> columnList() const override { return offerList_ ? names() : nullptr; }
    std::optional<size_t> columnPosition(std::string_view name) const override {
        const auto& n = *names();
        for (size_t i = 0; i < n.size(); ++i) {
            if (n[i] == name) return i;
        }
        return std::nullopt;
    }
    std::optional<std::string_view> fieldAt(size_t pos) const override {
        static const char* const rows[2][7] = {
            {"10", "-2.5", "abc", "", "1e3", "9223372036854775808", " 7"},
            {"-0", "nan", "ABC", "x", "+4", "-9223372036854775808", "0x1F"},
        };
        if (pos >= 7) return std::nullopt;
        return std::string_view(rows[row_][pos]);
    }
    std::string set;

private:
    static const std::shared_ptr<const std::vector<std::string>>& names() {
        static const auto n = std::make_shared<const std::vector<std::string>>(
            std::vector<std::string>{"_1", "_2", "_3", "_4", "_5", "_6", "_7", "_8"});
        return n;
    }
    int row_;
    bool offerList_;
};

// What a statement gives over both rows: output fields, passes and errors.
std::string listTranscript(std::string_view q, bool offerList) {
    auto st = sql::ParseSelectStatement(q);
    if (!st.ok()) return "parse";
    std::string out;
    for (int i = 0; i < 2 && !(*st)->LimitReached(); ++i) {
        listRecord rec(i, offerList);
        if (vorex::Error err = (*st)->EvalFrom("csv", rec)) return out + "from:" + err.Message();
        if ((*st)->IsAggregated()) {
            if (vorex::Error err = (*st)->AggregateRow(rec)) return out + "agg:" + err.Message();
            continue;
        }
        listRecord o(0, false);
        auto r = (*st)->Eval(rec, o);
        if (!r.ok()) return out + "eval:" + r.err().Message();
        out += *r == nullptr ? "-|" : (*r == &rec ? "*|" : o.set + "|");
    }
    if ((*st)->IsAggregated()) {
        listRecord o(0, false);
        vorex::Error err = (*st)->AggregateResult(o);
        out += err ? "result:" + err.Message() : o.set;
    }
    return out;
}

void queryTexts(std::string_view q) {
    auto sel = sql::Parse(q);
    if (!sel.ok()) {
        if (sel.err().Message().empty()) std::abort();
        return;
    }
    const sql::Select& s = **sel;
    if (!s.Expression || !s.From || !s.From->Table || !s.From->Table->BaseKey) std::abort();
    (void)sql::checkTableName(*s.From);
    auto limit = sql::parseLimit(s);
    if (limit.ok() && *limit < -1) std::abort();
    (void)s.From->Table->String();
    (void)s.From->HasKeypath();
    runStatement(q, false);
    runStatement(q, true);
    // The clock's reading differs between the two runs.
    std::string upper(q);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper.find("UTCNOW") != std::string::npos) return;
    if (listTranscript(q, true) != listTranscript(q, false)) std::abort();
}

void fieldTexts(std::string_view text) {
    sql::Value field = sql::Value::FromBytes(std::string(text));
    (void)sql::bytesToInt(field);
    (void)sql::bytesToFloat(field);
    (void)sql::bytesToBool(field);
    const sql::Value others[] = {
        sql::Value::FromInt(-1), sql::Value::FromInt(0), sql::Value::FromFloat(0.5), sql::Value::FromBool(true),
        sql::Value::FromString("x"), sql::Value::FromNull(), sql::Value::FromBytes("7"),
    };
    for (const auto& other : others) {
        for (const char* op : {"<", "="}) {
            sql::Value a = field, b = other;
            (void)sql::compareOp(a, op, b);
            (void)a.CSVString();
        }
        for (const char* op : {"+", "/", "%"}) {
            sql::Value a = field, b = other;
            if (!sql::arithOp(a, op, b)) (void)a.CSVString();
        }
        sql::Value r = other, v = field;
        (void)sql::minmax(r, v, true, false);
    }
    auto ts = sql::parseSQLTimestamp(text);
    if (ts.ok()) {
        auto back = sql::parseSQLTimestamp(sql::FormatSQLTimestamp(*ts));
        if (!back.ok() || !(*back == *ts)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size < kMaxQuery ? size : kMaxQuery);
    queryTexts(text);
    fieldTexts(text);
    return 0;
}
