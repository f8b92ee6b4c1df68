/*
 * Covers identity policies from JSON text to the allow-or-deny answer. Documents are parsed
 * strictly by ParseConfig or leniently by UnmarshalJSON, written back with MarshalJSON, and asked
 * questions through IsAllowed. The helper doc wraps statement members into a whole document,
 * mustParse turns it into a Policy, and ask builds the question. Evaluation tests then vary
 * action, resource, owner flag and condition values one at a time. A matching Deny beats both an
 * Allow and the owner, and without any match only the owner is let through.
 */
#include "pkg/iam/policy/policy.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "base/bytes_reader.h"

namespace vorex::iampolicy {
namespace {

// The members go between the braces of a single statement, so the text must be a bare member list
// without braces or a trailing comma.
std::string doc(const std::string& members) {
    return R"({"Version": "2012-10-17", "Statement": [{)" + members + "}]}";
}

// EXPECT does not stop the test, so a failed parse falls back to an empty Policy rather than
// reading an empty optional. Callers then fail on their own comparisons.
Policy mustParse(const std::string& text) {
    ParsedPolicy p = ParseConfig(text);
    EXPECT_FALSE(p.err) << text << ": " << p.err.Message();
    return p.policy.value_or(Policy{});
}

// An empty object makes the question one about the bucket. The account name does not fill policy
// variables: a test that needs ${aws:username} must pass "username" in values. Keys there carry no
// "aws:" or "s3:" prefix.
Args ask(Action action, std::string bucket, std::string object, bool owner = false,
         condition::ConditionValues values = {}) {
    Args a;
    a.AccountName = "alice";
    a.Action = std::move(action);
    a.BucketName = std::move(bucket);
    a.ConditionValues = std::move(values);
    a.IsOwner = owner;
    a.ObjectName = std::move(object);
    return a;
}

TEST(IdentityPolicyParse, AcceptedDocuments) {
    // The limits of strict reading: a single string may stand for a list, member names may differ
    // in case, Version may be missing or empty, and a policy may have no statements.
    const std::string cases[] = {
        doc(R"("Effect": "Allow", "Action": "s3:*", "Resource": "arn:aws:s3:::*")"),
        doc(R"("Effect": "Allow", "Action": ["s3:GetObject", "s3:ListBucket"], "Resource": "arn:aws:s3:::b")"),
        // An object action with only a bucket resource is valid (it never matches an object question).
        doc(R"("Effect": "Allow", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::photos")"),
        doc(R"("Effect": "Allow", "Action": "s3:*", "Resource": "arn:aws:s3:::*",
               "Condition": {"StringEquals": {"s3:LocationConstraint": "us-east-1"}})"),
        doc(R"("Effect": "Deny", "Action": "s3:DeleteBucketPolicy", "Resource": "arn:aws:s3:::b",
               "Condition": {"IpAddress": {"aws:SourceIp": "10.0.0.0/8"}})"),
        R"({"Statement": []})",
        R"({"version": "", "statement": [{"effect": "Allow", "action": "s3:PutObject", "resource": "arn:aws:s3:::b/*"}]})",
    };
    for (const std::string& text : cases) mustParse(text);
}

TEST(IdentityPolicyParse, RefusedDocuments) {
    struct Case {
        std::string text;
        // Where a text is given it is compared whole, so rewording an error message breaks these
        // rows.
        std::string err;  // exact text; empty: any error
    } cases[] = {
        {doc(R"("Effect": "Allow", "Action": "s3:Get*", "Resource": "arn:aws:s3:::*")"), "unsupported action 's3:Get*'"},
        {doc(R"("Effect": "Allow", "Action": "s3:*Object", "Resource": "arn:aws:s3:::*")"), "unsupported action 's3:*Object'"},
        {doc(R"("Effect": "Allow", "Action": [], "Resource": "arn:aws:s3:::*")"), "empty action set"},
        {doc(R"("Effect": "Allow", "Resource": "arn:aws:s3:::*")"), "Action must not be empty"},
        {doc(R"("Effect": "Allow", "Action": "s3:*")"), "Resource must not be empty"},
        {doc(R"("Action": "s3:*", "Resource": "arn:aws:s3:::*")"), "invalid Effect "},
        {doc(R"("Effect": "Permit", "Action": "s3:*", "Resource": "arn:aws:s3:::*")"), "invalid effect 'Permit'"},
        {doc(R"("Effect": "Allow", "Action": "s3:*", "Resource": "arn:aws:s3:::")"), "invalid resource format 'arn:aws:s3:::'"},
        {doc(R"("Effect": "Allow", "Action": "s3:*", "Resource": "*")"), "invalid resource '*'"},
        {doc(R"("Effect": "Allow", "Action": "s3:DeleteBucket", "Resource": "arn:aws:s3:::b",
                "Condition": {"StringEquals": {"aws:username": "alice"}})"),
         "unsupported condition keys '[aws:username]' used for action 's3:DeleteBucket'"},
        {doc(R"("Effect": "Allow", "Action": "s3:CreateBucket", "Resource": "arn:aws:s3:::b",
                "Condition": {"StringEquals": {"s3:LocationConstraint": "us-east-1"}})"),
         "unsupported condition keys '[s3:LocationConstraint]' used for action 's3:CreateBucket'"},
        {doc(R"("Effect": "Allow", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::b/*",
                "Condition": {"StringLike": {"s3:prefix": "a*"}})"),
         "unsupported condition keys '[s3:prefix]' used for action 's3:GetObject'"},
        {R"({"Version": "2012-10-16", "Statement": []})", "invalid version '2012-10-16'"},
        // No principal in this language: strict reading refuses one like any other undeclared member.
        {doc(R"("Effect": "Allow", "Principal": "*", "Action": "s3:*", "Resource": "arn:aws:s3:::*")"),
         R"(json: unknown field "Principal")"},
        {R"({"Statement": [], "Extra": 1})", R"(json: unknown field "Extra")"},
        {"", ""},
        {"\"text\"", ""},
        {R"({"Statement": [{"Effect": ["Allow"]}]})", ""},
    };
    // The rows cover separate stages: malformed JSON, unknown members, element values, and
    // combinations such as a condition key that the chosen action does not support. The same key
    // can be fine elsewhere: s3:LocationConstraint is accepted with "s3:*" and refused with
    // s3:CreateBucket.
    for (const Case& c : cases) {
        ParsedPolicy p = ParseConfig(c.text);
        ASSERT_TRUE(p.err) << c.text;
        // A refused document must not leave a half-read policy behind for the caller.
        EXPECT_FALSE(p.policy.has_value());
        if (!c.err.empty()) {
            EXPECT_EQ(p.err.Message(), c.err) << c.text;
        }
    }
}

TEST(IdentityPolicyParse, LenientReadingSkipsAPrincipal) {
    Policy p;
    // ParseConfig refuses this same document for its Principal. The lenient reader drops the
    // member, so the result equals a policy that never had one.
    ASSERT_FALSE(p.UnmarshalJSON(doc(R"("Effect": "Allow", "Principal": "*", "Action": "s3:*",
                                         "Resource": "arn:aws:s3:::*")")));
    EXPECT_EQ(p, ReadWrite());
    io::StringReader r(doc(R"("Effect": "Allow", "Action": "s3:*", "Resource": "arn:aws:s3:::*")"));
    // The overload taking a reader must give the same policy as the one taking text.
    ParsedPolicy fromReader = ParseConfig(r);
    ASSERT_FALSE(fromReader.err);
    EXPECT_EQ(*fromReader.policy, ReadWrite());
}

TEST(IdentityPolicyParse, DuplicateStatements) {
    // Two statements clash when they share an action and a resource under equal conditions. Effect
    // and Sid do not count: this pair is one Allow and one Deny.
    const std::string text = R"({"Statement": [
        {"Sid": "x", "Effect": "Allow", "Action": ["s3:GetObject", "s3:PutObject"], "Resource": "arn:aws:s3:::b/*"},
        {"Effect": "Deny", "Action": "s3:PutObject", "Resource": ["arn:aws:s3:::b/*", "arn:aws:s3:::c"]}]})";
    EXPECT_EQ(ParseConfig(text).err.Message(),
              "duplicate actions [s3:PutObject], resources [arn:aws:s3:::b/*] found in statements "
              "{x Allow [s3:GetObject s3:PutObject] [arn:aws:s3:::b/*] []}, "
              "{ Deny [s3:PutObject] [arn:aws:s3:::b/* arn:aws:s3:::c] []}");
    // "s3:*" overlaps only with "s3:*"; different conditions keep statements apart.
    mustParse(R"({"Statement": [
        {"Effect": "Allow", "Action": "s3:*", "Resource": "arn:aws:s3:::b/*"},
        {"Effect": "Deny", "Action": "s3:PutObject", "Resource": "arn:aws:s3:::b/*"},
        {"Effect": "Deny", "Action": "s3:*", "Resource": "arn:aws:s3:::b/*",
         "Condition": {"IpAddress": {"aws:SourceIp": "10.0.0.0/8"}}}]})");
}

TEST(IdentityPolicyJSON, RoundTripsUnchanged) {
    // Uses an ID, a Sid, a policy variable, lists beside single strings, and conditions both as a
    // string and as a list, so that a part lost in writing shows up as inequality.
    const std::string text = R"({"ID": "team", "Version": "2012-10-17", "Statement": [
        {"Sid": "rw", "Effect": "Allow", "Action": ["s3:GetObject", "s3:PutObject"],
         "Resource": ["arn:aws:s3:::team/${aws:username}/*", "arn:aws:s3:::shared/*"],
         "Condition": {"StringEquals": {"s3:x-amz-server-side-encryption": "AES256"}}},
        {"Effect": "Deny", "Action": "s3:*", "Resource": "arn:aws:s3:::secret*",
         "Condition": {"NotIpAddress": {"aws:SourceIp": ["192.168.1.7/24"]}}}]})";
    Policy p = mustParse(text);
    Result<std::string> written = p.MarshalJSON();
    ASSERT_TRUE(written.ok()) << written.err().Message();
    Policy back = mustParse(*written);
    EXPECT_EQ(back, p);
    // Writing the reread policy must give identical text, so output does not depend on how the
    // input was laid out.
    EXPECT_EQ(*back.MarshalJSON(), *written);
    Policy stored;
    // The lenient reader must also accept what MarshalJSON wrote and arrive at the same policy.
    ASSERT_FALSE(stored.UnmarshalJSON(*written));
    EXPECT_EQ(stored, p);
}

TEST(IdentityPolicyJSON, CannedPolicies) {
    ASSERT_EQ(DefaultPolicies().size(), 3u);
    // The order is part of the contract here, since entries are looked up by index.
    EXPECT_EQ(DefaultPolicies()[0].first, "readwrite");
    EXPECT_EQ(DefaultPolicies()[1].first, "readonly");
    EXPECT_EQ(DefaultPolicies()[2].first, "writeonly");
    // Exact text is compared, so member order, the list form of single values and the absence of
    // ID, Sid and Condition are all pinned.
    EXPECT_EQ(*ReadOnly().MarshalJSON(),
              R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow",)"
              R"("Action":["s3:GetBucketLocation","s3:GetObject"],"Resource":["arn:aws:s3:::*"]}]})");
    for (const auto& [name, p] : DefaultPolicies()) {
        EXPECT_FALSE(p.Validate()) << name;
        // The "arn:aws:s3:::" prefix is not stored; for a bare "*" the bucket name and the pattern
        // are the same text.
        const Resource& r = *p.Statements.at(0).Resources.begin();
        EXPECT_EQ(r.BucketName, "*");
        EXPECT_EQ(r.Pattern, "*");
        // The identity store keeps them as written and reads them back leniently.
        Policy back;
        ASSERT_FALSE(back.UnmarshalJSON(*p.MarshalJSON())) << name;
        EXPECT_EQ(back, p) << name;
    }
}

TEST(IdentityPolicyEvaluate, CannedPolicies) {
    struct Case {
        Action action;
        std::string object;
        // The expected answer from each canned policy, in the order they are asked below. readonly
        // covers just GetBucketLocation and GetObject, which is why listing a bucket is refused.
        bool readwrite, readonly, writeonly;
    } cases[] = {
        {GetObjectAction, "a/b", true, true, false},
        {GetBucketLocationAction, "", true, true, false},
        {ListBucketAction, "", true, false, false},
        {PutObjectAction, "a/b", true, false, true},
        {DeleteObjectAction, "a/b", true, false, false},
        {CreateBucketAction, "", true, false, false},
    };
    for (const Case& c : cases) {
        // Two unrelated names show that the canned policies are not tied to a bucket.
        for (const std::string bucket : {"photos", "b"}) {
            Args a = ask(c.action, bucket, c.object);
            EXPECT_EQ(ReadWrite().IsAllowed(a), c.readwrite) << c.action.String();
            EXPECT_EQ(ReadOnly().IsAllowed(a), c.readonly) << c.action.String();
            EXPECT_EQ(WriteOnly().IsAllowed(a), c.writeonly) << c.action.String();
        }
    }
}

TEST(IdentityPolicyEvaluate, ResourcePatterns) {
    // Which patterns answer the bucket question "B/" and the object question "B/X".
    struct Case {
        // A wildcard also crosses the slash, so "B*" answers both "B/" and "B/X". Plain "B" equals
        // the bucket question once "B/" is cleaned to "B", but it does not reach the objects
        // inside.
        std::string pattern;
        bool bucket, object;
    } cases[] = {
        {"B", true, false},    // by path cleaning
        {"B/*", true, true},
        {"B*", true, true},
        {"*", true, true},
        {"B/X", false, true},
        {"C", false, false},
        {"B/Y", false, false},
    };
    for (const Case& c : cases) {
        Result<Resource> r = parseResource("arn:aws:s3:::" + c.pattern);
        ASSERT_TRUE(r.ok()) << c.pattern;
        // The policy is built directly, bypassing the parser and its checks. AllActions leaves the
        // resource as the sole thing that can decide the answer.
        Policy p{ID(), "", {NewStatement(Allow, NewActionSet({AllActions}), NewResourceSet({*r}), {})}};
        EXPECT_EQ(p.IsAllowed(ask(ListBucketAction, "B", "")), c.bucket) << c.pattern;
        EXPECT_EQ(p.IsAllowed(ask(GetObjectAction, "B", "X")), c.object) << c.pattern;
    }
    // A name whose path cleans to a pattern without wildcards matches it.
    Resource bx{"B", "B/X"};
    // The name is cleaned like a path before the second comparison: "B/y/../X", "B//X" and
    // "B/./X/" each become "B/X".
    EXPECT_TRUE(bx.Match("B/y/../X", {}));
    EXPECT_TRUE(bx.Match("B//X", {}));
    EXPECT_TRUE(bx.Match("B/./X/", {}));
    // Cleaning can also lead away from the pattern: "B/X/.." becomes "B", which is not "B/X".
    EXPECT_FALSE(bx.Match("B/X/..", {}));
    // Variables are filled before either comparison.
    Resource home{"B", "B/${aws:username}"};
    // Both steps are needed: the pattern becomes "B/alice", and the trailing slash of the name is
    // then cleaned away.
    EXPECT_TRUE(home.Match("B/alice/", {{"username", {"alice"}}}));
    // With no username value the variable is not replaced by anything that fits, so the resource
    // does not match.
    EXPECT_FALSE(home.Match("B/alice", {}));
}

TEST(IdentityPolicyEvaluate, DenyWinsAndTheOwner) {
    // The Deny covers a part of what the Allow covers, and a single action, so each question below
    // shows which statement decides.
    Policy p = mustParse(R"({"Statement": [
        {"Effect": "Allow", "Action": "s3:*", "Resource": "arn:aws:s3:::b/*"},
        {"Effect": "Deny", "Action": "s3:DeleteObject", "Resource": "arn:aws:s3:::b/keep/*"}]})");
    EXPECT_TRUE(p.IsAllowed(ask(DeleteObjectAction, "b", "tmp/x")));
    EXPECT_FALSE(p.IsAllowed(ask(DeleteObjectAction, "b", "keep/x")));
    // The Deny is weighed before the owner flag, so ownership does not lift it.
    EXPECT_FALSE(p.IsAllowed(ask(DeleteObjectAction, "b", "keep/x", /*owner=*/true)));
    EXPECT_TRUE(p.IsAllowed(ask(GetObjectAction, "b", "keep/x")));
    EXPECT_FALSE(p.IsAllowed(ask(GetObjectAction, "c", "x")));
    // No statement speaks about bucket c. The owner is allowed by default, whereas the same
    // question without the flag is refused above.
    EXPECT_TRUE(p.IsAllowed(ask(GetObjectAction, "c", "x", /*owner=*/true)));
    EXPECT_TRUE(Policy{}.IsAllowed(ask(GetObjectAction, "c", "x", /*owner=*/true)));
    EXPECT_FALSE(Policy{}.IsAllowed(ask(GetObjectAction, "c", "x")));
}

