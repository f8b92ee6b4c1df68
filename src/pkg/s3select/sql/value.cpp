/*
 * Implements the tagged value that expressions work on, its output texts, and the readings of raw
 * text as numbers or booleans. The setters change the kind and its payload together, and the
 * getters check the kind before they hand out a payload, so a leftover payload of an earlier kind
 * is not seen. STRING and BYTES share one text member and are told apart by the kind alone. The
 * readings return none on failure and leave the value as it was; turning a value into the kind
 * that was read is up to the caller.
 */
#include "pkg/s3select/sql/value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/strings.h"

namespace vorex::sql {

Value Value::FromNull() {
    Value v;
    v.setNull();
    return v;
}
Value Value::FromBool(bool b) {
    Value v;
    v.setBool(b);
    return v;
}
Value Value::FromString(std::string s) {
    Value v;
    v.setString(std::move(s));
    return v;
}
Value Value::FromInt(int64_t i) {
    Value v;
    v.setInt(i);
    return v;
}
Value Value::FromFloat(double f) {
    Value v;
    v.setFloat(f);
    return v;
}
Value Value::FromTimestamp(const Timestamp& t) {
    Value v;
    v.setTimestamp(t);
    return v;
}
Value Value::FromBytes(std::string b) {
    Value v;
    v.setBytes(std::move(b));
    return v;
}

std::string Value::GetTypeString() const {
    switch (vType_) {
        case typeNull: return "NULL";
        case typeBool: return "BOOL";
        case typeString: return "STRING";
        case typeInt: return "INT";
        case typeFloat: return "FLOAT";
        case typeTimestamp: return "TIMESTAMP";
        case typeBytes: return "BYTES";
        default: return "--";
    }
}

std::optional<int64_t> Value::ToInt() const {
    if (vType_ == typeInt) return i_;
    return std::nullopt;
}
// An INT beyond 2^53 may be rounded here: 9007199254740993 becomes 9007199254740992. Callers that
// need exact integers must use ToInt.
std::optional<double> Value::ToFloat() const {
    if (vType_ == typeFloat) return f_;
    if (vType_ == typeInt) return static_cast<double>(i_);
    return std::nullopt;
}
// None for BYTES, although the text is in the same member: raw input has to be given a kind first.
std::optional<std::string_view> Value::ToString() const {
    if (vType_ == typeString) return std::string_view(s_);
    return std::nullopt;
}
std::optional<bool> Value::ToBool() const {
    if (vType_ == typeBool) return b_;
    return std::nullopt;
}
std::optional<Timestamp> Value::ToTimestamp() const {
    if (vType_ == typeTimestamp) return t_;
    return std::nullopt;
}
std::optional<std::string_view> Value::ToBytes() const {
    if (vType_ == typeBytes) return std::string_view(s_);
    return std::nullopt;
}

// Clearing s_ ends the use of views taken earlier from ToString or ToBytes, as in the other
// setters that clear it.
void Value::setNull() {
    vType_ = typeNull;
    s_.clear();
}
void Value::setBool(bool b) {
    vType_ = typeBool;
    b_ = b;
    s_.clear();
}
// Takes the text by value, so a caller can pass a copy of this value's own text, as the conversion
// from BYTES to STRING does.
void Value::setString(std::string s) {
    vType_ = typeString;
    s_ = std::move(s);
}
void Value::setInt(int64_t i) {
    vType_ = typeInt;
    i_ = i;
    s_.clear();
}
void Value::setFloat(double f) {
    vType_ = typeFloat;
    f_ = f;
    s_.clear();
}
void Value::setTimestamp(const Timestamp& t) {
    vType_ = typeTimestamp;
    t_ = t;
    s_.clear();
}
void Value::setBytes(std::string b) {
    vType_ = typeBytes;
    s_ = std::move(b);
}

// Kinds are compared first, so INT 5 and FLOAT 5 differ. Two NULLs are the same, while a FLOAT NaN
// differs even from itself.
bool Value::samePayload(const Value& o) const {
    if (vType_ != o.vType_) return false;
    switch (vType_) {
        case typeBool: return b_ == o.b_;
        case typeString:
        case typeBytes: return s_ == o.s_;
        case typeInt: return i_ == o.i_;
        case typeFloat: return f_ == o.f_;
        case typeTimestamp: return t_ == o.t_;
        default: return true;
    }
}

std::string formatFloat(double f) {
    // NaN and the infinities are handled first because their texts have no exponent to read below.
    if (std::isnan(f)) return "NaN";
    if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
    char buf[64];
    // Without a precision, to_chars writes the shortest digits that read back as f. The exponent
    // of that text picks the form: 1234.5 gives "1.2345e+03", exponent 3, and is written as
    // "1234.5", while 1000000 gives "1e+06" and stays so.
    auto sci = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
    int exp = std::atoi(std::string(s.substr(s.find('e') + 1)).c_str());
    if (exp < -4 || exp >= 6) return std::string(s);
    // Overwrites buf, which s points into, so s must not be used from here on. The exponent range
    // keeps the fixed text well within the buffer.
    auto fixed = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
    return std::string(buf, fixed.ptr);
}

// NULL and an empty string both come out as empty text, so the output does not tell them apart.
std::string Value::CSVString() const {
    switch (vType_) {
        case typeNull: return "";
        case typeBool: return b_ ? "true" : "false";
        case typeString:
        case typeBytes: return s_;
        case typeInt: return std::to_string(i_);
        case typeFloat: return formatFloat(f_);
        case typeTimestamp: return FormatSQLTimestamp(t_);
        default: return "CSV serialization not implemented for this type";
    }
}

std::string Value::Repr() const {
    switch (vType_) {
        case typeNull: return ":NULL";
        case typeString:
        case typeBytes: return "\"" + s_ + "\":" + GetTypeString();
        case typeTimestamp: return FormatSQLTimestamp(t_) + ":TIMESTAMP";
        case typeBool:
        case typeInt:
        case typeFloat: return CSVString() + ":" + GetTypeString();
        default: return CSVString() + ":INVALID";
    }
}

Value floatToValue(double x) {
    // [-2^63, 2^63): the integral doubles that a 64-bit integer holds.
    constexpr double kTwo63 = 9223372036854775808.0;
    double whole;
    // The upper bound is exclusive because 2^63 itself does not fit and casting it would be
    // undefined, while -2^63 fits exactly. So 3.0 becomes INT 3, -0.0 becomes INT 0, and 2.5 and
    // 1e19 stay FLOAT.
    if (std::isfinite(x) && std::modf(x, &whole) == 0 && whole >= -kTwo63 && whole < kTwo63) {
        return Value::FromInt(static_cast<int64_t>(whole));
    }
    return Value::FromFloat(x);
}

// Inference tries these readings on every raw field an operation meets, and
// most text fields fail them: the failures must cost no allocation.
std::optional<int64_t> bytesToInt(const Value& v) {
    // The kind check comes first because ToBytes returns none for other kinds and is dereferenced
    // unchecked.
    if (v.Type() != typeBytes) return std::nullopt;
    return bytesToInt(*v.ToBytes());
}

std::optional<double> bytesToFloat(const Value& v) {
    if (v.Type() != typeBytes) return std::nullopt;
    return bytesToFloat(*v.ToBytes());
}

std::optional<int64_t> bytesToInt(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Longer texts, including those with many leading zeros, take the checked loop below.
    if (s.size() <= 18) {
        // Below 10^18: no overflow to watch for.
        uint64_t n = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + static_cast<uint64_t>(c - '0');
        }
        return neg ? static_cast<int64_t>(uint64_t{0} - n) : static_cast<int64_t>(n);
    }
    // The magnitude in unsigned arithmetic, up to 2^63 for the most negative value.
    const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<uint64_t>(c - '0');
        // Tests n * 10 + d <= limit without computing a product that could overflow. With n =
        // 922337203685477580 and a positive sign, d = 7 still passes and d = 8 fails; with a minus
        // sign d = 8 passes too, which is the most negative value.
        if (n > (limit - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    // Negating in unsigned arithmetic also works for a magnitude of 2^63, which has no positive
    // int64_t.
    return neg ? static_cast<int64_t>(uint64_t{0} - n) : static_cast<int64_t>(n);
}

std::optional<double> bytesToFloat(std::string_view s) {
    // Used only for the checks; ParseFloat gets s with its sign.
    std::string_view unsigned_ = s;
    if (!unsigned_.empty() && (unsigned_[0] == '+' || unsigned_[0] == '-')) unsigned_.remove_prefix(1);
    // Plain decimal only: no hexadecimal form, no digit separators.
    if (unsigned_.size() >= 2 && unsigned_[0] == '0' && (unsigned_[1] == 'x' || unsigned_[1] == 'X')) {
        return std::nullopt;
    }
    if (s.find('_') != std::string_view::npos) return std::nullopt;
    if (unsigned_.empty()) return std::nullopt;
    char c = unsigned_[0];
    // A cheap look at the first character spares most words the full parse: "London" stops here,
    // while "New York" passes because of 'N' and is left to ParseFloat. The letters let inf and
    // nan through.
    bool plausible = (c >= '0' && c <= '9') || c == '.' || c == 'i' || c == 'I' || c == 'n' || c == 'N';
    if (!plausible) return std::nullopt;
    auto r = ParseFloat(s, 64);
    if (!r.ok()) return std::nullopt;
    return *r;
}

std::optional<bool> bytesToBool(const Value& v) {
    // A value of another kind reads as empty text, which matches nothing and gives none.
    std::string s = ToLower(v.ToBytes().value_or(std::string_view()));
    if (s == "t" || s == "true") return true;
    if (s == "f" || s == "false") return false;
    return std::nullopt;
}

}  // namespace vorex::sql
