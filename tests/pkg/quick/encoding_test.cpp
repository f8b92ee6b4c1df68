/*
 * Pins down the JSON and YAML encoders and decoders, the choice between them by file extension,
 * the duplicate member check and the excerpt shown for syntax errors. Most cases are tables that
 * compare complete messages or texts, so wording, spacing and field order are part of what must
 * stay stable. Records pass through Marshal and back through Unmarshal and are compared with
 * Codec's Equal. A failed decode has to leave the record as it was, and several tests reuse one
 * record to see that.
 */
#include "pkg/quick/encoding.h"

#include <gtest/gtest.h>

#include "base/bytes_reader.h"
#include "pkg/quick/test_records.h"

namespace vorex::quick {
namespace {

using testing::credential;
using testing::testConfig;

// Runs the formatter on a plain string. The reader is built over the bytes of doc without a
// terminator, so an empty view works too.
std::string excerpt(std::string_view doc, int64_t offset, int width = 80) {
    io::BytesReader r(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(doc.data()), doc.size()));
    return FormatJSONSyntaxError(r, offset, width);
}

TEST(Encoding, ExtensionChoosesTheForm) {
    struct Case {
        std::string name;
        encodingFormat want;
    };
    // Just the last extension of the last path element counts, compared without case. A dot in a
    // directory name has no say, "config.yaml.old" ends in ".old", and an unknown, empty or absent
    // extension falls back to JSON.
    for (const Case& c : {Case{"config.json", encodingFormat::JSON}, Case{"config.JSON", encodingFormat::JSON},
                          Case{"config", encodingFormat::JSON}, Case{"dir.yaml/config", encodingFormat::JSON},
                          Case{"config.yml", encodingFormat::YAML}, Case{"config.YAML", encodingFormat::YAML},
                          Case{"a/b/config.Yml", encodingFormat::YAML}, Case{"config.yaml.old", encodingFormat::JSON},
                          Case{"config.", encodingFormat::JSON}}) {
        EXPECT_EQ(ext2EncFormat(c.name), c.want) << c.name;
    }
}

TEST(Encoding, JSONIsIndentedWithTabsInFieldOrder) {
    testConfig rec;
    rec.Version = "33";
    rec.Credential = {"access", "secret<&>"};
    rec.Count = -7;
    rec.Ratio = 0.5;
    rec.Drives = {"/a", "/b"};
    rec.Users["bob"] = {"b", "s"};
    auto text = jsonEncoding().Marshal(rec);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text,
              "{\n"
              "\t\"version\": \"33\",\n"
              "\t\"credential\": {\n"
              "\t\t\"accessKey\": \"access\",\n"
              "\t\t\"secretKey\": \"secret\\u003c\\u0026\\u003e\"\n"
              "\t},\n"
              "\t\"region\": \"\",\n"
              "\t\"browser\": true,\n"
              "\t\"count\": -7,\n"
              "\t\"ratio\": 0.5,\n"
              "\t\"drives\": [\n"
              "\t\t\"/a\",\n"
              "\t\t\"/b\"\n"
              "\t],\n"
              "\t\"users\": {\n"
              "\t\t\"bob\": {\n"
              "\t\t\t\"accessKey\": \"b\",\n"
              "\t\t\t\"secretKey\": \"s\"\n"
              "\t\t}\n"
              "\t},\n"
              "\t\"limit\": null\n"
              "}");
}

TEST(Encoding, JSONRoundTrips) {
    testConfig rec;
    rec.Version = "33";
    rec.Credential = {"ak", "sk"};
    rec.Region = "us-east-1";
    rec.Browser = false;
    // This is the largest int32, and 1e-7 below is a small fraction; both must survive the trip
    // through text exactly.
    rec.Count = 2147483647;
    rec.Ratio = 1e-7;
    rec.Drives = {"x", "ü"};
    rec.Users["u"] = {"1", "2"};
    rec.Limit = -5;
    auto text = jsonEncoding().Marshal(rec);
    ASSERT_TRUE(text.ok());
    testConfig back;
    ASSERT_FALSE(jsonEncoding().Unmarshal(*text, back));
    EXPECT_TRUE(Codec<testConfig>::Equal(rec, back)) << *text;
}

