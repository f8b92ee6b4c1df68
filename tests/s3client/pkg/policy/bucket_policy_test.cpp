/*
 * Checks the canned bucket policies: SetPolicy rewrites a list of statements so that a prefix gets
 * one of four named policies, and GetPolicy works the name out again from the statements alone. No
 * name is stored, so the two must agree on actions, resources, principals and conditions.
 * Statements that can be shared are merged across prefixes, and foreign ones must pass through
 * unchanged. The last tests cover the pattern match, the condition maps and the JSON form of the
 * document.
 */
#include "s3client/pkg/policy/bucket_policy.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vorex::clientpolicy {
namespace {

using set::StringSet;

// The bare bucket, used for actions such as listing. Object actions need a resource with a slash
// and a pattern after it.
const std::string bucketRes = "arn:aws:s3:::b";

// Builds a statement of the canned kind: Allow, everyone as principal, no Sid and no conditions.
// Tests change one of these to make it foreign.
Statement allow(StringSet actions, StringSet resources) {
    Statement s;
    s.Actions = std::move(actions);
    s.Effect = "Allow";
    s.Principal.AWS = StringSet{"*"};
    s.Resources = std::move(resources);
    return s;
}

// Returns a pointer into s, valid only while s lives and its conditions are unchanged. Null means
// that some level is missing: no conditions, no StringEquals, or no s3:prefix.
const StringSet* prefixes(const Statement& s) {
    if (!s.Conditions) return nullptr;
    auto op = s.Conditions->find("StringEquals");
    if (op == s.Conditions->end()) return nullptr;
    auto key = op->second.find("s3:prefix");
    return key == op->second.end() ? nullptr : &key->second;
}

TEST(CannedPolicy, NamesAreExact) {
    for (const char* p : {"none", "readonly", "writeonly", "readwrite"}) EXPECT_TRUE(IsValidBucketPolicy(p)) << p;
    // Case, a hyphen and a trailing blank each spoil a name, and so does an empty string.
    for (const char* p : {"ReadOnly", "", "read-only", "readwrite "}) EXPECT_FALSE(IsValidBucketPolicy(p)) << p;
}

// The location and list statements have the same resource and principal and no condition, so they
// merge into one. The object statement has another resource and stays separate.
TEST(CannedPolicy, ReadOnlyForTheWholeBucketMergesBaseAndRead) {
    auto st = SetPolicy({}, "readonly", "b", "");
    ASSERT_EQ(st.size(), 2u);
    EXPECT_TRUE(st[0].Actions.Equals(StringSet{"s3:GetBucketLocation", "s3:ListBucket"}));
    EXPECT_TRUE(st[0].Resources.Equals(StringSet{bucketRes}));
    EXPECT_FALSE(st[0].Conditions.has_value());
    EXPECT_TRUE(st[1].Actions.Equals(StringSet{"s3:GetObject"}));
    EXPECT_TRUE(st[1].Resources.Equals(StringSet{"arn:aws:s3:::b/*"}));
    EXPECT_EQ(GetPolicy(st, "b", ""), "readonly");
    EXPECT_EQ(GetPolicy(st, "b", "any/prefix/"), "readonly");
}

TEST(CannedPolicy, ReadOnlyForAPrefixKeepsTheReadStatementApart) {
    auto st = SetPolicy({}, "readonly", "b", "photos/");
    // Listing now carries a condition on the prefix. Merged with the location statement it would
    // restrict that action too, so there are three statements instead of two.
    ASSERT_EQ(st.size(), 3u);
    EXPECT_TRUE(st[0].Actions.Equals(StringSet{"s3:GetBucketLocation"}));
    EXPECT_TRUE(st[1].Actions.Equals(StringSet{"s3:ListBucket"}));
    // Guards the dereference on the next line.
    ASSERT_NE(prefixes(st[1]), nullptr);
    EXPECT_TRUE(prefixes(st[1])->Equals(StringSet{"photos/"}));
    EXPECT_TRUE(st[2].Resources.Equals(StringSet{"arn:aws:s3:::b/photos/*"}));
    EXPECT_EQ(GetPolicy(st, "b", "photos/"), "readonly");
    // The grant covers photos/ alone, so neither the whole bucket nor a sibling prefix may read as
    // readonly.
    EXPECT_EQ(GetPolicy(st, "b", ""), "none");
    EXPECT_EQ(GetPolicy(st, "b", "docs/"), "none");
}

TEST(CannedPolicy, EachPolicyReadsBackForItsPrefix) {
    for (const char* p : {"readonly", "writeonly", "readwrite"}) {
        for (const char* prefix : {"", "photos/"}) {
            auto st = SetPolicy({}, p, "b", prefix);
            EXPECT_EQ(GetPolicy(st, "b", prefix), p) << p << " on '" << prefix << "'";
            // Nothing foreign is in the list, so "none" must undo exactly what was added and leave
            // no empty statements behind.
            EXPECT_TRUE(SetPolicy(st, "none", "b", prefix).empty()) << p << " on '" << prefix << "'";
        }
    }
}

// The second call extends the statements of the first: docs/ joins the prefix condition and the
// object resources, and the count stays at three.
TEST(CannedPolicy, TwoPrefixesShareTheReadAndObjectStatements) {
    auto st = SetPolicy(SetPolicy({}, "readonly", "b", "photos/"), "readonly", "b", "docs/");
    ASSERT_EQ(st.size(), 3u);
    ASSERT_NE(prefixes(st[1]), nullptr);
    EXPECT_TRUE(prefixes(st[1])->Equals(StringSet{"photos/", "docs/"}));
    EXPECT_TRUE(st[2].Resources.Equals(StringSet{"arn:aws:s3:::b/photos/*", "arn:aws:s3:::b/docs/*"}));
    EXPECT_EQ(GetPolicy(st, "b", "photos/"), "readonly");
    EXPECT_EQ(GetPolicy(st, "b", "docs/"), "readonly");

    // Taking one prefix away leaves the other readable; the last empties the document.
    auto left = SetPolicy(st, "none", "b", "photos/");
    EXPECT_EQ(GetPolicy(left, "b", "photos/"), "none");
    // Removal must take photos/ out of the shared statements instead of dropping them, since docs/
    // still depends on them.
    EXPECT_EQ(GetPolicy(left, "b", "docs/"), "readonly");
    EXPECT_TRUE(SetPolicy(left, "none", "b", "docs/").empty());

    const auto all = GetPolicies(st, "b", "");
    // The keys are the object resources without their "arn:aws:s3:::" start and with the star
    // kept.
    const std::map<std::string, BucketPolicy> want = {{"b/photos/*", "readonly"}, {"b/docs/*", "readonly"}};
    EXPECT_EQ(all, want);
}

TEST(CannedPolicy, ForeignStatementsAreNeverChanged) {
    Statement deny = allow({"s3:GetObject"}, {"arn:aws:s3:::b/private/*"});
    deny.Effect = "Deny";
    deny.Sid = "keep-out";
    Statement other = allow({"s3:GetObject", "s3:PutObject"}, {"arn:aws:s3:::b/*"});
    other.Principal.AWS = StringSet{"arn:aws:iam::1:user/x"};
    for (const char* p : {"readonly", "readwrite", "none"}) {
        auto st = SetPolicy({deny, other}, p, "b", "");
        // Stops before the indexing below. The foreign statements are expected at places 0 and 1,
        // so canned ones have to come after them.
        ASSERT_GE(st.size(), 2u) << p;
        EXPECT_EQ(st[0].Effect, "Deny");
        EXPECT_EQ(st[0].Sid, "keep-out");
        EXPECT_TRUE(st[0].Actions.Equals(deny.Actions));
        EXPECT_TRUE(st[0].Resources.Equals(deny.Resources));
        EXPECT_TRUE(st[1].Principal.AWS.Equals(other.Principal.AWS));
        EXPECT_TRUE(st[1].Actions.Equals(other.Actions));
    }
    // "none" on a prefix without canned statements leaves just the foreign ones.
    EXPECT_EQ(SetPolicy({deny, other}, "none", "b", "").size(), 2u);
}

TEST(CannedPolicy, TheLongestMatchingResourceDecidesInEitherOrder) {
    // The whole bucket is readable, but a statement naming photos/ exactly
    // grants nothing there (its principal is not everyone).
    Statement base = allow({"s3:GetBucketLocation", "s3:ListBucket"}, {bucketRes});
    Statement wide = allow({"s3:GetObject"}, {"arn:aws:s3:::b/*"});
    Statement narrow = allow({"s3:GetObject"}, {"arn:aws:s3:::b/photos/*"});
    narrow.Principal.AWS = StringSet{"arn:aws:iam::1:user/x"};
    EXPECT_EQ(GetPolicy({base, wide, narrow}, "b", "photos/"), "none");
    EXPECT_EQ(GetPolicy({base, narrow, wide}, "b", "photos/"), "none");
    // For docs/ the narrow resource does not match, so the wide one decides.
    EXPECT_EQ(GetPolicy({base, wide, narrow}, "b", "docs/"), "readonly");
}

TEST(CannedPolicy, ResourceMatch) {
    const struct {
        const char* pattern;
        const char* resource;
        bool want;
    } cases[] = {
        {"", "", true},
        {"", "x", false},
        {"*", "anything", true},
        {"arn:aws:s3:::b/*", "arn:aws:s3:::b/photos/*", true},
        {"arn:aws:s3:::b/*", "arn:aws:s3:::b/*", true},
        {"arn:aws:s3:::b/photos/*", "arn:aws:s3:::b/*", false},
        {"arn:aws:s3:::b", "arn:aws:s3:::b", true},
        {"arn:aws:s3:::b", "arn:aws:s3:::bb", false},
        {"arn:aws:s3:::b/*/x", "arn:aws:s3:::b/a/x", true},
        {"arn:aws:s3:::b/*/x", "arn:aws:s3:::b/a/y", false},
        {"arn:aws:s3:::*/a*/b", "arn:aws:s3:::q/aa/b", true},
    };
    for (const auto& c : cases) EXPECT_EQ(resourceMatch(c.pattern, c.resource), c.want) << c.pattern << " ~ " << c.resource;
}

TEST(CannedPolicy, GetPoliciesWithoutObjectResourcesIsEmpty) {
    // Listing is granted on the bucket itself, which is no object resource, so there is nothing to
    // report.
    EXPECT_TRUE(GetPolicies({allow({"s3:ListBucket"}, {bucketRes})}, "b", "").empty());
    EXPECT_TRUE(GetPolicies({}, "b", "").empty());
}

TEST(CannedPolicy, ConditionMaps) {
    ConditionKeyMap keys;
    keys.Add("s3:prefix", StringSet{"a"});
    // Adding to a key that exists joins the sets instead of replacing the first.
    keys.Add("s3:prefix", StringSet{"b"});
    EXPECT_TRUE(keys["s3:prefix"].Equals(StringSet{"a", "b"}));
    ConditionKeyMap copy = CopyConditionKeyMap(keys);
    // Removing the last values drops the key itself, so no empty condition is left behind. The
    // copy made before must not notice.
    keys.Remove("s3:prefix", StringSet{"a", "b"});
    EXPECT_FALSE(keys.contains("s3:prefix"));
    EXPECT_TRUE(copy["s3:prefix"].Equals(StringSet{"a", "b"}));
    ConditionMap m;
    m.Add("StringEquals", copy);
    ConditionKeyMap more;
    more.Add("s3:prefix", StringSet{"c"});
    // The operator exists already, so the maps are merged key by key and "c" joins "a" and "b".
    m.Add("StringEquals", more);
    EXPECT_TRUE(m["StringEquals"]["s3:prefix"].Equals(StringSet{"a", "b", "c"}));
    // Without a key, Remove takes away the operator and everything under it.
    m.Remove("StringEquals");
    EXPECT_TRUE(m.empty());
}

TEST(CannedPolicyJSON, PrincipalForms) {
    User u;
    // The bare string "*" is short for everyone and is stored as the AWS set holding "*".
    ASSERT_FALSE(u.UnmarshalJSON(R"("*")"));
    EXPECT_TRUE(u.AWS.Equals(StringSet{"*"}));
    // A single string and an array are both accepted as sets. The same object is decoded into
    // again, so the earlier "*" must be replaced and not joined.
    ASSERT_FALSE(u.UnmarshalJSON(R"({"AWS":"arn:x","CanonicalUser":["c1","c2"]})"));
    EXPECT_TRUE(u.AWS.Equals(StringSet{"arn:x"}));
    EXPECT_TRUE(u.CanonicalUser.Equals(StringSet{"c1", "c2"}));
    // "*" is accepted as a bare string, but another one such as "someone" is refused.
    Error err = u.UnmarshalJSON(R"("someone")");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "unrecognized Principal field");
    EXPECT_TRUE(u.UnmarshalJSON("42"));
    EXPECT_TRUE(u.UnmarshalJSON("{not json"));
}

