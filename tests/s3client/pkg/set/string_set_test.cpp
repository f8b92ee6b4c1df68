/*
 * Checks the string set: building it, changing it, combining two sets, and turning it into text or
 * JSON and back. Most tests compare through ToSlice, whose sorted output makes the result
 * independent of insertion order. The set operations return new sets, while Add, Remove and
 * UnmarshalJSON change the set they are called on.
 */
#include "s3client/pkg/set/string_set.h"

#include <gtest/gtest.h>

namespace vorex::set {
namespace {

using Texts = std::vector<std::string>;

TEST(StringSet, EmptySet) {
    StringSet s = NewStringSet();
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_EQ(s.ToSlice(), Texts{});
    EXPECT_EQ(s.MarshalJSON(), "[]");
    EXPECT_EQ(s.String(), "[]");
    EXPECT_TRUE(s.Equals(NewStringSet()));
}

TEST(StringSet, OrderedOutputsAreSorted) {
    // The second "a" is dropped, so four arguments give a size of 3.
    StringSet s = CreateStringSet("b", "a", "c", "a");
    EXPECT_EQ(s.Size(), 3u);
    EXPECT_EQ(s.ToSlice(), (Texts{"a", "b", "c"}));
    EXPECT_EQ(s.String(), "[a b c]");
    EXPECT_EQ(s.MarshalJSON(), R"(["a","b","c"])");
    // Byte-wise order: upper case sorts before lower case.
    EXPECT_EQ(CreateStringSet("b", "B", "a").ToSlice(), (Texts{"B", "a", "b"}));
}

TEST(StringSet, AddRemoveContains) {
    StringSet s;
    s.Add("x");
    s.Add("x");
    EXPECT_TRUE(s.Contains("x"));
    EXPECT_FALSE(s.Contains("X"));
    // Removing a text that is not in the set does nothing.
    s.Remove("absent");
    s.Remove("x");
    EXPECT_TRUE(s.IsEmpty());
}

TEST(StringSet, SetAlgebraReturnsNewSets) {
    StringSet ab = CreateStringSet("a", "b");
    StringSet bc = CreateStringSet("b", "c");
    struct Case {
        const char* name;
        StringSet got;
        Texts want;
    } cases[] = {
        {"intersection", ab.Intersection(bc), {"b"}},
        {"difference", ab.Difference(bc), {"a"}},
        {"union", ab.Union(bc), {"a", "b", "c"}},
        {"difference with empty", ab.Difference(NewStringSet()), {"a", "b"}},
        {"intersection with empty", ab.Intersection(NewStringSet()), {}},
        {"apply collapses", ab.ApplyFunc([](const std::string&) { return std::string("z"); }), {"z"}},
        {"func match",
         ab.FuncMatch([](const std::string& m, const std::string& p) { return m == p; }, "b"),
         {"b"}},
    };
    for (auto& c : cases) EXPECT_EQ(c.got.ToSlice(), c.want) << c.name;
    EXPECT_EQ(ab.ToSlice(), (Texts{"a", "b"})) << "operands stay unchanged";
    EXPECT_FALSE(ab.Equals(CreateStringSet("a", "c")));
    EXPECT_TRUE(ab.Equals(CreateStringSet("b", "a")));
    EXPECT_FALSE(ab.Equals(CreateStringSet("a")));
}

TEST(StringSet, CopyIsIndependent) {
    StringSet a = CreateStringSet("a");
    StringSet b = CopyStringSet(a);
    b.Add("b");
    EXPECT_EQ(a.Size(), 1u);
}

TEST(StringSet, UnmarshalJSON) {
    struct Case {
        const char* json;
        bool ok;
        Texts want;  // for failures: the set stays {"keep"}
    } cases[] = {
        {R"(["b","a","b"])", true, {"a", "b"}},
        {R"("one")", true, {"one"}},
        {R"("")", true, {""}},
        {"null", true, {}},
        {"[]", true, {}},
        {"42", false, {"keep"}},
        {R"({"a":1})", false, {"keep"}},
        {"true", false, {"keep"}},
        {R"(["a",1])", false, {"keep"}},
        {"not json", false, {"keep"}},
    };
    for (const auto& c : cases) {
        // Starting with a member tells a replaced set from a merged or untouched one.
        StringSet s = CreateStringSet("keep");
        Error err = s.UnmarshalJSON(c.json);
        EXPECT_EQ(!err, c.ok) << c.json;
        EXPECT_EQ(s.ToSlice(), c.want) << c.json;
    }
}

TEST(StringSet, JSONRoundTrip) {
    // The quote and the characters <, > and & may be escaped in JSON, so they have to survive both
    // directions.
    StringSet s = CreateStringSet("x", "a\"b", "<&>");
    StringSet back;
    ASSERT_FALSE(back.UnmarshalJSON(s.MarshalJSON()));
    EXPECT_TRUE(back.Equals(s));
}

}  // namespace
}  // namespace vorex::set
