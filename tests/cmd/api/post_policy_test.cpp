/*
 * Exercises the parsing of a POST policy document and the check of a submitted form against it.
 * parsePostPolicyForm turns the JSON text into an expiration, a map of conditions and a length
 * range; checkPostPolicy holds that result against the form's fields at a given time. The check
 * tables go through runChecks, which wraps a row's conditions in a policy, parses it and compares
 * the answer with the row's. The time is the constant kNow, passed in as an argument, so expiry
 * results do not depend on the clock.
 */
#include "cmd/api/post_policy.h"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "base/json.h"

namespace vorex {
namespace {

// The expirations in the check tests are placed around this instant: equal to it, one second after
// it, or twelve hours after it in runChecks. The parse result is dereferenced without a test, so
// the literal has to stay valid RFC 3339.
const Time kNow = *ParseRFC3339("2026-06-01T12:00:00Z");

// A document that does not parse is recorded as a failure, but the test goes on with an empty
// form. ASSERT macros return void, so they cannot be used in a function that returns a value.
PostPolicyForm mustParse(const std::string& doc) {
    auto p = parsePostPolicyForm(doc);
    EXPECT_TRUE(p.ok()) << doc << ": " << (p.ok() ? "" : p.err().Message());
    return p.ok() ? *p : PostPolicyForm{};
}

// Names are stored in canonical header form: "content-type" becomes "Content-Type", while
// "success_action_status" becomes "Success_action_status", since only a hyphen starts a new word.
// The "Extra input fields" messages expected below use this spelling.
http::Header fields(std::initializer_list<std::pair<std::string, std::string>> kv) {
    http::Header h;
    for (const auto& [k, v] : kv) h.Add(http::CanonicalHeaderKey(k), v);
    return h;
}

// A condition is either an object, {"name":"value"}, which is stored as "eq" on "$name", or a list
// of operator, "$name" and value. Operators, field names and the two top-level keys are accepted
// in any of the letter cases used here.
TEST(PostPolicyParse, ConditionForms) {
    auto p = mustParse(R"({"Expiration":"2026-06-01T14:00:00+02:00","CONDITIONS":[
        {"bucket":"photos"}, ["EQ","$Content-Type","Image/PNG"], ["starts-with","$key","user/"],
        ["content-length-range","1","100"], ["eq","key","ignored"]]})");
    // 14:00 at +02:00 is 12:00 UTC, which is kNow.
    EXPECT_TRUE(p.Expiration == kNow) << "an offset names the instant it means";
    // Five conditions give four entries: "$bucket", "$content-type", "$key" and "key". The
    // content-length-range goes to its own member instead of the map.
    ASSERT_EQ(p.Conditions.Policies.size(), 4u);
    EXPECT_EQ(p.Conditions.Policies.at("$bucket").at(0).Operator, "eq");
    EXPECT_EQ(p.Conditions.Policies.at("$bucket").at(0).Value, "photos");
    EXPECT_EQ(p.Conditions.Policies.at("$content-type").at(0).Value, "Image/PNG") << "values keep their case";
    EXPECT_EQ(p.Conditions.Policies.at("$key").at(0).Operator, "starts-with");
    // Without the "$" the name is a separate entry and does not add to the conditions on "$key".
    // The check later ignores it.
    EXPECT_TRUE(p.Conditions.Policies.contains("key"));
    EXPECT_TRUE(p.Conditions.ContentLengthRange.Valid);
    EXPECT_EQ(p.Conditions.ContentLengthRange.Min, 1);
    EXPECT_EQ(p.Conditions.ContentLengthRange.Max, 100);

