/*
 * Exercises the JSON helpers built on nlohmann::json: the nesting limit applied when parsing, the
 * conversions of times, durations, integers and bytes, the markup-escaping dump and the omission
 * of empty fields. Tables pair an input with its expected outcome and run through one loop, so a
 * new case there is a new row. Bad values are tried along two routes: functions that return a
 * result object with an error, and get<T>() or getJSONInteger, which throw. Both json, which sorts
 * object keys, and ordered_json, which keeps insertion order, are used, and the expected texts
 * depend on that difference. The tests share no state.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json_detail.h"

namespace vorex {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Brackets nested n deep: "[[...]]" or {"a":{"a":...}}.
std::string nestedArrays(size_t n) {
    return std::string(n, '[') + std::string(n, ']');
}
// The scalar 1 sits in the innermost object, so depth equals n: nestedObjects(2) gives
// {"a":{"a":1}}.
std::string nestedObjects(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "{\"a\":";
    s += "1";
    s += std::string(n, '}');
    return s;
}

// A text is too deep only when its deepest point exceeds maxDepth. Siblings do not add up, because
// a closer takes the count back: "[[],[],{}]" peaks at 2 and passes at 2, while "[[],[[]]]" peaks
// at 3 and fails. The 512 and 513 rows together pin kMaxJSONDepth to exactly 512.
TEST(JSONDepth, CountsNestingOutsideStrings) {
    struct Case {
        std::string text;
        size_t maxDepth;
        bool tooDeep;
    } cases[] = {
        {"", 0, false},
        {"1", 0, false},
        {"[]", 0, true},
        {"[]", 1, false},
        {"[[],[],{}]", 2, false},
        {"[[],[[]]]", 2, true},
        {nestedArrays(512), kMaxJSONDepth, false},
        {nestedArrays(513), kMaxJSONDepth, true},
        {nestedObjects(513), kMaxJSONDepth, true},
        // Brackets inside strings are text, escaped quotes do not end them.
        {"[\"[[[[\"]", 1, false},
        {"[\"\\\"[[[\"]", 1, false},
        {"[\"\\\\\",[[]]]", 2, true},
        // Closers without openers never make room for a deeper nest.
        {"]]]][[[", 2, true},
    };
    for (const auto& c : cases) {
        // The message shows only the first 40 characters, since the deeply nested rows run to more
        // than a thousand.
        EXPECT_EQ(JSONTooDeep(c.text, c.maxDepth), c.tooDeep) << c.text.substr(0, 40) << " / " << c.maxDepth;
    }
}

// ParseJSON reports failure through a discarded value, for a syntax error and for a nest that is
// too deep alike, so a caller has to test is_discarded() before it uses the result.
TEST(JSONDepth, ParseJSONRefusesDeepNestsAndSyntaxErrors) {
    EXPECT_EQ(ParseJSON(std::string_view("{\"a\":[1,{\"b\":null}]}")), json::parse(R"({"a":[1,{"b":null}]})"));
    EXPECT_TRUE(ParseJSON(std::string_view("{")).is_discarded());
    // Exactly kMaxJSONDepth levels must still parse; with the kMaxJSONDepth + 1 entry below, the
    // limit is fixed from both sides.
    EXPECT_FALSE(ParseJSON(std::string_view(nestedArrays(kMaxJSONDepth))).is_discarded());
    // Deep nests a client may send: refused before anything recursive sees them.
    for (const std::string& deep : {nestedArrays(75000), nestedObjects(75000), nestedArrays(kMaxJSONDepth + 1)}) {
        EXPECT_TRUE(ParseJSON(std::string_view(deep)).is_discarded());
        EXPECT_TRUE(ParseJSON<ordered_json>(std::string_view(deep)).is_discarded());
        // The same text goes in as bytes, because the span overload has to apply the limit as
        // well.
        const std::vector<uint8_t> bytes(deep.begin(), deep.end());
        EXPECT_TRUE(ParseJSON(std::span<const uint8_t>(bytes)).is_discarded());
    }
}

// The fraction loses its trailing zeros: 123456000 ns prints as .123456, while 1 ns needs all nine
// digits and a whole second prints no fraction. The zero Time is year 1, not the Unix epoch.
TEST(JSONTime, Text) {
    struct Case {
        Time t;
        const char* text;
    } cases[] = {
        {Time{}, "0001-01-01T00:00:00Z"},
        {Time::FromUnix(0), "1970-01-01T00:00:00Z"},
        {Time::FromUnix(1136214245), "2006-01-02T15:04:05Z"},
        {Time::FromUnix(1136214245, 123456000), "2006-01-02T15:04:05.123456Z"},
        {Time::FromUnix(1136214245, 1), "2006-01-02T15:04:05.000000001Z"},
    };
    for (const auto& c : cases) {
        json j = c.t;
        EXPECT_EQ(j, json(c.text));
        ordered_json o;
        o["t"] = c.t;
        EXPECT_EQ(o.dump(), std::string("{\"t\":\"") + c.text + "\"}");

        // Reading back must give the identical instant, so the text may not lose a single
        // nanosecond.
        EXPECT_EQ(j.get<Time>(), c.t) << c.text;
        EXPECT_EQ(o["t"].get<Time>(), c.t) << c.text;
        auto r = TimeFromJSON(j);
        ASSERT_TRUE(r.ok()) << r.err().Message();
        EXPECT_EQ(*r, c.t);
    }
}

// A null reads as the zero time instead of an error. An offset is folded into the instant:
// 16:04:05+01:00 equals 15:04:05Z, which is Unix second 1136214245.
TEST(JSONTime, ReadingOtherValues) {
    auto fromNull = TimeFromJSON(json(nullptr));
    ASSERT_TRUE(fromNull.ok());
    EXPECT_TRUE(fromNull->IsZero());
    auto offset = TimeFromJSON(json("2006-01-02T16:04:05+01:00"));
    ASSERT_TRUE(offset.ok());
    EXPECT_EQ(*offset, Time::FromUnix(1136214245));

    EXPECT_FALSE(TimeFromJSON(json(12)).ok());
    EXPECT_FALSE(TimeFromJSON(ordered_json::array()).ok());
    EXPECT_FALSE(TimeFromJSON(json("yesterday")).ok());
    // The two exceptions tell the causes apart: a string that is no time gives other_error, a
    // value of the wrong JSON type gives type_error.
    EXPECT_THROW(json("yesterday").get<Time>(), json::other_error);
    EXPECT_THROW(json(12).get<Time>(), json::type_error);
    EXPECT_THROW(ordered_json(true).get<Time>(), ordered_json::type_error);
}

TEST(JSONDuration, NanosecondInteger) {
    json j = Duration(1500ms);
    EXPECT_EQ(j.dump(), "1500000000");
    EXPECT_EQ(j.get<Duration>(), 1500ms);
    ordered_json o = {{"d", Duration(-3ns)}};
    EXPECT_EQ(o.dump(), "{\"d\":-3}");
    EXPECT_EQ(o["d"].get<Duration>(), -3ns);

    auto null = DurationFromJSON(json(nullptr));
    ASSERT_TRUE(null.ok());
    EXPECT_EQ(*null, 0ns);
    // The number is held unsigned, so the reader has to check its range: 9223372036854775807 is
    // INT64_MAX and fits, while one more, in the list below, must fail instead of turning
    // negative.
    auto big = DurationFromJSON(json(uint64_t{9223372036854775807ULL}));
    ASSERT_TRUE(big.ok());
    EXPECT_EQ(big->count(), INT64_MAX);

    // Fractions are refused here, unlike in IntegerFromJSON, which cuts 3.9 down to 3.
    for (const json& bad : {json(1.5), json("1s"), json(uint64_t{9223372036854775808ULL}), json::array()}) {
        EXPECT_FALSE(DurationFromJSON(bad).ok()) << bad.dump();
    }
    EXPECT_THROW(json(1.5).get<Duration>(), json::type_error);
}

TEST(JSONInteger, FitsTheFieldOrFails) {
    // An empty optional means that the conversion to that type must fail. Fractions are cut toward
    // zero and the result has to fit: -0.5 becomes 0, which even uint64_t accepts, while
    // 9223372036854775808.0 is 2^63, one too many for int64_t but fine for uint64_t.
    struct Case {
        const char* text;
        std::optional<int64_t> asInt64;
        std::optional<int> asInt;
        std::optional<uint64_t> asUint64;
    } cases[] = {
        {"0", 0, 0, 0u},
        {"-5", -5, -5, std::nullopt},
        {"2147483648", 2147483648, std::nullopt, 2147483648u},
        {"-2147483648", -2147483648LL, -2147483647 - 1, std::nullopt},
        {"9223372036854775807", INT64_MAX, std::nullopt, 9223372036854775807u},
        {"18446744073709551615", std::nullopt, std::nullopt, UINT64_MAX},
        {"3.9", 3, 3, 3u},
        {"-0.5", 0, 0, 0u},
        {"1e300", std::nullopt, std::nullopt, std::nullopt},
        {"-1e19", std::nullopt, std::nullopt, std::nullopt},
        {"9223372036854775808.0", std::nullopt, std::nullopt, 9223372036854775808u},
        {"18446744073709551616.0", std::nullopt, std::nullopt, std::nullopt},
        {"\"7\"", std::nullopt, std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt, std::nullopt},
        {"true", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Parsing stores non-negative integers as unsigned, negative ones as signed, and numbers
        // with a point or exponent as double, so the rows reach all three number forms.
        const json j = json::parse(c.text);
        auto i64 = IntegerFromJSON<int64_t>(j);
        auto i32 = IntegerFromJSON<int>(j);
        auto u64 = IntegerFromJSON<uint64_t>(j);
        ASSERT_EQ(i64.ok(), c.asInt64.has_value());
        if (c.asInt64) {
            EXPECT_EQ(*i64, *c.asInt64);
        }
        ASSERT_EQ(i32.ok(), c.asInt.has_value());
        if (c.asInt) {
            EXPECT_EQ(*i32, *c.asInt);
        }
        ASSERT_EQ(u64.ok(), c.asUint64.has_value());
        if (c.asUint64) {
            EXPECT_EQ(*u64, *c.asUint64);
        }
    }
    EXPECT_THROW(getJSONInteger<uint64_t>(json::parse("-1")), json::type_error);
    EXPECT_EQ(getJSONInteger<uint64_t>(ordered_json::parse("12")), 12u);
}

// Four base64 characters carry three bytes, so "AQID" is 1, 2, 3. "AQI" lacks its padding and is
// refused, and an array of numbers is not accepted as bytes. Null reads as an empty list.
TEST(JSONBytes, Base64) {
    auto r = BytesFromJSON(json("AQID"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, (std::vector<uint8_t>{1, 2, 3}));
    auto n = BytesFromJSON(ordered_json(nullptr));
    ASSERT_TRUE(n.ok());
    EXPECT_TRUE(n->empty());
    EXPECT_FALSE(BytesFromJSON(json("AQI")).ok());
    EXPECT_FALSE(BytesFromJSON(json::array({1, 2, 3})).ok());
}

TEST(DumpJSON, EscapesMarkupCharactersInTexts) {
    ordered_json o;
    o["z<key>"] = "a<b>&c";
    o["a"] = 1;
    o["list"] = {"&&", "plain"};
    EXPECT_EQ(DumpJSON(o),
              "{\"z\\u003ckey\\u003e\":\"a\\u003cb\\u003e\\u0026c\",\"a\":1,\"list\":[\"\\u0026\\u0026\","
              "\"plain\"]}");
    json j = {{"k", "<"}};
    EXPECT_EQ(DumpJSON(j, 2), "{\n  \"k\": \"\\u003c\"\n}");
    // The escaped text reads back to the original.
    EXPECT_EQ(ordered_json::parse(DumpJSON(o)), o);
    EXPECT_EQ(EscapeJSONHTML("{}"), "{}");
}

TEST(DumpJSON, InvalidUTF8BecomesReplacementCharacter) {
    // The literal is split because a hex escape swallows every hex digit after it, and b is one.
    // The byte 0xFF cannot occur in UTF-8; it must come out as U+FFFD (EF BF BD), where a plain
    // dump() would throw.
    json j = std::string(
        "a\xff"
        "b");
    EXPECT_EQ(DumpJSON(j),
              "\"a\xEF\xBF\xBD"
              "b\"");
    json ok = "\xC3\xA9\n\x01";  // é stays as it is; controls escaped as usual
    EXPECT_EQ(DumpJSON(ok), "\"\xC3\xA9\\n\\u0001\"");
}

TEST(SetIfNotEmpty, OmitsEmptyValues) {
    // Starts as an object, since a default-constructed value is null and would dump as "null" once
    // all fields are skipped.
    ordered_json o = ordered_json::object();
    const std::string emptyStr;
    const std::vector<std::string> emptyList;
    const std::map<std::string, std::string> emptyMap;
    std::optional<int> none;
    // A null C string counts as empty, just like "".
    const char* nullText = nullptr;
    setIfNotEmpty(o, "s", emptyStr);
    setIfNotEmpty(o, "lit", "");
    setIfNotEmpty(o, "cstr", nullText);
    setIfNotEmpty(o, "i", 0);
    setIfNotEmpty(o, "u", uint64_t{0});
    setIfNotEmpty(o, "f", 0.0);
    setIfNotEmpty(o, "b", false);
    setIfNotEmpty(o, "v", emptyList);
    setIfNotEmpty(o, "m", emptyMap);
    setIfNotEmpty(o, "t", Time{});
    setIfNotEmpty(o, "d", Duration{0});
    setIfNotEmpty(o, "o", none);
    setIfNotEmpty(o, "bytes", std::vector<uint8_t>{});
    setIfNotEmpty(o, "j", ordered_json::object());
    setIfNotEmpty(o, "n", ordered_json());
    EXPECT_EQ(o.dump(), "{}");
}

TEST(SetIfNotEmpty, WritesValuesInInsertionOrder) {
    // Starts as null; the first key written turns it into an object.
    ordered_json o;
    // A hash map has no fixed iteration order, so its keys must be written sorted for the output
    // to be stable: alpha, mid, zeta.
    std::unordered_map<std::string, int> um = {{"zeta", 1}, {"alpha", 2}, {"mid", 3}};
    setIfNotEmpty(o, "name", std::string("x"));
    setIfNotEmpty(o, "lit", "y");
    setIfNotEmpty(o, "size", int64_t{-5});
    setIfNotEmpty(o, "ok", true);
    setIfNotEmpty(o, "mtime", Time::FromUnix(1136214245, 500000000));
    setIfNotEmpty(o, "ttl", Duration(2s));
    setIfNotEmpty(o, "opt", std::optional<int>(4));
    // A byte vector becomes base64 text, whereas the vector of strings below becomes an array in
    // its own order.
    setIfNotEmpty(o, "data", std::vector<uint8_t>{1, 2, 3});
    setIfNotEmpty(o, "tags", std::vector<std::string>{"b", "a"});
    setIfNotEmpty(o, "meta", um);
    setIfNotEmpty(o, "sub", ordered_json{{"k", 1}});
    EXPECT_EQ(o.dump(),
              "{\"name\":\"x\",\"lit\":\"y\",\"size\":-5,\"ok\":true,\"mtime\":\"2006-01-02T15:04:05.5Z\","
              "\"ttl\":2000000000,\"opt\":4,\"data\":\"AQID\",\"tags\":[\"b\",\"a\"],"
              "\"meta\":{\"alpha\":2,\"mid\":3,\"zeta\":1},\"sub\":{\"k\":1}}");
}

}  // namespace
}  // namespace vorex
