// Bucket and identity policies match resource patterns by wildcard, where a
// "*" also spans "." and ".." elements. They are safe only together with the
// object-name rules, which refuse such names before any policy is asked.
#include <gtest/gtest.h>

#include <string>

#include "cmd/objectlayer/object_api_input_checks.h"
#include "pkg/iam/policy/policy.h"
#include "pkg/policy/policy.h"

namespace vorex {
namespace {

policy::Policy bucketPolicy() {
    policy::ParsedPolicy p = policy::ParseConfig(R"({"Version": "2012-10-17", "Statement": [
        {"Effect": "Allow", "Principal": "*", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::bucket/public/*"},
        {"Effect": "Deny", "Principal": "*", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::bucket/secret*"}]})",
                                                 "bucket");
    EXPECT_FALSE(p.err) << p.err.Message();
    return p.policy.value_or(policy::Policy{});
}

iampolicy::Policy identityPolicy() {
    iampolicy::ParsedPolicy p = iampolicy::ParseConfig(R"({"Version": "2012-10-17", "Statement": [
        {"Effect": "Allow", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::bucket/public/*"},
        {"Effect": "Deny", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::bucket/secret*"}]})");
    EXPECT_FALSE(p.err) << p.err.Message();
    return p.policy.value_or(iampolicy::Policy{});
}

bool bucketAllows(const policy::Policy& p, const std::string& object) {
    policy::Args a;
    a.Action = policy::GetObjectAction;
    a.BucketName = "bucket";
    a.ObjectName = object;
    return p.IsAllowed(a);
}

bool identityAllows(const iampolicy::Policy& p, const std::string& object) {
    iampolicy::Args a;
    a.AccountName = "alice";
    a.Action = iampolicy::GetObjectAction;
    a.BucketName = "bucket";
    a.ObjectName = object;
    return p.IsAllowed(a);
}

TEST(PolicyObjectNames, DotSegmentsAreRefusedBeforeAnyPolicyIsAsked) {
    const policy::Policy bucket = bucketPolicy();
    const iampolicy::Policy identity = identityPolicy();
    const std::string names[] = {
        "public/../secret",
        "public/../secret/key",
        "public/./../secret",
        "public/ .. /secret",
        "public/..",
        "public/.",
        "../secret",
    };
    for (const std::string& name : names) {
        // The name check refuses the name...
        EXPECT_FALSE(IsValidObjectName(name)) << name;
        EXPECT_FALSE(IsValidObjectPrefix(name)) << name;
        // ...which matters, because the policies' patterns alone would let it
        // through: "public/*" spans the ".." and the Deny on "secret*" never sees it.
        if (name.starts_with("public/") && name.find("secret") != std::string::npos) {
            EXPECT_TRUE(bucketAllows(bucket, name)) << name;
            EXPECT_TRUE(identityAllows(identity, name)) << name;
        }
    }
}

TEST(PolicyObjectNames, NamesThatPassStayUnderTheirPrefix) {
    const policy::Policy bucket = bucketPolicy();
    const iampolicy::Policy identity = identityPolicy();
    struct Case {
        std::string name;
        bool allowed;
    } cases[] = {
        {"public/a", true},
        {"public//a", true},  // a doubled "/" stays under public/
        {"public/a..b", true},
        {"public/.hidden", true},
        {"secret/key", false},
        {"secret//key", false},
        {"private/a", false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(IsValidObjectName(c.name)) << c.name;
        EXPECT_EQ(bucketAllows(bucket, c.name), c.allowed) << c.name;
        EXPECT_EQ(identityAllows(identity, c.name), c.allowed) << c.name;
    }
}

}  // namespace
}  // namespace vorex
