/*
 * Covers the CSV side of select: the XML arguments, the rewriting of record delimiters, the reader
 * and the record that comes out of it. Input is served through pieceReader in chunks, often of one
 * byte, so that delimiters and quotes fall across read boundaries. Records are compared as JSON
 * text, which shows names, order and nulls at once. Errors become strings through codeOf, so the
 * tables can hold codes and plain messages side by side.
 */
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "pkg/s3select/csv/reader.h"
#include "pkg/s3select/select_error.h"
#include "select_test_util.h"

namespace vorex::csv {
namespace {

using s3select::testing::pieceReader;

// Gives the code of a select error and the message of another one. With no error set the result is
// not meaningful for the tables, so callers test err first.
std::string codeOf(const Error& err) {
    const auto* se = err.As<s3select::SelectError>();
    return se ? se->ErrorCode() : err.Message();
}

// The returned node belongs to doc, so doc must live as long as the node is used. The callers
// declare it before the arguments for that reason.
pugi::xml_node parseXML(pugi::xml_document& doc, const std::string& xml) {
    EXPECT_TRUE(doc.load_string(xml.c_str()));
    return doc.document_element();
}

TEST(CSVArgs, ReaderArgumentsAreCheckedInOrder) {
    struct Case {
        std::string xml;
        std::string want;  // "" accepted
    } cases[] = {
        {"<CSV/>", ""},
        {"<CSV><FileHeaderInfo>Use</FileHeaderInfo></CSV>", ""},
        {"<CSV><FileHeaderInfo>USED</FileHeaderInfo></CSV>", "InvalidFileHeaderInfo"},
        {"<CSV><RecordDelimiter>abc</RecordDelimiter></CSV>", "invalid RecordDelimiter 'abc'"},
        {"<CSV><FieldDelimiter>;;</FieldDelimiter></CSV>", "invalid FieldDelimiter ';;'"},
        {"<CSV><QuoteCharacter>'</QuoteCharacter></CSV>", "unsupported QuoteCharacter '''"},
        {"<CSV><QuoteEscapeCharacter>\\</QuoteEscapeCharacter></CSV>", "unsupported QuoteEscapeCharacter '\\'"},
        {"<CSV><Comments>%</Comments></CSV>", "unsupported Comments '%'"},
        {"<CSV><AllowQuotedRecordDelimiter>TRUE</AllowQuotedRecordDelimiter></CSV>",
         "flag AllowQuotedRecordDelimiter is unsupported at the moment"},
        {"<CSV><AllowQuotedRecordDelimiter>false</AllowQuotedRecordDelimiter></CSV>", ""},
        // The first refusal in table order wins.
        {"<CSV><Comments>%</Comments><FileHeaderInfo>x</FileHeaderInfo></CSV>", "InvalidFileHeaderInfo"},
    };
    // Fresh arguments for each case, because IsEmpty is part of the check: it must turn false
    // after success and stay true after a refusal.
    for (const auto& c : cases) {
        pugi::xml_document doc;
        ReaderArgs args;
        Error err = args.UnmarshalXML(parseXML(doc, c.xml));
        if (c.want.empty()) {
            EXPECT_FALSE(err) << c.xml << ": " << err.Message();
            EXPECT_FALSE(args.IsEmpty());
        } else {
            EXPECT_EQ(codeOf(err), c.want) << c.xml;
            EXPECT_TRUE(args.IsEmpty());
        }
    }
    pugi::xml_document doc;
    ReaderArgs args;
    ASSERT_FALSE(args.UnmarshalXML(parseXML(doc, "<CSV><FileHeaderInfo>Use</FileHeaderInfo></CSV>")));
    // The value is stored in lower case, so later comparisons need one spelling. Elements that are
    // absent from the XML get their defaults.
    EXPECT_EQ(args.FileHeaderInfo, "use");
    EXPECT_EQ(args.RecordDelimiter, "\n");
    EXPECT_EQ(args.FieldDelimiter, ",");
    pugi::xml_document doc2;
    ReaderArgs bad;
    Error err = bad.UnmarshalXML(parseXML(doc2, "<CSV><FileHeaderInfo>USED</FileHeaderInfo></CSV>"));
    // The outer error carries the code and its cause the detail. The detail shows the lower-cased
    // value, so USED in the XML appears as 'used'.
    EXPECT_EQ(err.As<s3select::SelectError>()->Cause().Message(), "invalid FileHeaderInfo 'used'");
}

TEST(CSVArgs, WriterArgumentsAreChecked) {
    struct Case {
        std::string xml;
        std::string want;
    } cases[] = {
        {"<CSV><QuoteFields>ALWAYS</QuoteFields></CSV>", ""},
        {"<CSV><QuoteFields>sometimes</QuoteFields></CSV>", "InvalidQuoteFields"},
        {"<CSV><RecordDelimiter>\r\n</RecordDelimiter><FieldDelimiter>;</FieldDelimiter></CSV>", ""},
        {"<CSV><FieldDelimiter>ab</FieldDelimiter></CSV>", "invalid FieldDelimiter 'ab'"},
    };
    // A record delimiter of two bytes passes but a field delimiter of two does not. QuoteFields is
    // compared without case, and an unknown value has a code of its own, unlike the delimiter,
    // which gives a plain message.
    for (const auto& c : cases) {
        pugi::xml_document doc;
        WriterArgs args;
        Error err = args.UnmarshalXML(parseXML(doc, c.xml));
        EXPECT_EQ(err ? codeOf(err) : "", c.want) << c.xml;
    }
}

// Everything the delimiter rewriting gives, read through pieces of `chunk` bytes.
std::string rewrite(const std::string& in, const std::string& delim, size_t chunk) {
    pieceReader src(in, chunk);
    recordReader rr(src, delim);
    std::string out;
    uint8_t buf[64];
    for (;;) {
        io::ReadResult r = rr.Read(std::span<uint8_t>(buf, sizeof buf));
        // Takes the bytes before looking at the error, since a read can report both together.
        // Stopping first would drop the tail of the input.
        out.append(reinterpret_cast<char*>(buf), r.n);
        if (r.err) break;
    }
    return out;
}

TEST(CSVReader, RecordDelimiterBecomesNewline) {
    // With chunks of one byte the two halves of "\r\n" arrive in separate reads, so the reader has
    // to remember the first. With 64 the whole input arrives at once.
    for (size_t chunk : {1, 2, 3, 64}) {
        EXPECT_EQ(rewrite("a\r\nb\r\nc", "\r\n", chunk), "a\nb\nc") << chunk;
        // A carriage return before another byte stays, and the byte after it is kept.
        EXPECT_EQ(rewrite("a\rb\r\n\rx", "\r\n", chunk), "a\rb\n\rx") << chunk;
        // A delimiter of one byte needs no lookahead and is replaced in place; the field separator
        // passes through unchanged.
        EXPECT_EQ(rewrite("a,b;c,d", ";", chunk), "a,b\nc,d") << chunk;
        // A lone first byte at the very end is delivered.
        EXPECT_EQ(rewrite("ab\r", "\r\n", chunk), "ab\r") << chunk;
    }
}

// The records of `in` as "name=field|..." lines.
std::vector<std::string> readAll(const std::string& in, ReaderArgs args = {}, size_t chunk = 1 << 20) {
    std::unique_ptr<io::ReadCloser> rc = std::make_unique<pieceReader>(in, chunk);
    // Arguments filled in by hand have not been through UnmarshalXML, which would set this. args
    // is a copy, so the caller's object keeps its own flag.
    args.unmarshaled = true;
    auto r = Reader::New(rc, args);
    if (!r.ok()) return {"open: " + codeOf(r.err())};
    std::vector<std::string> out;
    for (;;) {
        auto rec = (*r)->Read();
        if (!rec.ok()) {
            // The normal end adds nothing. Another error becomes the last entry and ends the loop,
            // so records read before it stay visible in the result.
            if (rec.err() != io::ErrEOF) out.push_back("error: " + codeOf(rec.err()));
            break;
        }
        auto j = (*rec)->MarshalJSON();
        out.push_back(j.ok() ? *j : "marshal: " + j.err().Message());
    }
    EXPECT_FALSE((*r)->Close());
    return out;
}

TEST(CSVReader, NamesFieldsByHeaderOrPosition) {
    using V = std::vector<std::string>;
    // Records may differ in length: without a header the names come from the position, counted
    // from 1, so the second record simply gains a _3.
    EXPECT_EQ(readAll("a,b\nc,d,e\n"), (V{R"({"_1":"a","_2":"b"})", R"({"_1":"c","_2":"d","_3":"e"})"}));
    ReaderArgs use;
    use.FileHeaderInfo = "use";
    // A short record has no field for the third name: null.
    EXPECT_EQ(readAll("x,y,z\n1,2\n", use), (V{R"({"x":"1","y":"2","z":null})"}));
    ReaderArgs ignore;
    ignore.FileHeaderInfo = "ignore";
    EXPECT_EQ(readAll("x,y\n1,2\n", ignore), (V{R"({"_1":"1","_2":"2"})"}));
    // Empty input: no record without a header, the end of input at opening with one.
    EXPECT_EQ(readAll(""), V{});
    // Opens the reader directly, because readAll would turn the error into text and here its
    // identity matters.
    std::unique_ptr<io::ReadCloser> rc = std::make_unique<pieceReader>("");
    use.unmarshaled = true;
    auto r = Reader::New(rc, use);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err(), io::ErrEOF);
}

TEST(CSVReader, ParsesQuotesCommentsAndLineEnds) {
    using V = std::vector<std::string>;
    // Comment and blank lines yield no record. Two quotes inside a quoted field stand for one, and
    // a comma or line break there is data. Spaces around a field are kept, a trailing comma adds
    // an empty field, so "a,," has three, and a carriage return at the very end of the input is
    // dropped.
    struct Case {
        std::string in;
        V want;
    } cases[] = {
        {"#comment\n\na,b\n", {R"({"_1":"a","_2":"b"})"}},
        {"\"a,b\",\"c\"\"d\"\n", {R"({"_1":"a,b","_2":"c\"d"})"}},
        {"\"multi\nline\",x\n", {R"({"_1":"multi\nline","_2":"x"})"}},
        // Lazy quoting: a quote inside an unquoted field, and a lone quote inside quotes, are data.
        {"a\"b,\"c\"d\"\n", {R"({"_1":"a\"b","_2":"c\"d"})"}},
        {"a,b\r\nc,d\r", {R"({"_1":"a","_2":"b"})", R"({"_1":"c","_2":"d"})"}},
        {" a, b\n", {R"({"_1":" a","_2":" b"})"}},
        {"a,,\n", {R"({"_1":"a","_2":"","_3":""})"}},
        {"\"open quote to the end", {R"({"_1":"open quote to the end"})"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readAll(c.in), c.want) << c.in;
        // One byte per read must give the same records, so no decision of the parser may depend on
        // how much of a line has already arrived.
        EXPECT_EQ(readAll(c.in, {}, 1), c.want) << "byte by byte: " << c.in;
    }
}

// Lines of every length around the 16-byte blocks the splitter reads: every
// separator is found wherever it falls, and a quote anywhere sends the line to
// the general parser.
TEST(CSVReader, SplitsLinesOfEveryLengthAndSeesEveryQuote) {
    // Fifty passes the end of the third block at 48, so lines stop before, at and after a block
    // edge.
    for (size_t n = 1; n <= 50; ++n) {
        std::string line;
        std::string want = "{";
        std::string field;
        int count = 0;
        // Builds the expected JSON alongside the line. The count is raised before use, which makes
        // the names start at _1.
        auto endField = [&] {
            if (count++ > 0) want += ",";
            want += "\"_" + std::to_string(count) + "\":\"" + field + "\"";
            field.clear();
        };
        // Separators fall on every fifth byte, i = 4, 9, 14, and also on the last byte of a block,
        // i = 15 and 31. The neighbours 14 and 15 enclose an empty field.
        for (size_t i = 0; i < n; ++i) {
            // Separators at uneven gaps: 1, 2, 3, 4, 5, 1, 2, ...
            if (i % 16 == 15 || (i * 7) % 5 == 3) {
                line += ',';
                endField();
            } else {
                line += char('a' + i % 26);
                field += line.back();
            }
        }
        // Closes the last field, which has no separator behind it. For n = 5 the line ends in a
        // comma, so this field is empty and must still appear.
        endField();
        // The line is given twice, once ended by a newline and once by the end of the input, since
        // the two take different ways out.
        EXPECT_EQ(readAll(line + "\n" + line), (std::vector<std::string>{want + "}", want + "}"})) << line;
        // A quoted last field behind n bytes: its separator is data.
        const std::string quoted = std::string(n, 'x') + ",\"p,q\"";
        const std::string one = "{\"_1\":\"" + std::string(n, 'x') + "\",\"_2\":\"p,q\"}";
        // The opening quote sits at offset n + 1, so over the loop it visits every position within
        // a block.
        EXPECT_EQ(readAll(quoted + "\n"), std::vector<std::string>{one}) << quoted;
    }
}

TEST(CSVReader, CustomDelimiters) {
    ReaderArgs args;
    args.RecordDelimiter = ";";
    EXPECT_EQ(readAll("a,b;c,d", args), (std::vector<std::string>{R"({"_1":"a","_2":"b"})", R"({"_1":"c","_2":"d"})"}));
    ReaderArgs tab;
    tab.FieldDelimiter = "\t";
    tab.RecordDelimiter = "\r\n";
    // Both delimiters differ from the defaults, and one byte per read splits each "\r\n".
    EXPECT_EQ(readAll("a\tb\r\nc\td\r\n", tab, 1),
              (std::vector<std::string>{R"({"_1":"a","_2":"b"})", R"({"_1":"c","_2":"d"})"}));
}

TEST(CSVReader, DelimiterTheParserCannotUseFailsEveryRead) {
    // These collide with the comment sign, the quote or the line ends, and the last is the first
    // byte of an unfinished UTF-8 sequence. Opening still succeeds, or the entry would begin with
    // "open: "; the error comes from Read.
    for (std::string d : {"#", "\"", "\r", "\n", "\xC3"}) {
        ReaderArgs args;
        args.FieldDelimiter = d;
        EXPECT_EQ(readAll("a,b\n", args), std::vector<std::string>{"error: CSVParsingError"}) << d;
    }
}

TEST(CSVReader, RecordLargerThanOneMiBIsRefused) {
    // Exactly the limit is allowed, and the line break does not count toward it. One x more is
    // refused.
    std::string ok(s3select::maxRecordSize, 'x');
    auto r = readAll(ok + "\n" + "y\n");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1], R"({"_1":"y"})");
    // Refused without the rest being buffered, also as the last line of the input.
    EXPECT_EQ(readAll("a\n" + ok + "x\nb\n"), (std::vector<std::string>{R"({"_1":"a"})", "error: OverMaxRecordSize"}));
    EXPECT_EQ(readAll(ok + "x"), std::vector<std::string>{"error: OverMaxRecordSize"});
    // A quoted field over several lines counts as one record.
    std::string half(s3select::maxRecordSize / 2, 'x');
    // Neither line exceeds the limit by itself. The two halves together with the line breaks
    // between the quotes do, and the limit applies to the record, not the line.
    EXPECT_EQ(readAll("\"" + half + "\n" + half + "\n" + "\"\n"), std::vector<std::string>{"error: OverMaxRecordSize"});
}

