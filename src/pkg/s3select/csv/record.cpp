#include "pkg/s3select/csv/record.h"

#include "base/utf8.h"

namespace vorex::csv {

columnSet::columnSet(std::vector<std::string> n) : names(std::move(n)) {
    index.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) index[names[i]] = i;
}

bool validDelim(char c) {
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

Result<std::string> writeCSVLine(std::span<const std::string> fields, char delim) {
    if (!validDelim(delim)) return errInvalidDelim;
    std::string out;
    size_t total = fields.size();
    for (const auto& f : fields) total += f.size();
    out.reserve(total + 8);
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) out += delim;
        const std::string& f = fields[i];
        if (!fieldNeedsQuotes(f, delim)) {
            out += f;
            continue;
        }
        out += '"';
        for (char c : f) {
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
    }
    return out;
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
        if (i == 0) return Error::New("column " + std::string(name) + " not found");
        pos = i - 1;
    }
    if (pos >= csvRecord_.size()) return sql::Value::FromNull();
    return sql::Value::FromBytes(csvRecord_[pos]);
}

Result<std::string> Record::MarshalCSV(char fieldDelimiter) {
    return writeCSVLine(csvRecord_, fieldDelimiter);
}

Result<std::string> Record::MarshalJSON() {
    const std::vector<std::string>& n = names();
    sql::KVS kvs;
    kvs.reserve(n.size());
    for (size_t i = 0; i < n.size(); ++i) {
        sql::JSONValue v;
        if (i < csvRecord_.size()) v.V = csvRecord_[i];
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
    outNames_.clear();
    csvRecord_.clear();
}

}  // namespace vorex::csv
