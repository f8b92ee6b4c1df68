// Inference, comparison, arithmetic and the running minimum and maximum.
#include <cmath>
#include <string>

#include "pkg/s3select/sql/errors.h"
#include "pkg/s3select/sql/value.h"

namespace vorex::sql {

namespace {

const char* const kMismatched = "cannot perform arithmetic on mismatched types";
const char* const kDifferentTypes = "cannot compare values of different types";
const char* const kDivideByZero = "cannot divide by 0";

// Returns a copy, so the text outlives a setter that replaces or clears the value's own. For kinds
// other than BYTES it is empty.
std::string bytesText(const Value& v) { return std::string(v.ToBytes().value_or(std::string_view())); }

Error notANumber(const Value& v) { return Error::New("Could not convert " + bytesText(v) + " to a number"); }

bool isNumeric(const Value& v) { return v.Type() == typeInt || v.Type() == typeFloat; }

// Turns the BYTES value v into INT when it reads as an integer, else FLOAT
// when it reads as a float; false (v unchanged) when it reads as neither.
bool bytesToNumber(Value& v) {
    // Integers go first so that they stay exact: "5" becomes INT 5 and "5.0" FLOAT 5. An integer
    // too large for 64 bits, such as "9223372036854775808", fails here and becomes a FLOAT.
    if (auto i = bytesToInt(v)) {
        v.setInt(*i);
        return true;
    }
    if (auto f = bytesToFloat(v)) {
        v.setFloat(*f);
        return true;
    }
    return false;
}

// Gives the BYTES value v the kind of a comparison partner of kind `other`.
Error inferBytesFor(Value& v, int other) {
    switch (other) {
        case typeBool:
            if (auto b = bytesToBool(v)) {
                v.setBool(*b);
                return {};
            }
            return Error::New("Could not convert " + bytesText(v) + " to a boolean");
        case typeString:
            v.setString(bytesText(v));
            return {};
        case typeInt:
        case typeFloat:
            return bytesToNumber(v) ? Error() : notANumber(v);
        // NULL and TIMESTAMP partners end here: raw text is not converted to either of them.
        default:
            return Error::New(kDifferentTypes);
    }
}

// Expects a to be INT and op to be one of the five operators, both checked by arithOp; whatever is
// not "+", "-", "*" or "/" is computed as a remainder.
Error intArithOp(Value& a, std::string_view op, int64_t y) {
    int64_t x = *a.ToInt();
    // Two's-complement wrap-around through unsigned arithmetic.
    auto ux = static_cast<uint64_t>(x), uy = static_cast<uint64_t>(y);
    if (op == "+") {
        a.setInt(static_cast<int64_t>(ux + uy));
    } else if (op == "-") {
        a.setInt(static_cast<int64_t>(ux - uy));
    } else if (op == "*") {
        a.setInt(static_cast<int64_t>(ux * uy));
    } else if (y == 0) {
        a.setInt(0);
        return Error::New(kDivideByZero);
    } else if (y == -1) {
        // x / -1 overflows for the most negative x, which stays itself.
        a.setInt(op == "/" ? static_cast<int64_t>(uint64_t{0} - ux) : 0);
    } else {
        // With divisors 0 and -1 handled above, this cannot overflow. Both operations truncate
        // toward zero: -7 / 2 is -3 and -7 % 2 is -1.
        a.setInt(op == "/" ? x / y : x % y);
    }
    return {};
}

Error floatArithOp(Value& a, std::string_view op, double y) {
    double x = *a.ToFloat();
    if (op == "+") {
        a.setFloat(x + y);
    } else if (op == "-") {
        a.setFloat(x - y);
    } else if (op == "*") {
        a.setFloat(x * y);
    } else if (y == 0) {
        a.setFloat(0);
        return Error::New(kDivideByZero);
    } else {
        // fmod takes the sign of the dividend, as the integer remainder does: -7.5 % 2 is -1.5.
        a.setFloat(op == "/" ? x / y : std::fmod(x, y));
    }
    return {};
}

}  // namespace

std::optional<CmpOp> cmpOpOf(std::string_view op) {
    if (op == "<") return CmpOp::Lt;
    if (op == "=") return CmpOp::Eq;
    if (op == ">") return CmpOp::Gt;
    if (op == "!=" || op == "<>") return CmpOp::Ne;
    if (op == "<=") return CmpOp::Le;
    if (op == ">=") return CmpOp::Ge;
    return std::nullopt;
}

Error inferTypeForArithOp(Value& v) {
    // Kinds other than BYTES succeed without being numeric, so callers still have to check with
    // isNumeric. A failed reading leaves v as BYTES, and the error can quote its text.
    if (v.Type() != typeBytes || bytesToNumber(v)) return {};
    return errInvalidDataType(notANumber(v));
}

Error inferTypesForCmp(Value& a, Value& b) {
    bool aBytes = a.Type() == typeBytes, bBytes = b.Type() == typeBytes;
    if (!aBytes && !bBytes) return {};
    if (!aBytes) return inferBytesFor(b, a.Type());
    if (!bBytes) return inferBytesFor(a, b.Type());
    // Each step needs both sides to read as the same kind, and nothing is changed until they do.
    // "10" and "9" compare as integers, "1" and "2.5" as floats, "t" and "TRUE" as booleans, and
    // "10" and "abc" as strings.
    if (auto ai = bytesToInt(a), bi = bytesToInt(b); ai && bi) {
        a.setInt(*ai);
        b.setInt(*bi);
    } else if (auto af = bytesToFloat(a), bf = bytesToFloat(b); af && bf) {
        a.setFloat(*af);
        b.setFloat(*bf);
    } else if (auto ab = bytesToBool(a), bb = bytesToBool(b); ab && bb) {
        a.setBool(*ab);
        b.setBool(*bb);
    } else {
        a.setString(bytesText(a));
        b.setString(bytesText(b));
    }
    return {};
}

Error inferTypeAsTimestamp(Value& v) {
    // ToBytes returns none for the remaining kinds, so a TIMESTAMP or NULL passes through
    // unchanged.
    std::optional<std::string_view> text = v.Type() == typeString ? v.ToString() : v.ToBytes();
    if (!text) return {};
    auto t = parseSQLTimestamp(*text);
    if (!t.ok()) return t.err();
    // This clears the text that the view points into, so parsing has to be finished by now.
    v.setTimestamp(*t);
    return {};
}

Result<bool> compareOp(Value& a, std::string_view op, Value& b) {
    // The operator is checked before inference, so an unknown one leaves both operands
    // unconverted.
    auto cmp = cmpOpOf(op);
    if (!cmp) return Error::New("invalid arithmetic operator");
    if (Error err = inferTypesForCmp(a, b)) return err;
    if (isNumeric(a) && isNumeric(b)) {
        // Two INTs are compared as integers because doubles would make large neighbours such as
        // 2^53 and 2^53 + 1 equal.
        if (a.Type() == typeInt && b.Type() == typeInt) return ordered(*a.ToInt(), *cmp, *b.ToInt());
        return ordered(*a.ToFloat(), *cmp, *b.ToFloat());
    }
    if (a.Type() == typeString && b.Type() == typeString) return ordered(*a.ToString(), *cmp, *b.ToString());
    if (a.Type() == typeBool && b.Type() == typeBool) {
        if (*cmp != CmpOp::Eq && *cmp != CmpOp::Ne) {
            return Error::New("invalid comparison operator for boolean arguments");
        }
        return ordered(*a.ToBool(), *cmp, *b.ToBool());
    }
    if (a.Type() == typeTimestamp && b.Type() == typeTimestamp) {
        // Compares the instants only: 01:00+01:00 equals 00:00Z on the same day, although
        // operator== on the timestamps tells the zones apart.
        return ordered(a.ToTimestamp()->At, *cmp, b.ToTimestamp()->At);
    }
    // Two NULLs also end here, so comparing them is an error and not true or false.
    return Error::New(kDifferentTypes);
}

Error arithOp(Value& a, std::string_view op, Value& b) {
    if (Error err = inferTypeForArithOp(a)) return err;
    if (Error err = inferTypeForArithOp(b)) return err;
    bool knownOp = op == "+" || op == "-" || op == "*" || op == "/" || op == "%";
    if (!isNumeric(a) || !isNumeric(b) || !knownOp) return errInvalidDataType(Error::New(kMismatched));
    if (a.Type() == typeInt && b.Type() == typeInt) return intArithOp(a, op, *b.ToInt());
    // One FLOAT operand makes the whole operation FLOAT: 7 / 2 is INT 3, but 7 / 2.0 is FLOAT 3.5.
    a.setFloat(*a.ToFloat());
    return floatArithOp(a, op, *b.ToFloat());
}

Error minmax(Value& r, Value& v, bool isMax, bool isFirst) {
    if (Error err = inferTypeForArithOp(v)) return err;
    if (!isNumeric(v)) return Error::New(kMismatched);
    // The first value must be copied, not compared: a fresh r has no number and would count as 0
    // below, making the minimum of 5 and 8 come out as 0.
    if (isFirst) {
        r = v;
        return {};
    }
    // The result stays INT only while all inputs are INT. After INT 3, a maximum with 2.5 gives
    // FLOAT 3, and r remains FLOAT from then on.
    if (r.Type() == typeInt && v.Type() == typeInt) {
        int64_t x = *r.ToInt(), y = *v.ToInt();
        r.setInt(isMax ? std::max(x, y) : std::min(x, y));
        return {};
    }
    double x = r.ToFloat().value_or(0), y = *v.ToFloat();
    double out;
    // Handled apart because std::max and std::min give results that depend on argument order when
    // one is NaN. Once r is NaN it stays NaN for the rest of the run.
    if (std::isnan(x) || std::isnan(y)) {
        out = std::nan("");
    } else if (x == y) {
        // Only the zeros compare equal with different signs: +0 is the larger.
        out = isMax ? (std::signbit(x) ? y : x) : (std::signbit(x) ? x : y);
    } else {
        out = isMax ? std::max(x, y) : std::min(x, y);
    }
    r.setFloat(out);
    return {};
}

}  // namespace vorex::sql
