#include "cmd/api/post_policy.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace vorex {
namespace {

const Time kNow = *ParseRFC3339("2026-06-01T12:00:00Z");

PostPolicyForm mustParse(const std::string& doc) {
    auto p = parsePostPolicyForm(doc);
    EXPECT_TRUE(p.ok()) << doc << ": " << (p.ok() ? "" : p.err().Message());
    return p.ok() ? *p : PostPolicyForm{};
}

http::Header fields(std::initializer_list<std::pair<std::string, std::string>> kv) {
    http::Header h;
    for (const auto& [k, v] : kv) h.Add(http::CanonicalHeaderKey(k), v);
    return h;
}

TEST(PostPolicyParse, ConditionForms) {
    auto p = mustParse(R"({"Expiration":"2026-06-01T14:00:00+02:00","CONDITIONS":[
        {"bucket":"photos"}, ["EQ","$Content-Type","Image/PNG"], ["starts-with","$key","user/"],
        ["content-length-range","1","100"], ["eq","key","ignored"]]})");
    EXPECT_TRUE(p.Expiration == kNow) << "an offset names the instant it means";
    ASSERT_EQ(p.Conditions.Policies.size(), 4u);
    EXPECT_EQ(p.Conditions.Policies.at("$bucket").at(0).Operator, "eq");
    EXPECT_EQ(p.Conditions.Policies.at("$bucket").at(0).Value, "photos");
    EXPECT_EQ(p.Conditions.Policies.at("$content-type").at(0).Value, "Image/PNG") << "values keep their case";
    EXPECT_EQ(p.Conditions.Policies.at("$key").at(0).Operator, "starts-with");
    EXPECT_TRUE(p.Conditions.Policies.contains("key"));
    EXPECT_TRUE(p.Conditions.ContentLengthRange.Valid);
    EXPECT_EQ(p.Conditions.ContentLengthRange.Min, 1);
    EXPECT_EQ(p.Conditions.ContentLengthRange.Max, 100);

    auto numbers = mustParse(R"({"expiration":"2030-01-01T00:00:00.123456789Z","conditions":[["content-length-range",1,100.9]]})");
    EXPECT_EQ(numbers.Conditions.ContentLengthRange.Min, 1);
    EXPECT_EQ(numbers.Conditions.ContentLengthRange.Max, 100);
    EXPECT_TRUE(mustParse(R"({"expiration":"2030-01-01T00:00:00Z"})").Conditions.Policies.empty());
    EXPECT_TRUE(mustParse(R"({"expiration":"2030-01-01T00:00:00Z","conditions":null})").Conditions.Policies.empty());
}

TEST(PostPolicyParse, Refusals) {
    struct {
        const char* doc;
        const char* message;  // a part of the error text
    } cases[] = {
        {R"(not json)", ""},
        {R"({"conditions":[]})", ""},  // no expiration
        {R"({"expiration":"tomorrow"})", ""},
        {R"({"expiration":"2030-01-01T00:00:00Z","conditions":[["eq","$key"]]})", "Malformed conditional fields"},
        {R"({"expiration":"2030-01-01T00:00:00Z","conditions":["key"]})", "Unknown field"},
        {R"({"expiration":"2030-01-01T00:00:00Z","conditions":[7]})", "Unknown field"},
        {R"({"expiration":"2030-01-01T00:00:00Z","conditions":[null]})", "Unknown field"},
        {R"({"expiration":"2030-01-01T00:00:00Z","conditions":[{"acl":1}]})", "Unknown type"},
        {R"({"expiration":"2030-01-01T00:00:00Z","conditions":[["eq","$key",1]]})", "Unknown type"},
        {R"({"expiration":"2030-01-01T00:00:00Z","conditions":[["in","$key","a"]]})", "Unknown type"},
        {R"({"expiration":"2030-01-01T00:00:00Z","conditions":[[1,"$key","a"]]})", "Unknown type"},
        {R"({"expiration":"2030-01-01T00:00:00Z","conditions":[["content-length-range",1,true]]})",
         "Invalid number format"},
        {R"({"expiration":"2030-01-01T00:00:00Z","conditions":[["content-length-range","1x",2]]})", ""},
        {R"({"expiration":"2030-01-01T00:00:00Z","conditions":[["content-length-range",1e300,2]]})",
         "Invalid number format"},
    };
    for (const auto& c : cases) {
        auto p = parsePostPolicyForm(c.doc);
        ASSERT_FALSE(p.ok()) << c.doc;
        EXPECT_NE(p.err().Message().find(c.message), std::string::npos) << c.doc << ": " << p.err().Message();
    }
}

