/*
 * Exercises the condition block of a policy statement as a list of operators: reading it from
 * JSON, evaluating it against request values, and writing it back as JSON, plain text or bytes.
 * The tests usually build a block with read() and compare one result with a fixed expectation, so
 * the literals here pin exact error texts, ordering and normalised forms. Two rules recur: a
 * failed reading leaves the old block in place, and evaluation for a denying statement differs
 * from the ordinary one just where an address cannot be decided.
 */
#include "pkg/policy/condition/func.h"

#include <gtest/gtest.h>

#include <string>

namespace vorex::condition {
namespace {

// Uses EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a failure
// the test therefore runs on with whatever fns holds, and the message carries the JSON that was
// refused.
Functions read(const std::string& json) {
    Functions fns;
    Error err = fns.UnmarshalJSON(json);
    EXPECT_FALSE(err) << json << ": " << err.Message();
    return fns;
}

// The operators are joined by AND: one that does not hold makes the whole block false. The JSON
// names keys with their prefix ("s3:prefix"), while the request values are stored under the bare
// name ("prefix").
TEST(ConditionBlock, EvaluatesEveryOperator) {
    Functions fns = read(R"({"StringEquals": {"s3:prefix": "photos/"}, "Bool": {"aws:SecureTransport": true}})");
    // Each pair of operator name and key becomes one operator, so two names with one key each give
    // 2. The ASSERT stops here, since the table below means nothing for a block of another size.
    ASSERT_EQ(fns.size(), 2u);
    struct Case {
        ConditionValues values;
        bool holds;
    } cases[] = {
        {{{"prefix", {"photos/"}}, {"SecureTransport", {"true"}}}, true},
        {{{"prefix", {"photos/"}}, {"SecureTransport", {"false"}}}, false},
        {{{"prefix", {"docs/"}}, {"SecureTransport", {"true"}}}, false},
        {{}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(fns.Evaluate(c.values), c.holds);
    // With no operator to fail, an empty block holds even for a request without values.
    EXPECT_TRUE(Functions().Evaluate({}));
    EXPECT_EQ(fns.Keys(), NewKeySet(S3Prefix, AWSSecureTransport));
}

// For a denying statement an address condition that meets no address
// holds; every other operator still decides.
TEST(ConditionBlock, EvaluateToDenyTakesAnUndecidedAddressAsHolding) {
    Functions fns = read(R"({"NotIpAddress": {"aws:SourceIp": "10.0.0.0/8"}, "StringEquals": {"s3:prefix": "a"}})");
    struct Case {
        ConditionValues values;
        bool holds, holdsToDeny;
    } cases[] = {
        {{{"SourceIp", {"11.0.0.1"}}, {"prefix", {"a"}}}, true, true},
        {{{"SourceIp", {"10.0.0.1"}}, {"prefix", {"a"}}}, false, false},
        {{{"SourceIp", {"not-an-address"}}, {"prefix", {"a"}}}, false, true},
        {{{"SourceIp", {"not-an-address"}}, {"prefix", {"b"}}}, false, false},
        {{{"prefix", {"a"}}}, true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fns.Evaluate(c.values), c.holds);
        EXPECT_EQ(fns.EvaluateToDeny(c.values), c.holdsToDeny);
    }
    EXPECT_TRUE(Functions().EvaluateToDeny({}));
}

TEST(ConditionBlock, ReadingErrors) {
    // Where the text matters, the exact message is pinned, which also fixes the order of the
    // checks. A refused number is printed as its decimal bytes, so 1.5 appears as 49 46 53. 3E3311
    // is beyond the range of a double, and the deeply nested arrays must come back as an ordinary
    // error too.
    struct Case {
        std::string json;
        std::string err;  // empty: any error
    } cases[] = {
        {"{}", "condition must not be empty"},
        {"null", "condition must not be empty"},
        {R"({"StringEqualz": {"s3:prefix": "a"}})", "invalid condition name 'StringEqualz'"},
        {R"({"StringEqualsIfExists": {"s3:prefix": "a"}})", "invalid condition name 'StringEqualsIfExists'"},
        {R"({"StringEqualz": {}})", "invalid condition name 'StringEqualz'"},
        {R"({"StringEquals": {"s3:Prefix": "a"}})", "invalid condition key 's3:Prefix'"},
        {R"({"IpAddress": {"aws:SourceIp": "10.1.2.3"}})", "value 10.1.2.3 must be CIDR string for IpAddress condition"},
        // Value-set errors come out before names and keys are looked at.
        {R"({"StringEqualz": {"s3:nokey": []}})", "invalid value"},
        {R"({"StringEqualz": {"s3:nokey": ["a", "a"]}})", "duplicate value found 'a'"},
        {R"({"StringEquals": {"s3:prefix": [1.5]}})", "unknown json data '[49 46 53]'"},
        {R"({"StringEquals": {"s3:prefix": {"a": 1}}})", ""},
        {R"({"StringEquals": ["s3:prefix"]})", ""},
        {R"(["StringEquals"])", ""},
        {R"({"StringEquals": )", ""},
        {R"({"StringEquals": {"s3:prefix": 3E3311}})", ""},
        {std::string(10000, '[') + std::string(10000, ']'), ""},
    };
    for (const Case& c : cases) {
        // Starts from a valid block with one operator, so that the size check at the end can tell
        // an untouched block from one that was cleared or partly filled.
        Functions fns = read(R"({"Null": {"aws:username": true}})");
        Error err = fns.UnmarshalJSON(c.json);
        ASSERT_TRUE(err) << c.json.substr(0, 80);
        if (!c.err.empty()) {
            EXPECT_EQ(err.Message(), c.err) << c.json;
        }
        EXPECT_EQ(fns.size(), 1u) << "a failed reading left the block changed";
    }
}

// A name with an empty object or null adds no operator and is no error, unlike a block that is
// itself {} or null, which ReadingErrors expects to be refused.
TEST(ConditionBlock, EmptyKeyObjectsReadAsEmptyBlock) {
    Functions fns = read(R"({"StringEquals": {}})");
    EXPECT_TRUE(fns.empty());
    EXPECT_TRUE(fns.Evaluate({}));
    EXPECT_TRUE(read(R"({"StringEquals": {}, "Bool": null})").empty());
}

TEST(ConditionBlock, WritingSortsNamesAndKeys) {
    Functions fns = read(R"({
        "StringEquals": {"s3:prefix": ["b", "a"], "aws:username": "alice"},
        "IpAddress": {"aws:SourceIp": "10.1.2.3/8"},
        "Bool": {"aws:SecureTransport": true},
        "Null": {"s3:x-amz-copy-source": "1"},
        "BinaryEquals": {"s3:x-amz-metadata-directive": "Q09QWQ=="}
    })");
    EXPECT_EQ(*fns.MarshalJSON(),
              R"({"BinaryEquals":{"s3:x-amz-metadata-directive":["Q09QWQ=="]},)"
              R"("Bool":{"aws:SecureTransport":["true"]},)"
              R"("IpAddress":{"aws:SourceIp":["10.0.0.0/8"]},)"
              R"("Null":{"s3:x-amz-copy-source":[true]},)"
              R"("StringEquals":{"aws:username":["alice"],"s3:prefix":["a","b"]}})");
}

TEST(ConditionBlock, WritingOperatorsWithoutMaps) {
    // The constructor accepts a key that is not a known one, which is how a block can hold an
    // operator whose values cannot be written.
    Result<FunctionPtr> odd = NewStringEqualsFunc(Key("s3:unknown"), {"x"});
    Result<FunctionPtr> good = NewStringEqualsFunc(S3Prefix, {"a"});
    ASSERT_TRUE(odd.ok() && good.ok());
    EXPECT_EQ(*Functions({*odd}).MarshalJSON(), R"({"StringEquals":null})");
    // A later operator of the same name still gets its values written.
    EXPECT_EQ(*Functions({*odd, *good}).MarshalJSON(), R"({"StringEquals":{"s3:prefix":["a"]}})");
    // Of two operators with the same name and key the later one wins.
    Result<FunctionPtr> other = NewStringEqualsFunc(S3Prefix, {"z"});
    EXPECT_EQ(*Functions({*good, *other}).MarshalJSON(), R"({"StringEquals":{"s3:prefix":["z"]}})");
}

TEST(ConditionBlock, TextFormIgnoresOrder) {
    const std::string a = R"({"StringEquals": {"s3:prefix": ["a", "b"], "aws:username": "x"},
                              "Bool": {"aws:SecureTransport": "true"}})";
    const std::string b = R"({"Bool": {"aws:SecureTransport": "true"},
                              "StringEquals": {"aws:username": "x", "s3:prefix": ["b", "a"]}})";
    EXPECT_EQ(read(a).String(), read(b).String());
    // Operators are sorted by their text and string values within each set, so equal blocks give
    // equal strings. Bool prints its single value bare, while the string operators print a set in
    // brackets.
    EXPECT_EQ(read(a).String(),
              "[Bool:aws:SecureTransport:true StringEquals:aws:username:[x] StringEquals:s3:prefix:[a b]]");
    EXPECT_NE(read(a).String(), read(R"({"Bool": {"aws:SecureTransport": "TRUE"}})").String());
    EXPECT_EQ(Functions().String(), "[]");
}

