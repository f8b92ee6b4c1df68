/*
 * Converts bucket policies to the client-side document and back, and checks what a change to a
 * canned policy keeps. Statements the canned policies do not know must survive the round trip with
 * their Sid and conditions, while the document's ID is dropped.
 */
#include "cmd/policy/bucket_access_policy.h"

#include <gtest/gtest.h>

namespace vorex {
namespace {

TEST(BucketAccessPolicyConversion, NoPolicyIsAnEmptyDocumentOfTheDefaultVersion) {
    auto doc = PolicyToBucketAccessPolicy(nullptr);
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc->Version, "2012-10-17");
    EXPECT_TRUE(doc->Statements.empty());
}

TEST(BucketAccessPolicyConversion, ForeignStatementsSurviveACannedChangeAndTheIDDoesNot) {
    const std::string text =
        R"({"ID":"mine","Version":"2012-10-17","Statement":[{"Sid":"keep-out","Effect":"Deny",)"
        R"("Principal":{"AWS":["*"]},"Action":["s3:GetObject"],"Resource":["arn:aws:s3:::b/private/*"],)"
        R"("Condition":{"IpAddress":{"aws:SourceIp":["10.0.0.0/8"]}}}]})";
    policy::ParsedPolicy stored = policy::ParseConfig(text, "b");
    ASSERT_FALSE(stored.err) << stored.err.Message();
    auto doc = PolicyToBucketAccessPolicy(&*stored.policy);
    ASSERT_TRUE(doc.ok()) << doc.err().Message();
    // Sets read access for one prefix on the converted statements, beside the foreign Deny.
    doc->Statements = clientpolicy::SetPolicy(doc->Statements, "readonly", "b", "photos/");
    auto back = BucketAccessPolicyToPolicy(*doc);
    ASSERT_TRUE(back.ok()) << back.err().Message();
    EXPECT_TRUE(back->ID.empty());
    // The Deny plus three statements that "readonly" adds for the prefix.
    ASSERT_EQ(back->Statements.size(), 4u);
    EXPECT_FALSE(back->Validate("b")) << "the result must still be a policy of the bucket";

    auto again = PolicyToBucketAccessPolicy(&*back);
    ASSERT_TRUE(again.ok());
    // The foreign statement keeps its place ahead of the added ones.
    const clientpolicy::Statement& deny = again->Statements.front();
    EXPECT_EQ(deny.Effect, "Deny");
    EXPECT_EQ(deny.Sid, "keep-out");
    ASSERT_TRUE(deny.Conditions.has_value());
    EXPECT_TRUE(deny.Conditions->at("IpAddress").at("aws:SourceIp").Equals(set::StringSet{"10.0.0.0/8"}));
    EXPECT_EQ(clientpolicy::GetPolicy(again->Statements, "b", "photos/"), "readonly");
}

}  // namespace
}  // namespace vorex