TEST(Encoding, JSONMembersMatchExactlyFirstThenWithoutCase) {
    testConfig rec;
    ASSERT_FALSE(jsonEncoding().Unmarshal(
        R"({"VERSION": "a", "Region": "r", "credential": {"ACCESSKEY": "k"}, "unknown": [1, {"x": 2}]})", rec));
    // VERSION has no exact match and is taken without regard to case, and so is ACCESSKEY inside
    // the nested object. The unknown member is skipped together with its nested array.
    EXPECT_EQ(rec.Version, "a");
    EXPECT_EQ(rec.Region, "r");
    EXPECT_EQ(rec.Credential.AccessKey, "k");
    // Later members win, in document order.
    ASSERT_FALSE(jsonEncoding().Unmarshal(R"({"version": "b", "Version": "c"})", rec));
    // Both spellings lead to the same field, and an exact match has no priority over a later
    // inexact one. The order in the text decides, so "c" stays.
    EXPECT_EQ(rec.Version, "c");
    // Null leaves plain values alone and empties lists and optionals.
    rec.Drives = {"d"};
    rec.Limit = 3;
    ASSERT_FALSE(jsonEncoding().Unmarshal(R"({"version": null, "drives": null, "limit": null})", rec));
    EXPECT_EQ(rec.Version, "c");
    EXPECT_TRUE(rec.Drives.empty());
    EXPECT_FALSE(rec.Limit.has_value());
}

TEST(Encoding, WrongKindsNameTheValueAndTheType) {
    struct Case {
        std::string doc, want;
    };
    // The message gives the kind found, the literal text for numbers, the dotted path and the type
    // wanted. A map key becomes a path element, as in "users.u", and the top level has no field to
    // name. 3000000000 is whole but exceeds the int32 limit of 2147483647, so it gets the same
    // message as 1.5.
    for (const Case& c : {
             Case{R"({"version": 33})", "json: cannot decode number 33 into field \"version\" of type string"},
             Case{R"({"browser": "yes"})", "json: cannot decode string into field \"browser\" of type bool"},
             Case{R"({"count": 1.5})", "json: cannot decode number 1.5 into field \"count\" of type int32"},
             Case{R"({"count": 3000000000})", "json: cannot decode number 3000000000 into field \"count\" of type int32"},
             Case{R"({"drives": "a"})", "json: cannot decode string into field \"drives\" of type []string"},
             Case{R"({"credential": {"secretKey": []}})",
                  "json: cannot decode array into field \"credential.secretKey\" of type string"},
             Case{R"({"users": {"u": 1}})", "json: cannot decode number 1 into field \"users.u\" of type credential"},
             Case{R"([])", "json: cannot decode array into a value of type testConfig"},
         }) {
        testConfig rec;
        rec.Region = "kept";
        Error err = jsonEncoding().Unmarshal(c.doc, rec);
        EXPECT_EQ(err.Message(), c.want) << c.doc;
        EXPECT_EQ(rec.Region, "kept");
    }
    // A failed decode changes nothing, also what came before the bad member.
    testConfig rec;
    EXPECT_TRUE(jsonEncoding().Unmarshal(R"({"region": "new", "count": "x"})", rec));
    // The region member decodes without trouble before count fails, so this still being empty
    // shows that results reach the record only when the whole document is good.
    EXPECT_EQ(rec.Region, "");
    // The explicit length of 14 carries the bytes past the NUL, up to the closing quote; a string
    // built from the bare literal would end after the a.
    EXPECT_EQ(yamlEncoding().Unmarshal(std::string("version: \"a\0N\"\n", 14), rec).Message(),
              "yaml: document contains a NUL byte");
}

TEST(Encoding, SyntaxErrorsGiveAnExcerpt) {
    testConfig rec;
    Error err = jsonEncoding().Unmarshal("{\n\"b\": 1,\n\"a\" 1\n}", rec);
    EXPECT_EQ(err.Message(), "Unable to parse JSON schema due to a syntax error at '    3: \"a\" 1  <<<<'");
    err = jsonEncoding().Unmarshal("", rec);
    EXPECT_EQ(err.Message().rfind("Unable to parse JSON schema due to a syntax error at '    1:", 0), 0u)
        << err.Message();
}

TEST(Encoding, TooDeepDocumentsAreRefused) {
    // One bracket more than the limit, and none is closed. The message must be about the depth, so
    // the limit is applied before the missing ends are noticed.
    std::string deep(kMaxDocumentDepth + 1, '[');
    testConfig rec;
    Error err = jsonEncoding().Unmarshal(deep, rec);
    EXPECT_NE(err.Message().find("deeper"), std::string::npos) << err.Message();
    std::string deepYAML;
    for (int i = 0; i < kMaxDocumentDepth + 10; ++i) deepYAML += "[";
    // Asks just for some error here, since the unclosed brackets are a fault in YAML as well.
    EXPECT_TRUE(yamlEncoding().Unmarshal(deepYAML, rec));
}