TEST(CannedPolicyJSON, DocumentRoundTripInMemberOrder) {
    BucketAccessPolicy doc;
    doc.Version = "2012-10-17";
    doc.Statements = SetPolicy({}, "readonly", "b", "photos/");
    const std::string text = doc.MarshalJSON();
    // Statement 1 is the listing one, with its condition. Parsing and dumping again sorts the
    // members by name, so this line checks content and not their order in the text. Sets of one
    // are written as arrays, and an empty Sid is still written.
    EXPECT_EQ(nlohmann::json::parse(text)["Statement"][1].dump(),
              R"({"Action":["s3:ListBucket"],"Condition":{"StringEquals":{"s3:prefix":["photos/"]}},)"
              R"("Effect":"Allow","Principal":{"AWS":["*"]},"Resource":["arn:aws:s3:::b"],"Sid":""})");
    BucketAccessPolicy back;
    ASSERT_FALSE(back.UnmarshalJSON(text));
    EXPECT_EQ(back.Version, "2012-10-17");
    ASSERT_EQ(back.Statements.size(), 3u);
    EXPECT_EQ(GetPolicy(back.Statements, "b", "photos/"), "readonly");
    // Encoding the decoded document must give the same text byte for byte, so nothing was lost or
    // reordered on the way.
    EXPECT_EQ(back.MarshalJSON(), text);
}