// A policy nesting 75000 lists is about 150 KB: refused as not a policy,
// before anything that walks the document recursively sees it.
TEST(PostPolicyParse, DeepNestsAreRefused) {
    const std::string prefix = R"({"expiration":"2030-01-01T00:00:00Z","conditions":)";
    for (size_t depth : {size_t(75000), kMaxJSONDepth}) {
        const std::string doc = prefix + std::string(depth, '[') + std::string(depth, ']') + "}";
        auto p = parsePostPolicyForm(doc);
        ASSERT_FALSE(p.ok()) << depth;
        EXPECT_EQ(p.err().Message(), "invalid character in POST policy document") << depth;
    }
}

TEST(PostPolicyCheck, ExpiryIsStrict) {
    auto at = mustParse(R"({"expiration":"2026-06-01T12:00:00Z"})");
    EXPECT_EQ(checkPostPolicy({}, at, kNow).Message(), "Invalid according to Policy: Policy expired");
    auto later = mustParse(R"({"expiration":"2026-06-01T12:00:01Z"})");
    EXPECT_FALSE(checkPostPolicy({}, later, kNow));
}

TEST(PostPolicyCheck, Conditions) {
    const std::string head = R"({"expiration":"2026-06-02T00:00:00Z","conditions":[)";
    const std::string failed = "Invalid according to Policy: Policy Condition failed";
    struct {
        std::string conditions;
        http::Header form;
        std::string want;  // "" when the form passes
    } cases[] = {
        {R"({"bucket":"photos"})", fields({{"bucket", "photos"}}), ""},
        {R"(["eq","$bucket","photos"])", fields({{"bucket", "other"}}), failed},
        {R"(["starts-with","$bucket","ph"])", fields({{"bucket", "photos"}}), failed},
        {R"(["starts-with","$key","user/"])", fields({{"key", "user/a.png"}}), ""},
        {R"(["starts-with","$key","user/"])", fields({{"key", "admin/a.png"}}), failed},
        {R"(["eq","$key","A.png"])", fields({{"key", "a.png"}}), failed},
        {R"(["eq","$Content-Type","image/png"])", fields({{"content-type", "image/png"}}), ""},
        {R"(["eq","$success_action_status","201"])", fields({{"success_action_status", "201"}}), ""},
        {R"(["starts-with","$success_action_status","2"])", fields({{"success_action_status", "201"}}), failed},
        {R"(["eq","$x-amz-date","20260601T000000Z"])", fields({{"x-amz-date", "20260601T000000Z"}}), ""},
        {R"(["eq","$x-amz-foo","bar"])", fields({{"x-amz-foo", "baz"}}),
         "Invalid according to Policy: Policy Condition failed: [eq, $x-amz-foo, bar]"},
        {R"(["eq","key","anything"])", fields({{"key", "other"}}), ""},
        {R"(["eq","$other","x"])", fields({}), ""},
        {R"(["eq","$acl",""])", fields({}), ""},  // a missing field compares as ""
        {R"(["eq","$x-amz-meta-uuid","14365123651274"])", fields({{"x-amz-meta-uuid", "14365123651274"}}), ""},
        {R"(["starts-with","$x-amz-meta-tag",""])", fields({{"x-amz-meta-tag", "anything"}}), ""},
        // Two conditions on one name: both must hold, neither replaces the other.
        {R"(["starts-with","$key","user/"],{"key":"admin/x"})", fields({{"key", "admin/x"}}), failed},
        {R"(["starts-with","$key","user/"],["eq","$key","user/a"])", fields({{"key", "user/a"}}), ""},
        {R"(["eq","$key","k"])", fields({{"key", "k"}, {"x-amz-meta-extra", "v"}}),
         "Invalid according to Policy: Extra input fields: X-Amz-Meta-Extra"},
    };
    for (const auto& c : cases) {
        auto p = mustParse(head + c.conditions + "]}");
        Error err = checkPostPolicy(c.form, p, kNow);
        EXPECT_EQ(err ? err.Message() : "", c.want) << c.conditions;
    }
}

}  // namespace
}  // namespace vorex
