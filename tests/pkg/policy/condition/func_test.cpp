/*
 * Checks policy condition operators from the JSON value set of a policy through construction to
 * evaluation against request values. A shared table gives, for each operator and key, either the
 * exact construction error or a list of requests with the expected answer. Further tests cover
 * operator names, the text and map forms of a built condition, and the constructors that take C++
 * values directly. The first and third group go through one helper that looks up the constructor,
 * reads the values and calls it, so errors from any of these steps arrive the same way.
 */
#include "pkg/policy/condition/func.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vorex::condition {
namespace {

// Takes the road of a policy read: operator name to constructor, JSON to ValueSet, then both to
// the constructor. `valuesJSON` has to be well-formed JSON, since nlohmann's parse throws on a
// syntax error instead of returning one.
Result<FunctionPtr> build(const std::string& op, const Key& key, const std::string& valuesJSON) {
    Constructor make = operatorConstructor(name(op));
    // An unknown operator has a null constructor; calling it would crash the test, so it becomes
    // an error with its own text.
    if (!make) return Error::New("no constructor for " + op);
    Result<ValueSet> vs = ValueSet::FromJSON(nlohmann::json::parse(valuesJSON));
    if (!vs.ok()) return vs.err();
    return make(key, *vs);
}

// One request and the answer expected for it. A key that is missing makes the plain operators
// false and the negated ones true: with no values, StringEquals fails and StringNotEquals holds.
// With several request values one match is enough for StringEquals: "c", "b" matches the policy's
// "a", "b". The address operators are stricter: a value that is no address makes IpAddress false
// even next to a matching one, and NotIpAddress false as well.
struct Probe {
    // Names are written without their "s3:" or "aws:" prefix, and both "Prefix" and "prefix" are
    // found for the same key. Where a byte escape is followed by a letter that is also a hex
    // digit, the literal is split in two, as in "\xc3\xa9" "cole"; otherwise the c would be read
    // as part of the escape.
    ConditionValues values;
    bool holds;
};

// One operator on one key with one value set. Rows that break two rules at once pin the order of
// the checks: Bool on aws:SourceIp with [1, 2] reports the key, so the key is checked before the
// values, while IpAddress on aws:username with "bad" reports the value, so there the value comes
// first.
struct Case {
    std::string op;
    Key key;
    std::string values;   // JSON value set as read from a policy
    // Compared as a whole message. When several values are bad, the one named does not depend on
    // their order in the JSON: "mybucket/" and "ab/x" report the short bucket name of "ab/x",
    // which sorts first.
    std::string refused;  // the construction error; empty when accepted
    // Left empty in refused rows, where no condition exists to ask. For Null, the policy value
    // says whether the key should be absent: true holds without the key, false holds with it. Bool
    // compares texts, so a policy "TRUE" does not match a request's "true".
    std::vector<Probe> probes;
};

// A request without any values. It has to stay above the table: the rows copy it, and objects at
// namespace scope in one source file are initialized in order of definition.
const ConditionValues kNone{};

// Every operator: holds, does not hold, refused when read.
const std::vector<Case> kCases = {
    // StringEquals and StringNotEquals.
    {"StringEquals", S3Prefix, R"(["a", "b"])", "",
     {{{{"Prefix", {"a"}}}, true}, {{{"prefix", {"b"}}}, true}, {{{"prefix", {"c"}}}, false}, {kNone, false},
      {{{"prefix", {"c", "b"}}}, true}, {{{"prefix", {"A"}}}, false}}},
    {"StringNotEquals", S3Prefix, R"("a")", "",
     {{kNone, true}, {{{"prefix", {"a"}}}, false}, {{{"prefix", {"b"}}}, true}}},
    {"StringEquals", S3Prefix, "[1]", "value must be a string for StringEquals condition", {}},
    {"StringNotEquals", S3Prefix, "true", "value must be a string for StringNotEquals condition", {}},
    {"StringEquals", AWSUsername, R"("${aws:username}")", "",
     {{{{"username", {"alice"}}}, true}, {{{"username", {""}}}, false}}},
    // Metadata directive: exactly COPY or REPLACE, for the case-ignoring operators too.
    {"StringEquals", S3XAmzMetadataDirective, R"(["COPY"])", "",
     {{{{"X-Amz-Metadata-Directive", {"COPY"}}}, true}, {{{"X-Amz-Metadata-Directive", {"REPLACE"}}}, false}}},
    {"StringEquals", S3XAmzMetadataDirective, R"("copy")",
     "invalid value 'copy' for 's3:x-amz-metadata-directive' for StringEquals condition", {}},
    {"StringNotEquals", S3XAmzMetadataDirective, R"("Replace")",
     "invalid value 'Replace' for 's3:x-amz-metadata-directive' for StringNotEquals condition", {}},
    {"StringEqualsIgnoreCase", S3XAmzMetadataDirective, R"("copy")",
     "invalid value 'copy' for 's3:x-amz-metadata-directive' for StringEqualsIgnoreCase condition", {}},
    {"StringNotEqualsIgnoreCase", S3XAmzMetadataDirective, R"("copy")",
     "invalid value 'copy' for 's3:x-amz-metadata-directive' for StringNotEqualsIgnoreCase condition", {}},
    // Encryption keys take AES256; both messages name the first key.
    {"StringEquals", S3XAmzServerSideEncryption, R"("AES256")", "",
     {{{{"X-Amz-Server-Side-Encryption", {"AES256"}}}, true}}},
    {"StringEquals", S3XAmzServerSideEncryptionCustomerAlgorithm, R"("aws:kms")",
     "invalid value 'aws:kms' for 's3:x-amz-server-side-encryption' for StringEquals condition", {}},
    {"StringNotEquals", S3XAmzServerSideEncryption, R"("aes256")",
     "invalid value 'aes256' for 's3:x-amz-server-side-encryption' for StringNotEquals condition", {}},
    // Copy sources need an object and a valid bucket; the first failure in byte order is named.
    {"StringEquals", S3XAmzCopySource, R"("/mybucket/obj")", "",
     {{{{"X-Amz-Copy-Source", {"/mybucket/obj"}}}, true}, {{{"X-Amz-Copy-Source", {"mybucket/obj"}}}, false}}},
    {"StringEquals", S3XAmzCopySource, R"("mybucket")",
     "invalid value 'mybucket' for 's3:x-amz-copy-source' for StringEquals condition", {}},
    {"StringEquals", S3XAmzCopySource, R"(["zz/x", "ab/x"])", "Bucket name cannot be smaller than 3 characters", {}},
    {"StringEquals", S3XAmzCopySource, R"(["mybucket/", "ab/x"])", "Bucket name cannot be smaller than 3 characters",
     {}},
    // Case-insensitive forms: Unicode simple case folding.
    {"StringEqualsIgnoreCase", AWSUsername, R"("Alice")", "",
     {{{{"username", {"alice"}}}, true},
      {{{"username", {"ALICE"}}}, true},
      {{{"username", {"bob"}}}, false},
      {kNone, false}}},
    {"StringEqualsIgnoreCase", AWSUserAgent, R"(["\u00c9cole", "\u212a"])", "",
     {{{{"UserAgent", {"\xc3\xa9" "cole"}}}, true}, {{{"UserAgent", {"k"}}}, true}, {{{"UserAgent", {"ecole"}}}, false}}},
    {"StringEqualsIgnoreCase", AWSUserAgent, R"("stra\u00dfe")", "",
     {{{{"UserAgent", {"STRASSE"}}}, false}, {{{"UserAgent", {"STRA\xe1\xba\x9e" "E"}}}, true}}},
    {"StringNotEqualsIgnoreCase", AWSUsername, R"("Alice")", "",
     {{{{"username", {"aLiCe"}}}, false}, {{{"username", {"bob"}}}, true}, {kNone, true}}},
    {"StringEqualsIgnoreCase", AWSUsername, "[1]", "value must be a string for StringEqualsIgnoreCase condition", {}},
    // StringLike and StringNotLike: Match with the pattern from the policy.
    {"StringLike", S3Prefix, R"("home/${aws:username}/*")", "",
     {{{{"username", {"alice"}}, {"prefix", {"home/alice/photos"}}}, true},
      {{{"username", {""}}, {"prefix", {"home/alice/photos"}}}, false},
      {{{"username", {""}}, {"prefix", {"home/${aws:username}/x"}}}, true},
      {{{"username", {"bob"}}, {"prefix", {"home/alice/photos"}}}, false}}},
    {"StringLike", S3Prefix, R"("a?")", "", {{{{"prefix", {"a"}}}, false}, {{{"prefix", {"ab"}}}, true}}},
    {"StringNotLike", S3Prefix, R"("a?")", "",
     {{{{"prefix", {"a"}}}, true}, {{{"prefix", {"ab"}}}, false}, {kNone, true}}},
    {"StringLike", S3XAmzCopySource, R"("mybucket/*")", "", {{{{"X-Amz-Copy-Source", {"mybucket/a/b"}}}, true}}},
    {"StringLike", S3XAmzCopySource, R"("*")", "invalid value '*' for 's3:x-amz-copy-source' for StringLike condition",
     {}},
    {"StringNotLike", S3XAmzCopySource, R"("my*bucket/x")", "Bucket name contains invalid characters", {}},
    {"StringLike", S3XAmzMetadataDirective, R"("co*")", "", {{{{"X-Amz-Metadata-Directive", {"copy"}}}, true}}},
    {"StringLike", S3XAmzServerSideEncryption, R"("*")", "", {{{{"X-Amz-Server-Side-Encryption", {"x"}}}, true}}},
    {"StringNotLike", S3Prefix, R"(["a", 2])", "value must be a string for StringNotLike condition", {}},
    // BinaryEquals: base64 in the policy, decoded texts compared and checked.
    {"BinaryEquals", S3XAmzMetadataDirective, R"("Q09QWQ==")", "",
     {{{{"X-Amz-Metadata-Directive", {"COPY"}}}, true}, {{{"X-Amz-Metadata-Directive", {"Q09QWQ=="}}}, false}}},
    {"BinaryEquals", S3XAmzMetadataDirective, R"("Y29weQ==")",
     "invalid value 'copy' for 's3:x-amz-metadata-directive' for BinaryEquals condition", {}},
    {"BinaryEquals", S3Prefix, R"("!!!!")", "base64: illegal data at input byte 0", {}},
    {"BinaryEquals", S3Prefix, R"(["YQ==", "Y!=="])", "base64: illegal data at input byte 1", {}},
    {"BinaryEquals", S3Prefix, "[true]", "value must be a string for BinaryEquals condition", {}},
    // IpAddress and NotIpAddress.
    {"IpAddress", AWSSourceIP, R"("10.1.2.3/8")", "",
     {{{{"SourceIp", {"10.200.0.1"}}}, true},
      {{{"SourceIp", {"11.0.0.1"}}}, false},
      {{{"SourceIp", {"::ffff:10.0.0.1"}}}, true},
      {kNone, false},
      {{{"SourceIp", {"not-an-address"}}}, false},
      {{{"SourceIp", {"10.0.0.1", "garbage"}}}, false}}},
    {"NotIpAddress", AWSSourceIP, R"(["10.0.0.0/8", "2001:db8::/32"])", "",
     {{{{"SourceIp", {"11.0.0.1"}}}, true},
      {{{"SourceIp", {"10.0.0.1"}}}, false},
      {{{"SourceIp", {"2001:db8::5"}}}, false},
      {{{"SourceIp", {"2001:db9::5"}}}, true},
      {kNone, true},
      // Not an address: neither operator holds.
      {{{"SourceIp", {"not-an-address"}}}, false}}},
    {"IpAddress", AWSSourceIP, R"("10.1.2.3")", "value 10.1.2.3 must be CIDR string for IpAddress condition", {}},
    {"NotIpAddress", AWSSourceIP, "[5]", "value 5 must be string representation of CIDR for NotIpAddress condition",
     {}},
    {"IpAddress", AWSUsername, R"("bad")", "value bad must be CIDR string for IpAddress condition", {}},
    {"IpAddress", AWSUsername, R"("10.0.0.0/8")", "only aws:SourceIp key is allowed for IpAddress condition", {}},
    {"NotIpAddress", S3Prefix, R"("10.0.0.0/8")", "only aws:SourceIp key is allowed for NotIpAddress condition", {}},
    // Null.
    {"Null", S3XAmzCopySource, "true", "",
     {{kNone, true}, {{{"X-Amz-Copy-Source", {"/b/o"}}}, false}}},
    {"Null", S3XAmzCopySource, R"("1")", "", {{kNone, true}}},
    {"Null", AWSUsername, R"("False")", "", {{kNone, false}, {{{"username", {"alice"}}}, true}}},
    {"Null", AWSUsername, "[true, false]", "only one value is allowed for Null condition", {}},
    {"Null", AWSUsername, R"("yes")", "value must be a boolean string for Null condition", {}},
    {"Null", AWSUsername, "1", "value must be a boolean for Null condition", {}},
    // Bool.
    {"Bool", AWSSecureTransport, "true", "",
     {{{{"SecureTransport", {"true"}}}, true}, {{{"SecureTransport", {"false"}}}, false}, {kNone, false}}},
    {"Bool", AWSSecureTransport, R"("TRUE")", "", {{{{"SecureTransport", {"true"}}}, false}}},
    {"Bool", AWSSecureTransport, R"("false")", "", {{{{"SecureTransport", {"false"}}}, true}}},
    {"Bool", AWSSourceIP, "true", "only aws:SecureTransport key is allowed for Bool condition", {}},
    {"Bool", AWSSourceIP, "[1, 2]", "only aws:SecureTransport key is allowed for Bool condition", {}},
    {"Bool", AWSSecureTransport, "[true, false]", "only one value is allowed for boolean condition", {}},
    {"Bool", AWSSecureTransport, R"("yes")", "value must be a boolean string for boolean condition", {}},
    {"Bool", AWSSecureTransport, "1", "value must be a boolean for boolean condition", {}},
};

TEST(ConditionOperator, HoldsDoesNotHoldRefused) {
    for (const Case& c : kCases) {
        // Adds operator, key and values to each failure message; without it a failure would not
        // say which row it came from.
        SCOPED_TRACE(c.op + " " + c.key.String() + " " + c.values);
        Result<FunctionPtr> f = build(c.op, c.key, c.values);
        if (!c.refused.empty()) {
            // An ASSERT ends the whole test, so rows after a wrongly accepted or wrongly refused
            // one are not run.
            ASSERT_FALSE(f.ok());
            EXPECT_EQ(f.err().Message(), c.refused);
            // Nothing was built, so the name, key and probe checks below have nothing to work on.
            continue;
        }
        ASSERT_TRUE(f.ok()) << f.err().Message();
        // The built condition must report the operator it was asked for, which catches a
        // constructor registered under the wrong name.
        EXPECT_EQ((*f)->name().String(), c.op);
        EXPECT_EQ((*f)->key(), c.key);
        // One condition answers all its probes in turn, so evaluate must not carry anything over
        // from one request to the next. The index counts from 0 in the row's probe list.
        for (size_t i = 0; i < c.probes.size(); i++) {
            EXPECT_EQ((*f)->evaluate(c.probes[i].values), c.probes[i].holds) << "probe " << i;
        }
    }
}

TEST(ConditionOperator, NamesAndConstructors) {
    // Walks the operator list itself, so a name added there without a constructor fails here
    // without a new test row.
    for (const name& n : operatorNameList) {
        EXPECT_TRUE(n.IsValid());
        EXPECT_NE(operatorConstructor(n), nullptr) << n.String();
        EXPECT_EQ(*n.MarshalJSON(), "\"" + n.String() + "\"");
    }
    // No "IfExists" or set-qualified forms exist; like any other unknown name they are refused.
    for (std::string bad : {"StringEqualsIfExists", "IpAddressIfExists", "stringequals", "ForAnyValue:StringLike", ""}) {
        // Names are case-sensitive, which is why "stringequals" is among the bad ones, and the
        // empty name is invalid too.
        EXPECT_FALSE(name(bad).IsValid()) << bad;
        EXPECT_EQ(operatorConstructor(name(bad)), nullptr) << bad;
        // Reading and writing refuse a bad name with different messages; the quotes appear only on
        // the reading side.
        EXPECT_EQ(parseName(bad).err().Message(), "invalid condition name '" + bad + "'");
        EXPECT_EQ(name(bad).MarshalJSON().err().Message(), "invalid name " + bad);
    }
    name n;
    // The Error is false on success, so the name was accepted.
    ASSERT_FALSE(n.UnmarshalJSON("\"Bool\""));
    EXPECT_EQ(n, boolean);
    // Reading from JSON gives the same message as parseName.
    EXPECT_EQ(n.UnmarshalJSON("\"BoolIfExists\"").Message(), "invalid condition name 'BoolIfExists'");
}

TEST(ConditionOperator, TextAndMapForms) {
    // Hides the namespace-level Case inside this test; this one describes output instead of
    // probes.
    struct Case {
        std::string op;
        Key key;
        std::string values;
        // Values are listed in sorted order, so ["b", "a"] gives [a b].
        std::string text;
        // Null writes a JSON boolean whatever spelling it was read from: "t" gives [true]. Bool
        // writes strings and keeps the spelling: true gives ["true"], "TRUE" stays ["TRUE"].
        std::string mapJSON;
    } cases[] = {
        {"StringEquals", S3Prefix, R"(["b", "a"])", "StringEquals:s3:prefix:[a b]", R"(["a","b"])"},
        {"StringNotLike", S3Prefix, R"("home/${aws:username}/*")", "StringNotLike:s3:prefix:[home/${aws:username}/*]",
         R"(["home/${aws:username}/*"])"},
        {"BinaryEquals", S3XAmzMetadataDirective, R"("Q09QWQ==")", "BinaryEquals:s3:x-amz-metadata-directive:[COPY]",
         R"(["Q09QWQ=="])"},
        {"IpAddress", AWSSourceIP, R"(["10.1.2.3/8", "1.2.3.4/32"])", "IpAddress:aws:SourceIp:[1.2.3.4/32 10.0.0.0/8]",
         R"(["1.2.3.4/32","10.0.0.0/8"])"},
        {"NotIpAddress", AWSSourceIP, R"("2001:db8::1/32")", "NotIpAddress:aws:SourceIp:[2001:db8::/32]",
         R"(["2001:db8::/32"])"},
        // Two texts of one network: both listed in the text form, one value when written.
        {"IpAddress", AWSSourceIP, R"(["10.1.2.3/8", "10.4.5.6/8"])", "IpAddress:aws:SourceIp:[10.0.0.0/8 10.0.0.0/8]",
         R"(["10.0.0.0/8"])"},
        {"Null", AWSUsername, R"("t")", "Null:aws:username:true", "[true]"},
        {"Bool", AWSSecureTransport, "true", "Bool:aws:SecureTransport:true", R"(["true"])"},
        {"Bool", AWSSecureTransport, R"("TRUE")", "Bool:aws:SecureTransport:TRUE", R"(["TRUE"])"},
    };
    for (const Case& c : cases) {
        Result<FunctionPtr> f = build(c.op, c.key, c.values);
        ASSERT_TRUE(f.ok()) << c.op << ": " << f.err().Message();
        EXPECT_EQ((*f)->String(), c.text);
        std::map<Key, ValueSet> m = (*f)->toMap();
        // Must hold before the next line, which reads the first entry without looking whether
        // there is one.
        ASSERT_EQ(m.size(), 1u) << c.op;
        EXPECT_EQ(*m.begin()->second.MarshalJSON(), c.mapJSON) << c.op;
    }
}

// These constructors take keys and C++ values directly, with no JSON step, yet must apply the same
// rules as the policy route.
TEST(ConditionOperator, ExportedForms) {
    Result<FunctionPtr> f = NewStringEqualsFunc(S3Prefix, {"a", "a", "b"});
    ASSERT_TRUE(f.ok());
    // The repeated "a" is stored once.
    EXPECT_EQ((*f)->String(), "StringEquals:s3:prefix:[a b]");
    // The copy source check runs here too: "*" names no bucket and object.
    EXPECT_EQ(NewStringLikeFunc(S3XAmzCopySource, {"*"}).err().Message(),
              "invalid value '*' for 's3:x-amz-copy-source' for StringLike condition");
    // The value is given as base64 here as well, not as the decoded text.
    EXPECT_TRUE(NewBinaryEqualsFunc(S3Prefix, {"YQ=="}).ok());

    // The networks are already parsed, so the CIDR errors cannot arise and only the key is left to
    // check.
    std::vector<net::IPNet> nets{*net::IPNet::ParseCIDR("10.0.0.0/8")};
    EXPECT_TRUE(NewIPAddressFunc(AWSSourceIP, nets).ok());
    EXPECT_EQ(NewNotIPAddressFunc(S3Prefix, nets).err().Message(),
              "only aws:SourceIp key is allowed for NotIpAddress condition");

    // An operator on a key outside the 18 has no map.
    Result<FunctionPtr> odd = NewStringEqualsFunc(Key("s3:unknown"), {"x"});
    // An unknown key is no reason to refuse the condition when it is built.
    ASSERT_TRUE(odd.ok());
    // Code that calls toMap has to expect an empty map and must not take its first entry
    // unchecked.
    EXPECT_TRUE((*odd)->toMap().empty());
}

}  // namespace
}  // namespace vorex::condition
