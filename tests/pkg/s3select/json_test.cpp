/*
 * Runs small JSON texts through the reader and compares the resulting records, followed by the
 * error that stopped reading, as plain strings. Every table input is read twice, in one large
 * piece and byte by byte, so the result must not depend on where a read stops. The later tests
 * build records in memory and check how they turn into CSV and JSON text, and how SQL values
 * become record fields.
 */
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cmath>

#include "pkg/s3select/json/reader.h"
#include "pkg/s3select/select_error.h"
#include "select_test_util.h"

namespace vorex::json {
namespace {

using s3select::testing::pieceReader;

// An error that is not a SelectError yields its message, so a mismatch still shows what went
// wrong.
std::string codeOf(const Error& err) {
    const auto* se = err.As<s3select::SelectError>();
    return se ? se->ErrorCode() : err.Message();
}

TEST(JSONArgs, TypeAndRecordDelimiter) {
    struct Case {
        std::string xml;
        std::string want;
    } cases[] = {
        {"<JSON><Type>DOCUMENT</Type></JSON>", ""},
        {"<JSON><Type>Lines</Type></JSON>", ""},
        {"<JSON/>", "InvalidJsonType"},
        {"<JSON><Type>csv</Type></JSON>", "InvalidJsonType"},
    };
    for (const auto& c : cases) {
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_string(c.xml.c_str()));
        ReaderArgs args;
        Error err = args.UnmarshalXML(doc.document_element());
        EXPECT_EQ(err ? codeOf(err) : "", c.want) << c.xml;
    }
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string("<JSON><RecordDelimiter>abc</RecordDelimiter></JSON>"));
    WriterArgs w;
    EXPECT_EQ(w.UnmarshalXML(doc.document_element()).Message(), "invalid RecordDelimiter 'abc'");
    pugi::xml_document doc2;
    // The same WriterArgs that refused the three-character delimiter is used again; with the
    // element absent, the delimiter must end up as a newline.
    ASSERT_TRUE(doc2.load_string("<JSON/>"));
    ASSERT_FALSE(w.UnmarshalXML(doc2.document_element()));
    EXPECT_EQ(w.RecordDelimiter, "\n");
}

// Each record as its JSON output, then "error: <code>" when reading failed.
std::vector<std::string> readAll(const std::string& in, size_t chunk = 1 << 20) {
    Reader r(std::make_unique<pieceReader>(in, chunk), ReaderArgs{"lines", true});
    std::vector<std::string> out;
    for (;;) {
        auto rec = r.Read();
        if (!rec.ok()) {
            // End of input adds nothing to the list, while another error is appended after the
            // records read before it, so a case can check both.
            if (rec.err() != io::ErrEOF) out.push_back("error: " + codeOf(rec.err()));
            break;
        }
        auto j = (*rec)->MarshalJSON();
        out.push_back(j.ok() ? *j : "marshal: " + j.err().Message());
    }
    return out;
}

