// Value: the result of every SQL expression and the form in which records
// hand their fields to the evaluator.
//
// A value has a kind (`vType`) and a payload. BYTES is raw input text (a CSV
// field, the JSON text of a nested object or array) with no fixed meaning:
// the operation that meets one converts it in place to the kind it needs
// (the infer* functions). So do the operations below: comparison may convert
// its BYTES operands, arithmetic stores its result in its left operand. A
// value belongs to the evaluation that made it, which is what makes this safe.
//
// Thread safety: a value is used by one evaluation at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "pkg/s3select/sql/timestamp.h"

namespace vorex::sql {

// The kind codes.
enum ValueType : int {
    typeNone = 0,  // never the result of an evaluation; named "--" in messages
    typeNull = 1,
    typeBool = 2,
    typeString = 3,
    typeInt = 4,
    typeFloat = 5,
    typeTimestamp = 6,
    typeBytes = 7,
};

class Value {
public:
    Value() = default;

    static Value FromNull();
    static Value FromBool(bool b);
    static Value FromString(std::string s);
    static Value FromInt(int64_t i);
    static Value FromFloat(double f);
    static Value FromTimestamp(const Timestamp& t);
    static Value FromBytes(std::string b);

    int Type() const { return vType_; }
    // "NULL", "BOOL", "STRING", "INT", "FLOAT", "TIMESTAMP", "BYTES", or "--".
    std::string GetTypeString() const;
    bool IsNull() const { return vType_ == typeNull; }

    // The payload when the value is of that kind, none otherwise; no
    // conversion across kinds, except that ToFloat also takes an INT. The
    // views stay valid while the value is unchanged.
    std::optional<int64_t> ToInt() const;
    std::optional<double> ToFloat() const;
    std::optional<std::string_view> ToString() const;
    std::optional<bool> ToBool() const;
    std::optional<Timestamp> ToTimestamp() const;
    std::optional<std::string_view> ToBytes() const;

    // Replace kind and payload in place.
    void setNull();
    void setBool(bool b);
    void setString(std::string s);
    void setInt(int64_t i);
    void setFloat(double f);
    void setTimestamp(const Timestamp& t);
    void setBytes(std::string b);

    // The value as output text (CSV fields, and the texts of CAST).
    std::string CSVString() const;
    // A diagnostic text with the kind name (":NULL", "\"a\":STRING", "5:INT").
    std::string Repr() const;

    // Same kind and equal payload (no inference; timestamps by instant and zone).
    bool samePayload(const Value& o) const;

private:
    int vType_ = typeNone;
    // The payload of the current kind; the others are unused.
    bool b_ = false;
    int64_t i_ = 0;
    double f_ = 0;
    std::string s_;  // STRING and BYTES
    Timestamp t_;
};

// INT when x has no fractional part (and fits 64 bits), else FLOAT.
Value floatToValue(double x);

// The text of a double as output: the shortest decimal that reads back,
// in exponent form (1e+06) below 1e-4 and from 1e6 on; NaN, +Inf, -Inf.
std::string formatFloat(double f);

// Readings of a BYTES payload; any other kind fails. No blanks allowed.
std::optional<int64_t> bytesToInt(const Value& v);   // base-10, optional sign
std::optional<double> bytesToFloat(const Value& v);  // decimal, inf, infinity, nan; no hex
std::optional<bool> bytesToBool(const Value& v);     // t, true, f, false in any case
// The same readings of raw text.
std::optional<int64_t> bytesToInt(std::string_view s);
std::optional<double> bytesToFloat(std::string_view s);

// The comparison operators; "!=" and "<>" are one.
enum class CmpOp { Lt, Eq, Gt, Ne, Le, Ge };
// The operator written `op`, or none.
std::optional<CmpOp> cmpOpOf(std::string_view op);

// a <op> b; IEEE rules for doubles: every comparison with NaN is false except !=.
template <class T>
bool ordered(const T& a, CmpOp op, const T& b) {
    switch (op) {
        case CmpOp::Lt: return a < b;
        case CmpOp::Eq: return a == b;
        case CmpOp::Gt: return a > b;
        case CmpOp::Ne: return a != b;
        case CmpOp::Le: return a <= b;
        case CmpOp::Ge: return a >= b;
    }
    return false;
}

// BYTES becomes INT or FLOAT; else InvalidDataType ("Could not convert %s to
// a number"). Other kinds stay as they are.
Error inferTypeForArithOp(Value& v);
// Gives BYTES operands of a comparison the kind of the other side (or a
// shared kind when both are BYTES). Failures are plain errors.
Error inferTypesForCmp(Value& a, Value& b);
// STRING or BYTES becomes TIMESTAMP, or the parse error is returned; other
// kinds stay as they are.
Error inferTypeAsTimestamp(Value& v);

// a <op> b for op "<", "=", ">", "!=", "<>", "<=", ">="; may convert BYTES
// operands in place. Failures are plain errors.
Result<bool> compareOp(Value& a, std::string_view op, Value& b);
// a = a <op> b for op "+", "-", "*", "/", "%". On failure a may have changed
// (a zero divisor leaves a zero of the result kind).
Error arithOp(Value& a, std::string_view op, Value& b);
// The running maximum (isMax) or minimum r updated with v; isFirst copies v.
Error minmax(Value& r, Value& v, bool isMax, bool isFirst);

}  // namespace vorex::sql