TEST(CannedPolicyJSON, DecodingKeepsWhatTheTextLacksAndRefusesWrongTypes) {
    BucketAccessPolicy doc;
    doc.Version = "2012-10-17";
    // The member names are in lower case and must still be found, single strings stand for sets,
    // and the unknown member Id is skipped. Version is absent, so the value set before stays.
    ASSERT_FALSE(doc.UnmarshalJSON(R"({"statement":[{"action":"s3:GetObject","effect":"Allow",)"
                                   R"("principal":"*","resource":"arn:aws:s3:::b/*","Id":"ignored"}]})"));
    EXPECT_EQ(doc.Version, "2012-10-17");
    ASSERT_EQ(doc.Statements.size(), 1u);
    EXPECT_TRUE(doc.Statements[0].Actions.Equals(StringSet{"s3:GetObject"}));
    // A missing condition leaves the optional without a value, not with an empty map.
    EXPECT_FALSE(doc.Statements[0].Conditions.has_value());

    // Wrong types at several depths: an object for the statement list, a number for the version, a
    // number among the actions, text where a condition needs a map, an array as the document. The
    // last text is cut off.
    for (const char* bad : {R"({"Statement":{}})", R"({"Version":1})", R"({"Statement":[{"Action":[1]}]})",
                            R"({"Statement":[{"Condition":{"StringEquals":"x"}}]})", "[1]", "{"}) {
        BucketAccessPolicy d;
        // Set beforehand to show that a failed decode leaves the version as it was.
        d.Version = "v";
        EXPECT_TRUE(d.UnmarshalJSON(bad)) << bad;
        EXPECT_EQ(d.Version, "v") << bad;
    }
}

}  // namespace
}  // namespace vorex::clientpolicy
