/*
 * Takes SQL SELECT statements from query text to printed result and compares them with exact
 * expectations. Parsing is tested directly through ParseSelectStatement, while evaluation mostly
 * goes through runQuery, which takes a query and in-memory records and returns a list of strings.
 * In that list a selected row reads as name=value:TYPE pairs, a record passed through by SELECT *
 * starts with "input", and a failed evaluation appears as an "error:" entry, so rows and failures
 * fit one table. The last test mainly compares two evaluations of the same query with each other
 * instead of with literals.
 */
#include "pkg/s3select/sql/statement.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/s3select/sql/errors.h"
#include "pkg/s3select/sql/test_records.h"

namespace vorex::sql {
namespace {

using testing::csvRows;
using testing::jsonRows;
using testing::runQuery;
using Rows = std::vector<std::string>;

// Every query here must be refused by ParseSelectStatement itself, before there is a record to
// evaluate. Column prefixes are checked against the alias: under `FROM s3object s` both t.a and
// S.a fail, the latter because case matters, and without an alias even s3object.a is an invalid
// keypath.
TEST(Statement, ParseErrorsCarryTheirCodes) {
    const struct {
        std::string query;
        std::string code;
        // Left empty when the exact wording is not compared, as for `SELECT count FROM s3object`;
        // the code and the status are still checked.
        std::string message;
    } cases[] = {
        {"SELECT FROM s3object", "ParseSelectFailure", "1:8: unexpected token \"FROM\" (expected an expression)"},
        {"SELECT count FROM s3object", "ParseSelectFailure", ""},
        {"SELECT * FROM s3object LIMIT 'x'", "InvalidQuery", "Limit value must be a positive integer"},
        {"SELECT * FROM table1", "BadTableName", "The table name is not supported: table name must be `s3object`"},
        {"SELECT s.a FROM s3object", "InvalidQuery", "A provided keypath is invalid"},
        {"SELECT s3object.a FROM s3object", "InvalidQuery", "A provided keypath is invalid"},
        {"SELECT t.a FROM s3object s", "InvalidQuery", "A provided keypath is invalid"},
        {"SELECT S.a FROM s3object s", "InvalidQuery", "A provided keypath is invalid"},
        {"SELECT s.a, COUNT(*) FROM s3object s", "InvalidQuery", "Cannot nest aggregations"},
        {"SELECT SUM(COUNT(*)) FROM s3object", "InvalidQuery", "Cannot nest aggregations"},
        {"SELECT a + SUM(a) FROM s3object", "InvalidQuery", "Cannot nest aggregations"},
        {"SELECT * FROM s3object WHERE COUNT(*) > 1", "InvalidQuery", "WHERE clause cannot have an aggregation"},
        {"SELECT * FROM s3object WHERE TO_STRING(a) = 'x'", "InvalidQuery",
         "Where clause error: Function is not yet implemented"},
        {"SELECT * FROM s3object s WHERE t.a = 1", "InvalidQuery", "Where clause error: A provided keypath is invalid"},
        {"SELECT TO_STRING(s.a) FROM s3object s", "InvalidQuery", "Function is not yet implemented"},
        {"SELECT TO_TIMESTAMP('x') FROM s3object", "InvalidQuery", "Function is not yet implemented"},
        {"SELECT LOWER() FROM s3object", "InvalidQuery", "LOWER needs exactly one argument"},
        {"SELECT char_length(a, b) FROM s3object", "InvalidQuery", "CHAR_LENGTH needs exactly one argument"},
        {"SELECT NULLIF(a) FROM s3object", "InvalidQuery", "NULLIF needs exactly 2 arguments"},
        {"SELECT COALESCE() FROM s3object", "InvalidQuery", "COALESCE needs at least one argument"},
        {"SELECT UTCNOW(1) FROM s3object", "InvalidQuery", "UTCNOW() takes no arguments"},
        {"SELECT avg(a, b) FROM s3object", "InvalidQuery", "AVG takes exactly one argument"},
        {"SELECT MAX() FROM s3object", "InvalidQuery", "MAX takes exactly one argument"},
        // The LIMIT is checked before the WHERE clause, the WHERE clause before the table name.
        {"SELECT * FROM t WHERE COUNT(*) = 1 LIMIT 'x'", "InvalidQuery", "Limit value must be a positive integer"},
        {"SELECT * FROM t WHERE COUNT(*) = 1", "InvalidQuery", "WHERE clause cannot have an aggregation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto st = ParseSelectStatement(c.query);
        // ASSERT_ macros return from the whole test, so a query that parses unexpectedly ends the
        // loop here instead of reaching err() on a success.
        ASSERT_FALSE(st.ok());
        const auto* se = st.err().As<s3Error>();
        // The pointer is null when the error is not an s3Error, so this has to come before the
        // dereferences below.
        ASSERT_NE(se, nullptr) << st.err().Message();
        EXPECT_EQ(se->ErrorCode(), c.code);
        EXPECT_EQ(se->HTTPStatusCode(), 400);
        if (!c.message.empty()) {
            EXPECT_EQ(se->ErrorMessage(), c.message);
        }
        // The error must also carry an underlying cause, not just the outward code and message.
        EXPECT_TRUE(se->Cause());
    }
}

TEST(Statement, Kinds) {
    const struct {
        std::string query;
        // An aggregate nested in arithmetic or CAST still makes the statement aggregated, and a
        // constant such as the 5 may stand beside it. A bare column beside an aggregate never gets
        // this far, since parsing rejects it.
        bool aggregated;
    } cases[] = {
        {"SELECT * FROM s3object", false},
        {"SELECT 1, UTCNOW() FROM s3object", false},
        {"SELECT a FROM s3object", false},
        {"SELECT COUNT(*) FROM s3object", true},
        {"SELECT SUM(a) + 1, CAST(COUNT(*) AS STRING), 5 FROM s3object", true},
        {"SELECT LOWER(a) FROM s3object WHERE a LIKE 'x%'", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto st = ParseSelectStatement(c.query);
        ASSERT_TRUE(st.ok()) << st.err().Message();
        EXPECT_EQ((*st)->IsAggregated(), c.aggregated);
    }
}

TEST(Statement, RowsOverFields) {
    // The values 1, 10 and 9 sort differently as numbers and as text, which reveals how a
    // comparison was done: `a > 9` keeps only 10, while `a < '9'` keeps 1 and 10 because both
    // strings begin with '1'. CSV fields print as BYTES until an expression converts them, so a +
    // 1 gives 2:INT.
    auto three = csvRows({"a", "b"}, {{"1", "x"}, {"10", "y"}, {"9", "TRUE"}});
    const struct {
        std::string query;
        // LIMIT counts output rows, not records read: COUNT(*) with LIMIT 1 still counts all three
        // records, and with LIMIT 0 it yields no row at all.
        Rows rows;
    } cases[] = {
        {"SELECT s.a, 5, s.b AS x FROM s3object s",
         {"a=\"1\":BYTES,_2=5:INT,x=\"x\":BYTES", "a=\"10\":BYTES,_2=5:INT,x=\"y\":BYTES",
          "a=\"9\":BYTES,_2=5:INT,x=\"TRUE\":BYTES"}},
        {"SELECT a FROM s3object WHERE a > 9", {"a=\"10\":BYTES"}},
        {"SELECT a FROM s3object WHERE a < '9'", {"a=\"1\":BYTES", "a=\"10\":BYTES"}},
        {"SELECT a + 1, a * 2.5, -a FROM s3object LIMIT 1", {"_1=2:INT,_2=2.5:FLOAT,_3=-1:INT"}},
        {"SELECT * FROM s3object LIMIT 2", {"input a=1,b=x", "input a=10,b=y"}},
        {"SELECT * FROM s3object LIMIT 0", {}},
        {"SELECT * FROM s3object WHERE a BETWEEN 2 AND 10", {"input a=10,b=y", "input a=9,b=TRUE"}},
        {"SELECT * FROM s3object WHERE a NOT BETWEEN 2 AND 10", {"input a=1,b=x"}},
        {"SELECT * FROM s3object WHERE a IN ('1', 1)", {}},
        {"SELECT * FROM s3object WHERE a = 1", {"input a=1,b=x"}},
        {"SELECT * FROM s3object WHERE NOT a = 1 AND a < 10", {"input a=9,b=TRUE"}},
        {"SELECT * FROM s3object WHERE a = 1 OR a = 9", {"input a=1,b=x", "input a=9,b=TRUE"}},
        {"SELECT * FROM s3object WHERE a", {"error: WHERE expression did not return bool"}},
        {"SELECT * FROM s3object WHERE a = 1 OR b", {"error: expected bool"}},
        {"SELECT * FROM s3object WHERE b = 'x' AND a", {"error: expected bool"}},
        {"SELECT * FROM s3object WHERE NOT a", {"error: expected bool"}},
        {"SELECT * FROM s3object WHERE b = 5", {"error: Could not convert x to a number"}},
        {"SELECT * FROM s3object WHERE c = 5", {"error: column c not found"}},
        {"SELECT * FROM s3object WHERE b = TRUE", {"error: Could not convert x to a boolean"}},
        // The WHERE clause converts its own fresh values: the field is still raw in the output.
        {"SELECT b FROM s3object WHERE b LIKE '%E'", {"b=\"TRUE\":BYTES"}},
        {"SELECT UPPER(b) AS u, CHAR_LENGTH(b) FROM s3object WHERE a = 10", {"u=\"Y\":STRING,_2=1:INT"}},
        {"SELECT (a = 1) = TRUE FROM s3object LIMIT 2", {"_1=true:BOOL", "_1=false:BOOL"}},
        {"SELECT COUNT(*), SUM(a) FROM s3object", {"_1=3:INT,_2=20:INT"}},
        {"SELECT COUNT(*) FROM s3object LIMIT 1", {"_1=3:INT"}},
        {"SELECT COUNT(*) FROM s3object LIMIT 0", {}},
        {"SELECT COUNT(*) FROM s3object WHERE a > 5", {"_1=2:INT"}},
        {"SELECT CAST(SUM(a) AS INT), CAST(COUNT(*) AS STRING) LIKE '3' FROM s3object",
         {"_1=20:INT,_2=true:BOOL"}},
        {"SELECT SUM(a) + 1 AS total, MIN(a), MAX(a) FROM s3object", {"total=21:INT,_2=1:INT,_3=10:INT"}},
        {"SELECT AVG(a), AVG(a) FROM s3object", {"_1=6:INT,_2=6:INT"}},
        {"SELECT AVG(b) FROM s3object", {"error: AVG() requires a numeric argument"}},
        {"SELECT COUNT(b) FROM s3object", {"_1=3:INT"}},
        {"SELECT * FROM s3object[*].a", {"error: Data source: path not supported"}},
        {"SELECT * FROM s3object[*]", {"input a=1,b=x", "input a=10,b=y", "input a=9,b=TRUE"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // Whole lists are compared, so the order of rows and any extra row before or after an
        // error matter too.
        EXPECT_EQ(runQuery(c.query, three), c.rows);
    }
}

TEST(Statement, FromPathNeedsJSONInput) {
    // The records are JSON but the format argument says csv, and the path is still refused: the
    // format decides, not the kind of record.
    auto rows = runQuery("SELECT * FROM s3object[*].a", jsonRows({"{\"a\":{\"x\":1}}"}), "csv");
    EXPECT_EQ(rows, Rows{"error: Data source: path not supported"});
    // With the format set to json the path is accepted, and the failure comes from the record not
    // being JSON.
    rows = runQuery("SELECT * FROM s3object[*].a", csvRows({"a"}, {{"1"}}), "json");
    EXPECT_EQ(rows, Rows{"error: Data source: unexpected non JSON input"});
    auto st = ParseSelectStatement("SELECT * FROM s3object[*].a");
    ASSERT_TRUE(st.ok());
    auto rec = testing::FieldsRecord({});
    // EvalFrom is called directly because the strings from runQuery show an error's message but
    // not its code. A format that is neither csv nor json is refused for its path as well.
    Error err = (*st)->EvalFrom("parquet", rec);
    ASSERT_NE(err.As<s3Error>(), nullptr);
    EXPECT_EQ(err.As<s3Error>()->ErrorCode(), "DataSourcePathUnsupported");
}

TEST(Statement, RowsOverJSON) {
    // One record offers an object, an array and a string, so each kind of path step can be tried
    // on a value of the wrong type. A missing key is not such an error: s.missing.x.y stays NULL
    // through the remaining steps, and so does index 5 of the two-element array.
    auto nested = jsonRows({"{\"a\":{\"b\":[1,2]},\"n\":\"x<y\"}"});
    const struct {
        std::string query;
        // JSON numbers print as FLOAT even when whole, strings stay STRING, and a nested object or
        // array becomes its JSON text as BYTES.
        Rows rows;
    } cases[] = {
        {"SELECT s.a.b FROM s3object s", {"b=\"[1,2]\":BYTES"}},
        {"SELECT s.a.b[1] FROM s3object s", {"_1=2:FLOAT"}},
        {"SELECT s.a.b[5], s.a.b[010] FROM s3object s", {"_1=:NULL,_2=:NULL"}},
        {"SELECT s.a.* FROM s3object s", {"_1=\"{\"b\":[1,2]}\":BYTES"}},
        {"SELECT s.a.*.b FROM s3object s", {"error: Invalid usage of object wildcard"}},
        {"SELECT s.a[0] FROM s3object s", {"error: Cannot look up array index in non-array value"}},
        {"SELECT s.a.b.c FROM s3object s", {"error: Cannot look up key in non-object value"}},
        {"SELECT s.a.b.* FROM s3object s", {"error: Object wildcard used on non-object value"}},
        {"SELECT s.a[*] FROM s3object s", {"error: Array wildcard used on non-array value"}},
        {"SELECT s.a.b[*] FROM s3object s", {"_1=\"[1,2]\":BYTES"}},
        {"SELECT s.missing.x.y, missing FROM s3object s", {"y=:NULL,missing=:NULL"}},
        {"SELECT s.a['b'][0], s.\"a\".b FROM s3object s", {"_1=1:FLOAT,b=\"[1,2]\":BYTES"}},
        {"SELECT s.n, n FROM s3object s", {"n=\"x<y\":STRING,n=\"x<y\":STRING"}},
        {"SELECT * FROM s3object s WHERE s.missing = 1", {"error: cannot compare values of different types"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(runQuery(c.query, nested), c.rows);
    }
    // The JSON text of nested values escapes <, > and &.
    auto rows = runQuery("SELECT s.a FROM s3object s", jsonRows({"{\"a\":{\"k\":\"<&>\",\"f\":0.0000001}}"}));
    // The outermost quotes belong to the printed form of a BYTES value, which leaves the quotes
    // inside unescaped. The number 0.0000001 comes out as 1e-7, the same form JSONText gives it.
    EXPECT_EQ(rows, Rows{"a=\"{\"k\":\"\\u003c\\u0026\\u003e\",\"f\":1e-7}\":BYTES"});

    auto one = jsonRows({"{\"a\":1}"});
    // IN is stricter than the = operator on this record: neither IN list selects it, although `s.a
    // = 1` does.
    EXPECT_EQ(runQuery("SELECT * FROM s3object s WHERE s.a IN (1, 2)", one), Rows{});
    EXPECT_EQ(runQuery("SELECT * FROM s3object s WHERE s.a = 1", one), Rows{"input {\"a\":1}"});
    EXPECT_EQ(runQuery("SELECT * FROM s3object s WHERE s.a IN (1.5, 1.0 + 0.0)", one), Rows{});
    auto strings = jsonRows({"{\"a\":\"5\"}"});
    // A JSON string is not converted to a number for a comparison, unlike a CSV field, where the
    // text 1 satisfies `a = 1`. The string constant '5' in the IN list below does match.
    EXPECT_EQ(runQuery("SELECT * FROM s3object s WHERE s.a = 5", strings),
              Rows{"error: cannot compare values of different types"});
    EXPECT_EQ(runQuery("SELECT * FROM s3object s WHERE s.a IN ('5')", strings), Rows{"input {\"a\":\"5\"}"});
}

TEST(Statement, FromPathReplacesJSONRecords) {
    auto recs = jsonRows({"{\"a\":{\"x\":1,\"y\":[true]}}", "{\"a\":5}", "{\"b\":1}", "{\"a\":[{\"k\":2},{\"k\":3}]}"});
    // An object found at the path becomes the new record as it is. Anything else is wrapped under
    // the key _1, so 5 becomes {"_1":5}, and the record without the key a becomes {"_1":null}
    // rather than being dropped.
    EXPECT_EQ(runQuery("SELECT * FROM s3object[*].a", recs, "json"),
              (Rows{"input {\"x\":1,\"y\":[true]}", "input {\"_1\":5}", "input {\"_1\":null}",
                    "input {\"_1\":[{\"k\":2},{\"k\":3}]}"}));
    auto again = jsonRows({"{\"a\":[{\"k\":2},{\"k\":3}]}"});
    // The wildcard step collects k from each element into the array [2,3]. Being no object, it is
    // wrapped under _1, which is why the query selects s._1.
    EXPECT_EQ(runQuery("SELECT s._1 FROM s3object[*].a[*].k s", again, "json"), Rows{"_1=\"[2,3]\":BYTES"});
    auto bad = jsonRows({"{\"a\":5}"});
    // A missing key gives null, but stepping into the number 5 to look for b is an error.
    EXPECT_EQ(runQuery("SELECT * FROM s3object[*].a.b", bad, "json"),
              Rows{"error: Cannot look up key in non-object value"});
}

TEST(Statement, OutputNames) {
    auto rec = jsonRows({"{\"a\":{\"b\":1,\"c d\":2,\"e.f\":3}}"});
    // A plain path is named after its last key and an alias overrides that. An arithmetic
    // expression, or even a path in parentheses, falls back to its position, hence _5 and _6.
    EXPECT_EQ(runQuery("SELECT s.a.b, s.a.\"c d\", s.a['e.f'], s.a.b AS z, s.a.b + 0, (s.a.b) FROM s3object s",
                       rec),
              Rows{"b=1:FLOAT,c d=2:FLOAT,f']=3:FLOAT,z=1:FLOAT,_5=1:FLOAT,_6=1:FLOAT"});
    auto arr = jsonRows({"{\"a\":[7]}"});
    // A path ending in an index has no key to be named after, so it takes its position.
    EXPECT_EQ(runQuery("SELECT s.a[0], s.a FROM s3object s", arr), Rows{"_1=7:FLOAT,a=\"[7]\":BYTES"});
    // Aggregate rows name every column by position unless aliased.
    EXPECT_EQ(runQuery("SELECT MAX(s.a[0]) AS m, MIN(s.a[0]) FROM s3object s", arr), Rows{"m=7:FLOAT,_2=7:FLOAT"});
}

TEST(Statement, Aggregates) {
    const struct {
        std::string query;
        // Each inner list is one CSV record holding the single column a; an empty outer list means
        // no records at all.
        std::vector<std::vector<std::string>> rows;
        // With no records, or none passing WHERE, COUNT and SUM give 0 while AVG, MIN and MAX give
        // NULL. Integer input stays INT, so AVG of 1 and 2 truncates to 1, but one field with a
        // decimal point turns the result into FLOAT, as 1.0 and 2 give 1.5. An integer SUM wraps
        // on overflow: 9223372036854775807 + 1 gives -9223372036854775808.
        std::string result;
    } cases[] = {
        {"SELECT COUNT(*), COUNT(a), SUM(a), AVG(a), MIN(a), MAX(a) FROM s3object", {},
         "_1=0:INT,_2=0:INT,_3=0:INT,_4=:NULL,_5=:NULL,_6=:NULL"},
        {"SELECT COUNT(*), SUM(a), AVG(a) FROM s3object WHERE a = 'none'", {{"1"}},
         "_1=0:INT,_2=0:INT,_3=:NULL"},
        {"SELECT AVG(a) FROM s3object", {{"1"}, {"2"}}, "_1=1:INT"},
        {"SELECT AVG(a) FROM s3object", {{"1.5"}, {"2"}}, "_1=1.75:FLOAT"},
        {"SELECT AVG(a) FROM s3object", {{"1.0"}, {"2"}}, "_1=1.5:FLOAT"},
        {"SELECT SUM(a) FROM s3object", {{"1"}, {"2.5"}}, "_1=3.5:FLOAT"},
        {"SELECT SUM(a) FROM s3object", {{"9223372036854775807"}, {"1"}}, "_1=-9223372036854775808:INT"},
        {"SELECT MAX(a) FROM s3object", {{"3"}, {"7"}, {"5"}}, "_1=7:INT"},
        {"SELECT MAX(a) FROM s3object", {{"7"}, {"3.5"}}, "_1=7:FLOAT"},
        {"SELECT MIN(a) FROM s3object", {{"4"}}, "_1=4:INT"},
        {"SELECT MIN(a), MAX(a) FROM s3object", {{"-1"}, {"-0.5"}, {"-3"}}, "_1=-3:FLOAT,_2=-0.5:FLOAT"},
        {"SELECT COUNT(a) FROM s3object", {{"x"}, {"y"}}, "_1=2:INT"},
        {"SELECT AVG(a) FROM s3object", {{"x"}}, "error: AVG() requires a numeric argument"},
        {"SELECT SUM(a) FROM s3object", {{"1"}, {"x"}}, "error: SUM() requires a numeric argument"},
        {"SELECT SUM(a * 2) + COUNT(*) * 10 FROM s3object", {{"1"}, {"2"}}, "_1=26:INT"},
        {"SELECT SUM(CAST(a AS INT)) FROM s3object", {{"1.9"}, {"2.9"}}, "_1=3:INT"},
        {"SELECT SUM(b) FROM s3object", {{"1"}}, "error: column b not found"},
        {"SELECT SUM(a) / 0 FROM s3object", {{"1"}}, "error: cannot divide by 0"},
        {"SELECT COUNT(* a) FROM s3object", {{"1"}, {"2"}}, "_1=2:INT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto rows = runQuery(c.query, csvRows({"a"}, c.rows));
        // Calling back() on an empty vector is undefined, so an empty result has to stop the test
        // first.
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.back(), c.result);
    }
    // Missing JSON keys are NULL, which every aggregate skips.
    auto recs = jsonRows({"{\"a\":1}", "{\"b\":2}", "{\"a\":3}"});
    // The second record lacks a, so COUNT(s.a) is 2 while COUNT(*) is 3, and AVG divides by 2: (1
    // + 3) / 2 = 2.
    EXPECT_EQ(runQuery("SELECT COUNT(s.a), COUNT(*), AVG(s.a) FROM s3object s", recs),
              Rows{"_1=2:INT,_2=3:INT,_3=2:FLOAT"});
}

// Comparisons of a column with a constant are decided on the raw field text
// when the record names its fields by a column list; every answer, error and
// NULL included, is the general evaluator's, which reads the same record
// through Get when the list is hidden.
TEST(Statement, FastComparisonsAgreeWithTheEvaluator) {
    auto names = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"_1", "_2", "_3"});
    // The fields sit on the edges of number parsing: signs, leading zeros, exponents, hex,
    // underscores, nan and inf, and integers just inside and just outside the int64 range. The row
    // {"7"} is shorter than the column list, so _2 and _3 have no field there.
    const std::vector<std::vector<std::string>> rows = {
        {"5", "abc", "10"},      {"-3", "b", "9223372036854775807"}, {"2.5", "", "1e3"},
        {"+7", " 5", "-0"},      {"9223372036854775808", "B", "nan"}, {"0x10", "a", "inf"},
        {"7"},                   {"1_000", "2", "-9223372036854775808"}, {"007", "abd", "-1.5"},
        {"123456789012345678901", "a\xff", "12"},
    };
    // Constants appear on either side of the operator and under NOT, AND and OR. s._9 is not in
    // the column list, and `s._3 = s._1` has no constant, so these check the agreement outside the
    // plain case as well.
    const char* const wheres[] = {
        "s._1 > 5", "5 < s._1", "s._1 = 7", "s._1 <> 7", "s._1 != 7", "s._1 >= 2.5", "s._1 <= -3",
        "s._1 < -2.5", "s._3 > 500000", "s._3 = 1000", "s._3 < 0.5", "s._2 = 'abc'", "'b' < s._2",
        "s._2 >= 'abc'", "s._2 = ''", "NOT s._1 > 5", "NOT (s._1 > 5 OR s._2 = 'b')",
        "(s._1 > 5 OR s._2 = 'b') AND s._3 < 100", "s._1 > 1 AND s._1 < 10 AND s._2 <> 'x'",
        "s._1 > 1 OR s._9 = 1", "s._2 > 1", "s._3 > -9223372036854775808", "s._1 = 1e30",
        "s._1 < 'x'", "-5 < s._1", "s._3 = s._1",
    };
    for (const char* where : wheres) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(where) + " on " + ::testing::PrintToString(row));
            // SELECT * shows whether the record itself passed, while COUNT(*) sends the same
            // filter through an aggregate statement.
            for (const std::string select : {"SELECT *", "SELECT COUNT(*)"}) {
                const std::string query = select + " FROM s3object s WHERE " + where;
                auto gets = std::make_shared<int>(0);
                // The true flag exposes the column list and the false one below hides it;
                // otherwise the two records are identical.
                auto fast = runQuery(query, std::vector<testing::ListRecord>{{names, row, true, gets}});
                auto general = runQuery(query, std::vector<testing::ListRecord>{{names, row, false, gets}});
                // Errors are entries in the list too, so this also requires both evaluations to
                // fail with the same message.
                EXPECT_EQ(fast, general) << query;
            }
        }
    }
    // The fast form reads no value when every field reads as the constant's kind.
    auto gets = std::make_shared<int>(0);
    // These records share a new counter, separate from the one in the loop above, which the
    // general runs also used.
    std::vector<testing::ListRecord> numbers;
    for (const char* f : {"1", "600000", "-4", "2.5", "500001"}) {
        numbers.push_back({names, {"x", "y", f}, true, gets});
    }
    // Only 600000 and 500001 exceed 500000, and _2 holds y in every record, so the OR adds nothing
    // and the count is 2.
    EXPECT_EQ(runQuery("SELECT COUNT(*) FROM s3object s WHERE s._3 > 500000 OR s._2 = 'z'", numbers),
              Rows{"_1=2:INT"});
    EXPECT_EQ(*gets, 0);
    // A column list that changes between records is resolved again.
    auto other = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"_3", "_2", "_1"});
    // The second list swaps _1 and _3, so the same field texts 9, x, 1 mean _3 = 9 under it and _3
    // = 1 under the first list.
    std::vector<testing::ListRecord> mixed{{names, {"1", "x", "9"}, true, gets},
                                           {other, {"9", "x", "1"}, true, gets},
                                           {names, {"9", "x", "1"}, true, gets}};
    // Keeping the first list for the second record would drop it, and keeping the second list for
    // the third record would let that one through, so a stale position in either direction changes
    // the result.
    EXPECT_EQ(runQuery("SELECT * FROM s3object s WHERE s._3 > 5", mixed),
              (Rows{"input 1,x,9", "input 9,x,1"}));
}

}  // namespace
}  // namespace vorex::sql