TEST(IdentityPolicyEvaluate, ConditionsAndClaims) {
    Policy p = mustParse(doc(R"("Effect": "Allow", "Action": "s3:ListBucket", "Resource": "arn:aws:s3:::b",
        "Condition": {"StringLike": {"s3:prefix": "home/${aws:username}/*"}})"));
    EXPECT_TRUE(p.IsAllowed(ask(ListBucketAction, "b", "", false, {{"prefix", {"home/alice/x"}}, {"username", {"alice"}}})));
    // The account in the question is still "alice", but without a "username" value the pattern
    // stays unfilled and the condition fails.
    EXPECT_FALSE(p.IsAllowed(ask(ListBucketAction, "b", "", false, {{"prefix", {"home/alice/x"}}})));

    Args a = ask(GetObjectAction, "b", "x");
    // Unset claims are written as an empty object, not null, and the members keep this exact
    // order.
    EXPECT_EQ(a.ToJSON().dump(), R"({"account":"alice","action":"s3:GetObject","bucket":"b","conditions":{},)"
                                 R"("owner":false,"object":"x","claims":{}})");
    // nlohmann reads a braced list of pairs whose first items are strings as an object, so this is
    // {"sub":"alice"} and not an array.
    a.Claims = std::make_shared<const nlohmann::json>(nlohmann::json{{"sub", "alice"}});
    EXPECT_EQ(a.ToJSON()["claims"].dump(), R"({"sub":"alice"})");
}

TEST(IdentityPolicyElements, ActionsAndResources) {
    // A plain count; adding or removing a supported action has to change it.
    EXPECT_EQ(supportedIdentityActions().size(), 19u);
    EXPECT_TRUE(AllActions.Match(PutBucketPolicyAction));
    EXPECT_FALSE(GetObjectAction.Match(PutObjectAction));
    EXPECT_EQ(parseAction("s3:List*").err().Message(), "invalid action 's3:List*'");
    // An Action can be constructed from any text, so an unsupported one is caught when it is
    // written out.
    EXPECT_EQ(Action("s3:List*").ToJSON().err().Message(), "invalid action 's3:List*'");
    // The set prints in sorted order, not in the order given, and '*' sorts before 'G'. The
    // specific action is kept although "s3:*" already covers it.
    EXPECT_EQ(NewActionSet({GetObjectAction, AllActions}).String(), "[s3:* s3:GetObject]");

    // An empty key leaves the pattern as the bucket alone; otherwise bucket and key are joined by
    // exactly one slash, even when the key starts with one.
    EXPECT_EQ(NewResource("b", ""), (Resource{"b", "b"}));
    EXPECT_EQ(NewResource("b", "x/y"), (Resource{"b", "b/x/y"}));
    EXPECT_EQ(NewResource("b", "/x"), (Resource{"b", "b/x"}));
    EXPECT_EQ(NewResource("*", "").String(), "arn:aws:s3:::*");
    EXPECT_TRUE(NewResource("b", "").isBucketPattern());
    // No slash is needed to count as an object pattern: the wildcard in "b*" can match "b/x".
    EXPECT_TRUE(NewResource("b*", "").isObjectPattern());
    // The pattern is the part that must not be empty; an empty bucket name beside a pattern passes
    // Validate.
    EXPECT_EQ((Resource{"b", ""}).Validate().Message(), "invalid resource");
    EXPECT_FALSE((Resource{"", "x"}).Validate());
    EXPECT_EQ((Resource{"", ""}).ToJSON().err().Message(), "invalid resource arn:aws:s3:::");
}

// A client address that is no address fails closed in identity policies
// too: a Deny outside the network still applies, an Allow inside it does not.
TEST(IdentityPolicyEvaluate, SourceIpThatIsNoAddressFailsClosed) {
    Policy p = mustParse(R"({"Version": "2012-10-17", "Statement": [
        {"Effect": "Allow", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::b/*"},
        {"Effect": "Deny", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::b/*",
         "Condition": {"NotIpAddress": {"aws:SourceIp": "10.0.0.0/8"}}},
        {"Effect": "Allow", "Action": "s3:PutObject", "Resource": "arn:aws:s3:::b/*",
         "Condition": {"IpAddress": {"aws:SourceIp": "10.0.0.0/8"}}}]})");
    struct Case {
        Action action;
        std::string sourceIp;
        bool allowed;
    } cases[] = {
        {GetObjectAction, "10.1.1.1", true},
        {GetObjectAction, "11.1.1.1", false},
        {GetObjectAction, "not-an-address", false},
        {PutObjectAction, "10.1.1.1", true},
        {PutObjectAction, "not-an-address", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(p.IsAllowed(ask(c.action, "b", "x", false, {{"SourceIp", {c.sourceIp}}})), c.allowed)
            << c.action.String() << " " << c.sourceIp;
    }
}

}  // namespace
}  // namespace vorex::iampolicy