    // The bounds may be JSON numbers as well as strings. A fraction is dropped, so 100.9 gives
    // 100.
    auto numbers = mustParse(R"({"expiration":"2030-01-01T00:00:00.123456789Z","conditions":[["content-length-range",1,100.9]]})");
    EXPECT_EQ(numbers.Conditions.ContentLengthRange.Min, 1);
    EXPECT_EQ(numbers.Conditions.ContentLengthRange.Max, 100);
    // Missing conditions and null conditions both parse, and both mean an empty map.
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
    // The rows run from text that is no policy to single conditions of a wrong shape. 1e300 is a
    // valid JSON number but far above the 64-bit integer limit of about 9.2e18, so it has to be
    // refused before any conversion.
    for (const auto& c : cases) {
        auto p = parsePostPolicyForm(c.doc);
        // ASSERT, because the next line reads the error, which only a failed parse has.
        ASSERT_FALSE(p.ok()) << c.doc;
        // find("") returns 0, so a row with an empty message asks only that the parse fails.
        EXPECT_NE(p.err().Message().find(c.message), std::string::npos) << c.doc << ": " << p.err().Message();
    }
}

// A policy nesting 75000 lists is about 150 KB: refused as not a policy,
// before anything that walks the document recursively sees it.
TEST(PostPolicyParse, DeepNestsAreRefused) {
    // The brackets are balanced and the object is closed, so depth is the only ground for a
    // refusal.
    const std::string prefix = R"({"expiration":"2030-01-01T00:00:00Z","conditions":)";
    // The second depth probes the edge: kMaxJSONDepth lists inside the enclosing object make
    // kMaxJSONDepth + 1 levels.
    for (size_t depth : {size_t(75000), kMaxJSONDepth}) {
        const std::string doc = prefix + std::string(depth, '[') + std::string(depth, ']') + "}";
        auto p = parsePostPolicyForm(doc);
        ASSERT_FALSE(p.ok()) << depth;
        EXPECT_EQ(p.err().Message(), "invalid character in POST policy document") << depth;
    }
}

// A policy whose expiration equals the current time has already expired; one second more and it
// passes. The form and the conditions are empty, so nothing else can decide the answer.
TEST(PostPolicyCheck, ExpiryIsStrict) {
    auto at = mustParse(R"({"expiration":"2026-06-01T12:00:00Z"})");
    EXPECT_EQ(checkPostPolicy({}, at, kNow).Message(), "Invalid according to Policy: Policy expired");
    auto later = mustParse(R"({"expiration":"2026-06-01T12:00:01Z"})");
    EXPECT_FALSE(checkPostPolicy({}, later, kNow));
}

// A policy of `conditions` (expiring after kNow) and a form, with the
// check's answer: "" when the form passes.
struct checkCase {
    // Comma-separated conditions without the outer brackets, which runChecks adds. An empty string
    // gives an empty list.
    std::string conditions;
    http::Header form;
    std::string want;
};
void runChecks(std::span<const checkCase> cases) {
    // The list is left open here and closed by "]}" once the row's conditions are in.
    const std::string head = R"({"expiration":"2026-06-02T00:00:00Z","conditions":[)";
    for (const auto& c : cases) {
        auto p = mustParse(head + c.conditions + "]}");
        Error err = checkPostPolicy(c.form, p, kNow);
        // An Error that tests false means the form passed, which the rows write as "". The text is
        // compared whole, unlike the partial match in the Refusals test.
        EXPECT_EQ(err ? err.Message() : "", c.want) << c.conditions;
    }
}