TEST(CSVRecord, GetGivesBytesOrNullOrFails) {
    auto cols = std::make_shared<const columnSet>(std::vector<std::string>{"a", "b", "a", "c"});
    // Four names but three values. The last a is at index 2 and gives "3", c at index 3 has no
    // value and is null, and d is no column, which is an error and not null.
    Record rec(cols, {"1", "2", "3"});
    auto a = rec.Get("a");  // a repeated name keeps its last position
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->Repr(), sql::Value::FromBytes("3").Repr());
    EXPECT_TRUE(rec.Get("c")->IsNull());
    EXPECT_EQ(rec.Get("d").err().Message(), "column d not found");
    EXPECT_EQ(rec.Replace({}).Message(), "Replace is not supported for CSV");
}

TEST(CSVRecord, MarshalQuotesOnlyAsNeeded) {
    Record out;
    for (std::string f : {"plain", "has;semi", "", " lead", "q\"uote", "line\nend", "\\.", "\xC2\xA0nbsp"}) {
        // The same name is set eight times, and each call adds a field instead of replacing the
        // one before, as the eight fields below show.
        ASSERT_FALSE(out.Set("x", sql::Value::FromString(f)));
    }
    // A field is quoted if it holds the delimiter, a quote or a line break, starts with a space,
    // including the two-byte non-breaking one, or equals \. exactly. An empty field is written
    // bare. With a comma as delimiter, has;semi needs no quotes.
    EXPECT_EQ(*out.MarshalCSV(';'), "plain;\"has;semi\";;\" lead\";\"q\"\"uote\";\"line\nend\";\"\\.\";\"\xC2\xA0nbsp\"");
    EXPECT_EQ(*out.MarshalCSV(','), "plain,has;semi,,\" lead\",\"q\"\"uote\",\"line\nend\",\"\\.\",\"\xC2\xA0nbsp\"");
    // The quote and the line ends would make the output ambiguous, a lone byte above ASCII is not
    // a complete character, and NUL is refused too.
    for (char bad : {'"', '\r', '\n', '\xE9', '\0'}) EXPECT_FALSE(out.MarshalCSV(bad).ok()) << int(bad);
    Record keyed;
    ASSERT_FALSE(keyed.Set("k\"ey", sql::Value::FromInt(1)));
    // A name containing a quote makes the JSON form fail; the caller gets an error and no text.
    EXPECT_FALSE(keyed.MarshalJSON().ok());
}

}  // namespace
}  // namespace vorex::csv
