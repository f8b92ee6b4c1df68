/*
 * Covers condition keys and the steps that connect them with a request: checking a key's name,
 * finding its values, replacing ${...} variables in policy text, and splitting a path into bucket
 * and object. The thread through the lookup and substitution tests is the split between common
 * keys and the other ones. Common keys are found only under their exact bare name and are the ones
 * usable as variables, while the others are also found under a header-style spelling.
 */
#include "pkg/policy/condition/condition_values.h"
#include "pkg/policy/condition/key.h"

#include <gtest/gtest.h>

namespace vorex::condition {
namespace {

// The name is the text after the "aws:" or "s3:" prefix, or the whole text when there is no
// prefix, and the variable wraps the full key. Both work for invalid keys too. Validity is an
// exact, case-sensitive match against known keys, so "aws:sourceip" fails although "aws:SourceIp"
// passes.
TEST(ConditionKey, NamesAndValidity) {
    struct Case {
        std::string key, name, var;
        bool valid;
    } cases[] = {
        {"aws:SourceIp", "SourceIp", "${aws:SourceIp}", true},
        {"s3:max-keys", "max-keys", "${s3:max-keys}", true},
        {"aws:userid", "userid", "${aws:userid}", true},
        {"s3:LocationConstraint", "LocationConstraint", "${s3:LocationConstraint}", true},
        {"aws:sourceip", "sourceip", "${aws:sourceip}", false},
        {"s3:x-amz-acl", "x-amz-acl", "${s3:x-amz-acl}", false},
        {"prefix", "prefix", "${prefix}", false},
        {"", "", "${}", false},
    };
    for (const Case& c : cases) {
        Key k(c.key);
        EXPECT_EQ(k.Name(), c.name) << c.key;
        EXPECT_EQ(k.VarName(), c.var) << c.key;
        EXPECT_EQ(k.IsValid(), c.valid) << c.key;
    }
    // Pins the number of known keys, so adding or removing one means changing this line as well.
    EXPECT_EQ(conditionKeyList.size(), 18u);
    for (const Key& k : conditionKeyList) EXPECT_TRUE(k.IsValid()) << k.String();
    for (const Key& k : commonKeyList) EXPECT_TRUE(isCommonKey(k)) << k.String();
    EXPECT_FALSE(isCommonKey(S3Prefix));
}

TEST(ConditionKey, JSONForms) {
    EXPECT_EQ(*AWSSourceIP.MarshalJSON(), "\"aws:SourceIp\"");
    EXPECT_EQ(Key("s3:nothing").MarshalJSON().err().Message(), "unknown key s3:nothing");

    // One key object goes through a success and then three failures, of which a wrong type and
    // broken syntax are two. The last check relies on that order, since it must still find the key
    // read first.
    Key k;
    ASSERT_FALSE(k.UnmarshalJSON("\"s3:prefix\""));
    EXPECT_EQ(k, S3Prefix);
    EXPECT_EQ(k.UnmarshalJSON("\"s3:Prefix\"").Message(), "invalid condition key 's3:Prefix'");
    EXPECT_TRUE(k.UnmarshalJSON("5"));
    EXPECT_TRUE(k.UnmarshalJSON("not json"));
    EXPECT_EQ(k, S3Prefix);  // unchanged after failures
}

TEST(ConditionKeySet, Operations) {
    // S3Prefix is given twice on purpose: three arguments make a set of 2.
    KeySet a = NewKeySet(S3Prefix, AWSSourceIP, S3Prefix);
    EXPECT_EQ(a.Size(), 2u);
    EXPECT_FALSE(a.IsEmpty());
    KeySet b = NewKeySet(AWSSourceIP);
    KeySet d = a.Difference(b);
    EXPECT_EQ(d, NewKeySet(S3Prefix));
    EXPECT_EQ(a.Size(), 2u);  // Difference makes a new set
    EXPECT_TRUE(b.Difference(a).IsEmpty());
    EXPECT_EQ(d.String(), "[s3:prefix]");
    EXPECT_EQ(KeySet().String(), "[]");
    EXPECT_EQ(a.ToSlice().size(), 2u);
}

TEST(ConditionLookup, HeaderFormNameAndCommonKeys) {
    // For a key that is not common, the header-style spelling wins over the plain one: with both
    // "max-keys" and "Max-Keys" present, S3MaxKeys gives 20. The plain name is the fallback, as
    // "delimiter" shows. Header style lowers the inner capitals, so LocationConstraint is found as
    // "Locationconstraint".
    ConditionValues values{
        {"Prefix", {"from-header"}},
        {"delimiter", {"/"}},
        {"max-keys", {"10"}},
        {"Max-Keys", {"20"}},
        {"Locationconstraint", {"eu-west-1"}},
        {"X-Amz-Copy-Source", {"/b/o"}},
        {"SourceIp", {"10.0.0.1"}},
        // A client's header or parameter must never stand in for a common key.
        {"Sourceip", {"1.2.3.4"}},
        {"Username", {"mallory"}},
        {"Userid", {"mallory"}},
    };
    struct Case {
        Key key;
        std::vector<std::string> want;
    } cases[] = {
        {S3Prefix, {"from-header"}},
        {S3Delimiter, {"/"}},
        {S3MaxKeys, {"20"}},
        {S3LocationConstraint, {"eu-west-1"}},
        {S3XAmzCopySource, {"/b/o"}},
        {AWSSourceIP, {"10.0.0.1"}},
        {AWSUsername, {}},
        {AWSUserID, {}},
        {S3XAmzStorageClass, {}},
    };
    // A key without values gives an empty span, not an error. The span is copied into a vector
    // because std::span has no equality operator.
    for (const Case& c : cases) {
        std::span<const std::string> got = lookupValues(c.key, values);
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.want) << c.key.String();
    }
    // With no header-style entry the plain name answers, and all its values come back in their
    // order.
    ConditionValues query{{"prefix", {"q1", "q2"}}, {"username", {"alice"}}};
    std::span<const std::string> got = lookupValues(S3Prefix, query);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), (std::vector<std::string>{"q1", "q2"}));
    EXPECT_EQ(lookupValues(AWSUsername, query).size(), 1u);
}