TEST(PostPolicyCheck, Conditions) {
    // This text does not say which condition failed. For an "x-amz-" name without a rule of its
    // own, such as "$x-amz-foo", the message also carries the condition in brackets.
    const std::string failed = "Invalid according to Policy: Policy Condition failed";
    // "$bucket" and "$success_action_status" take no prefix match: "photos" starts with "ph" and
    // "201" with "2", yet both rows fail. Where a prefix is allowed, an empty one accepts any
    // value, as for "$x-amz-meta-tag", and it still counts as naming the field. Values compare by
    // case, so "A.png" does not match "a.png".
    const checkCase cases[] = {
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
        // A name without "$" names no field: the condition is ignored and the
        // field stays unnamed.
        {R"(["eq","key","anything"])", fields({{"key", "other"}}),
         "Invalid according to Policy: Extra input fields: Key"},
        {R"(["eq","key","anything"])", fields({}), ""},
        // A condition the check has no rule for still binds its field.
        {R"(["eq","$other","x"])", fields({}), failed},
        {R"(["eq","$content-language","en"])", fields({{"content-language", "fr"}}), failed},
        {R"(["eq","$content-language","en"])", fields({{"content-language", "en"}}), ""},
        {R"(["eq","$acl",""])", fields({}), ""},  // a missing field compares as ""
        {R"(["eq","$x-amz-meta-uuid","14365123651274"])", fields({{"x-amz-meta-uuid", "14365123651274"}}), ""},
        {R"(["starts-with","$x-amz-meta-tag",""])", fields({{"x-amz-meta-tag", "anything"}}), ""},
        // Two conditions on one name: both must hold, neither replaces the other.
        {R"(["starts-with","$key","user/"],{"key":"admin/x"})", fields({{"key", "admin/x"}}), failed},
        {R"(["starts-with","$key","user/"],["eq","$key","user/a"])", fields({{"key", "user/a"}}), ""},
        {R"(["eq","$key","k"])", fields({{"key", "k"}, {"x-amz-meta-extra", "v"}}),
         "Invalid according to Policy: Extra input fields: X-Amz-Meta-Extra"},
    };
    runChecks(cases);
}

// Every field must be named by a condition, but for the upload, the policy,
// the signature and its signer, the bucket and "x-ignore-" fields.
TEST(PostPolicyCheck, FieldsTheConditionsDoNotNameAreRefused) {
    const std::string extra = "Invalid according to Policy: Extra input fields: ";
    // Where "$key" has a condition it holds, so the other fields decide the row. With no
    // conditions at all even the key is an extra field. A redirect that is named but has the wrong
    // prefix fails as a condition, not as an extra field. The signature may go unnamed, the
    // credential may not.
    const checkCase cases[] = {
        {R"(["eq","$key","k"])", fields({{"key", "k"}, {"content-type", "text/html"}}), extra + "Content-Type"},
        {R"(["eq","$key","k"])", fields({{"key", "k"}, {"success_action_redirect", "https://evil.example/"}}),
         extra + "Success_action_redirect"},
        {R"(["eq","$key","k"])", fields({{"key", "k"}, {"success_action_status", "201"}}),
         extra + "Success_action_status"},
        {R"(["eq","$key","k"])", fields({{"key", "k"}, {"x-amz-credential", "AK/20260601/us-east-1/s3/aws4_request"}}),
         extra + "X-Amz-Credential"},
        {R"(["eq","$key","k"])", fields({{"key", "k"}, {"x-amz-server-side-encryption", "AES256"}}),
         extra + "X-Amz-Server-Side-Encryption"},
        {"", fields({{"key", "k"}}), extra + "Key"},
        {R"(["eq","$key","k"],["starts-with","$content-type","image/"],["starts-with","$success_action_redirect","https://app.example/"])",
         fields({{"key", "k"}, {"content-type", "image/png"}, {"success_action_redirect", "https://app.example/done"}}),
         ""},
        {R"(["eq","$key","k"],["starts-with","$success_action_redirect","https://app.example/"])",
         fields({{"key", "k"}, {"success_action_redirect", "https://evil.example/"}}),
         "Invalid according to Policy: Policy Condition failed"},
        {R"(["eq","$key","k"])",
         fields({{"key", "k"}, {"policy", "e30="}, {"x-amz-signature", "s"}, {"signature", "s"},
                 {"AWSAccessKeyId", "AK"}, {"file", "data"}, {"bucket", "photos"}, {"x-ignore-note", "n"}}),
         ""},
    };
    runChecks(cases);
}

}  // namespace
}  // namespace vorex
