/*
 * Writes key-value lists and single values as compact JSON text. appendObject and appendJSON call
 * each other down the nesting and append to one shared string, with jsonQuote and jsonFloat
 * supplying texts and numbers. MarshalPairsJSON walks the whole tree with checkKeys before it
 * writes anything, while JSONText goes straight to writing. A failure at any depth ends the walk,
 * and the partial text is dropped with the caller's local string.
 */
#include "pkg/s3select/sql/record.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/utf8.h"

namespace vorex::sql {

namespace {

// Callers pass code points up to 0x2029, so four hex digits are enough: backslash, u, the digits
// and the NUL take seven of the eight bytes.
void appendUnicodeEscape(std::string& out, unsigned cp) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", cp);
    out += buf;
}

Error appendJSON(std::string& out, const JSONValue& v);

Error appendObject(std::string& out, const KVS& kvs) {
    out += '{';
    for (size_t i = 0; i < kvs.size(); ++i) {
        if (i) out += ',';
        out += jsonQuote(kvs[i].Key);
        out += ':';
        if (Error err = appendJSON(out, kvs[i].Value)) return err;
    }
    out += '}';
    return {};
}

Error appendJSON(std::string& out, const JSONValue& v) {
    struct Visitor {
        std::string& out;
        Error operator()(std::monostate) const {
            out += "null";
            return {};
        }
        Error operator()(bool b) const {
            out += b ? "true" : "false";
            return {};
        }
        Error operator()(int64_t i) const {
            out += std::to_string(i);
            return {};
        }
        Error operator()(double f) const {
            // JSON has no spelling for NaN or infinity, so the message shows the CSV form instead.
            if (!std::isfinite(f)) return Error::New("json: unsupported value: " + Value::FromFloat(f).CSVString());
            out += jsonFloat(f);
            return {};
        }
        Error operator()(const std::string& s) const {
            out += jsonQuote(s);
            return {};
        }
        Error operator()(const RawJSON& r) const {
            out += r.Text;
            return {};
        }
        Error operator()(const KVS& kvs) const { return appendObject(out, kvs); }
        Error operator()(const JSONValue::Array& arr) const {
            out += '[';
            for (size_t i = 0; i < arr.size(); ++i) {
                if (i) out += ',';
                if (Error err = appendJSON(out, arr[i])) return err;
            }
            out += ']';
            return {};
        }
    };
    return std::visit(Visitor{out}, v.V);
}

}  // namespace

std::string jsonQuote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    while (!s.empty()) {
        Rune r = DecodeRune(s);
        std::string_view raw = s.substr(0, r.width);
        s.remove_prefix(r.width);
        // Each `continue` belongs to the while loop, so a character escaped in the switch skips
        // the tests after it.
        switch (r.r) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '<':
            case '>':
            case '&':
            case 0x2028:
            case 0x2029: appendUnicodeEscape(out, r.r); continue;
            default: break;
        }
        // The width test separates a stray byte from a properly encoded U+FFFD, which is three
        // bytes long and is copied as it is.
        if (r.r < 0x20) {
            appendUnicodeEscape(out, r.r);
        } else if (r.r == kRuneError && r.width == 1) {
            out += "\\ufffd";  // a byte that is not UTF-8
        } else {
            out += raw;
        }
    }
    out += '"';
    return out;
}

std::string jsonFloat(double f) {
    char buf[64];
    double a = std::fabs(f);
    // Zero is kept out of the exponent form, which it would otherwise take for being below 1e-6.
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
        std::string s(buf, r.ptr);
        // "1e-07" is written "1e-7": a two-digit exponent loses its leading zero.
        size_t e = s.find('e');
        // Only an exponent of exactly two digits leaves four characters from the 'e' on. "e-07"
        // loses its zero, while "e-10" and "e+21" have another digit at e + 2 and stay.
        if (e != std::string::npos && s.size() - e == 4 && s[e + 2] == '0') {
            s.erase(e + 2, 1);
        }
        return s;
    }
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

namespace {

// Keys are written as they are, so one that JSON cannot hold unescaped fails.
Error checkKeys(const KVS& kvs);

Error checkValueKeys(const JSONValue& v) {
    if (const auto* o = std::get_if<KVS>(&v.V)) return checkKeys(*o);
    if (const auto* a = std::get_if<JSONValue::Array>(&v.V)) {
        for (const auto& e : *a) {
            if (Error err = checkValueKeys(e)) return err;
        }
    }
    return {};
}

Error checkKeys(const KVS& kvs) {
    for (const auto& kv : kvs) {
        for (char c : kv.Key) {
            // Without the cast, bytes from 0x80 on would be negative where char is signed, and
            // keys with non-ASCII letters would fail.
            if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
                return Error::New("invalid character in object key " + jsonQuote(kv.Key));
            }
        }
        if (Error err = checkValueKeys(kv.Value)) return err;
    }
    return {};
}

}  // namespace

Result<std::string> MarshalPairsJSON(const KVS& kvs) {
    // Once this passes, the only escapes jsonQuote can still make in a key are those for <, >, &,
    // U+2028, U+2029 and bytes that are not UTF-8.
    if (Error err = checkKeys(kvs)) return err;
    std::string out;
    if (Error err = appendObject(out, kvs)) return err;
    return out;
}

Result<std::string> JSONText(const JSONValue& v) {
    std::string out;
    if (Error err = appendJSON(out, v)) return err;
    return out;
}

}  // namespace vorex::sql
