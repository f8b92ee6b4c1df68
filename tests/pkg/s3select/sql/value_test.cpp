/*
 * Checks the value type of the SQL engine: its kinds and accessors, its text forms, and the
 * operators that compare, calculate and keep a minimum or maximum. The thread through it is the
 * difference between raw bytes, as CSV fields arrive, and typed values: raw bytes are converted to
 * suit the other operand, while typed values of different kinds are mostly refused. Operators work
 * on their operands in place, so the tables are const and the loops pass copies. Results are
 * compared by kind and by text, which tells apart values that == would mix up.
 */
#include "pkg/s3select/sql/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "pkg/s3select/sql/errors.h"

namespace vorex::sql {
namespace {

// The ends of the integer range, used where results wrap around or a text no longer fits.
constexpr int64_t kMinInt = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxInt = std::numeric_limits<int64_t>::max();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Raw bytes, as a CSV field gives them. The difference from S matters throughout: B("5") can be
// read as a number, while S("5") is a string and stays one.
Value B(std::string s) { return Value::FromBytes(std::move(s)); }
Value S(std::string s) { return Value::FromString(std::move(s)); }
Value I(int64_t i) { return Value::FromInt(i); }
Value F(double f) { return Value::FromFloat(f); }
Value Bool(bool b) { return Value::FromBool(b); }
Value Null() { return Value::FromNull(); }
// Dereferences the parse result without checking it, so it must be given a valid timestamp text.
Value TS(const std::string& s) { return Value::FromTimestamp(*parseSQLTimestamp(s)); }

// An accessor answers only for its own kind, with one exception: an INT can also be read as a
// float. The reverse is refused even for a whole number such as 5.0.
TEST(Value, KindsAndAccessors) {
    // A default-made value has no kind at all, which is different from NULL.
    EXPECT_EQ(Value().GetTypeString(), "--");
    EXPECT_EQ(Null().GetTypeString(), "NULL");
    EXPECT_EQ(Bool(true).GetTypeString(), "BOOL");
    EXPECT_EQ(S("a").GetTypeString(), "STRING");
    EXPECT_EQ(I(1).GetTypeString(), "INT");
    EXPECT_EQ(F(1).GetTypeString(), "FLOAT");
    EXPECT_EQ(TS("2019T").GetTypeString(), "TIMESTAMP");
    EXPECT_EQ(B("a").GetTypeString(), "BYTES");
    // Pins the numbers behind two kinds, so reordering the type constants would show up here.
    EXPECT_EQ(Null().Type(), 1);
    EXPECT_EQ(B("").Type(), 7);

    EXPECT_TRUE(Null().IsNull());
    // An empty field is still a value of zero bytes; only NULL is null.
    EXPECT_FALSE(B("").IsNull());
    EXPECT_EQ(I(5).ToInt(), 5);
    EXPECT_FALSE(F(5).ToInt());
    EXPECT_EQ(I(5).ToFloat(), 5.0);
    EXPECT_EQ(F(2.5).ToFloat(), 2.5);
    EXPECT_FALSE(B("5").ToFloat());
    EXPECT_EQ(S("x").ToString(), "x");
    EXPECT_FALSE(B("x").ToString());  // raw bytes are no string
    EXPECT_EQ(B("x").ToBytes(), "x");
    EXPECT_FALSE(S("x").ToBytes());
    EXPECT_EQ(Bool(false).ToBool(), false);
    EXPECT_FALSE(S("true").ToBool());
    EXPECT_TRUE(TS("2019T").ToTimestamp());
    EXPECT_FALSE(S("2019T").ToTimestamp());
}

// A float with no fraction becomes an INT if int64 can hold it. The lower end, -2^63, fits
// exactly; 2^63 is one past the largest integer and stays FLOAT, as do NaN and the infinities.
// Turning -0.0 into an INT loses its sign.
TEST(Value, FloatToValue) {
    const struct {
        double x;
        int type;
        std::string text;
    } cases[] = {
        {2, typeInt, "2"},
        {2.0e0, typeInt, "2"},
        {-0.0, typeInt, "0"},
        {2.5, typeFloat, "2.5"},
        {-7.25, typeFloat, "-7.25"},
        {1e18, typeInt, "1000000000000000000"},
        {-9223372036854775808.0, typeInt, "-9223372036854775808"},
        {9223372036854775808.0, typeFloat, "9.223372036854776e+18"},
        {1e30, typeFloat, "1e+30"},
        {kNaN, typeFloat, "NaN"},
        {kInf, typeFloat, "+Inf"},
        {-kInf, typeFloat, "-Inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Value v = floatToValue(c.x);
        // The kind is checked as well because the text can't show it: INT 2 and FLOAT 2 both print
        // "2".
        EXPECT_EQ(v.Type(), c.type);
        EXPECT_EQ(v.CSVString(), c.text);
    }
}

// Floats print with the fewest digits that read back to the same value, so 0.1 + 0.2 shows all its
// digits. The exponent form starts at 1e6 and below 1e-4: 123456 and 0.0001 stay plain, 1000000
// becomes "1e+06" and 0.00001 becomes "1e-05". NULL gives empty text, and a value without a kind
// gives a message in place of a text.
TEST(Value, CSVString) {
    const struct {
        Value v;
        std::string text;
    } cases[] = {
        {Null(), ""},
        {Bool(true), "true"},
        {Bool(false), "false"},
        {S("a,b"), "a,b"},
        {B("raw \x01 bytes"), "raw \x01 bytes"},
        {I(-5), "-5"},
        {I(kMinInt), "-9223372036854775808"},
        {F(1000000), "1e+06"},
        {F(123456), "123456"},
        {F(123456.7), "123456.7"},
        {F(1234567), "1.234567e+06"},
        {F(1000000.5), "1.0000005e+06"},
        {F(0.00001), "1e-05"},
        {F(0.0001), "0.0001"},
        {F(0.000123), "0.000123"},
        {F(0.0000123), "1.23e-05"},
        {F(0.1 + 0.2), "0.30000000000000004"},
        {F(2.5), "2.5"},
        {F(-0.0), "-0"},
        {F(1e100), "1e+100"},
        {F(5e-324), "5e-324"},
        {F(kNaN), "NaN"},
        {F(kInf), "+Inf"},
        {F(-kInf), "-Inf"},
        {TS("2019-03-02T10:30:00+05:30"), "2019-03-02T10:30+05:30"},
        {Value(), "CSV serialization not implemented for this type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.v.CSVString(), c.text);
    }
}

// Adds the kind to the text, and quotes both strings and raw bytes, so "a" as STRING and as BYTES
// can be told apart. OutputRecord relies on this form for its rows.
TEST(Value, Repr) {
    EXPECT_EQ(Null().Repr(), ":NULL");
    EXPECT_EQ(S("a").Repr(), "\"a\":STRING");
    EXPECT_EQ(B("a").Repr(), "\"a\":BYTES");
    EXPECT_EQ(I(5).Repr(), "5:INT");
    EXPECT_EQ(F(2.5).Repr(), "2.5:FLOAT");
    EXPECT_EQ(Bool(true).Repr(), "true:BOOL");
    EXPECT_EQ(TS("2019T").Repr(), "2019T:TIMESTAMP");
}

// An empty optional means the text can't be read as that kind. The whole text must match, so
// spaces, digit separators and hex forms are refused. 9223372036854775808 is too large for an
// integer but still reads as a float. 1e400 is refused as too large, while 1e-400 is accepted and
// becomes 0. "1" is a number and not a boolean.
TEST(Value, ReadingsOfRawText) {
    const struct {
        std::string text;
        std::optional<int64_t> i;
        std::optional<double> f;
        std::optional<bool> b;
    } cases[] = {
        {"10", 10, 10, std::nullopt},
        {"+5", 5, 5, std::nullopt},
        {"-9223372036854775808", kMinInt, -9223372036854775808.0, std::nullopt},
        {"9223372036854775808", std::nullopt, 9223372036854775808.0, std::nullopt},
        {" 5", std::nullopt, std::nullopt, std::nullopt},
        {"5 ", std::nullopt, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt, std::nullopt},
        {"1,000", std::nullopt, std::nullopt, std::nullopt},
        {"1_000", std::nullopt, std::nullopt, std::nullopt},
        {"1e3", std::nullopt, 1000, std::nullopt},
        {".5", std::nullopt, 0.5, std::nullopt},
        {"5.", std::nullopt, 5, std::nullopt},
        {"-2.5E-3", std::nullopt, -0.0025, std::nullopt},
        {"1e400", std::nullopt, std::nullopt, std::nullopt},
        {"1e-400", std::nullopt, 0, std::nullopt},
        {"inf", std::nullopt, kInf, std::nullopt},
        {"-Infinity", std::nullopt, -kInf, std::nullopt},
        {"0x10", std::nullopt, std::nullopt, std::nullopt},
        {"0x1p3", std::nullopt, std::nullopt, std::nullopt},
        {"-0X1p3", std::nullopt, std::nullopt, std::nullopt},
        {"t", std::nullopt, std::nullopt, true},
        {"TRUE", std::nullopt, std::nullopt, true},
        {"False", std::nullopt, std::nullopt, false},
        {"F", std::nullopt, std::nullopt, false},
        {"1", 1, 1, std::nullopt},
        {"yes", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // One value serves all three readings, so none of them may change its kind: the next would
        // then find no raw bytes to read.
        Value v = B(c.text);
        EXPECT_EQ(bytesToInt(v), c.i);
        EXPECT_EQ(bytesToFloat(v), c.f);
        EXPECT_EQ(bytesToBool(v), c.b);
    }
    // Kept out of the table because NaN is not equal to itself, so an EXPECT_EQ on it would fail.
    auto nan = bytesToFloat(B("NaN"));
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(*nan));
    EXPECT_FALSE(bytesToFloat(B("+nan")));
    // Only raw bytes are read; any other kind reads as empty text.
    EXPECT_FALSE(bytesToInt(S("5")));
    EXPECT_FALSE(bytesToFloat(I(5)));
    EXPECT_FALSE(bytesToBool(S("true")));
}

// The outcome of one comparison: a truth value or an error text.
struct CmpCase {
    std::string name;
    Value a;
    std::string op;
    Value b;
    // Empty when the comparison must fail; `error` then holds the exact message.
    std::optional<bool> result;
    std::string error;
};

// Two raw fields try integers, then floats, then booleans, and fall back to text. "10" and "9.5e1"
// are not both integers, so they compare as 10 < 95. "10" and "1 " share no such kind because of
// the space, so they compare as text, where '0' sorts after ' '. Against a string, "10" < "9"
// holds because '1' sorts before '9'. NULL equals nothing, not even NULL: the comparison is an
// error rather than false. With a NaN operand only the two not-equal operators hold.
TEST(Value, CompareOp) {
    const CmpCase cases[] = {
        // A CSV field takes the kind of the other side.
        {"field vs number", B("10"), ">", I(9), true, ""},
        {"field vs string", B("10"), "<", S("9"), true, ""},
        {"number vs field", I(9), "<", B("10"), true, ""},
        {"field float vs int", B("1.5"), ">", I(1), true, ""},
        {"field vs float", B("2"), "=", F(2.0), true, ""},
        {"field vs bool", B("t"), "=", Bool(true), true, ""},
        // Two fields share the first kind both read as.
        {"fields as ints", B("10"), ">", B("9"), true, ""},
        {"fields as floats", B("10"), "<", B("9.5e1"), true, ""},
        {"fields as bools", B("TRUE"), "=", B("t"), true, ""},
        {"fields as texts", B("10"), "<", B("abc"), true, ""},
        {"fields as texts 2", B("10"), ">", B("1 "), true, ""},
        // Failures of inference.
        {"field nan", B("abc"), "=", I(5), std::nullopt, "Could not convert abc to a number"},
        {"field not bool", B("abc"), "=", Bool(true), std::nullopt, "Could not convert abc to a boolean"},
        {"field vs null", B("1"), "=", Null(), std::nullopt, "cannot compare values of different types"},
        {"field vs timestamp", B("2019T"), "=", TS("2019T"), std::nullopt,
         "cannot compare values of different types"},
        // Kinds that do not meet.
        {"null null", Null(), "=", Null(), std::nullopt, "cannot compare values of different types"},
        {"string vs int", S("5"), "=", I(5), std::nullopt, "cannot compare values of different types"},
        {"bool vs int", Bool(true), "=", I(1), std::nullopt, "cannot compare values of different types"},
        {"bool order", Bool(true), "<", Bool(false), std::nullopt,
         "invalid comparison operator for boolean arguments"},
        {"bool eq", Bool(true), "=", Bool(true), true, ""},
        {"bool ne", Bool(true), "<>", Bool(false), true, ""},
        {"bad op", I(1), "==", I(1), std::nullopt, "invalid arithmetic operator"},
        {"bad op 2", I(1), "+", I(1), std::nullopt, "invalid arithmetic operator"},
        // Numbers.
        {"int int", I(kMaxInt), ">", I(kMaxInt - 1), true, ""},
        {"int float", I(1), "<", F(1.5), true, ""},
        {"int float eq", I(2), "=", F(2.0), true, ""},
        {"le", I(2), "<=", I(2), true, ""},
        {"ge", I(2), ">=", I(3), false, ""},
        {"ne", I(2), "!=", I(3), true, ""},
        {"diamond", I(2), "<>", I(2), false, ""},
        {"nan eq", F(kNaN), "=", F(kNaN), false, ""},
        {"nan lt", F(kNaN), "<", I(1), false, ""},
        {"nan ge", I(1), ">=", F(kNaN), false, ""},
        {"nan ne", F(kNaN), "!=", F(kNaN), true, ""},
        {"nan diamond", F(kNaN), "<>", I(1), true, ""},
        // Texts by byte value, no folding.
        {"text lt", S("a"), "<", S("b"), true, ""},
        {"text prefix", S("ab"), ">", S("a"), true, ""},
        {"text case", S("B"), "<", S("a"), true, ""},
        {"text bytes", S("\xc3\xa9"), ">", S("z"), true, ""},
        {"text empty", S(""), "<", S("a"), true, ""},
        // Timestamps by instant, whatever their zones.
        {"same instant", TS("2019-03-02T10:30+05:30"), "=", TS("2019-03-02T05:00Z"), true, ""},
        {"before", TS("2019T"), "<", TS("2019-01-01T00:00:00.000000001Z"), true, ""},
        {"after", TS("2019-01-01T00:00-01:00"), ">", TS("2019-01-01T00:30Z"), true, ""},
        {"le ts", TS("2019T"), "<=", TS("2019T"), true, ""},
        {"ne ts", TS("2019T"), "!=", TS("2019T"), false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Copied because the comparison may convert its operands, and the cases are const.
        Value a = c.a, b = c.b;
        auto r = compareOp(a, c.op, b);
        if (c.result) {
            ASSERT_TRUE(r.ok()) << r.err().Message();
            EXPECT_EQ(*r, *c.result);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.err().Message(), c.error);
            EXPECT_EQ(r.err().As<s3Error>(), nullptr);  // plain errors, no code
        }
    }
}

// inferTypesForCmp returns an error that tests false on success, so ASSERT_FALSE means here that
// the inference worked.
TEST(Value, InferenceChangesBytesInPlace) {
    Value a = B("10"), b = I(9);
    ASSERT_TRUE(compareOp(a, ">", b).ok());
    // The raw "10" has become an INT inside the caller's variable, not just for the length of the
    // comparison.
    EXPECT_EQ(a.Type(), typeInt);
    // "1e3" is no integer text, so it turns into a FLOAT.
    Value c = B("1e3"), d = F(1);
    ASSERT_FALSE(inferTypesForCmp(c, d));
    EXPECT_EQ(c.Type(), typeFloat);
    Value e = B("x"), f = S("y");
    ASSERT_FALSE(inferTypesForCmp(e, f));
    EXPECT_EQ(e.ToString(), "x");
    // "1" alone would read as a number, but "x" does not, so both sides become strings. ToString
    // answers only for strings, which proves the change of kind.
    Value g = B("x"), h = B("1");
    ASSERT_FALSE(inferTypesForCmp(g, h));
    EXPECT_EQ(g.ToString(), "x");
    EXPECT_EQ(h.ToString(), "1");
    Value k = S("5"), l = I(5);
    ASSERT_FALSE(inferTypesForCmp(k, l));  // neither is raw: nothing changes
    EXPECT_EQ(k.Type(), typeString);
}

// The operator stores its result in the left operand, so a case states what that operand holds
// afterwards, for failures too.
struct ArithCase {
    std::string name;
    Value a;
    std::string op;
    Value b;
    Value want;         // the left operand afterwards
    std::string error;  // empty: success
    std::string code;   // the error's code, empty for a plain error
};

// Integer division cuts toward zero and the remainder takes the sign of the dividend: -7 / 2 is -3
// and -7 % 3 is -1. Overflow wraps in 64 bits: the largest integer times 2 is 2^64 - 2, which
// reads as -2. The smallest integer divided by -1 gives itself, a case that is undefined for a
// plain C++ division. A zero divisor leaves 0 on the left, whereas a type error leaves the left
// operand as it was, raw bytes included.
TEST(Value, ArithOp) {
    const std::string kIDT = "InvalidDataType";
    const ArithCase cases[] = {
        {"int div", I(7), "/", I(2), I(3), "", ""},
        {"int neg div", I(-7), "/", I(2), I(-3), "", ""},
        {"int mod", I(-7), "%", I(3), I(-1), "", ""},
        {"int mod 2", I(7), "%", I(-3), I(1), "", ""},
        {"int add", I(2), "+", I(3), I(5), "", ""},
        {"int sub", I(2), "-", I(3), I(-1), "", ""},
        {"int mul", I(-4), "*", I(3), I(-12), "", ""},
        {"wrap add", B("9223372036854775807"), "+", I(1), I(kMinInt), "", ""},
        {"wrap sub", I(kMinInt), "-", I(1), I(kMaxInt), "", ""},
        {"wrap mul", I(kMaxInt), "*", I(2), I(-2), "", ""},
        {"min div -1", B("-9223372036854775808"), "/", I(-1), I(kMinInt), "", ""},
        {"min mod -1", I(kMinInt), "%", I(-1), I(0), "", ""},
        {"div -1", I(5), "/", I(-1), I(-5), "", ""},
        {"int div 0", I(7), "/", I(0), I(0), "cannot divide by 0", ""},
        {"int mod 0", I(7), "%", I(0), I(0), "cannot divide by 0", ""},
        {"float div", F(7.5), "/", I(2), F(3.75), "", ""},
        {"mixed", I(3), "-", F(0.5), F(2.5), "", ""},
        {"float mod", F(5.5), "%", I(2), F(1.5), "", ""},
        {"fmod sign", F(-5.5), "%", I(2), F(-1.5), "", ""},
        {"fmod neg divisor", F(5.5), "%", F(-2), F(1.5), "", ""},
        {"float div 0", F(7.5), "/", I(0), F(0), "cannot divide by 0", ""},
        {"float div -0", F(7.5), "/", F(-0.0), F(0), "cannot divide by 0", ""},
        {"float mod 0", F(7.5), "%", F(0), F(0), "cannot divide by 0", ""},
        {"zero by zero", F(0), "/", F(0), F(0), "cannot divide by 0", ""},
        {"float int zero", I(1), "/", F(0), F(0), "cannot divide by 0", ""},
        {"inf", F(kInf), "-", F(1), F(kInf), "", ""},
        // Fields read as numbers first.
        {"field int", B("1000"), "+", I(0), I(1000), "", ""},
        {"field float", B("1e3"), "+", I(0), F(1000), "", ""},
        {"field both", B("2"), "*", B("2.5"), F(5), "", ""},
        {"field comma", B("1,000"), "+", I(0), B("1,000"), "The SQL expression contains an invalid data type.", kIDT},
        {"field right", I(1), "+", B("x"), I(1), "The SQL expression contains an invalid data type.", kIDT},
        // Kinds that take no arithmetic.
        {"string", S("1"), "+", I(1), S("1"), "The SQL expression contains an invalid data type.", kIDT},
        {"bool", I(1), "+", Bool(true), I(1), "The SQL expression contains an invalid data type.", kIDT},
        {"null", Null(), "+", I(1), Null(), "The SQL expression contains an invalid data type.", kIDT},
        {"bad op", I(1), "^", I(1), I(1), "The SQL expression contains an invalid data type.", kIDT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value a = c.a, b = c.b;
        Error err = arithOp(a, c.op, b);
        // Checked before looking at the error, so the state of the left operand is verified for
        // failing cases as well. "2" * "2.5" must be a FLOAT although its text is just "5".
        EXPECT_EQ(a.Type(), c.want.Type());
        EXPECT_EQ(a.CSVString(), c.want.CSVString());
        if (c.error.empty()) {
            EXPECT_FALSE(err) << err.Message();
            continue;
        }
        ASSERT_TRUE(err);
        EXPECT_EQ(err.Message(), c.error);
        const auto* se = err.As<s3Error>();
        // Division by zero is a plain error without a code; errors about types carry a code and
        // HTTP status 400.
        if (c.code.empty()) {
            EXPECT_EQ(se, nullptr);
        } else {
            ASSERT_NE(se, nullptr);
            EXPECT_EQ(se->ErrorCode(), c.code);
            EXPECT_EQ(se->HTTPStatusCode(), 400);
        }
    }
}

// The outer message is the same for each type error, so the reason has to be read from the cause.
// Raw bytes that are no number name the text that failed.
TEST(Value, ArithErrorCauses) {
    Value a = B("1,000"), b = I(1);
    Error err = arithOp(a, "+", b);
    ASSERT_NE(err.As<s3Error>(), nullptr);
    EXPECT_EQ(err.As<s3Error>()->Cause().Message(), "Could not convert 1,000 to a number");
    // A string is not raw, so no conversion is tried and the cause speaks of mismatched types
    // instead.
    Value c = S("x"), d = I(1);
    err = arithOp(c, "+", d);
    ASSERT_NE(err.As<s3Error>(), nullptr);
    EXPECT_EQ(err.As<s3Error>()->Cause().Message(), "cannot perform arithmetic on mismatched types");
    Value e = F(1), nanDivisor = F(kNaN);
    EXPECT_FALSE(arithOp(e, "/", nanDivisor));  // a NaN divisor is no zero
    EXPECT_TRUE(std::isnan(*e.ToFloat()));
}

// `r` is the running result and `v` the next value. On the first call `v` replaces `r` whatever it
// held, but a wrong kind is refused even then. Mixing INT and FLOAT makes the result FLOAT even if
// the integer wins: the maximum of 7 and 3.5 is FLOAT 7. NaN wins from either side, for minimum
// and maximum alike, and -0.0 counts as smaller than 0.0. On an error `r` keeps its value.
TEST(Value, MinMax) {
    const struct {
        std::string name;
        Value r;
        Value v;
        bool isMax;
        bool isFirst;
        Value want;
        std::string error;
    } cases[] = {
        {"first copies", I(0), F(4.5), true, true, F(4.5), ""},
        {"first field", I(0), B("4"), false, true, I(4), ""},
        {"int max", I(3), I(7), true, false, I(7), ""},
        {"int min", I(3), I(7), false, false, I(3), ""},
        {"mixed max", I(7), B("3.5"), true, false, F(7), ""},
        {"mixed min", F(7.5), I(3), false, false, F(3), ""},
        {"nan right", I(7), F(kNaN), true, false, F(kNaN), ""},
        {"nan left", F(kNaN), I(7), false, false, F(kNaN), ""},
        {"nan inf", F(kInf), F(kNaN), true, false, F(kNaN), ""},
        {"zeros max", F(-0.0), F(0.0), true, false, F(0.0), ""},
        {"zeros max 2", F(0.0), F(-0.0), true, false, F(0.0), ""},
        {"zeros min", F(0.0), F(-0.0), false, false, F(-0.0), ""},
        {"zeros min 2", F(-0.0), F(0.0), false, false, F(-0.0), ""},
        {"string", I(1), S("5"), true, false, I(1), "cannot perform arithmetic on mismatched types"},
        {"bool", I(1), Bool(true), true, true, I(1), "cannot perform arithmetic on mismatched types"},
        {"field text", I(1), B("abc"), true, false, I(1), "The SQL expression contains an invalid data type."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value r = c.r, v = c.v;
        Error err = minmax(r, v, c.isMax, c.isFirst);
        // Read on success too, where the message is empty, so one check covers both outcomes.
        EXPECT_EQ(err.Message(), c.error);
        EXPECT_EQ(r.Type(), c.want.Type());
        // The text tells "-0" from "0" and matches NaN with NaN; a numeric == would do neither.
        EXPECT_EQ(r.CSVString(), c.want.CSVString());
    }
}

// Strings and raw bytes are converted in place. Other kinds, like the INT here, pass through
// unchanged and without an error, so success alone does not prove that the value is now a
// timestamp. A text that fails to parse keeps its kind and is named in the error.
TEST(Value, InferTypeAsTimestamp) {
    Value s = S("2019-03-02T10:30Z");
    ASSERT_FALSE(inferTypeAsTimestamp(s));
    ASSERT_EQ(s.Type(), typeTimestamp);
    EXPECT_EQ(s.CSVString(), "2019-03-02T10:30Z");
    Value b = B("2019T");
    ASSERT_FALSE(inferTypeAsTimestamp(b));
    EXPECT_EQ(b.Type(), typeTimestamp);
    Value i = I(5);
    EXPECT_FALSE(inferTypeAsTimestamp(i));
    EXPECT_EQ(i.Type(), typeInt);
    Value bad = S("2019-3-02T");
    Error err = inferTypeAsTimestamp(bad);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("2019-3-02T"), std::string::npos);
    EXPECT_EQ(bad.Type(), typeString);
}

// Stricter than the = operator: the kinds must match, so INT 1 and FLOAT 1 differ, and so do equal
// instants in different zones. The way a timestamp was spelled doesn't count: "2019T" and
// "2019-01-01T00:00Z" hold the same instant and offset.
TEST(Value, SamePayload) {
    EXPECT_TRUE(I(1).samePayload(I(1)));
    EXPECT_FALSE(I(1).samePayload(F(1)));
    EXPECT_FALSE(B("a").samePayload(S("a")));
    EXPECT_TRUE(S("a").samePayload(S("a")));
    EXPECT_TRUE(Null().samePayload(Null()));
    EXPECT_TRUE(TS("2019T").samePayload(TS("2019-01-01T00:00Z")));
    EXPECT_FALSE(TS("2019-01-01T01:00+01:00").samePayload(TS("2019T")));  // same instant, other zone
}

}  // namespace
}  // namespace vorex::sql
