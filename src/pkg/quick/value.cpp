/*
 * Builds the Value nodes that stand between a JSON or YAML document and typed fields, and decodes
 * scalar nodes into those fields. A decoder checks the node's kind, parses its text where a number
 * is wanted, and writes its output only on success; a null node succeeds and leaves the output as
 * it was. Refusals go through typeMismatch, which names the format, the node and the field path
 * that childPath builds.
 */
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "pkg/quick/record.h"

namespace vorex::quick {
namespace {

const char* formName(Naming n) { return n == Naming::JSON ? "json" : "yaml"; }

// A plain YAML scalar is stored as an untyped string, so 12 qualifies here while the quoted "12"
// does not.
bool isNumberLike(const Value& v) {
    return v.kind == Value::Kind::Number || (v.kind == Value::Kind::String && v.untyped);
}

// Integers in a plain YAML scalar may also be written 0x.. or 0o..; JSON
// numbers are decimal only.
template <class U>
bool parseInteger(std::string_view s, bool allowRadix, U& out) {
    int base = 10;
    // "0x1F" loses its prefix and is parsed as "1F" in base 16, giving 31. The length test leaves
    // a bare "0x" to the decimal path, where parsing stops at the x and fails.
    if (allowRadix && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
        base = s[1] == 'x' ? 16 : 8;
        s.remove_prefix(2);
    }
    // std::from_chars accepts no leading plus sign, so it is dropped here for YAML; JSON text
    // keeps it and is refused.
    if (!s.empty() && s[0] == '+' && allowRadix) s.remove_prefix(1);
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
    // from_chars stops at the first character it cannot use, so the end check refuses "12a" and
    // "1.0"; a number too large for U comes back as an error code.
    return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

Value Value::Null() { return Value(); }

Value Value::Bool(bool b) {
    Value v;
    v.kind = Kind::Bool;
    v.boolean = b;
    return v;
}
// The text is kept unparsed, so the decoder of the target field picks the type and a large 64-bit
// integer loses no digits on the way.
Value Value::Number(std::string text) {
    Value v;
    v.kind = Kind::Number;
    v.text = std::move(text);
    return v;
}
Value Value::String(std::string text) {
    Value v;
    v.kind = Kind::String;
    v.text = std::move(text);
    return v;
}
Value Value::Array() {
    Value v;
    v.kind = Kind::Array;
    return v;
}
Value Value::Object() {
    Value v;
    v.kind = Kind::Object;
    return v;
}

std::string_view Value::Description() const {
    switch (kind) {
        case Kind::Null: return "null";
        case Kind::Bool: return "bool";
        case Kind::Number: return "number";
        case Kind::String: return "string";
        case Kind::Array: return "array";
        case Kind::Object: return "object";
    }
    return "value";
}

// An empty `where` is the document root: "a" under it stays "a", and "b" under "a" becomes "a.b".
std::string childPath(std::string_view where, std::string_view key) {
    if (where.empty()) return std::string(key);
    return fmt::format("{}.{}", where, key);
}

Error typeMismatch(const Value& v, Naming naming, std::string_view where, std::string_view typeName) {
    std::string what(v.Description());
    if (v.kind == Value::Kind::Number) what += " " + v.text;
    if (where.empty()) return Error::New(fmt::format("{}: cannot decode {} into a value of type {}", formName(naming), what, typeName));
    return Error::New(
        fmt::format("{}: cannot decode {} into field \"{}\" of type {}", formName(naming), what, where, typeName));
}

Error decodeString(const Value& v, std::string& out, Naming naming, std::string_view where) {
    if (v.kind == Value::Kind::Null) return {};
    // A plain YAML 12 is still a string node and decodes to "12", while a JSON number is refused.
    if (v.kind != Value::Kind::String) return typeMismatch(v, naming, where, "string");
    out = v.text;
    return {};
}

Error decodeBool(const Value& v, bool& out, Naming naming, std::string_view where) {
    switch (v.kind) {
        case Value::Kind::Null: return {};
        case Value::Kind::Bool: out = v.boolean; return {};
        case Value::Kind::String:
            if (v.untyped) {
                for (const char* t : {"true", "True", "TRUE"}) {
                    if (v.text == t) return out = true, Error();
                }
                for (const char* f : {"false", "False", "FALSE"}) {
                    if (v.text == f) return out = false, Error();
                }
            }
            break;
        default: break;
    }
    return typeMismatch(v, naming, where, "bool");
}

Error decodeSigned(const Value& v, int64_t& out, int64_t min, int64_t max, Naming naming, std::string_view where,
                   std::string_view typeName) {
    if (v.kind == Value::Kind::Null) return {};
    int64_t x = 0;
    // Parsing is done in 64 bits and the field's own range is applied afterwards: with `max` 127,
    // "300" parses but is refused.
    if (!isNumberLike(v) || !parseInteger(v.text, v.untyped, x) || x < min || x > max) {
        return typeMismatch(v, naming, where, typeName);
    }
    out = x;
    return {};
}

Error decodeUnsigned(const Value& v, uint64_t& out, uint64_t max, Naming naming, std::string_view where,
                     std::string_view typeName) {
    if (v.kind == Value::Kind::Null) return {};
    uint64_t x = 0;
    // For an unsigned type from_chars takes no minus sign, so "-1" is refused instead of wrapping
    // round.
    if (!isNumberLike(v) || !parseInteger(v.text, v.untyped, x) || x > max) {
        return typeMismatch(v, naming, where, typeName);
    }
    out = x;
    return {};
}

Error decodeFloat(const Value& v, double& out, Naming naming, std::string_view where, std::string_view typeName) {
    if (v.kind == Value::Kind::Null) return {};
    if (isNumberLike(v) && !v.text.empty()) {
        double x = 0;
        auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), x);
        // from_chars also reads "inf" and "nan", which the finite check turns away.
        if (ec == std::errc() && p == v.text.data() + v.text.size() && std::isfinite(x)) {
            out = x;
            return {};
        }
    }
    return typeMismatch(v, naming, where, typeName);
}

std::string formatFloat(double d) {
    if (!std::isfinite(d)) return "0";
    char buf[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // and adds no terminating NUL; `p` marks the end.
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
    if (ec != std::errc()) return "0";
    return std::string(buf, p);
}

}  // namespace vorex::quick