TEST(Encoding, ExcerptFollowsTheLineRules) {
    struct Case {
        std::string doc;
        int64_t offset;
        int width;
        std::string want;
    };
    for (const Case& c : {
             Case{"{\n\"a\": 1,\n\"b\" 2\n}", 15, 80, "    3: \"b\" 2  <<<<"},
             Case{"{\"a\": 1,\r\n\"b\" 2\r\n}", 17, 80, "    1: {\"a\": 1,  <<<<"},
             Case{"{\n\t\"a\" 1}", 8, 80, "    2:  \t\"a\" 1  <<<<"},
             // Width 25 leaves room for 12 characters of the line.
             Case{"[\"abcdefghijklmnopqrstuvwxyz\" x", 31, 25, "    1: rstuvwxyz\" x  <<<<"},
             Case{"[1]", 100, 25, "    1: [1]  <<<<"},
             Case{"", 5, 25, "    1:   <<<<"},
         }) {
        EXPECT_EQ(excerpt(c.doc, c.offset, c.width), c.want) << c.doc;
    }
}

TEST(Encoding, ExcerptMasksCredentials) {
    struct Case {
        std::string line, want;
    };
    // A value is masked by the name of its member, compared without case, and the five stars do
    // not reveal its length. An escaped quote does not end the value, a bare number is masked up
    // to the next space, and a string cut off before its closing quote is masked as far as it
    // goes. Other members, like region, stay readable.
    for (const Case& c : {
             Case{"\"secretKey\": \"hunter2\", x", "    1: \"secretKey\": \"*****\", x  <<<<"},
             Case{"\"accessKey\":\"AK\" \"password\": \"p\\\"q\" ,", "    1: \"accessKey\":\"*****\" \"password\": \"*****\" ,  <<<<"},
             Case{"\"token\": 12345 }", "    1: \"token\": ***** }  <<<<"},
             Case{"\"SECRET\": \"half-writ", "    1: \"SECRET\": \"*****  <<<<"},
             Case{"\"region\": \"us-east-1\" x", "    1: \"region\": \"us-east-1\" x  <<<<"},
         }) {
        // The offset is the full length and 200 is wider than any of these lines, so nothing is
        // cut and the masking alone is compared.
        EXPECT_EQ(excerpt(c.line, static_cast<int64_t>(c.line.size()), 200), c.want) << c.line;
    }
    // Through the decoder too: the secret is not in the error.
    testConfig rec;
    // The stray "x" puts the syntax error behind the secret on the same line, which places the
    // secret inside the excerpt's reach.
    Error err = jsonEncoding().Unmarshal("{\"credential\": {\"secretKey\": \"hunter2\" \"x\"}}", rec);
    EXPECT_EQ(err.Message().find("hunter2"), std::string::npos) << err.Message();
}

TEST(Encoding, DuplicateMembers) {
    struct Case {
        std::string doc, want;
    };
    // The walk descends into member objects first and looks at an object's own names afterwards,
    // stopping at the first finding. That is why the nested b is reported although x repeats
    // earlier in the text. Names are compared byte for byte, so "version" and "Version" differ
    // here even though the decoder maps both to one field. A text that breaks off still has the
    // names read up to that point checked.
    for (const Case& c : {
             Case{R"({"version": "1", "version": "2"})", "config.json => `version` entry is duplicated"},
             Case{R"({"a": {"b": {"c": 1, "c": 2}}})", "config.json => a => b => `c` entry is duplicated"},
             // A member's own failure is reported before the object's duplicates.
             Case{R"({"x": 1, "x": 2, "a": {"b": 1, "b": 2}})", "config.json => a => `b` entry is duplicated"},
             Case{R"({"a": {"b": 1, "b": 2}, "c": {"d": 1, "d": 1}})", "config.json => a => `b` entry is duplicated"},
             // Objects inside arrays are not looked into.
             Case{R"({"list": [{"a": 1, "a": 2}]})", ""},
             Case{R"([{"a": 1, "a": 2}])", ""},
             Case{R"({"version": "1", "Version": "2"})", ""},
             // Not JSON: checked only as far as it reads as JSON.
             Case{"version: 1\nversion: 2\n", ""},
             Case{R"({"a": 1, "a": 2, )", "config.json => `a` entry is duplicated"},
             Case{"", ""},
         }) {
        EXPECT_EQ(checkDupJSONKeys(c.doc).Message(), c.want) << c.doc;
    }
}

