/*
 * Checks JSONText, which turns a JSONValue into JSON text, against a table of exact outputs, and
 * checks that numbers JSON cannot express are reported as errors.
 */
#include "pkg/s3select/sql/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace vorex::sql {
namespace {

TEST(JSONText, Values) {
    using V = JSONValue;
    // The integer case, -9007199254740993, is -(2^53 + 1), which a double cannot hold, so its
    // exact digits show that integers are not routed through floating point.
    const struct {
        JSONValue v;
        std::string text;
    } cases[] = {
        {V{}, "null"},
        {V{true}, "true"},
        {V{int64_t{-9007199254740993}}, "-9007199254740993"},
        {V{1.0}, "1"},
        {V{1000000.0}, "1000000"},
        {V{0.000001}, "0.000001"},
        {V{0.0000001}, "1e-7"},
        {V{1.5e-10}, "1.5e-10"},
        {V{1e20}, "100000000000000000000"},
        {V{1e21}, "1e+21"},
        {V{-0.0}, "-0"},
        {V{0.1}, "0.1"},
        {V{std::string("a\"b\\c\n\t\x01<>&\xe2\x80\xa8\xff")}, "\"a\\\"b\\\\c\\n\\t\\u0001\\u003c\\u003e\\u0026\\u2028\\ufffd\""},
        {V{std::string("h\xc3\xa9")}, "\"h\xc3\xa9\""},
        {V{RawJSON{"{\"x\": 1}"}}, "{\"x\": 1}"},
        {V{V::Array{}}, "[]"},
        {V{KVS{}}, "{}"},
        {V{KVS{{"b", V{1.0}}, {"a", V{V::Array{V{}, V{std::string("x")}, V{KVS{{"<", V{false}}}}}}}}},
         "{\"b\":1,\"a\":[null,\"x\",{\"\\u003c\":false}]}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto t = JSONText(c.v);
        ASSERT_TRUE(t.ok()) << t.err().Message();
        EXPECT_EQ(*t, c.text);
    }
    EXPECT_FALSE(JSONText(V{std::numeric_limits<double>::quiet_NaN()}).ok());
    // The infinity sits inside an array, so the failure of a nested element has to reach the
    // caller.
    EXPECT_FALSE(JSONText(V{V::Array{V{std::numeric_limits<double>::infinity()}}}).ok());
}

}  // namespace
}  // namespace vorex::sql
