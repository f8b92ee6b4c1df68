/*
 * Runs small SQL expressions through the select engine and compares the printed result, so that
 * value, type and error text are pinned together. Most cases are rows of expression and expected
 * text. They go through a helper that wraps the expression in a one-column query, parses it,
 * evaluates it on a single record and prints the one output field. Parsing has to succeed before
 * evaluation, and a failure at either stage becomes text too, with a different prefix for each.
 * The tests for the clock, the long TRIM and the long LIKE bypass the helper because they need the
 * raw value, large inputs or a direct call to the matcher.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"
#include "pkg/s3select/sql/errors.h"
#include "pkg/s3select/sql/evaluate.h"
#include "pkg/s3select/sql/statement.h"
#include "pkg/s3select/sql/test_records.h"

namespace vorex::sql {
namespace {

// The value of `expr` on one record of raw fields, as "<Repr>" or
// "error: <message>"; the error's code and cause follow for coded errors.
std::string evalOne(const std::string& expr,
                    std::vector<std::pair<std::string, std::string>> fields = {{"a", "1"}}) {
    // The expression is pasted in as text, so "7 / 2" runs as SELECT 7 / 2 AS v FROM s3object. A
    // parse failure gets its own prefix, which lets a row tell the stages apart: CAST(1 AS
    // DECIMAL) is expected with plain "error:", so it has to parse and fail only in Eval.
    auto st = ParseSelectStatement("SELECT " + expr + " AS v FROM s3object");
    if (!st.ok()) return "parse error: " + st.err().Message();
    testing::FieldsRecord rec(std::move(fields));
    testing::OutputRecord out;
    auto r = (*st)->Eval(rec, out);
    if (!r.ok()) {
        std::string s = "error: " + r.err().Message();
        // Only errors that carry an s3Error get the bracketed code and cause. A row without
        // brackets therefore also asserts that the error is uncoded, as with TRIM(5) against
        // LOWER(1).
        if (const auto* se = r.err().As<s3Error>()) s += " [" + se->ErrorCode() + ": " + se->Cause().Message() + "]";
        return s;
    }
    // One select item must yield exactly one output field; checking the count first keeps the
    // access to fields[0] in range.
    if (out.fields.size() != 1) return "no value";
    return out.fields[0].second.Repr();
}

// The wanted text has the form value, colon, type, such as 3:INT. Strings are printed in quotes,
// and NULL has nothing before the colon.
struct EvalCase {
    std::string expr;
    std::string want;
};

// Each row runs on the default record, whose only column is a with the raw text 1. That is why
// COALESCE(NULL, 1, b) can expect a missing column. EXPECT rather than ASSERT lets the remaining
// rows run after a mismatch, and the trace names the expression that failed.
void runCases(const std::vector<EvalCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expr);
        EXPECT_EQ(evalOne(c.expr), c.want);
    }
}

// A float with a whole value behaves as an integer here: 7.0 / 2 is 3:INT, while 7.5 / 2 is
// 3.75:FLOAT. The raw field a is converted for arithmetic and for BETWEEN 1 AND 1, yet inside IN
// it equals neither 1 nor '1'. An IN list is evaluated in order and stops at the first match, so 1
// IN (1, 1 / 0) is true but 1 IN (2, 1 / 0) reports the division. IN also accepts NULL against
// NULL, which the = operator refuses.
TEST(Functions, ArithmeticAndConditions) {
    runCases({
        {"7 / 2", "3:INT"},
        {"7.0 / 2", "3:INT"},
        {"7.5 / 2", "3.75:FLOAT"},
        {"-7 % 3", "-1:INT"},
        {"5.5 % 2", "1.5:FLOAT"},
        {"7 / 0", "error: cannot divide by 0"},
        {"7.5 / 0", "error: cannot divide by 0"},
        {"1 + 2 * 3", "7:INT"},
        {"(1 + 2) * 3", "9:INT"},
        {"10 - 2 - 3", "5:INT"},
        {"-a", "-1:INT"},
        {"-a * 3", "-3:INT"},
        {"-'x'", "error: cannot perform arithmetic on mismatched types"},
        {"-TRUE", "error: cannot perform arithmetic on mismatched types"},
        {"1e30", "1e+30:FLOAT"},
        {"2e0", "2:INT"},
        {"'a' + 1", "error: The SQL expression contains an invalid data type. [InvalidDataType: cannot perform "
                    "arithmetic on mismatched types]"},
        {"NULL = NULL", "error: cannot compare values of different types"},
        {"TRUE < FALSE", "error: invalid comparison operator for boolean arguments"},
        {"TRUE = TRUE", "true:BOOL"},
        {"NOT TRUE", "false:BOOL"},
        {"NOT NOT TRUE", "true:BOOL"},
        {"NOT 1", "error: expected bool"},
        {"TRUE AND 1", "error: expected bool"},
        {"TRUE OR FALSE", "true:BOOL"},
        {"FALSE AND FALSE OR TRUE", "true:BOOL"},
        {"'b' BETWEEN 'a' AND 'c'", "true:BOOL"},
        {"a BETWEEN 1 AND 1", "true:BOOL"},
        {"a BETWEEN 'x' AND 2", "error: cannot compare values of different types"},
        {"a IN (1, '1')", "false:BOOL"},
        {"1 IN (2, 1)", "true:BOOL"},
        {"1 IN (1.5, 1.0 + 0.0)", "true:BOOL"},
        {"1 IN (2, 1 / 0)", "error: cannot divide by 0"},
        {"1 IN (1, 1 / 0)", "true:BOOL"},
        {"NULL IN (NULL)", "true:BOOL"},
    });
}

// COALESCE evaluates its arguments even after it has found a value, so COALESCE(NULL, 1, 1 / 0)
// fails instead of returning 1. Lengths count characters, not bytes: the accented five-letter word
// takes six bytes and gives 5. The UPPER row splits its C++ literals after \x9f because a hex
// escape takes in every hex digit that follows, and the next letter, e or E, would be read as part
// of it.
TEST(Functions, Scalar) {
    runCases({
        {"COALESCE(NULL, NULL)", ":NULL"},
        {"COALESCE(NULL, 1, 2)", "1:INT"},
        {"COALESCE(NULL, 1, 1 / 0)", "error: cannot divide by 0"},
        {"COALESCE(NULL, 1, b)", "error: column b not found"},
        {"NULLIF(1, 1)", ":NULL"},
        {"NULLIF(1, 2)", "1:INT"},
        {"NULLIF('a', 1)", "\"a\":STRING"},
        {"NULLIF(a, 1)", ":NULL"},
        {"NULLIF(a, 'x')", "\"1\":STRING"},
        {"NULLIF(NULL, 1)", ":NULL"},
        {"NULLIF(2, NULL)", "2:INT"},
        {"CHAR_LENGTH('h\xc3\xa9llo')", "5:INT"},
        {"CHARACTER_LENGTH('')", "0:INT"},
        {"CHAR_LENGTH(a)", "1:INT"},
        {"CHAR_LENGTH(5)", "error: Incorrect type of arguments in function call. [IncorrectSqlFunctionArgumentType: "
                           "CHAR_LENGTH/CHARACTER_LENGTH expects a string argument]"},
        {"LOWER('AbC \xc3\x89')", "\"abc \xc3\xa9\":STRING"},
        {"UPPER('stra\xc3\x9f" "e')", "\"STRA\xc3\x9f" "E\":STRING"},  // simple mapping: sharp s stays
        {"upper(a)", "\"1\":STRING"},
        {"LOWER(1)", "error: Incorrect type of arguments in function call. [IncorrectSqlFunctionArgumentType: "
                     "LOWER expects a string argument]"},
        {"UPPER(TRUE)", "error: Incorrect type of arguments in function call. [IncorrectSqlFunctionArgumentType: "
                        "UPPER expects a string argument]"},
    });
}

// Casting to INT drops the fraction toward zero, so '-3.9' becomes -3, and values beyond the
// integer range are refused. An explicit cast keeps its type, so CAST(3 AS FLOAT) stays 3:FLOAT
// although the literal 2e0 reads as 2:INT. NULL becomes the text "NULL" when cast to STRING but is
// an error for INT and BOOL. Large floats turn into text in exponent form, as 1000000.5 shows.
TEST(Functions, Cast) {
    runCases({
        {"CAST('3.9' AS INT)", "3:INT"},
        {"CAST('-3.9' AS INTEGER)", "-3:INT"},
        {"CAST(a AS int)", "1:INT"},
        {"CAST(2.9 AS INT)", "2:INT"},
        {"CAST(1e30 AS INT)", "error: Error casting: float is out of the integer range"},
        {"CAST('abc' AS INT)", "error: Error casting: could not parse as int"},
        {"CAST(TRUE AS INT)", "error: Cannot cast from BOOL to INT"},
        {"CAST(NULL AS INT)", "error: Cannot cast from NULL to INT"},
        {"CAST(3 AS FLOAT)", "3:FLOAT"},
        {"CAST('1e3' AS FLOAT)", "1000:FLOAT"},
        {"CAST('x' AS FLOAT)", "error: Error casting: could not parse as float"},
        {"CAST(TRUE AS FLOAT)", "error: Cannot cast from BOOL to FLOAT"},
        {"CAST(2.5 AS STRING)", "\"2.5\":STRING"},
        {"CAST(1000000.5 AS STRING)", "\"1.0000005e+06\":STRING"},
        {"CAST(NULL AS STRING)", "\"NULL\":STRING"},
        {"CAST(FALSE AS STRING)", "\"false\":STRING"},
        {"CAST(a AS STRING)", "\"1\":STRING"},
        {"CAST(CAST('2019-03-02T10:30+05:30' AS TIMESTAMP) AS STRING)", "\"2019-03-02T10:30+05:30\":STRING"},
        {"CAST('TRUE' AS BOOL)", "true:BOOL"},
        {"CAST('false' AS BOOL)", "false:BOOL"},
        {"CAST('yes' AS BOOL)", "error: Error casting: cannot cast to Bool"},
        {"CAST(5 AS BOOL)", "error: Error casting: cannot cast INT to Bool"},
        {"CAST(NULL AS BOOL)", "error: Error casting: cannot cast NULL to Bool"},
        {"CAST('2019T' AS TIMESTAMP)", "2019T:TIMESTAMP"},
        {"CAST(5 AS TIMESTAMP)", "error: Error casting: cannot cast INT to Timestamp type"},
        {"CAST(1 AS DECIMAL)", "error: This cast not yet implemented"},
        {"CAST(1 AS numeric)", "error: This cast not yet implemented"},
    });
    // Only the offending text is looked for, so the wording around it may change without breaking
    // the test.
    std::string bad = evalOne("CAST('2019-3T' AS TIMESTAMP)");
    EXPECT_NE(bad.find("2019-3T"), std::string::npos) << bad;
}

// Positions start at 1 and count characters. A start below 1 is moved to 1 without shortening the
// length, so both 0 and -5 with length 2 give "ab". A start past the end gives an empty string,
// and a length past the end is cut, as in SUBSTRING('abc', 3, 10), which is "c". The TRIM
// characters act as a set, not as a prefix: LEADING 'xy' on 'yxxay' removes y, x and x and leaves
// "ay". An empty set trims blanks, just like a missing one.
TEST(Functions, SubstringAndTrim) {
    runCases({
        {"SUBSTRING('abcdef' FROM 2 FOR 3)", "\"bcd\":STRING"},
        {"SUBSTRING('abcdef' FROM 2)", "\"bcdef\":STRING"},
        {"SUBSTRING('abcdef', 0, 2)", "\"ab\":STRING"},
        {"SUBSTRING('abcdef', -5, 2)", "\"ab\":STRING"},
        {"SUBSTRING('abc', 5)", "\"\":STRING"},
        {"SUBSTRING('abc', 3, 10)", "\"c\":STRING"},
        {"SUBSTRING('abc', 1, 0)", "\"\":STRING"},
        {"SUBSTRING('h\xc3\xa9llo', 2, 2)", "\"\xc3\xa9l\":STRING"},
        {"SUBSTRING(a, a)", "\"1\":STRING"},
        {"SUBSTRING('abc', 1, -1)", "error: Incorrect type of arguments in function call. "
                                    "[IncorrectSqlFunctionArgumentType: Negative length argument in SUBSTRING]"},
        {"SUBSTRING('abc', 1.5)", "error: Incorrect type of arguments in function call. "
                                  "[IncorrectSqlFunctionArgumentType: Incorrect type for start index argument in "
                                  "SUBSTRING]"},
        {"SUBSTRING('abc', 1, 'x')", "error: Incorrect type of arguments in function call. "
                                     "[IncorrectSqlFunctionArgumentType: Incorrect type for length argument in "
                                     "SUBSTRING]"},
        {"SUBSTRING(5, 1)", "error: Incorrect type of arguments in function call. [IncorrectSqlFunctionArgumentType: "
                            "Incorrect argument type passed to SUBSTRING]"},
        {"TRIM('  a  ')", "\"a\":STRING"},
        {"TRIM(LEADING 'xy' FROM 'yxxay')", "\"ay\":STRING"},
        {"TRIM(trailing 'y' FROM 'ayy')", "\"a\":STRING"},
        {"TRIM(BOTH '' FROM ' a ')", "\"a\":STRING"},
        {"TRIM(BOTH FROM '  a b  ')", "\"a b\":STRING"},
        {"TRIM(LEADING FROM '  a  ')", "\"a  \":STRING"},
        {"TRIM(BOTH '\xc3\xa9' FROM '\xc3\xa9\xc3\xa9x\xc3\xa9')", "\"x\":STRING"},
        {"TRIM('xxx')", "\"xxx\":STRING"},
        {"TRIM(BOTH 'x' FROM 'xxx')", "\"\":STRING"},
        {"TRIM(5)", "error: TRIM() received a non-string argument"},
        {"TRIM(BOTH 5 FROM 'a')", "error: TRIM() received a non-string argument"},
    });
}

// Fields are read in the timestamp's own offset, so DAY of 2019-03-02T23:30-05:00 is 2 although it
// is already the 3rd in UTC. Adding a month overflows into the next one: 31 January 2019 becomes
// 31 February, which is 3 March. Fractions of a quantity are dropped, so 1.9 days adds 1. MONTH
// and YEAR differences count completed units: 15 November to 14 February is 2 months. DAY compares
// dates, so 23:00 to 01:00 the next day is 1 day, while HOUR gives 2.
TEST(Functions, Timestamps) {
    runCases({
        {"EXTRACT(TIMEZONE_HOUR FROM '2019-01-01T00:00-05:30')", "-5:INT"},
        {"EXTRACT(TIMEZONE_MINUTE FROM '2019-01-01T00:00-05:30')", "-30:INT"},
        {"EXTRACT(TIMEZONE_MINUTE FROM '2019-01-01T00:00+05:45')", "45:INT"},
        {"EXTRACT(SECOND FROM '2019-01-01T00:00:07.9Z')", "7:INT"},
        {"EXTRACT(YEAR FROM '2019-03-02T')", "2019:INT"},
        {"extract(month FROM '2019-03-02T')", "3:INT"},
        {"EXTRACT(DAY FROM '2019-03-02T23:30-05:00')", "2:INT"},
        {"EXTRACT(HOUR FROM '2019-03-02T23:30+05:30')", "23:INT"},
        {"EXTRACT(MINUTE FROM '2019-03-02T23:30+05:30')", "30:INT"},
        {"EXTRACT(YEAR FROM 5)", "error: Expected a timestamp argument"},
        {"DATE_ADD(MONTH, 1, '2019-01-31T')", "2019-03-03T:TIMESTAMP"},
        {"DATE_ADD(YEAR, 1, '2020-02-29T')", "2021-03T:TIMESTAMP"},
        {"DATE_ADD(DAY, 1.9, '2019T')", "2019-01-02T:TIMESTAMP"},
        {"DATE_ADD(DAY, -1, '2019T')", "2018-12-31T:TIMESTAMP"},
        {"DATE_ADD(HOUR, -1.5, '2019-01-01T')", "2018-12-31T23:00Z:TIMESTAMP"},
        {"DATE_ADD(MINUTE, 90, '2019-01-01T10:00+05:30')", "2019-01-01T11:30+05:30:TIMESTAMP"},
        {"DATE_ADD(SECOND, a, '2019T')", "2019-01-01T00:00:01Z:TIMESTAMP"},
        {"DATE_ADD(MONTH, 1, '2019-01-31T23:00-01:00')", "2019-03-03T23:00-01:00:TIMESTAMP"},
        {"DATE_ADD(DAY, 'x', '2019T')", "error: QUANTITY must be a numeric argument to DATE_ADD()"},
        {"DATE_ADD(DAY, 1, 5)", "error: DATE_ADD() expects a timestamp argument"},
        {"DATE_ADD(SECOND, 1e30, '2019T')", "error: DATE_ADD() quantity is out of range"},
        {"DATE_ADD(HOUR, 9e15, '2019T')", "error: DATE_ADD() quantity is out of range"},
        {"DATE_ADD(YEAR, 9e15, '2019T')", "error: DATE_ADD() quantity is out of range"},
        {"DATE_DIFF(MONTH, '2019-11-15T', '2020-02-15T')", "3:INT"},
        {"DATE_DIFF(MONTH, '2019-11-15T', '2020-02-14T')", "2:INT"},
        {"DATE_DIFF(MONTH, '2020-02-15T', '2019-11-15T')", "-3:INT"},
        {"DATE_DIFF(YEAR, '2019-03-01T', '2020-02-29T')", "0:INT"},
        {"DATE_DIFF(YEAR, '2019-03-01T', '2020-03-01T')", "1:INT"},
        {"DATE_DIFF(YEAR, '2020-02-29T', '2019-03-01T')", "0:INT"},
        {"DATE_DIFF(DAY, '2019-01-01T23:00Z', '2019-01-02T01:00Z')", "1:INT"},
        {"DATE_DIFF(HOUR, '2019-01-01T23:00Z', '2019-01-02T01:00Z')", "2:INT"},
        {"DATE_DIFF(DAY, '2019-01-02T01:00Z', '2019-01-01T23:00Z')", "-1:INT"},
        {"DATE_DIFF(HOUR, '2019-01-02T01:00Z', '2019-01-01T23:00Z')", "-2:INT"},
        {"DATE_DIFF(MINUTE, '2019T', '2019-01-01T00:01:59Z')", "1:INT"},
        {"DATE_DIFF(SECOND, '2019T', '2019-01-01T00:01:59.9Z')", "119:INT"},
        {"DATE_DIFF(DAY, '2019T', '2020T')", "365:INT"},
        {"DATE_DIFF(DAY, 1, '2019T')", "error: DATE_DIFF() expects two timestamp arguments"},
    });
    // The rejected text has to appear in quotes in the message; the rest of the wording is left
    // open.
    std::string bad = evalOne("DATE_DIFF(DAY, '2019T', 'x')");
    EXPECT_NE(bad.find("\"x\""), std::string::npos) << bad;
}

// The result changes from run to run, so no fixed text can be expected. The value is instead
// bracketed between two clock readings.
TEST(Functions, UTCNow) {
    auto st = ParseSelectStatement("SELECT UTCNOW() FROM s3object");
    ASSERT_TRUE(st.ok());
    testing::FieldsRecord rec({});
    testing::OutputRecord out;
    // This reading has to come before Eval, because it is the lower bound for the timestamp that
    // the query produces.
    Time before = UTCNow();
    ASSERT_TRUE((*st)->Eval(rec, out).ok());
    ASSERT_EQ(out.fields.size(), 1u);
    auto ts = out.fields[0].second.ToTimestamp();
    // ToTimestamp may come back empty, and the checks below dereference it, so the test has to
    // stop here in that case.
    ASSERT_TRUE(ts);
    EXPECT_EQ(ts->Offset, 0);
    EXPECT_GE(ts->At, before);
    EXPECT_LE(ts->At, UTCNow());
}

// The pattern must cover the whole text, letter case counts, and _ stands for one character rather
// than one byte. An escape character may stand only before %, _ or itself: with '!' as the escape,
// 'a!x' and a trailing 'a!' are malformed. ESCAPE '' means that there is no escape, while two
// characters are refused.
TEST(Functions, Like) {
    // Shared front part of the coded errors. The rows append the bracketed cause, which tells a
    // wrong argument type from a bad ESCAPE.
    const std::string invalid = "error: Invalid argument given to the LIKE clause in the SQL expression.";
    runCases({
        {"'abc' LIKE 'a%'", "true:BOOL"},
        {"'abc' LIKE '%c'", "true:BOOL"},
        {"'abc' LIKE 'a_c'", "true:BOOL"},
        {"'abc' LIKE '%'", "true:BOOL"},
        {"'' LIKE ''", "true:BOOL"},
        {"'' LIKE '%'", "true:BOOL"},
        {"'' LIKE '_'", "false:BOOL"},
        {"'abc' LIKE 'A%'", "false:BOOL"},
        {"'abc' LIKE 'abc'", "true:BOOL"},
        {"'abcd' LIKE 'abc'", "false:BOOL"},
        {"'abc' LIKE 'abcd'", "false:BOOL"},
        {"'abcaxc' LIKE '%a_c'", "false:BOOL"},
        {"'aXbXc' LIKE '%X%'", "true:BOOL"},
        {"'ab' LIKE '__'", "true:BOOL"},
        {"'a' LIKE '__'", "false:BOOL"},
        {"'abc' LIKE '%_'", "true:BOOL"},
        {"'abc' LIKE 'a%%c'", "true:BOOL"},
        {"'abc' NOT LIKE 'a%'", "false:BOOL"},
        {"'a%b' LIKE 'a!%b' ESCAPE '!'", "true:BOOL"},
        {"'axb' LIKE 'a!%b' ESCAPE '!'", "false:BOOL"},
        {"'a_b' LIKE 'a!_b' ESCAPE '!'", "true:BOOL"},
        {"'a!b' LIKE 'a!!b' ESCAPE '!'", "true:BOOL"},
        {"'ab' LIKE 'ab' ESCAPE ''", "true:BOOL"},
        {"'ab' LIKE 'a!' ESCAPE '!'", "error: Malformed escape sequence in LIKE clause"},
        {"'ab' LIKE 'a!x' ESCAPE '!'", "error: Malformed escape sequence in LIKE clause"},
        {"'ab' LIKE 'a' ESCAPE '!!'", invalid + " [LikeInvalidInputs: LIKE clause has invalid ESCAPE character]"},
        {"5 LIKE '5'", invalid + " [LikeInvalidInputs: LIKE clause requires string arguments]"},
        {"'5' LIKE 5", invalid + " [LikeInvalidInputs: LIKE clause requires string arguments]"},
        {"'5' LIKE '5' ESCAPE 1", invalid + " [LikeInvalidInputs: LIKE clause requires string arguments]"},
        {"a LIKE '1'", "true:BOOL"},
        {"'\xc3\xa9xa' LIKE '\xc3\xa9%a'", "true:BOOL"},
        {"'\xc3\xa9xb' LIKE '\xc3\xa9%a'", "false:BOOL"},
        {"'\xc3\xa9' LIKE '_'", "true:BOOL"},
    });
}

// Guards the cost of TRIM when both the set and the text are long. Looking through the whole set
// for each character of the text could take billions of comparisons, so a slow lookup shows up as
// a test that hardly finishes.
TEST(Functions, TrimOfALongSetFromALongText) {
    std::string chars, text;
    // The set holds 20000 distinct characters, repeated to a length of 50000. Stepping by 7 visits
    // the same 20000 in another order, since 7 and 20000 share no factor. Every character of the
    // text is thus in the set, but neighbours in the text are not neighbours in the set. At i =
    // 3000 the text gets offset 21000 % 20000 = 1000.
    for (int i = 0; i < 50000; ++i) {
        AppendUTF8(chars, static_cast<char32_t>(0x4e00 + i % 20000));
        AppendUTF8(text, static_cast<char32_t>(0x4e00 + (i * 7) % 20000));
    }
    // The x is outside the set and sits between two copies of the text, so each end has to lose
    // 50000 characters before trimming stops. None of the generated characters is a quote, so the
    // literals need no doubling.
    auto st = ParseSelectStatement("SELECT TRIM(BOTH '" + chars + "' FROM '" + text + "x" + text + "') FROM s3object");
    ASSERT_TRUE(st.ok()) << st.err().Message();
    testing::FieldsRecord rec({});
    testing::OutputRecord out;
    ASSERT_TRUE((*st)->Eval(rec, out).ok());
    ASSERT_EQ(out.fields.size(), 1u);
    // ToString is compared here instead of Repr, so the expected text has no quotes and no type.
    EXPECT_EQ(out.fields[0].second.ToString(), "x");
}

TEST(Functions, LikeIsLinearInItsInputs) {
    // A long pattern against a long text that almost matches everywhere:
    // a search that restarts at every position would take quadratic time.
    std::string text(200000, 'a');
    // The text has no b, so this can never match, yet 100000 letters fit at each early start
    // before the b fails. Restarting at every position would cost about 100000 times 100000
    // comparisons.
    std::string pattern = "%" + std::string(100000, 'a') + "b%";
    // The matcher is called directly, which leaves parsing out of the measured work; nullopt
    // stands for a LIKE without ESCAPE.
    auto r = evalSQLLike(text, pattern, std::nullopt);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
    // Now the match exists but is tight: the two runs need 100000 + 99999 = 199999 of the 200000
    // letters, leaving one for the % signs. The second run has no % after it, so it must end
    // exactly where the text ends.
    pattern = "%" + std::string(100000, 'a') + "%" + std::string(99999, 'a');
    r = evalSQLLike(text, pattern, std::nullopt);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(*r);
}

}  // namespace
}  // namespace vorex::sql