TEST(Encoding, YAMLUsesLowerCaseFieldNamesAndRoundTrips) {
    testConfig rec;
    rec.Version = "33";
    rec.Credential = {"ak", "true"};
    rec.Region = "";
    rec.Count = 12;
    rec.Ratio = 2.5;
    // Each of these but "plain text" would change if written bare: read as a number, null, a
    // mapping or a boolean, trimmed, or split at the line break. The encoder has to quote or
    // escape them.
    rec.Drives = {"1", "null", "plain text", "a: b", "ON\r", " padded ", "tab\there", "line\nbreak"};
    rec.Users["bob"] = {"x", "y"};
    rec.Limit = 9;
    auto text = yamlEncoding().Marshal(rec);
    ASSERT_TRUE(text.ok()) << text.err().Message();
    // Bare 33 would read as a number, hence the quotes; accesskey shows the lower-cased name.
    EXPECT_NE(text->find("version: \"33\""), std::string::npos) << *text;
    EXPECT_NE(text->find("accesskey: ak"), std::string::npos) << *text;
    EXPECT_NE(text->find("browser: true"), std::string::npos) << *text;
    testConfig back;
    // The default is true, so without this a browser member lost on the way would go unnoticed.
    back.Browser = false;
    ASSERT_FALSE(yamlEncoding().Unmarshal(*text, back));
    EXPECT_TRUE(Codec<testConfig>::Equal(rec, back)) << *text;
}

TEST(Encoding, YAMLDecoding) {
    testConfig rec;
    ASSERT_FALSE(yamlEncoding().Unmarshal("version: 33\ncount: 0x10\nbrowser: false\nregion: ~\n"
                                          "Region: ignored\ndrives: [a, b]\ncredential:\n  secretkey: s\n",
                                          rec));
    // A bare 33 is accepted for a string field here, while JSON refuses a number. 0x10 is read as
    // hexadecimal, giving 16. The null for region leaves the field alone, and the capitalized
    // Region is skipped because YAML names must match exactly.
    EXPECT_EQ(rec.Version, "33");
    EXPECT_EQ(rec.Count, 16);
    EXPECT_FALSE(rec.Browser);
    EXPECT_EQ(rec.Region, "");
    EXPECT_EQ(rec.Drives, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(rec.Credential.SecretKey, "s");
    EXPECT_EQ(yamlEncoding().Unmarshal("count: many\n", rec).Message(),
              "yaml: cannot decode string into field \"count\" of type int32");
    // Quotes make the scalar a string, and digits inside a string are not converted to a number.
    EXPECT_EQ(yamlEncoding().Unmarshal("count: \"12\"\n", rec).Message(),
              "yaml: cannot decode string into field \"count\" of type int32");
    Error err = yamlEncoding().Unmarshal("version: [\n", rec);
    EXPECT_EQ(err.Message().rfind("yaml: line ", 0), 0u) << err.Message();
    ASSERT_FALSE(yamlEncoding().Unmarshal("", rec));
    // "33" is left from the first document: neither the failed decodes nor the empty document
    // touched it.
    EXPECT_EQ(rec.Version, "33");
    // Bytes that are not UTF-8 would not survive the next save.
    EXPECT_EQ(yamlEncoding().Unmarshal("region: \x9c\xa5\n", rec).Message(), "yaml: document is not valid UTF-8");
    EXPECT_EQ(rec.Region, "");
}

TEST(Encoding, YAMLAliasExpansionIsBounded) {
    std::string doc = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    char prev = 'a';
    // Each line refers ten times to the one before it. The first holds 10 scalars, b stands for
    // 100, and k, the eleventh, for 10 to the power of 11, all from about 500 bytes of text.
    for (char c = 'b'; c <= 'k'; ++c) {
        doc += std::string(1, c) + ": &" + c + " [";
        for (int i = 0; i < 10; ++i) doc += std::string(i ? ", *" : "*") + prev;
        doc += "]\n";
        prev = c;
    }
    testConfig rec;
    Error err = yamlEncoding().Unmarshal(doc, rec);
    // The decoder must stop at a count of its own during the expansion; walking the whole result
    // would exhaust time or memory.
    EXPECT_NE(err.Message().find("more than"), std::string::npos) << err.Message();
}

}  // namespace
}  // namespace vorex::quick
