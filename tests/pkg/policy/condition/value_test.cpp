/*
 * Tests the single value of a condition (a string, an integer or a boolean) and the set of such
 * values, with their JSON forms. A value carries its kind, and the kind takes part in equality, so
 * the string "5" and the integer 5 can sit in one set without being duplicates. Sets accept a lone
 * value or an array when read but are written as arrays, and a failed reading must leave the
 * earlier content alone.
 */
#include "pkg/policy/condition/value.h"

#include <gtest/gtest.h>

namespace vorex::condition {
namespace {

TEST(ConditionValue, KindsAccessorsAndText) {
    // Asking for another kind than the stored one is an error, with no conversion: the string "5"
    // does not answer GetInt.
    Value v = Value::NewString("5");
    EXPECT_EQ(v.GetType(), ValueKind::String);
    EXPECT_EQ(*v.GetString(), "5");
    EXPECT_EQ(v.GetBool().err().Message(), "not a bool Value");
    EXPECT_EQ(v.GetInt().err().Message(), "not a int Value");
    EXPECT_NE(v, Value::NewInt(5));
    EXPECT_NE(Value::NewString("true"), Value::NewBool(true));

    // The same object changes kind with each Store call. What it held before must not linger, or
    // equality with a freshly made value would fail.
    v.StoreInt(-12);
    EXPECT_EQ(v, Value::NewInt(-12));  // the string field is zeroed
    EXPECT_EQ(v.String(), "-12");
    EXPECT_EQ(v.GetString().err().Message(), "not a string Value");
    v.StoreBool(false);
    EXPECT_EQ(v, Value::NewBool(false));
    EXPECT_EQ(v.String(), "false");
    // A default value has the kind "invalid": it prints as empty text but cannot be written as
    // JSON.
    EXPECT_EQ(Value().String(), "");
    EXPECT_EQ(Value().MarshalJSON().err().Message(), "unknown value kind invalid");
}

TEST(ConditionValue, JSONReading) {
    // null reads as false. Integers must fit int64_t, so 9223372036854775807 is read and the next
    // number is refused, as are fractions, arrays and objects. The error lists the bytes of the
    // refused text in decimal: "[1]" becomes 91 49 93.
    struct Case {
        std::string json;
        Value want;
        std::string err;
    } cases[] = {
        {"true", Value::NewBool(true), ""},
        {"false", Value::NewBool(false), ""},
        {"null", Value::NewBool(false), ""},
        {"5", Value::NewInt(5), ""},
        {"-9223372036854775808", Value::NewInt(INT64_MIN), ""},
        {"9223372036854775807", Value::NewInt(INT64_MAX), ""},
        {"\"5\"", Value::NewString("5"), ""},
        {"\"true\"", Value::NewString("true"), ""},
        {"\"\\u00e9\"", Value::NewString("\xc3\xa9"), ""},
        {"1.5", {}, "unknown json data '[49 46 53]'"},
        {"9223372036854775808", {}, "unknown json data '[57 50 50 51 51 55 50 48 51 54 56 53 52 55 55 53 56 48 56]'"},
        {"[1]", {}, "unknown json data '[91 49 93]'"},
        {"{}", {}, "unknown json data '[123 125]'"},
    };
    for (const Case& c : cases) {
        Value v;
        Error err = v.UnmarshalJSON(c.json);
        if (c.err.empty()) {
            ASSERT_FALSE(err) << c.json << ": " << err.Message();
            EXPECT_EQ(v, c.want) << c.json;
        } else {
            EXPECT_EQ(err.Message(), c.err) << c.json;
        }
    }
}

TEST(ConditionValue, JSONWriting) {
    EXPECT_EQ(*Value::NewBool(true).MarshalJSON(), "true");
    EXPECT_EQ(*Value::NewInt(-3).MarshalJSON(), "-3");
    EXPECT_EQ(*Value::NewString("a\"b").MarshalJSON(), "\"a\\\"b\"");
}

TEST(ConditionValueSet, JSONReading) {
    // Duplicates are judged by kind and content together, so ["5", 5] is a set of two while [1, 1]
    // is refused. An empty array is refused as well, and a nested array is not flattened.
    struct Case {
        std::string json;
        ValueSet want;
        std::string err;  // empty: any error accepted when `fails`
        bool fails;
    } cases[] = {
        {"\"a\"", {Value::NewString("a")}, "", false},
        {"5", {Value::NewInt(5)}, "", false},
        {"null", {Value::NewBool(false)}, "", false},
        {"[\"5\", 5]", {Value::NewString("5"), Value::NewInt(5)}, "", false},
        {"[true, \"true\"]", {Value::NewBool(true), Value::NewString("true")}, "", false},
        {"[\"a\", \"a\"]", {}, "duplicate value found 'a'", true},
        {"[1, 1]", {}, "duplicate value found '1'", true},
        {"[]", {}, "invalid value", true},
        {"[\"a\", 1.5]", {}, "unknown json data '[49 46 53]'", true},
        {"[[\"a\"]]", {}, "unknown json data '[91 34 97 34 93]'", true},
        {"{\"a\": 1}", {}, "", true},
        {"1.5", {}, "", true},
        {"[", {}, "", true},
        {"3E3311", {}, "", true},
    };
    for (const Case& c : cases) {
        // Starts from a known member, so that success must replace it and failure must keep it.
        ValueSet s{Value::NewString("before")};
        Error err = s.UnmarshalJSON(c.json);
        if (!c.fails) {
            ASSERT_FALSE(err) << c.json << ": " << err.Message();
            EXPECT_EQ(s, c.want) << c.json;
            continue;
        }
        ASSERT_TRUE(err) << c.json;
        if (!c.err.empty()) {
            EXPECT_EQ(err.Message(), c.err) << c.json;
        }
        EXPECT_EQ(s, (ValueSet{Value::NewString("before")})) << c.json;  // a failed reading changes nothing
    }
}

TEST(ConditionValueSet, JSONWritingIsAlwaysAnArray) {
    EXPECT_EQ(*ValueSet{Value::NewString("a")}.MarshalJSON(), "[\"a\"]");
    // The order written is fixed by kind and not by insertion: boolean, then integer, then string.
    EXPECT_EQ(*(ValueSet{Value::NewInt(2), Value::NewString("b"), Value::NewBool(true)}).MarshalJSON(),
              "[true,2,\"b\"]");
    // An empty set cannot be written, which matches the reading side, where [] is refused. Nor can
    // a set holding a value of no kind.
    EXPECT_EQ(ValueSet().MarshalJSON().err().Message(), "invalid value set map[]");
    EXPECT_TRUE(ValueSet{Value()}.MarshalJSON().err());

    // The integer 7 and the string "7" must remain two members after writing and reading back.
    ValueSet round;
    ASSERT_FALSE(round.UnmarshalJSON(*(ValueSet{Value::NewInt(7), Value::NewString("7")}).MarshalJSON()));
    EXPECT_EQ(round, (ValueSet{Value::NewInt(7), Value::NewString("7")}));
}

}  // namespace
}  // namespace vorex::condition