TEST(JSONReader, TopLevelValuesBecomeRecords) {
    using V = std::vector<std::string>;
    // A top-level value that is not an object is wrapped under the key _1, so "42 true" gives two
    // records. Repeated keys keep both entries in order. The surrogate pair joins into one
    // character, while angle brackets and ampersands leave as escapes. Blank input gives neither a
    // record nor an error.
    struct Case {
        std::string in;
        V want;
    } cases[] = {
        {"{\"a\":1}\n{\"a\":2}\n{\"a\":3}\n", {R"({"a":1})", R"({"a":2})", R"({"a":3})"}},
        {"{\n  \"a\": [1, 2],\n  \"b\": {\"c\": null}\n}\n", {R"({"a":[1,2],"b":{"c":null}})"}},
        {"", {}},
        {"  \n\t ", {}},
        {"[1,\"x\"]", {R"({"_1":[1,"x"]})"}},
        {"42 true", {R"({"_1":42})", R"({"_1":true})"}},
        {"{\"b\":1,\"a\":2,\"b\":3}", {R"({"b":1,"a":2,"b":3})"}},
        {"{\"s\":\"\\u00e9\\ud83d\\ude00<&>\\n\"}", {R"({"s":"é😀\u003c\u0026\u003e\n"})"}},
        {"{\"a\":1} x", {R"({"a":1})", "error: JSONParsingError"}},
        {"{\"a\":1}{\"a\":", {R"({"a":1})", "error: JSONParsingError"}},
        {"{\"a\":01}", {"error: JSONParsingError"}},
        {"{\"a\":\"ctl\x01\"}", {"error: JSONParsingError"}},
        {"1e999", {"error: JSONParsingError"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readAll(c.in), c.want) << c.in;
        // One-byte reads put a boundary inside every keyword, number and escape sequence.
        EXPECT_EQ(readAll(c.in, 1), c.want) << "byte by byte: " << c.in;
    }
}

TEST(JSONReader, BoundsDepthAndRecordSize) {
    std::string deep(maxDepth + 1, '[');
    EXPECT_EQ(readAll(deep), std::vector<std::string>{"error: JSONParsingError"});
    std::string okDeep = std::string(maxDepth, '[') + std::string(maxDepth, ']');
    EXPECT_EQ(readAll(okDeep).size(), 1u);
    // The string alone has maxRecordSize bytes and the braces, key and quotes add 8, so this
    // record is over the limit. The small record before it must still be delivered.
    std::string big = "{\"a\":\"" + std::string(s3select::maxRecordSize, 'x') + "\"}";
    EXPECT_EQ(readAll("{\"a\":1}\n" + big), (std::vector<std::string>{R"({"a":1})", "error: OverMaxRecordSize"}));
    // Blanks inside a value count towards its size, though they would not appear in the output.
    std::string many = "[" + std::string(s3select::maxRecordSize, ' ') + "1]";
    EXPECT_EQ(readAll(many), std::vector<std::string>{"error: OverMaxRecordSize"});
}

TEST(JSONRecord, MarshalCSVWritesValuesOnly) {
    Record rec({{"n", {1000000.0}}, {"m", {100000.0}}, {"f", {1.5e-05}}, {"s", {std::string("a,b")}},
                {"b", {true}}, {"z", {}}, {"i", {int64_t(7)}}},
               sql::SelectObjectFormat::JSON);
    // The doubles sit on both sides of the switch to an exponent: CSV writes 1000000 as 1e+06 but
    // 100000 in full. JSON writes both in full, and null becomes an empty CSV field.
    EXPECT_EQ(*rec.MarshalCSV(','), "1e+06,100000,1.5e-05,\"a,b\",true,,7");
    EXPECT_EQ(*rec.MarshalJSON(), R"({"n":1000000,"m":100000,"f":0.000015,"s":"a,b","b":true,"z":null,"i":7})");
    Record nested({{"o", {sql::KVS{{"x", {1.0}}}}}}, sql::SelectObjectFormat::JSON);
    EXPECT_EQ(nested.MarshalCSV(',').err().Message(), "Cannot marshal unhandled type");
    Record nan({{"x", {std::nan("")}}}, sql::SelectObjectFormat::JSON);
    // JSON has no notation for NaN, so marshalling has to fail.
    EXPECT_FALSE(nan.MarshalJSON().ok());
    Record badKey({{"a\\b", {1.0}}}, sql::SelectObjectFormat::JSON);
    EXPECT_FALSE(badKey.MarshalJSON().ok());
    Record tagKey({{"<k>", {1.0}}}, sql::SelectObjectFormat::JSON);
    EXPECT_EQ(*tagKey.MarshalJSON(), R"({"\u003ck\u003e":1})");
}

TEST(JSONRecord, SetConvertsValues) {
    Record out;
    // 2^53 + 1 is the first integer a double cannot hold; getting 9007199254740993 back shows that
    // the value stayed an integer. An asterisk anywhere in a name becomes __ALL__.
    ASSERT_FALSE(out.Set("*", sql::Value::FromInt((int64_t(1) << 53) + 1)));
    ASSERT_FALSE(out.Set("a*b", sql::Value::FromFloat(0.5)));
    ASSERT_FALSE(out.Set("n", sql::Value::FromNull()));
    ASSERT_FALSE(out.Set("s", sql::Value::FromString("x")));
    // Bytes holding a JSON object become a nested value and lose their extra blanks, while "plain
    // field" and "12" stay strings.
    ASSERT_FALSE(out.Set("obj", sql::Value::FromBytes("{ \"k\" : [1, 2] }")));
    ASSERT_FALSE(out.Set("text", sql::Value::FromBytes("plain field")));
    ASSERT_FALSE(out.Set("num", sql::Value::FromBytes("12")));
    EXPECT_EQ(*out.MarshalJSON(),
              R"({"__ALL__":9007199254740993,"a__ALL__b":0.5,"n":null,"s":"x","obj":{"k":[1,2]},"text":"plain field","num":"12"})");
    EXPECT_EQ(out.Raw().Format, sql::SelectObjectFormat::JSON);
    EXPECT_EQ(out.Get("x").err().Message(), "not implemented here");
}

}  // namespace
}  // namespace vorex::json