TEST(ConditionBlock, NodeToNodeFormRoundTrips) {
    Functions fns = read(R"({"StringLike": {"s3:prefix": "home/${aws:username}/*"},
                             "NotIpAddress": {"aws:SourceIp": ["10.1.2.3/8", "2001:db8::/32"]},
                             "BinaryEquals": {"s3:x-amz-metadata-directive": "Q09QWQ=="},
                             "Null": {"aws:Referer": false},
                             "Bool": {"aws:SecureTransport": "TRUE"}})");
    Result<std::vector<uint8_t>> bytes = fns.GobEncode();
    ASSERT_TRUE(bytes.ok());
    // Decodes into a fresh block and compares both text and JSON, so a lost operator, key or value
    // shows up. The variable in the StringLike pattern must travel unreplaced.
    Functions back;
    ASSERT_FALSE(back.GobDecode(*bytes));
    EXPECT_EQ(back.String(), fns.String());
    EXPECT_EQ(*back.MarshalJSON(), *fns.MarshalJSON());

    // An empty block encodes to no bytes at all, so decoding no bytes must succeed and clear the
    // target. The target is a filled copy, because an empty one could not show the clearing.
    Result<std::vector<uint8_t>> none = Functions().GobEncode();
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    Functions emptied = fns;
    ASSERT_FALSE(emptied.GobDecode({}));
    EXPECT_TRUE(emptied.empty());
}

}  // namespace
}  // namespace vorex::condition
