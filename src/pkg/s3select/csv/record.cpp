/*
 * Holds the two shapes of a CSV record behind one interface and writes CSV lines. A set `columns_`
 * marks an input record, whose fields are slices of `fields_` cut at `fieldEnds_`; without it the
 * record is an output row that Set fills in parallel vectors of names and texts. The field
 * accessors hide that difference, so both marshalling methods work on either shape. MarshalCSV
 * leaves the quoting to writeCSVLine, while MarshalJSON goes by the column names.
 */
#include "pkg/s3select/csv/record.h"

#include "base/utf8.h"

namespace vorex::csv {

columnSet::columnSet(std::vector<std::string> n) : names(std::move(n)) {
    index.reserve(names.size());
    // Assignment lets a later duplicate win: names a, b, a give a=2 and b=1.
    for (size_t i = 0; i < names.size(); ++i) index[names[i]] = i;
}

bool validDelim(char c) {
    // Where char is signed, a byte above 0x7F would be negative and pass the `< 0x80` test without
    // this cast.
    auto u = static_cast<unsigned char>(c);
    return u != 0 && u != '"' && u != '\r' && u != '\n' && u < 0x80;
}

namespace {

bool isSpaceRune(uint32_t r) {
    switch (r) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return r >= 0x2000 && r <= 0x200A;
    }
}

bool fieldNeedsQuotes(std::string_view field, char delim) {
    // An empty field stays bare, and the decoding of the first rune below can count on at least
    // one byte.
    if (field.empty()) return false;
    if (field == "\\.") return true;
    for (char c : field) {
        if (c == '\n' || c == '\r' || c == '"' || c == delim) return true;
    }
    std::string_view rest = field;
    Rune r = DecodeRune(rest);
    return isSpaceRune(r.r);
}

}  // namespace

Result<std::string> writeCSVLine(std::span<const std::string_view> fields, char delim) {
    if (!validDelim(delim)) return errInvalidDelim;
    std::string out;
    // One byte per field for delimiters, plus a little room for quotes; more quoting just makes
    // the string grow.
    size_t total = fields.size();
    for (const auto& f : fields) total += f.size();
    out.reserve(total + 8);
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) out += delim;
        std::string_view f = fields[i];
        if (!fieldNeedsQuotes(f, delim)) {
            out += f;
            continue;
        }
        // With a comma as delimiter, the fields a and x"y,z become a,"x""y,z".
        out += '"';
        for (char c : f) {
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
    }
    return out;
}

Record::Record(std::shared_ptr<const columnSet> columns, const std::vector<std::string>& fields)
    : columns_(std::move(columns)) {
    for (const auto& f : fields) {
        fieldBuf_ += f;
        fieldEnds_.push_back(static_cast<uint32_t>(fieldBuf_.size()));
        fieldBuf_ += ',';
    }
    // Set only after the loop, since appending may move the bytes of `fieldBuf_`.
    fields_ = fieldBuf_;
}

std::string_view Record::field(size_t i) const {
    if (!columns_) return csvRecord_[i];
    // Skips the separator after the previous field: a and bc are stored as "a,bc," with ends 1 and
    // 4, so field 1 starts at 2 and is 2 long.
    const size_t start = i == 0 ? 0 : fieldEnds_[i - 1] + 1;
    return fields_.substr(start, fieldEnds_[i] - start);
}

std::optional<size_t> Record::columnPosition(std::string_view name) const {
    if (!columns_) return std::nullopt;
    auto it = columns_->index.find(name);
    if (it == columns_->index.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string_view> Record::fieldAt(size_t pos) const {
    if (!columns_ || pos >= fieldEnds_.size()) return std::nullopt;
    return field(pos);
}

Result<sql::Value> Record::Get(std::string_view name) {
    size_t pos;
    if (columns_) {
        auto it = columns_->index.find(name);
        if (it == columns_->index.end()) return Error::New("column " + std::string(name) + " not found");
        pos = it->second;
    } else {
        // An output record is never read by name; a lookup follows the order of Set.
        size_t i = outNames_.size();
        while (i > 0 && outNames_[i - 1] != name) --i;
        // The search ran from the back, so the latest Set of a repeated name is found, as with the
        // index of input records.
        if (i == 0) return Error::New("column " + std::string(name) + " not found");
        pos = i - 1;
    }
    // With three header names and a record of two fields, the third name has position 2 and gives
    // NULL.
    if (pos >= fieldCount()) return sql::Value::FromNull();
    return sql::Value::FromBytes(std::string(field(pos)));
}

Result<std::string> Record::MarshalCSV(char fieldDelimiter) {
    std::vector<std::string_view> fields;
    fields.reserve(fieldCount());
    for (size_t i = 0; i < fieldCount(); ++i) fields.push_back(field(i));
    return writeCSVLine(fields, fieldDelimiter);
}

Result<std::string> Record::MarshalJSON() {
    const std::vector<std::string>& n = names();
    sql::KVS kvs;
    kvs.reserve(n.size());
    for (size_t i = 0; i < n.size(); ++i) {
        sql::JSONValue v;
        if (i < fieldCount()) v.V = std::string(field(i));
        kvs.push_back(sql::KV{n[i], std::move(v)});
    }
    return sql::MarshalPairsJSON(kvs);
}

Error Record::Replace(sql::KVS) {
    return Error::New("Replace is not supported for CSV");
}

Error Record::Set(std::string_view name, const sql::Value& v) {
    outNames_.emplace_back(name);
    csvRecord_.push_back(v.CSVString());
    return {};
}

void Record::Reset() {
    columns_.reset();
    // Dropped together with `fieldBuf_`, which it may view.
    fields_ = {};
    fieldBuf_.clear();
    fieldEnds_.clear();
    outNames_.clear();
    csvRecord_.clear();
}

}  // namespace vorex::csv
