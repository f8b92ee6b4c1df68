/*
 * Tests the policy document itself: parsing with its validity rules, the exact error texts, the
 * written JSON form, and the actions and resources a statement is built from. ParseConfig first
 * decodes the text strictly and then validates the result against a bucket name, so a document can
 * fail in either stage, and only a failure of the second stage still hands back a policy.
 * Policy::UnmarshalJSON is the lenient way in, which skips undeclared members but keeps the
 * validity rules. Most tests build their text with doc() and kGetObject and check it through
 * mustParse().
 */
#include "pkg/policy/policy.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "base/bytes_reader.h"

namespace vorex::policy {
namespace {

// A document with one statement made of `members` (the inside of the
// statement object).
std::string doc(const std::string& members) {
    // Supplies the braces of the statement, so `members` must come without them. The text is
    // inserted as it stands, which lets a case pass broken or repeated members.
    return R"({"Version": "2012-10-17", "Statement": [{)" + members + "}]}";
}

// A complete valid statement without its braces, so that tests can append further members after a
// comma or place it between their own.
const std::string kGetObject =
    R"("Effect": "Allow", "Principal": "*", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::mybucket/*")";

// Both checks are non-fatal, as the function returns a value. After a failure the caller gets an
// empty policy, so code that indexes Statements afterwards relies on the parse having worked.
Policy mustParse(const std::string& text, const std::string& bucket = "mybucket") {
    ParsedPolicy p = ParseConfig(text, bucket);
    EXPECT_FALSE(p.err) << text << ": " << p.err.Message();
    EXPECT_TRUE(p.policy.has_value()) << text;
    return p.policy.value_or(Policy{});
}

TEST(BucketPolicyParse, AcceptedDocuments) {
    // Several rows mark the edge of a rule. Version may be missing or empty, and Statement may be
    // missing, null or empty. An action given twice collapses into one, unlike a repeated
    // condition value, which is an error. In the row with two kinds of action, "*" must serve both
    // the object action and the bucket action.
    const std::string cases[] = {
        doc(kGetObject),
        R"({"Statement": [{)" + kGetObject + "}]}",
        R"({"ID": "doc-1", "Version": "", "Statement": []})",
        "{}",
        R"({"Version": "2012-10-17", "Statement": null})",
        doc(R"("Effect": "Deny", "Principal": {"AWS": "*"}, "Action": ["s3:GetObject", "s3:GetObject"],
               "Resource": ["arn:aws:s3:::mybucket/*"])"),
        doc(R"("Effect": "Allow", "Principal": {"AWS": ["alice", "bob"]}, "Action": "s3:ListBucket",
               "Resource": "arn:aws:s3:::mybucket", "Condition": {"StringLike": {"s3:prefix": "home/*"}})"),
        // A lone "*" is a bucket and an object resource at once.
        doc(R"("Effect": "Allow", "Principal": "*", "Action": ["s3:GetObject", "s3:ListBucket"],
               "Resource": "arn:aws:s3:::*")"),
        // A bucket name with a lone "/" is an object resource.
        doc(R"("Effect": "Allow", "Principal": "*", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::mybucket/")"),
        // Wildcard bucket parts that fit the bucket.
        doc(R"("Effect": "Allow", "Principal": "*", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::my*/*")"),
        doc(R"("Effect": "Allow", "Principal": "*", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::*/x")"),
        doc(R"("Effect": "Allow", "Principal": "*", "Action": "s3:PutObject", "Resource": "arn:aws:s3:::mybucket/*",
               "Condition": {"StringEquals": {"s3:x-amz-server-side-encryption": "AES256", "aws:username": "a"}})"),
        // Member names match without regard to letter case.
        R"({"version": "2012-10-17", "STATEMENT": [{"effect": "Allow", "principal": {"aws": "*"},
            "action": "s3:GetObject", "resource": "arn:aws:s3:::mybucket/*"}]})",
        // Only the first JSON value is read.
        doc(kGetObject) + " trailing text {",
    };
    for (const std::string& text : cases) mustParse(text);
}

TEST(BucketPolicyParse, RefusedDocuments) {
    struct Case {
        std::string text;
        std::string err;  // exact text; empty: any error
    } cases[] = {
        {doc(R"("Effect": "Allow", "Principal": "alice", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::mybucket/*")"),
         "invalid principal 'alice'"},
        {doc(R"("Effect": "Allow", "Principal": {}, "Action": "s3:GetObject", "Resource": "arn:aws:s3:::mybucket/*")"),
         "invalid Principal {[]}"},
        {doc(R"("Effect": "Allow", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::mybucket/*")"),
         "invalid Principal {[]}"},
        {doc(R"("Principal": "*", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::mybucket/*")"), "invalid Effect "},
        {doc(R"("Effect": "allow", "Principal": "*", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::mybucket/*")"),
         "invalid effect 'allow'"},
        {doc(R"("Effect": "Allow", "Principal": "*", "Action": [], "Resource": "arn:aws:s3:::mybucket/*")"),
         "empty action set"},
        {doc(R"("Effect": "Allow", "Principal": "*", "Resource": "arn:aws:s3:::mybucket/*")"), "Action must not be empty"},
        {doc(R"("Effect": "Allow", "Principal": "*", "Action": "s3:*", "Resource": "arn:aws:s3:::mybucket/*")"),
         "unsupported action 's3:*'"},
        // Texts are parsed in ascending order, so the first bad one reported is the smallest.
        {doc(R"("Effect": "Allow", "Principal": "*", "Action": ["s3:PutObject", "s3:Zap", "s3:Alpha"],
                "Resource": "arn:aws:s3:::mybucket/*")"),
         "unsupported action 's3:Alpha'"},
        {doc(R"("Effect": "Allow", "Principal": "*", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::")"),
         "invalid resource format 'arn:aws:s3:::'"},
        {doc(R"("Effect": "Allow", "Principal": "*", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::/x")"),
         "invalid resource format 'arn:aws:s3:::/x'"},
        {doc(R"("Effect": "Allow", "Principal": "*", "Action": "s3:GetObject", "Resource": "mybucket/*")"),
         "invalid resource 'mybucket/*'"},
        {doc(R"("Effect": "Allow", "Principal": "*", "Action": "s3:GetObject", "Resource": [])"),
         "Resource must not be empty"},
        {doc(R"("Effect": "Allow", "Principal": "*", "Action": "s3:GetObject")"), "Resource must not be empty"},
        {doc(R"("Effect": "Allow", "Principal": "*", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::mybucket")"),
         "unsupported Resource found [arn:aws:s3:::mybucket] for action s3:GetObject"},
        {doc(R"("Effect": "Allow", "Principal": "*", "Action": "s3:ListBucket", "Resource": "arn:aws:s3:::mybucket/*")"),
         "unsupported Resource found [arn:aws:s3:::mybucket/*] for action s3:ListBucket"},
        {doc(R"("Effect": "Allow", "Principal": "*", "Action": "s3:DeleteBucket", "Resource": "arn:aws:s3:::mybucket",
                "Condition": {"StringEquals": {"aws:username": "alice"}})"),
         "unsupported condition keys '[aws:username]' used for action 's3:DeleteBucket'"},
        {doc(R"("Effect": "Allow", "Principal": "*", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::mybucket/*",
                "Condition": {"StringEquals": {"s3:prefix": "a"}})"),
         "unsupported condition keys '[s3:prefix]' used for action 's3:GetObject'"},
        {doc(R"("Effect": "Allow", "Principal": "*", "Action": "s3:CreateBucket", "Resource": "arn:aws:s3:::mybucket",
                "Condition": {"StringEquals": {"s3:LocationConstraint": "us-east-1"}})"),
         "unsupported condition keys '[s3:LocationConstraint]' used for action 's3:CreateBucket'"},
        {doc(R"("Effect": "Allow", "Principal": "*", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::mybucket/*",
                "Condition": {})"),
         "condition must not be empty"},
        {R"({"Version": "2008-10-17", "Statement": []})", "invalid version '2008-10-17'"},
        {R"({"Version": "2012-10-18"})", "invalid version '2012-10-18'"},
        // The resource names another bucket.
        {doc(R"("Effect": "Allow", "Principal": "*", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::other/*")"),
         "bucket name does not match"},
        {doc(R"("Effect": "Allow", "Principal": "*", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::myb/*")"),
         "bucket name does not match"},
        // Strict reading refuses undeclared members at every level.
        {R"({"Version": "2012-10-17", "Foo": "x", "Statement": []})", R"(json: unknown field "Foo")"},
        {doc(kGetObject + R"(, "NotPrincipal": "*")"), R"(json: unknown field "NotPrincipal")"},
        {doc(R"("Effect": "Allow", "Principal": {"AWS": "*", "CanonicalUser": "x"}, "Action": "s3:GetObject",
                "Resource": "arn:aws:s3:::mybucket/*")"),
         R"(json: unknown field "CanonicalUser")"},
        // Wrong JSON shapes and syntax.
        {"", ""},
        {"[]", ""},
        {R"({"Version": 2012})", ""},
        {R"({"Statement": {}})", ""},
        {R"({"Statement": [{"Effect": "Allow",)", ""},
        {doc(R"("Effect": "Allow", "Principal": "*", "Action": ["s3:GetObject", 1], "Resource": "arn:aws:s3:::mybucket/*")"), ""},
        {R"({"Statement": [)" + std::string(5000, '[') + std::string(5000, ']') + "]}", ""},
    };
    for (const Case& c : cases) {
        ParsedPolicy p = ParseConfig(c.text, "mybucket");
        // A document accepted by mistake ends the test at once, since there would be no message
        // left to compare.
        ASSERT_TRUE(p.err) << c.text;
        if (!c.err.empty()) {
            // The document is cut to 200 characters in the failure output, because one case holds
            // thousands of brackets.
            EXPECT_EQ(p.err.Message(), c.err) << c.text.substr(0, 200);
        }
    }
}

TEST(BucketPolicyParse, ValidationErrorKeepsTheDecodedPolicy) {
    // The document is well formed and decodes; it fails only because its resource names another
    // bucket. That check comes after decoding, so the policy is returned beside the error, and a
    // caller must look at err and not just at whether a policy is present.
    ParsedPolicy p = ParseConfig(
        doc(R"("Effect": "Allow", "Principal": "*", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::other/*")"),
        "mybucket");
    ASSERT_TRUE(p.err);
    ASSERT_TRUE(p.policy.has_value());
    EXPECT_EQ(p.policy->Statements.size(), 1u);

    // An unknown effect fails while decoding, so here there is no policy to return.
    ParsedPolicy bad = ParseConfig(doc(R"("Effect": "Nope")"), "mybucket");
    ASSERT_TRUE(bad.err);
    EXPECT_FALSE(bad.policy.has_value());
}

TEST(BucketPolicyParse, FromReader) {
    // ParseConfig also takes a reader in place of a string and must apply the same reading to it.
    io::StringReader r(doc(kGetObject));
    ParsedPolicy p = ParseConfig(r, "mybucket");
    ASSERT_FALSE(p.err) << p.err.Message();
    EXPECT_EQ(p.policy->Statements[0].Actions, NewActionSet({GetObjectAction}));
}

TEST(BucketPolicyParse, LenientReadingSkipsUndeclaredMembers) {
    const std::string text = R"({"Version": "2012-10-17", "Foo": "x", "Statement": [{"Effect": "Allow",
        "Principal": {"AWS": "*", "CanonicalUser": "x"}, "NotPrincipal": 1, "Action": "s3:GetObject",
        "Resource": "arn:aws:s3:::mybucket/*"}]})";
    // Confirms first that strict parsing refuses this text; otherwise the lenient success below
    // would prove nothing about skipping.
    EXPECT_TRUE(ParseConfig(text, "mybucket").err);
    Policy p;
    ASSERT_FALSE(p.UnmarshalJSON(text));
    // The skipped members leave no trace: the result equals a policy parsed from a document that
    // never had them.
    EXPECT_EQ(p, mustParse(doc(kGetObject)));
    // Validity rules hold in lenient reading too, and a failure leaves the policy as it was.
    EXPECT_EQ(p.UnmarshalJSON(R"({"Version": "1"})").Message(), "invalid version '1'");
    // Still the one statement from the successful reading, so the refused document did not replace
    // the policy or empty it.
    EXPECT_EQ(p.Statements.size(), 1u);
}

// The first document repeats the member as "effect" and the second as "Effect". Since member names
// ignore letter case, both are the same member given twice, and Allow, which comes last, must win
// over Deny.
TEST(BucketPolicyParse, MemberGivenTwiceCountsWithItsLastOccurrence) {
    Policy p = mustParse(doc(R"("Effect": "Deny", "Principal": "*", "Action": "s3:GetObject",
        "Resource": "arn:aws:s3:::mybucket/*", "effect": "Allow")"));
    EXPECT_EQ(p.Statements[0].Effect, Allow);
    p = mustParse(doc(R"("Effect": "Deny", "Principal": "*", "Action": "s3:GetObject",
        "Resource": "arn:aws:s3:::mybucket/*", "Effect": "Allow")"));
    EXPECT_EQ(p.Statements[0].Effect, Allow);
}

TEST(BucketPolicyParse, DuplicateStatements) {
    const std::string allow = kGetObject;
    // Differs from the other text only in its effect, which is not part of the comparison: an
    // Allow and a Deny on the same subject count as duplicates.
    const std::string deny =
        R"("Effect": "Deny", "Principal": "*", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::mybucket/*")";
    // Joins two statement bodies into one document, again adding the braces itself.
    auto two = [](const std::string& a, const std::string& b) {
        return R"({"Statement": [{)" + a + "}, {" + b + "}]}";
    };
    // The message first lists what the two statements share and then prints both in full. A
    // statement prints as Sid, effect, principal, actions, resources and conditions, so an empty
    // Sid leaves a blank after the opening brace. In the second check below only the overlap is
    // listed: alice and bob against bob gives [bob], and the shared action is PutObject.
    EXPECT_EQ(ParseConfig(two(allow, deny), "mybucket").err.Message(),
              "duplicate principal [*], actions [s3:GetObject], resouces [arn:aws:s3:::mybucket/*] found in "
              "statements { Allow {[*]} [s3:GetObject] [arn:aws:s3:::mybucket/*] []}, "
              "{ Deny {[*]} [s3:GetObject] [arn:aws:s3:::mybucket/*] []}");
    // Overlapping action sets and principal sets are enough; Sid is not compared.
    EXPECT_EQ(ParseConfig(two(R"("Sid": "a", "Effect": "Allow", "Principal": {"AWS": ["alice", "bob"]},
                                 "Action": ["s3:GetObject", "s3:PutObject"], "Resource": "arn:aws:s3:::mybucket/*")",
                              R"("Sid": "b", "Effect": "Allow", "Principal": {"AWS": ["bob"]},
                                 "Action": ["s3:PutObject", "s3:DeleteObject"],
                                 "Resource": ["arn:aws:s3:::mybucket/*", "arn:aws:s3:::mybucket/x"])"),
                          "mybucket")
                  .err.Message(),
              "duplicate principal [bob], actions [s3:PutObject], resouces [arn:aws:s3:::mybucket/*] found in "
              "statements {a Allow {[alice bob]} [s3:GetObject s3:PutObject] [arn:aws:s3:::mybucket/*] []}, "
              "{b Allow {[bob]} [s3:DeleteObject s3:PutObject] [arn:aws:s3:::mybucket/* arn:aws:s3:::mybucket/x] []}");
    // Different conditions, principals, actions or resources make them distinct.
    const std::string withCondition = allow + R"(, "Condition": {"IpAddress": {"aws:SourceIp": "10.0.0.0/8"}})";
    const std::string others[] = {
        withCondition,
        R"("Effect": "Deny", "Principal": {"AWS": "alice"}, "Action": "s3:GetObject", "Resource": "arn:aws:s3:::mybucket/*")",
        R"("Effect": "Deny", "Principal": "*", "Action": "s3:PutObject", "Resource": "arn:aws:s3:::mybucket/*")",
        R"("Effect": "Deny", "Principal": "*", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::mybucket/a*")",
    };
    for (const std::string& other : others) mustParse(two(allow, other));
    // The same conditions written in another order are the same conditions.
    EXPECT_TRUE(ParseConfig(two(allow + R"(, "Condition": {"StringEquals": {"aws:username": ["a", "b"]},
                                                          "IpAddress": {"aws:SourceIp": "10.0.0.0/8"}})",
                                deny + R"(, "Condition": {"IpAddress": {"aws:SourceIp": "10.0.0.0/8"},
                                                         "StringEquals": {"aws:username": ["b", "a"]}})"),
                            "mybucket")
                    .err);
}

TEST(BucketPolicyJSON, WrittenForm) {
    // Writing uses one long form for every shorthand: a single text becomes an array and the
    // principal "*" becomes {"AWS":["*"]}. Members that are not set, here ID, Sid and Condition,
    // are left out.
    EXPECT_EQ(*mustParse(doc(kGetObject)).MarshalJSON(),
              R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":{"AWS":["*"]},)"
              R"("Action":["s3:GetObject"],"Resource":["arn:aws:s3:::mybucket/*"]}]})");
    // No Version is written back empty; Sid, ID and Condition appear when set.
    EXPECT_EQ(*mustParse(R"({"ID": "p1", "Statement": [{"Sid": "s1", )" + kGetObject +
                         R"(, "Condition": {"StringEquals": {"aws:username": "alice"}}}]})")
                   .MarshalJSON(),
              R"({"ID":"p1","Version":"","Statement":[{"Sid":"s1","Effect":"Allow","Principal":{"AWS":["*"]},)"
              R"("Action":["s3:GetObject"],"Resource":["arn:aws:s3:::mybucket/*"],)"
              R"("Condition":{"StringEquals":{"aws:username":["alice"]}}}]})");
    // Version and Statement are written even when empty, so an empty policy still gives a document
    // that the parser accepts.
    EXPECT_EQ(*Policy{}.MarshalJSON(), R"({"Version":"","Statement":[]})");
}

TEST(BucketPolicyJSON, RoundTripsUnchanged) {
    // The second document mixes the features that could be lost on the way: unsorted principals,
    // several resources, negated operators, a variable, an IPv4 and an IPv6 range, and a boolean
    // given as a string.
    const std::string texts[] = {
        doc(kGetObject),
        R"({"ID": "all", "Version": "2012-10-17", "Statement": [
            {"Sid": "read", "Effect": "Allow", "Principal": {"AWS": ["bob", "alice"]},
             "Action": ["s3:GetObject", "s3:ListMultipartUploadParts"],
             "Resource": ["arn:aws:s3:::mybucket/a/*", "arn:aws:s3:::mybucket/b"]},
            {"Effect": "Deny", "Principal": "*", "Action": "s3:ListBucket",
             "Resource": ["arn:aws:s3:::mybucket", "arn:aws:s3:::my*"],
             "Condition": {"StringNotLike": {"s3:prefix": ["home/${aws:username}/*", "pub/*"]},
                           "NotIpAddress": {"aws:SourceIp": ["10.1.2.3/8", "::1/128"]},
                           "Bool": {"aws:SecureTransport": "true"}, "Null": {"aws:userid": true}}}]})",
    };
    for (const std::string& text : texts) {
        Policy p = mustParse(text);
        Result<std::string> written = p.MarshalJSON();
        ASSERT_TRUE(written.ok()) << written.err().Message();
        Policy back = mustParse(*written);
        EXPECT_EQ(back, p);
        EXPECT_EQ(*back.MarshalJSON(), *written);
    }
}

TEST(BucketPolicyJSON, WritingRefusesInvalidRecords) {
    // Built by hand and not parsed, because the records below could not come out of a successful
    // parse. It is valid by itself, and the cases spoil copies of it or use it twice.
    Statement ok = NewStatement(Allow, NewPrincipal({"*"}), NewActionSet({GetObjectAction}),
                                NewResourceSet({Resource{"mybucket", "mybucket/*"}}), {});
    // The policy is checked as a whole before it is written: a statement listed twice, an unknown
    // version and an ID that is not valid text are each refused. The byte 0xFF can occur in no
    // UTF-8 text, and the message repeats it unchanged.
    struct Case {
        Policy p;
        std::string err;
    } cases[] = {
        {Policy{ID(), "2012-10-17", {ok, ok}},
         "duplicate principal [*], actions [s3:GetObject], resouces [arn:aws:s3:::mybucket/*] found in statements "
         "{ Allow {[*]} [s3:GetObject] [arn:aws:s3:::mybucket/*] []}, { Allow {[*]} [s3:GetObject] "
         "[arn:aws:s3:::mybucket/*] []}"},
        {Policy{ID(), "1", {}}, "invalid version '1'"},
        {Policy{ID("\xff"), "", {}}, "invalid ID \xff"},
    };
    for (const Case& c : cases) {
        Result<std::string> r = c.p.MarshalJSON();
        // Stops before err() is read if the writing succeeded.
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.err().Message(), c.err);
    }
    // The same wrong effect is reported in two ways. A statement checks its own fields and says
    // "invalid Effect Maybe", while the effect written by itself says "invalid effect 'Maybe'", so
    // the two texts are not interchangeable.
    Statement badEffect = ok;
    badEffect.Effect = Effect("Maybe");
    EXPECT_EQ(badEffect.ToJSON().err().Message(), "invalid Effect Maybe");
    EXPECT_EQ(Effect("Maybe").ToJSON().err().Message(), "invalid effect 'Maybe'");
    EXPECT_EQ(Action("s3:Nope").ToJSON().err().Message(), "invalid action 's3:Nope'");
    // An empty set or an element without content is an error and not an empty JSON array, which
    // agrees with the parser refusing statements that lack an action, a resource or a principal.
    EXPECT_EQ(ActionSet().ToJSON().err().Message(), "empty action set");
    EXPECT_EQ(ResourceSet().ToJSON().err().Message(), "empty resource set");
    EXPECT_EQ((Resource{"", ""}).ToJSON().err().Message(), "invalid resource arn:aws:s3:::");
    EXPECT_EQ(Principal().ToJSON().err().Message(), "invalid principal {[]}");
    // The Sid follows the same rule as the policy ID: a byte that no UTF-8 text can contain makes
    // the statement unwritable.
    Statement badID = ok;
    badID.SID = ID("\xfe");
    EXPECT_EQ(badID.ToJSON().err().Message(), "invalid ID \xfe");
}

TEST(BucketPolicyElements, SingleActionsAndResources) {
    EXPECT_EQ(parseAction("s3:GetObject").value_or(Action()), GetObjectAction);
    // Action names are compared with their letter case, unlike the member names of the document.
    EXPECT_EQ(parseAction("s3:getobject").err().Message(), "invalid action 's3:getobject'");
    // Pins the number of supported actions, and the loop below pins how many of them work on
    // objects: 5 of 18, the rest being bucket actions. A new action must be counted here and
    // placed on the right side, since that decides which resources it accepts.
    EXPECT_EQ(supportedActions().size(), 18u);
    int objectActions = 0;
    for (const Action& a : supportedActions()) objectActions += a.isObjectAction() ? 1 : 0;
    EXPECT_EQ(objectActions, 5);

    // The bucket is the part before the first "/", and the pattern is everything after
    // "arn:aws:s3:::". A "/" makes it an object pattern and no bucket pattern, even with nothing
    // behind it. Without a slash it is a bucket pattern, and one with a wildcard, such as "b*", is
    // an object pattern as well, because the "*" can run on past a slash.
    struct Case {
        std::string text;
        std::string bucket, pattern;
        bool bucketPattern, objectPattern;
    } cases[] = {
        {"arn:aws:s3:::b", "b", "b", true, false},
        {"arn:aws:s3:::b/", "b", "b/", false, true},
        {"arn:aws:s3:::b/x/y", "b", "b/x/y", false, true},
        {"arn:aws:s3:::*", "*", "*", true, true},
        {"arn:aws:s3:::b*", "b*", "b*", true, true},
    };
    for (const Case& c : cases) {
        Result<Resource> r = parseResource(c.text);
        // Ends the test before r is dereferenced if the text was refused.
        ASSERT_TRUE(r.ok()) << c.text;
        EXPECT_EQ(r->BucketName, c.bucket);
        EXPECT_EQ(r->Pattern, c.pattern);
        EXPECT_EQ(r->isBucketPattern(), c.bucketPattern) << c.text;
        EXPECT_EQ(r->isObjectPattern(), c.objectPattern) << c.text;
        // Printing puts the prefix back, so the text read and the text printed are the same.
        EXPECT_EQ(r->String(), c.text);
    }
    // A resource without a bucket name is invalid in itself, which is reported instead of a
    // mismatch with the bucket "b".
    EXPECT_EQ((Resource{"", "x"}).Validate("b").Message(), "invalid resource");
}

}  // namespace
}  // namespace vorex::policy