TEST(ConditionSubstitution, CommonVariables) {
    // Carries a prefix value so that the "${s3:prefix}" case shows a variable left alone because
    // its key is not a common one, not because the value is missing.
    const ConditionValues alice{{"username", {"alice"}}, {"userid", {"alice"}}, {"SourceIp", {"10.0.0.1"}},
                                {"prefix", {"p"}}};
    const ConditionValues anonymous{{"username", {""}}, {"principaltype", {"Anonymous"}}};
    const ConditionValues noStrings{{"username", {}}};
    struct Case {
        const ConditionValues* values;
        std::string in, want;
    } cases[] = {
        {&alice, "home/${aws:username}/*", "home/alice/*"},
        {&alice, "${aws:username}-${aws:username}", "alice-alice"},
        {&alice, "${aws:SourceIp}/${aws:userid}", "10.0.0.1/alice"},
        {&alice, "${s3:prefix}", "${s3:prefix}"},
        {&alice, "${aws:Username}", "${aws:Username}"},
        {&alice, "${aws:UserAgent}", "${aws:UserAgent}"},
        {&alice, "plain", "plain"},
        {&anonymous, "home/${aws:username}/*", "home/${aws:username}/*"},
        {&anonymous, "${aws:principaltype}", "Anonymous"},
        {&noStrings, "${aws:username}", "${aws:username}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(substitute(c.in, *c.values), c.want) << c.in;
        EXPECT_EQ(substFuncFromValues(*c.values)(c.in), c.want) << c.in;
    }
    // Later keys see the text earlier replacements made: a Referer that
    // spells a later variable is filled in too.
    const ConditionValues chained{{"Referer", {"${aws:username}"}}, {"username", {"bob"}}};
    // Referer has to be replaced before username for this result; in the other order the text
    // would stop at "${aws:username}". The order of the replacements is thus part of the
    // behaviour.
    EXPECT_EQ(substitute("${aws:Referer}", chained), "bob");
}

// One leading "/" is dropped and the rest is split at the first "/". So "//x" becomes "/x", which
// gives an empty bucket and the object "x", while "/bucket/" gives an empty object.
TEST(ConditionPath, BucketAndObject) {
    struct Case {
        std::string path, bucket, object;
    } cases[] = {
        {"/bucket/a/b", "bucket", "a/b"},
        {"bucket/a/b", "bucket", "a/b"},
        {"bucket", "bucket", ""},
        {"/bucket/", "bucket", ""},
        {"", "", ""},
        {"/", "", ""},
        {"//x", "", "x"},
    };
    for (const Case& c : cases) {
        BucketAndObject bo = path2BucketAndObject(c.path);
        EXPECT_EQ(bo.bucket, c.bucket) << c.path;
        EXPECT_EQ(bo.object, c.object) << c.path;
    }
}

}  // namespace
}  // namespace vorex::condition
