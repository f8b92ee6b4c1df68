// The scalar functions of the dialect.
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/strings.h"
#include "base/utf8.h"
#include "pkg/s3select/sql/errors.h"
#include "pkg/s3select/sql/evaluate.h"

namespace vorex::sql {

namespace {

// [-2^63, 2^63) as doubles: what truncation to a 64-bit integer can hold.
constexpr double kTwo63 = 9223372036854775808.0;

// Drops the fraction toward zero: 2.9 gives 2 and -2.9 gives -2.
std::optional<int64_t> truncToInt(double f) {
    double t = std::trunc(f);
    // Written as a negated range test so that NaN, which fails every comparison, is refused too.
    // The upper bound is strict because 2^63 itself does not fit, and converting a double out of
    // range would be undefined.
    if (!(t >= -kTwo63 && t < kTwo63)) return std::nullopt;
    return static_cast<int64_t>(t);
}

Error castError(const std::string& what) { return Error::New("Error casting: " + what); }

Result<Value> intCast(Value& v) {
    switch (v.Type()) {
        case typeInt: return v;
        case typeFloat:
            if (auto i = truncToInt(*v.ToFloat())) return Value::FromInt(*i);
            return castError("float is out of the integer range");
        case typeString:
        case typeBytes: {
            // STRING and BYTES are both rewrapped as BYTES, so the two kinds are parsed by the
            // same functions.
            Value raw = Value::FromBytes(std::string(v.Type() == typeString ? *v.ToString() : *v.ToBytes()));
            // The integer reading comes first, so that large integers are not rounded by a detour
            // through double. Text such as 3.7 then goes through the float reading and becomes 3.
            if (auto i = bytesToInt(raw)) return Value::FromInt(*i);
            if (auto f = bytesToFloat(raw)) {
                if (auto i = truncToInt(*f)) return Value::FromInt(*i);
            }
            // Also reached by text that reads as a float but lies outside the integer range.
            return castError("could not parse as int");
        }
        default: return Error::New("Cannot cast from " + v.GetTypeString() + " to INT");
    }
}

Result<Value> floatCast(Value& v) {
    switch (v.Type()) {
        case typeFloat: return v;
        // An integer beyond 2^53 may be rounded to a nearby double.
        case typeInt: return Value::FromFloat(*v.ToFloat());
        case typeString:
        case typeBytes: {
            Value raw = Value::FromBytes(std::string(v.Type() == typeString ? *v.ToString() : *v.ToBytes()));
            if (auto f = bytesToFloat(raw)) return Value::FromFloat(*f);
            return castError("could not parse as float");
        }
        default: return Error::New("Cannot cast from " + v.GetTypeString() + " to FLOAT");
    }
}

Value stringCast(const Value& v) {
    // NULL becomes the four-letter text NULL, so the result of this cast is a STRING even for NULL
    // input.
    if (v.IsNull()) return Value::FromString("NULL");
    return Value::FromString(v.CSVString());
}

Result<Value> boolCast(Value& v) {
    if (v.Type() == typeBool) return v;
    // Numbers are refused. The type name in the message is the original one, because takeAsText
    // changes BYTES alone and then succeeds.
    if (!takeAsText(v)) return castError("cannot cast " + v.GetTypeString() + " to Bool");
    // Case is ignored, so TRUE and True both work, while other text such as 1 or yes is refused.
    std::string s = ToLower(*v.ToString());
    if (s == "true") return Value::FromBool(true);
    if (s == "false") return Value::FromBool(false);
    return castError("cannot cast to Bool");
}

Result<Value> timestampCast(Value& v) {
    if (v.Type() == typeTimestamp) return v;
    // Checked before the inference, so that an INT or another non-text value is refused with its
    // type name.
    if (v.Type() != typeString && v.Type() != typeBytes) {
        return castError("cannot cast " + v.GetTypeString() + " to Timestamp type");
    }
    if (Error err = inferTypeAsTimestamp(v)) return err;
    return v;
}

Result<Value> castTo(const CastFunc& c, Record* rec) {
    // The operand is evaluated before the type name is examined, so its error comes ahead of that
    // for an unknown type.
    auto v = evalExpression(*c.Expr, rec);
    if (!v.ok()) return v;
    std::string type = ToUpper(c.CastType);
    if (type == "INT" || type == "INTEGER") return intCast(*v);
    if (type == "FLOAT") return floatCast(*v);
    if (type == "STRING") return stringCast(*v);
    if (type == "BOOL") return boolCast(*v);
    if (type == "TIMESTAMP") return timestampCast(*v);
    return Error::New("This cast not yet implemented");
}

// The code points of s; a byte that is not UTF-8 counts as one.
std::vector<std::string_view> codePoints(std::string_view s) {
    // The results are views into s, so the text must outlive them. A three-byte text of n and é
    // gives two views, of one and two bytes.
    std::vector<std::string_view> out;
    // The byte count is an upper bound, as a code point takes at least one byte.
    out.reserve(s.size());
    while (!s.empty()) {
        size_t w = DecodeRune(s).width;
        out.push_back(s.substr(0, w));
        s.remove_prefix(w);
    }
    return out;
}

// Evaluates a SUBSTRING start or length: raw fields are read as numbers, the result must be INT.
Result<Value> substringArg(const Operand& o, Record* rec) {
    auto v = evalOperand(o, rec);
    if (!v.ok()) return v;
    ignoreError(inferTypeForArithOp(*v), "a field that is no number is refused as a wrong type");
    return v;
}

Result<Value> handleSQLSubstring(const SubstringFunc& s, Record* rec) {
    constexpr const char* fn = "SUBSTRING";
    auto str = evalPrimaryTerm(*s.Expr, rec);
    if (!str.ok()) return str;
    if (!takeAsText(*str)) {
        return errIncorrectSqlFunctionArgumentType(Error::New(std::string("Incorrect argument type passed to ") + fn));
    }
    // Two spellings share this code: FROM ... FOR ..., and the comma form with Arg2 and Arg3. From
    // alone decides which pair is read.
    const Operand* startNode = s.From ? s.From.get() : s.Arg2.get();
    const Operand* lengthNode = s.From ? s.For.get() : s.Arg3.get();
    // A start is required in both forms; the length may be missing.
    if (!startNode) return Error::New("invalid AST Node");
    auto start = substringArg(*startNode, rec);
    if (!start.ok()) return start;
    if (start->Type() != typeInt) {
        return errIncorrectSqlFunctionArgumentType(
            Error::New(std::string("Incorrect type for start index argument in ") + fn));
    }
    // Stays empty when no length is given, which means up to the end of the text.
    std::optional<int64_t> length;
    if (lengthNode) {
        auto l = substringArg(*lengthNode, rec);
        if (!l.ok()) return l;
        if (l->Type() != typeInt) {
            return errIncorrectSqlFunctionArgumentType(
                Error::New(std::string("Incorrect type for length argument in ") + fn));
        }
        if (*l->ToInt() < 0) {
            return errIncorrectSqlFunctionArgumentType(Error::New(std::string("Negative length argument in ") + fn));
        }
        length = *l->ToInt();
    }
    // Positions and lengths count code points, not bytes, so a multi-byte character is not split.
    std::vector<std::string_view> cps = codePoints(*str->ToString());
    auto n = static_cast<int64_t>(cps.size());
    // Positions count from 1. A smaller start is moved to 1 and the length is not shortened for
    // it: start -1 with length 2 on hello gives he.
    int64_t p = std::max<int64_t>(*start->ToInt(), 1);
    std::string out;
    // A start beyond the end gives an empty string, not an error.
    if (p <= n) {
        // For hello, start 2 and length 3, n is 5 and end is 1 + min(3, 4) = 4, so indexes 1 to 3
        // give ell. Cutting the length to what remains before adding keeps a huge length from
        // overflowing.
        int64_t end = length ? p - 1 + std::min(*length, n - (p - 1)) : n;
        for (int64_t i = p - 1; i < end; ++i) out += cps[static_cast<size_t>(i)];
    }
    return Value::FromString(std::move(out));
}

Result<Value> handleSQLTrim(const TrimFunc& t, Record* rec) {
    const Error nonString = Error::New("TRIM() received a non-string argument");
    std::string chars;
    if (t.TrimChars) {
        auto c = evalPrimaryTerm(*t.TrimChars, rec);
        if (!c.ok()) return c;
        if (!takeAsText(*c)) return nonString;
        // Copied out because the set below holds views into this text, and c ends with this block.
        // Missing or empty trim characters fall back to a single space.
        chars = std::string(*c->ToString());
    }
    auto s = evalPrimaryTerm(*t.TrimFrom, rec);
    if (!s.ok()) return s;
    if (!takeAsText(*s)) return nonString;
    std::string where = ToUpper(t.TrimWhere);
    // Anything but LEADING or TRAILING, including an empty word, trims both ends.
    bool leading = where != "TRAILING", trailing = where != "LEADING";
    // Sorted, so that a long set against a long text costs n log m, not n times m.
    std::vector<std::string_view> set = codePoints(chars.empty() ? std::string_view(" ") : std::string_view(chars));
    // binary_search in inSet depends on this order. Whole code points are compared, so one byte of
    // a multi-byte character does not match by itself.
    std::sort(set.begin(), set.end());
    auto inSet = [&set](std::string_view cp) { return std::binary_search(set.begin(), set.end(), cp); };
    std::vector<std::string_view> cps = codePoints(*s->ToString());
    // The kept text is the half-open range from b to e. Trimming x from xxaxx moves b to 2 and e
    // to 3, leaving a.
    size_t b = 0, e = cps.size();
    if (leading) {
        while (b < e && inSet(cps[b])) ++b;
    }
    // The test e > b stops this loop at once when the leading pass has consumed everything, which
    // gives an empty string.
    if (trailing) {
        while (e > b && inSet(cps[e - 1])) --e;
    }
    std::string out;
    for (size_t i = b; i < e; ++i) out += cps[i];
    return Value::FromString(std::move(out));
}

// A STRING or BYTES value parsed as timestamp; false when the value is no timestamp then.
Result<bool> asTimestamp(Value& v) {
    // There are three outcomes: a parse failure is an error, a value of another kind gives false,
    // and a timestamp gives true.
    if (Error err = inferTypeAsTimestamp(v)) return err;
    return v.Type() == typeTimestamp;
}

Result<Value> handleSQLExtract(const ExtractFunc& x, Record* rec) {
    auto t = evalPrimaryTerm(*x.From, rec);
    if (!t.ok()) return t;
    auto ok = asTimestamp(*t);
    if (!ok.ok()) return ok.err();
    if (!*ok) return Error::New("Expected a timestamp argument");
    Timestamp ts = *t->ToTimestamp();
    // The calendar and clock fields are those of the wall time, not of the stored instant At.
    Time w = ts.Wall();
    std::string part = ToUpper(x.Timeword);
    int64_t r;
    if (part == "YEAR") {
        r = w.Year();
    } else if (part == "MONTH") {
        r = w.Month();
    } else if (part == "DAY") {
        r = w.Day();
    } else if (part == "HOUR") {
        r = w.Hour();
    } else if (part == "MINUTE") {
        r = w.Minute();
    } else if (part == "SECOND") {
        r = w.Second();
    } else if (part == "TIMEZONE_HOUR") {
        // The offset is in seconds, and both parts carry its sign because division truncates
        // toward zero: 19800 gives 5 and 30, -12600 gives -3 and -30.
        r = ts.Offset / 3600;
    } else if (part == "TIMEZONE_MINUTE") {
        r = ts.Offset % 3600 / 60;
    } else {
        return Error::New("invalid AST Node");
    }
    return Value::FromInt(r);
}

// Calendar quantities are added as fields of a date; a date beyond this many
// years from the era would leave what the calendar fields can hold.
constexpr int64_t kMaxYear = int64_t{1} << 30;

Result<Value> handleDateAdd(const DateAddFunc& d, Record* rec) {
    constexpr const char* fn = "DATE_ADD";
    auto q = evalOperand(*d.Quantity, rec);
    if (!q.ok()) return q;
    // A raw field is read as a number here; what is still not INT or FLOAT afterwards is refused
    // by the type check.
    ignoreError(inferTypeForArithOp(*q), "a field that is no number is refused below");
    if (q->Type() != typeInt && q->Type() != typeFloat) {
        return Error::New(std::string("QUANTITY must be a numeric argument to ") + fn + "()");
    }
    auto t = evalPrimaryTerm(*d.Timestamp, rec);
    if (!t.ok()) return t;
    auto ok = asTimestamp(*t);
    if (!ok.ok()) return ok.err();
    if (!*ok) return Error::New(std::string(fn) + "() expects a timestamp argument");
    // A fractional quantity loses its fraction, so 2.9 days adds 2. NaN and floats outside the
    // integer range leave n empty.
    std::optional<int64_t> n = q->Type() == typeInt ? q->ToInt() : truncToInt(*q->ToFloat());
    const Error outOfRange = Error::New(std::string(fn) + "() quantity is out of range");
    if (!n) return outOfRange;
    Timestamp ts = *t->ToTimestamp();
    std::string part = ToUpper(d.DatePart);
    if (part == "YEAR" || part == "MONTH" || part == "DAY") {
        // Each field is moved in 64 bits and must then fit the calendar's own.
        if (*n > kMaxYear * 12 || *n < -kMaxYear * 12) return outOfRange;
        Time w = ts.Wall();
        int64_t y = w.Year() + (part == "YEAR" ? *n : 0);
        // Months are counted from 0 here so that dividing by 12 gives the years to carry.
        int64_t m = w.Month() - 1 + (part == "MONTH" ? *n : 0);
        // Division rounded down, which plain integer division does not do for negative months.
        // January minus one month gives m = -1 and carry = -12 / 12 = -1, so m becomes 11,
        // December of the year before; m = -13 carries -2.
        int64_t carry = m >= 0 ? m / 12 : -((11 - m) / 12);
        y += carry;
        m -= carry * 12;
        // The day may leave its month: 30 January plus 5 days hands day 35 to Time::Date.
        int64_t day = w.Day() + (part == "DAY" ? *n : 0);
        // Must come before the casts to int below; the limit of 2^30 fits an int.
        if (y > kMaxYear || y < -kMaxYear || day > kMaxYear || day < -kMaxYear) return outOfRange;
        Time moved = Time::Date(static_cast<int>(y), static_cast<int>(m + 1), static_cast<int>(day), w.Hour(),
                                w.Minute(), w.Second(), w.Nanosecond());
        Timestamp out = Timestamp::FromWall(moved, ts.Offset);
        // Checked again on the result, since a large day count can push the year past the limit
        // after the first check has passed.
        if (out.Wall().Year() > kMaxYear || out.Wall().Year() < -kMaxYear) return outOfRange;
        return Value::FromTimestamp(out);
    }
    // Clock units have a fixed length in nanoseconds, so they are added to the instant instead of
    // to calendar fields.
    int64_t unit;
    if (part == "HOUR") {
        unit = 3600'000'000'000;
    } else if (part == "MINUTE") {
        unit = 60'000'000'000;
    } else if (part == "SECOND") {
        unit = 1'000'000'000;
    } else {
        return Error::New("invalid AST Node");
    }
    int64_t ns;
    // The product must fit 64 bits of nanoseconds: 2562047 hours still fit, 2562048 are refused.
    if (__builtin_mul_overflow(*n, unit, &ns)) return outOfRange;
    // The offset is carried over, so the result stays in the zone of the input.
    return Value::FromTimestamp(Timestamp{ts.At.Add(Duration(ns)), ts.Offset});
}

// A day number for the wall date with its time dropped, so that DAY counts date changes and not
// spans of 24 hours: from 23:00 to 01:00 the next day is 1.
int64_t civilDays(Time wall) { return Time::Date(wall.Year(), wall.Month(), wall.Day()).Unix() / 86400; }

Result<Value> dateDiff(const std::string& part, const Timestamp& t1, const Timestamp& t2) {
    // Everything below expects t1 not to be later than t2. A reversed pair is swapped and the
    // result negated; after the swap this test fails, so it recurses once at most.
    if (t2.At < t1.At) {
        auto r = dateDiff(part, t2, t1);
        if (!r.ok()) return r;
        return Value::FromInt(-*r->ToInt());
    }
    Time w1 = t1.Wall(), w2 = t2.Wall();
    int64_t y1 = w1.Year(), m1 = w1.Month(), d1 = w1.Day();
    int64_t y2 = w2.Year(), m2 = w2.Month(), d2 = w2.Day();
    if (part == "YEAR") {
        // Whole years are counted, so one is taken off when the anniversary has not been reached:
        // 2020-06-15 to 2022-06-14 gives 2 - 1 = 1.
        bool before = m2 < m1 || (m2 == m1 && d2 < d1);
        return Value::FromInt(y2 - y1 - (before ? 1 : 0));
    }
    // Whole months by the same idea: 31 January to 1 March gives 2 - 1 = 1, because day 1 comes
    // before day 31.
    if (part == "MONTH") return Value::FromInt(12 * (y2 - y1) + (m2 - m1) - (d2 < d1 ? 1 : 0));
    if (part == "DAY") return Value::FromInt(civilDays(w2) - civilDays(w1));
    // The clock units use the elapsed time between the instants, cut to whole units: 90 minutes
    // are 1 hour.
    Duration elapsed = t2.At.Sub(t1.At);
    if (part == "HOUR") return Value::FromInt(std::chrono::duration_cast<std::chrono::hours>(elapsed).count());
    if (part == "MINUTE") return Value::FromInt(std::chrono::duration_cast<std::chrono::minutes>(elapsed).count());
    if (part == "SECOND") return Value::FromInt(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    return Error::New("invalid AST Node");
}

Result<Value> handleDateDiff(const DateDiffFunc& d, Record* rec) {
    const Error notTimestamps = Error::New("DATE_DIFF() expects two timestamp arguments");
    auto t1 = evalPrimaryTerm(*d.Timestamp1, rec);
    if (!t1.ok()) return t1;
    auto ok1 = asTimestamp(*t1);
    if (!ok1.ok()) return ok1.err();
    auto t2 = evalPrimaryTerm(*d.Timestamp2, rec);
    if (!t2.ok()) return t2;
    auto ok2 = asTimestamp(*t2);
    if (!ok2.ok()) return ok2.err();
    // The kinds are checked after both arguments are evaluated, so a failure in the second one is
    // reported ahead of a wrong kind in the first.
    if (!*ok1 || !*ok2) return notTimestamps;
    return dateDiff(ToUpper(d.DatePart), *t1->ToTimestamp(), *t2->ToTimestamp());
}

Value coalesce(std::vector<Value>& args) {
    // The arguments have been evaluated by evalFunction already, so a failing later argument fails
    // the call even when an earlier one is not NULL.
    for (auto& a : args) {
        if (!a.IsNull()) return a;
    }
    return Value::FromNull();
}

Result<Value> nullif(Value& a, Value& b) {
    // With a NULL on either side the first argument is the answer, which is NULL itself when a is.
    if (a.IsNull() || b.IsNull()) return a;
    // Works on a and b in place, so what is returned below is a as the inference left it.
    if (Error err = inferTypesForCmp(a, b)) return err;
    // Values that still differ in type count as unequal and are not passed to compareOp.
    if (a.Type() != b.Type()) return a;
    auto eq = compareOp(a, "=", b);
    if (!eq.ok()) return eq.err();
    return *eq ? Value::FromNull() : a;
}

Result<Value> charlen(Value& v) {
    if (!takeAsText(v)) {
        return errIncorrectSqlFunctionArgumentType(Error::New("CHAR_LENGTH/CHARACTER_LENGTH expects a string argument"));
    }
    // Counts code points, so n followed by é has length 2 although it takes three bytes.
    return Value::FromInt(static_cast<int64_t>(codePoints(*v.ToString()).size()));
}

// Every code point through the Unicode simple case mapping; a byte that is not UTF-8 becomes U+FFFD.
Result<Value> changeCase(Value& v, bool upper) {
    if (!takeAsText(v)) {
        return errIncorrectSqlFunctionArgumentType(
            Error::New(std::string(upper ? "UPPER" : "LOWER") + " expects a string argument"));
    }
    std::string_view s = *v.ToString();
    std::string out;
    // The byte length is a first guess; a mapped character may need more or fewer bytes, and the
    // string then grows by itself.
    out.reserve(s.size());
    while (!s.empty()) {
        Rune r = DecodeRune(s);
        s.remove_prefix(r.width);
        // The mapping is one code point to one code point, so ß stays ß under UPPER instead of
        // becoming SS.
        auto mapped = static_cast<char32_t>(upper ? u_toupper(static_cast<UChar32>(r.r))
                                                  : u_tolower(static_cast<UChar32>(r.r)));
        AppendUTF8(out, mapped);
    }
    return Value::FromString(std::move(out));
}

// The clock is read at each evaluation, so two calls in one statement can differ. The offset 0
// marks the result as UTC.
Value handleUTCNow() { return Value::FromTimestamp(Timestamp{UTCNow(), 0}); }

}  // namespace

std::string funcName(const FuncExpr& f) {
    // Only names held in SFunc come from the query text and need upper-casing. The other forms
    // have nodes of their own and fixed names; a node with no form set gives an empty name.
    if (f.SFunc) return ToUpper(f.SFunc->FunctionName);
    if (f.Count) return "COUNT";
    if (f.Cast) return "CAST";
    if (f.Substring) return "SUBSTRING";
    if (f.Extract) return "EXTRACT";
    if (f.Trim) return "TRIM";
    if (f.DateAdd) return "DATE_ADD";
    if (f.DateDiff) return "DATE_DIFF";
    return {};
}

bool isAggregateName(std::string_view n) {
    // The comparison is case-sensitive, so the name must already be in the upper case funcName
    // gives.
    return n == "AVG" || n == "COUNT" || n == "MAX" || n == "MIN" || n == "SUM";
}

Result<Value> evalFunction(const FuncExpr& f, Record* rec) {
    // The forms with their own syntax evaluate their arguments themselves, in the order their
    // handlers need. The plain calls further down share one argument list.
    if (f.Cast) return castTo(*f.Cast, rec);
    if (f.Substring) return handleSQLSubstring(*f.Substring, rec);
    if (f.Trim) return handleSQLTrim(*f.Trim, rec);
    if (f.Extract) return handleSQLExtract(*f.Extract, rec);
    if (f.DateAdd) return handleDateAdd(*f.DateAdd, rec);
    if (f.DateDiff) return handleDateDiff(*f.DateDiff, rec);
    if (!f.SFunc) return Error::New("invalid AST Node");
    std::vector<Value> args;
    args.reserve(f.SFunc->ArgsList.size());
    // Arguments are evaluated from left to right before the name is looked at, so an argument's
    // error comes ahead of that for an unknown function.
    for (const auto& a : f.SFunc->ArgsList) {
        auto v = evalExpression(*a, rec);
        if (!v.ok()) return v;
        args.push_back(std::move(*v));
    }
    std::string name = funcName(f);
    // The analysis has checked the argument counts.
    if (name == "COALESCE") return coalesce(args);
    // The size tests guard the indexing of args; a call with another count falls through to the
    // final error.
    if (name == "NULLIF" && args.size() == 2) return nullif(args[0], args[1]);
    if ((name == "CHAR_LENGTH" || name == "CHARACTER_LENGTH") && args.size() == 1) return charlen(args[0]);
    if (name == "LOWER" && args.size() == 1) return changeCase(args[0], false);
    if (name == "UPPER" && args.size() == 1) return changeCase(args[0], true);
    if (name == "UTCNOW") return handleUTCNow();
    return Error::New("not implemented");
}

}  // namespace vorex::sql
