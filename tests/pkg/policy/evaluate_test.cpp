/*
 * Asks parsed bucket policies whether a request is allowed and compares the answers. Each test
 * parses a policy for "mybucket", builds the request with ask(), and calls IsAllowed. The expected
 * decision runs in a fixed order of strength: a matching Deny refuses everyone, then the owner is
 * allowed, then a matching Allow is needed, and without one the answer is no. A statement matches
 * only if principal, action, resource and conditions all fit.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "pkg/policy/policy.h"

namespace vorex::policy {
namespace {

// A failed parse is reported but does not stop the test; an empty policy stands in for the missing
// one, and it allows nobody but the owner.
Policy parse(const std::string& text) {
    ParsedPolicy p = ParseConfig(text, "mybucket");
    EXPECT_FALSE(p.err) << p.err.Message();
    return p.policy.value_or(Policy{});
}

// The bucket is fixed to the one parse() uses. The account name and the condition values are
// independent: the name is matched against principals, while ${aws:username} is filled from the
// values, so a test that needs both must pass both.
Args ask(Action action, std::string object, std::string account = "", bool owner = false,
         condition::ConditionValues values = {}) {
    Args a;
    a.AccountName = std::move(account);
    a.Action = std::move(action);
    a.BucketName = "mybucket";
    a.ConditionValues = std::move(values);
    a.IsOwner = owner;
    a.ObjectName = std::move(object);
    return a;
}

TEST(BucketPolicyEvaluate, DenyWinsAndTheOwner) {
    Policy p = parse(R"({"Statement": [
        {"Effect": "Allow", "Principal": "*", "Action": ["s3:GetObject", "s3:PutObject"],
         "Resource": "arn:aws:s3:::mybucket/*"},
        {"Effect": "Deny", "Principal": "*", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::mybucket/secret/*"}]})");
    // The Deny names only GetObject, so PutObject on secret/a remains allowed. DeleteObject is
    // named by no statement: an ordinary caller is refused and the owner passes. The last row
    // checks that a leading "/" in the object name makes no difference.
    struct Case {
        Args args;
        bool allowed;
    } cases[] = {
        {ask(GetObjectAction, "public/a"), true},
        {ask(PutObjectAction, "secret/a"), true},
        {ask(GetObjectAction, "secret/a"), false},
        {ask(GetObjectAction, "secret/a", "owner", true), false},  // a matching Deny refuses the owner too
        {ask(DeleteObjectAction, "public/a"), false},
        {ask(DeleteObjectAction, "public/a", "owner", true), true},
        {ask(GetObjectAction, "/public/a"), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(p.IsAllowed(c.args), c.allowed) << c.args.Action.String() << " " << c.args.ObjectName;
    }
    // An empty policy shows the two defaults by themselves: yes for the owner, no for the others.
    EXPECT_TRUE(Policy{}.IsAllowed(ask(GetObjectAction, "x", "owner", true)));
    EXPECT_FALSE(Policy{}.IsAllowed(ask(GetObjectAction, "x")));
}

TEST(BucketPolicyEvaluate, ResourceTexts) {
    Policy p = parse(R"({"Statement": [
        {"Effect": "Allow", "Principal": "*", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::mybucket/*"},
        {"Effect": "Allow", "Principal": "*", "Action": "s3:HeadBucket", "Resource": "arn:aws:s3:::mybucket"}]})");
    EXPECT_TRUE(p.IsAllowed(ask(HeadBucketAction, "")));
    // An object name turns the resource text into "mybucket/a", which the bare pattern "mybucket"
    // does not match.
    EXPECT_FALSE(p.IsAllowed(ask(HeadBucketAction, "a")));
    // With and without a leading "/", the same resource text.
    EXPECT_TRUE(p.IsAllowed(ask(GetObjectAction, "a/b")));
    EXPECT_TRUE(p.IsAllowed(ask(GetObjectAction, "/a/b")));
    // A bucket-level question is the bare bucket name: "mybucket/*" does not answer it.
    Resource objects{"mybucket", "mybucket/*"};
    EXPECT_FALSE(objects.Match("mybucket", {}));
    EXPECT_TRUE(objects.Match("mybucket/", {}));
    EXPECT_TRUE((Resource{"*", "*"}).Match("mybucket", {}));
}

TEST(BucketPolicyEvaluate, PrincipalsAndVariables) {
    Policy p = parse(R"({"Statement": [
        {"Effect": "Allow", "Principal": {"AWS": ["alice", "team-*"]}, "Action": "s3:GetObject",
         "Resource": "arn:aws:s3:::mybucket/home/${aws:username}/*"},
        {"Effect": "Allow", "Principal": "*", "Action": "s3:PutObject", "Resource": "arn:aws:s3:::mybucket/drop/*"}]})");
    // Pairs a filled username with an empty one. The empty one counts as no value, so the pattern
    // keeps the literal text "${aws:username}" and matches an object of that very name, but not
    // home/alice/x.
    const condition::ConditionValues alice{{"username", {"alice"}}};
    const condition::ConditionValues emptyName{{"username", {""}}};
    // Principal and resource must fit in the same statement. The account team-a matches "team-*",
    // yet its variable becomes "team-a", so it reaches home/team-a/x and not home/alice/x. The
    // account bob is refused because no principal names it.
    struct Case {
        Args args;
        bool allowed;
    } cases[] = {
        {ask(GetObjectAction, "home/alice/x", "alice", false, alice), true},
        {ask(GetObjectAction, "home/alice/x", "bob", false, {{"username", {"bob"}}}), false},
        {ask(GetObjectAction, "home/alice/x", "team-a", false, {{"username", {"team-a"}}}), false},
        {ask(GetObjectAction, "home/team-a/x", "team-a", false, {{"username", {"team-a"}}}), true},
        // Without a value, or with an empty one, the variable is plain characters.
        {ask(GetObjectAction, "home/alice/x", "alice"), false},
        {ask(GetObjectAction, "home/${aws:username}/x", "alice"), true},
        {ask(GetObjectAction, "home/${aws:username}/x", "alice", false, emptyName), true},
        {ask(GetObjectAction, "home/alice/x", "alice", false, emptyName), false},
        // "*" matches every account, the empty one of a request without credentials too.
        {ask(PutObjectAction, "drop/x"), true},
        {ask(PutObjectAction, "drop/x", "anyone"), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(p.IsAllowed(c.args), c.allowed) << c.args.AccountName << " " << c.args.ObjectName;
    }
}

TEST(BucketPolicyEvaluate, Conditions) {
    Policy p = parse(R"({"Statement": [{"Effect": "Allow", "Principal": "*", "Action": "s3:ListBucket",
        "Resource": "arn:aws:s3:::mybucket", "Condition": {
            "StringLike": {"s3:prefix": "pub/*"}, "IpAddress": {"aws:SourceIp": "10.0.0.0/8"},
            "Bool": {"aws:SecureTransport": true}}}]})");
    // The first row satisfies all three operators. Each of the next three breaks exactly one of
    // them, which shows that none can be skipped, and the last row has no values at all.
    struct Case {
        condition::ConditionValues values;
        bool allowed;
    } cases[] = {
        {{{"prefix", {"pub/a"}}, {"SourceIp", {"10.1.1.1"}}, {"SecureTransport", {"true"}}}, true},
        {{{"prefix", {"priv/a"}}, {"SourceIp", {"10.1.1.1"}}, {"SecureTransport", {"true"}}}, false},
        {{{"prefix", {"pub/a"}}, {"SourceIp", {"11.1.1.1"}}, {"SecureTransport", {"true"}}}, false},
        {{{"prefix", {"pub/a"}}, {"SourceIp", {"10.1.1.1"}}, {"SecureTransport", {"false"}}}, false},
        {{}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(p.IsAllowed(ask(ListBucketAction, "", "", false, c.values)), c.allowed);
}

// A client address that is no address (a forwarding header can carry any
// text) fails closed: it opens no Allow and lifts no Deny.
TEST(BucketPolicyEvaluate, SourceIpThatIsNoAddressFailsClosed) {
    Policy p = parse(R"({"Statement": [
        {"Effect": "Allow", "Principal": "*", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::mybucket/*"},
        {"Effect": "Deny", "Principal": "*", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::mybucket/*",
         "Condition": {"NotIpAddress": {"aws:SourceIp": "10.0.0.0/8"}}},
        {"Effect": "Deny", "Principal": "*", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::mybucket/lab/*",
         "Condition": {"IpAddress": {"aws:SourceIp": "10.9.0.0/16"},
                       "StringEquals": {"aws:username": "guest"}}},
        {"Effect": "Allow", "Principal": "*", "Action": "s3:PutObject", "Resource": "arn:aws:s3:::mybucket/*",
         "Condition": {"IpAddress": {"aws:SourceIp": "10.0.0.0/8"}}}]})");
    struct Case {
        Action action;
        std::string object, sourceIp, username;
        bool allowed;
    } cases[] = {
        {GetObjectAction, "a", "10.1.1.1", "", true},
        {GetObjectAction, "a", "11.1.1.1", "", false},
        {GetObjectAction, "a", "not-an-address", "", false},
        {GetObjectAction, "a", "10.1.1.1, 11.1.1.1", "", false},
        {GetObjectAction, "lab/a", "10.1.1.1", "guest", true},
        {GetObjectAction, "lab/a", "10.9.1.1", "guest", false},
        // Only the undecided operator fails closed: the others still decide.
        {PutObjectAction, "a", "10.1.1.1", "", true},
        {PutObjectAction, "a", "garbage", "", false},
    };
    for (const Case& c : cases) {
        condition::ConditionValues values{{"SourceIp", {c.sourceIp}}};
        // An empty username in the table means that the request has none, so the entry is left out
        // instead of being stored as an empty string.
        if (!c.username.empty()) values["username"] = {c.username};
        EXPECT_EQ(p.IsAllowed(ask(c.action, c.object, "", false, values)), c.allowed)
            << c.action.String() << " " << c.object << " " << c.sourceIp;
    }
    // The same Deny with an undecided address and a user it does not name.
    Policy lab = parse(R"({"Statement": [
        {"Effect": "Allow", "Principal": "*", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::mybucket/*"},
        {"Effect": "Deny", "Principal": "*", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::mybucket/*",
         "Condition": {"IpAddress": {"aws:SourceIp": "10.9.0.0/16"}, "StringEquals": {"aws:username": "guest"}}}]})");
    // The address "x" decides nothing, so for the Deny it counts as holding and StringEquals
    // settles the matter: guest is refused, while alice does not meet the Deny and falls through
    // to the Allow.
    EXPECT_FALSE(lab.IsAllowed(ask(GetObjectAction, "a", "", false, {{"SourceIp", {"x"}}, {"username", {"guest"}}})));
    EXPECT_TRUE(lab.IsAllowed(ask(GetObjectAction, "a", "", false, {{"SourceIp", {"x"}}, {"username", {"alice"}}})));
}

TEST(BucketPolicyEvaluate, ArgsJSON) {
    Args a = ask(GetObjectAction, "x", "alice", true, {{"username", {"alice"}}});
    // The comparison is on the exact text. nlohmann::json keeps object members sorted by name, so
    // the expected string is in alphabetical order and not in the order in which the fields are
    // set.
    EXPECT_EQ(a.ToJSON().dump(), R"({"account":"alice","action":"s3:GetObject","bucket":"mybucket",)"
                                 R"("conditions":{"username":["alice"]},"owner":true,"object":"x"})");
}

}  // namespace
}  // namespace vorex::policy
