/*
 * Runs whole select requests, from the XML body to the decoded answer messages, over objects held
 * in memory. One helper builds the body, another parses it, and a third opens the object through a
 * callback, evaluates into a memory answer and closes. Failures are expected in three places:
 * while parsing the request, at Open, or as an error message inside a stream that has already
 * begun. The tests also check byte counts, record size limits and how much of the object was read.
 */
#include <bzlib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "base/bytes_reader.h"
#include "base/clock.h"
#include "pkg/s3select/select.h"
#include "pkg/s3select/select_error.h"
#include "select_test_util.h"

namespace vorex::s3select {
namespace {

using testing::memoryAnswer;
using testing::pieceReader;

// All arguments go into the XML as they are, so the caller must escape them; a greater-than sign
// in an expression has to be written as an entity.
std::string request(const std::string& expr, const std::string& input, const std::string& output,
                    const std::string& extra = "") {
    return "<SelectRequest><Expression>" + expr + "</Expression><ExpressionType>SQL</ExpressionType>"
           "<InputSerialization>" + input + "</InputSerialization><OutputSerialization>" + output +
           "</OutputSerialization>" + extra + "</SelectRequest>";
}

Result<std::unique_ptr<S3Select>> parse(const std::string& body) {
    // The reader is gone once parse returns, so the S3Select must have taken all it needs from the
    // body by then.
    io::StringReader r(body);
    return NewS3Select(r);
}

// "Code" or "Code: cause" of a failure.
std::string failure(const std::string& body) {
    // Returns an empty string on success. A cause that is itself a SelectError is shown by its
    // code, as in "MalformedXML: InvalidJsonType", and another cause by its message.
    auto s = parse(body);
    if (s.ok()) return "";
    const auto* se = s.err().As<SelectError>();
    if (!se) return "plain: " + s.err().Message();
    EXPECT_EQ(se->HTTPStatusCode(), 400);
    std::string out = se->ErrorCode();
    if (se->Cause()) {
        const auto* inner = se->Cause().As<SelectError>();
        out += ": " + (inner ? inner->ErrorCode() : se->Cause().Message());
    }
    return out;
}

TEST(SelectRequest, DecodingAndItsRefusals) {
    const std::string csvIn = "<CSV/>", csvOut = "<CSV/>";
    // Both root element names are accepted, and keywords such as "sql" and "Bzip2" match in any
    // case. Exactly one input format is allowed, but the compression check for Parquet comes
    // before that count: GZIP with both JSON and Parquet reports the compression, not
    // InvalidDataSource.
    struct Case {
        std::string body;
        std::string want;
    } cases[] = {
        {request("SELECT * FROM S3Object", csvIn, csvOut), ""},
        {"<SelectObjectContentRequest xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Expression>SELECT * FROM "
         "S3Object</Expression><ExpressionType>sql</ExpressionType><InputSerialization><JSON><Type>LINES</Type>"
         "</JSON></InputSerialization><OutputSerialization><JSON/></OutputSerialization>"
         "</SelectObjectContentRequest>",
         ""},
        {"<Other/>", "MalformedXML: expected element type <SelectRequest> but have <Other>"},
        {"<SelectRequest><Expression>", "MalformedXML: XML syntax error at offset 27: Start-end tags mismatch"},
        {"", "MalformedXML: XML syntax error at offset 0: No document element found"},
        {"<SelectRequest><Expression>SELECT * FROM S3Object</Expression><InputSerialization><CSV/>"
         "</InputSerialization><OutputSerialization><CSV/></OutputSerialization></SelectRequest>",
         "InvalidExpressionType: invalid expression type ''"},
        {request("SELECT * FROM S3Object", "<CSV/><JSON><Type>LINES</Type></JSON>", csvOut), "InvalidDataSource"},
        {request("SELECT * FROM S3Object", "", csvOut), "InvalidDataSource"},
        {request("SELECT * FROM S3Object", "<CompressionType>GZIP</CompressionType><Parquet/>", csvOut),
         "InvalidRequestParameter: CompressionType must be NONE for Parquet format"},
        {request("SELECT * FROM S3Object", "<CompressionType>GZIP</CompressionType><JSON><Type>LINES</Type></JSON>"
                 "<Parquet/>", csvOut),
         "InvalidRequestParameter: CompressionType must be NONE for Parquet format"},
        {request("SELECT * FROM S3Object", "<CompressionType>zip</CompressionType><CSV/>", csvOut),
         "MalformedXML: InvalidCompressionFormat"},
        {request("SELECT * FROM S3Object", "<CompressionType>Bzip2</CompressionType><CSV/>", csvOut), ""},
        {request("SELECT * FROM S3Object", "<CSV><FileHeaderInfo>USED</FileHeaderInfo></CSV>", csvOut),
         "MalformedXML: InvalidFileHeaderInfo"},
        {request("SELECT * FROM S3Object", "<JSON/>", csvOut), "MalformedXML: InvalidJsonType"},
        {request("SELECT * FROM S3Object", csvIn, ""),
         "ObjectSerializationConflict: either CSV or JSON should be present in OutputSerialization"},
        {request("SELECT * FROM S3Object", csvIn, "<CSV/><JSON/>"),
         "ObjectSerializationConflict: either CSV or JSON should be present in OutputSerialization"},
        {"<SelectRequest><Expression>SELECT * FROM S3Object</Expression><ExpressionType>SQL</ExpressionType>"
         "<OutputSerialization><CSV/></OutputSerialization></SelectRequest>",
         "MissingRequiredParameter: InputSerialization must be provided"},
        {"<SelectRequest><Expression>SELECT * FROM S3Object</Expression><ExpressionType>SQL</ExpressionType>"
         "<InputSerialization><CSV/></InputSerialization></SelectRequest>",
         "MissingRequiredParameter: OutputSerialization must be provided"},
        {request("SELECT * FROM S3Object", csvIn, csvOut, "<RequestProgress><Enabled>maybe</Enabled></RequestProgress>"),
         "MalformedXML: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
        {request("SELECT FROM", csvIn, csvOut), "ParseSelectFailure"},
    };
    for (const auto& c : cases) {
        std::string got = failure(c.body);
        if (c.want.rfind("MalformedXML: XML syntax", 0) == 0) {
            // The first 24 characters end after "MalformedXML: XML syntax". The offset and wording
            // that follow come from the XML parser and are not compared.
            EXPECT_EQ(got.substr(0, 24), c.want.substr(0, 24)) << c.body;
        } else if (c.want.rfind("MalformedXML: strconv", 0) == 0) {
            EXPECT_EQ(got.substr(0, 12), "MalformedXML") << c.body;
        } else if (c.want == "ParseSelectFailure") {
            // 18 characters cover the code alone; the cause, which words the SQL error, is left
            // out.
            EXPECT_EQ(got.substr(0, 18), c.want) << c.body;
        } else {
            EXPECT_EQ(got, c.want) << c.body;
        }
    }
    auto s = parse(request("SELECT * FROM S3Object", "<CSV/>", "<CSV/>",
                           "<RequestProgress><Enabled>TRUE</Enabled></RequestProgress>"));
    ASSERT_TRUE(s.ok());
    EXPECT_TRUE((*s)->Progress.Enabled);
    // An absent CompressionType is filled in as "none", and the format is taken from the input
    // element that is present.
    EXPECT_EQ((*s)->Input.CompressionType, "none");
    EXPECT_EQ((*s)->Input.format, "csv");
    // The padding alone is as long as the largest request, so the body goes over the limit. This
    // is reported as MalformedXML, not under a size code of its own.
    std::string huge = request(std::string(maxSelectRequestSize, ' ') + "SELECT * FROM S3Object", csvIn, csvOut);
    EXPECT_EQ(failure(huge).substr(0, 12), "MalformedXML");
}

std::string gzipOf(const std::string& s) {
    z_stream zs{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
    EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // compressBound allows for the smaller zlib wrapper. The extra 64 bytes leave room for the
    // gzip one, so a single deflate call can reach Z_STREAM_END.
    std::string out(compressBound(s.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
    zs.avail_in = static_cast<uInt>(s.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

std::string bzip2Of(const std::string& s) {
    // bzip2 asks for one percent plus 600 bytes above the input size, and this gives slightly
    // more. len holds the capacity on entry and the compressed size on return.
    std::string out(s.size() + s.size() / 100 + 700, '\0');
    unsigned len = static_cast<unsigned>(out.size());
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(s.data()), static_cast<unsigned>(s.size()),
                                       9, 0, 0),
              BZ_OK);
    out.resize(len);
    return out;
}

// When parsing or Open fails, answer, taken and closed keep their defaults; calls still lists the
// ranges asked for up to then.
struct run {
    Error openErr;
    testing::answerSummary answer;
    size_t taken = 0;
    bool closed = false;
    std::vector<std::pair<int64_t, int64_t>> calls;
};

// Runs the request over `object` as the handler does.
run select(const std::string& body, const std::string& object, size_t chunk = 1 << 20) {
    run out;
    auto s = parse(body);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.err().Message());
    if (!s.ok()) return out;
    // A borrowed pointer to the reader last handed out. The S3Select owns that reader and must
    // keep it alive past Close, because src->closed is read afterwards.
    pieceReader* src = nullptr;
    out.openErr = (*s)->Open([&](int64_t off, int64_t len) -> Result<std::unique_ptr<io::ReadCloser>> {
        // The range is recorded but not applied: each call gets a reader over the whole object.
        out.calls.emplace_back(off, len);
        auto r = std::make_unique<pieceReader>(object, chunk);
        src = r.get();
        return std::unique_ptr<io::ReadCloser>(std::move(r));
    });
    // Must come before src is used below, since src is still null if Open failed without asking
    // for a range.
    if (out.openErr) return out;
    // Nothing advances this clock, so no timed flush, keep-alive or progress message is due.
    // Records leave when a batch is full or when the stream ends.
    ManualClock clock;
    memoryAnswer answer;
    (*s)->Evaluate(answer, messageTimings{&clock});
    out.answer = testing::summarize(answer.text());
    out.taken = src->taken();
    EXPECT_FALSE((*s)->Close());
    out.closed = src->closed;
    return out;
}

// The quoted city contains a comma, so splitting lines at commas without regard to quotes would
// give a fourth field.
const std::string kPeople = "name,age,city\nana,31,Oslo\nbo,25,\"Rio, BR\"\ncy,40,Lima\n";

TEST(SelectEvaluate, CSVThroughEveryCompression) {
    const std::string in = "<CSV><FileHeaderInfo>USE</FileHeaderInfo></CSV>";
    // CSV fields are text, hence the cast before the numeric comparison.
    const std::string expr = "SELECT s.name, s.city FROM S3Object s WHERE CAST(s.age AS INT) &gt; 30";
    struct Case {
        std::string compression;
        std::string object;
    } cases[] = {{"NONE", kPeople}, {"GZIP", gzipOf(kPeople)}, {"BZIP2", bzip2Of(kPeople)},
                 // Concatenated members read as one stream.
                 {"GZIP", gzipOf(kPeople.substr(0, 20)) + gzipOf(kPeople.substr(20))}};
    for (const auto& c : cases) {
        // The one-byte pieces also split the compression headers and the quoted field.
        for (size_t chunk : {size_t(1), size_t(1 << 20)}) {
            run r = select(request(expr, "<CompressionType>" + c.compression + "</CompressionType>" + in, "<CSV/>"),
                           c.object, chunk);
            ASSERT_FALSE(r.openErr) << c.compression << ": " << r.openErr.Message();
            EXPECT_EQ(r.answer.records, "ana,Oslo\ncy,Lima\n") << c.compression;
            EXPECT_EQ(r.answer.events, (std::vector<std::string>{"Stats", "End"})) << c.compression;
            // A single call for the whole object: offset 0, with -1 meaning no length limit.
            EXPECT_EQ(r.calls, (std::vector<std::pair<int64_t, int64_t>>{{0, -1}}));
            const std::string& stats = r.answer.all.end()[-2].payload;
            // BytesScanned counts the compressed object and BytesProcessed the 53 bytes of plain
            // text. BytesReturned is the output with its delimiters: 9 bytes for "ana,Oslo" and 8
            // for "cy,Lima", 17 in all.
            EXPECT_NE(stats.find("<BytesScanned>" + std::to_string(c.object.size()) + "</BytesScanned><BytesProcessed>" +
                                 std::to_string(kPeople.size()) + "</BytesProcessed><BytesReturned>17<"),
                      std::string::npos)
                << stats;
            EXPECT_TRUE(r.closed);
        }
    }
}

TEST(SelectEvaluate, OutputFormatsAndAggregates) {
    const std::string in = "<CSV><FileHeaderInfo>Use</FileHeaderInfo></CSV>";
    run star = select(request("SELECT * FROM S3Object", in, "<JSON><RecordDelimiter>;</RecordDelimiter></JSON>"),
                      kPeople);
    // Header names become the keys, and ages stay strings because CSV input carries no types.
    EXPECT_EQ(star.answer.records,
              R"({"name":"ana","age":"31","city":"Oslo"};{"name":"bo","age":"25","city":"Rio, BR"};)"
              R"({"name":"cy","age":"40","city":"Lima"};)");
    run projected = select(request("SELECT s.name, s.age FROM S3Object s LIMIT 1", in, "<JSON/>"), kPeople);
    EXPECT_EQ(projected.answer.records, "{\"name\":\"ana\",\"age\":\"31\"}\n");
    run delim = select(request("SELECT s.city, s.name FROM S3Object s",
                               in, "<CSV><FieldDelimiter>|</FieldDelimiter><RecordDelimiter>&#13;&#10;</RecordDelimiter></CSV>"),
                       kPeople);
    // With a bar between the fields, the comma in "Rio, BR" is ordinary text and the quotes
    // disappear. The character references reach the writer as a carriage return and a line feed.
    EXPECT_EQ(delim.answer.records, "Oslo|ana\r\nRio, BR|bo\r\nLima|cy\r\n");
    run count = select(request("SELECT COUNT(*), MAX(CAST(s.age AS INT)) FROM S3Object s", in, "<CSV/>"), kPeople);
    // The aggregates fold all rows into one record. The header line is not counted, so the four
    // lines give 3.
    EXPECT_EQ(count.answer.records, "3,40\n");
    // No matching row: Stats with nothing returned, then End, and no Records message.
    run none = select(request("SELECT * FROM S3Object s WHERE s.name = 'zed'", in, "<CSV/>"), kPeople);
    EXPECT_EQ(none.answer.events, (std::vector<std::string>{"Stats", "End"}));
    ASSERT_EQ(none.answer.all.size(), 2u);
    EXPECT_NE(none.answer.all[0].payload.find("<BytesReturned>0</BytesReturned>"), std::string::npos);
}

TEST(SelectEvaluate, JSONInput) {
    const std::string lines = "{\"b\":1,\"a\":{\"x\":true}}\n{\"b\":2,\"a\":{\"x\":false}}\n";
    const std::string in = "<JSON><Type>LINES</Type></JSON>";
    run star = select(request("SELECT * FROM S3Object", in, "<JSON/>"), lines);
    EXPECT_EQ(star.answer.records, "{\"b\":1,\"a\":{\"x\":true}}\n{\"b\":2,\"a\":{\"x\":false}}\n");
    run where = select(request("SELECT s.b FROM S3Object s WHERE s.a.x = true", in, "<CSV/>"), lines);
    // The path s.a.x reaches into the nested object and compares a boolean, which holds for the
    // first line alone.
    EXPECT_EQ(where.answer.records, "1\n");
    run doc = select(request("SELECT s.b FROM S3Object s", "<JSON><Type>DOCUMENT</Type></JSON>", "<JSON/>"),
                     "{\n \"b\": 1000000\n}");
    // The object spans several lines yet is one record, and 1000000 is written without an
    // exponent.
    EXPECT_EQ(doc.answer.records, "{\"b\":1000000}\n");
    // Nested values cannot be CSV fields; a stray letter after a record ends the stream with the parser's message.
    run nested = select(request("SELECT * FROM S3Object", in, "<CSV/>"), lines);
    // The error replaces Stats and End; a stream does not end with both.
    EXPECT_EQ(nested.answer.events, std::vector<std::string>{"error"});
    EXPECT_EQ(nested.answer.all.back().headers.at(":error-code"), "InternalError");
    EXPECT_EQ(nested.answer.all.back().headers.at(":error-message"), "Cannot marshal unhandled type");
    run stray = select(request("SELECT * FROM S3Object", in, "<JSON/>"), "{\"a\":1} x");
    // The record before the stray letter is complete, so it must reach the client ahead of the
    // error.
    EXPECT_EQ(stray.answer.records, "{\"a\":1}\n");
    EXPECT_EQ(stray.answer.all.back().headers.at(":error-message"),
              "Encountered an error parsing the JSON file. Check the file and try again.");
}

TEST(SelectEvaluate, FailuresBeforeAndDuringTheStream) {
    // A gzip request on an object that is not gzip fails at Open.
    run notGzip = select(request("SELECT * FROM S3Object", "<CompressionType>GZIP</CompressionType><CSV/>", "<CSV/>"),
                         kPeople);
    // Stops here if Open succeeded, because the next line uses the SelectError without checking
    // the pointer.
    ASSERT_TRUE(notGzip.openErr);
    EXPECT_EQ(notGzip.openErr.As<SelectError>()->ErrorCode(), "TruncatedInput");
    // Damage after a good header surfaces inside the stream.
    std::string gz = gzipOf(kPeople);
    // The gzip header takes 10 bytes and the trailer, with checksum and length, the last 8. Damage
    // from byte 12 up to the trailer leaves the header intact, so Open passes. The XOR with a
    // nonzero value changes each byte it touches.
    for (size_t i = 12; i < gz.size() - 8; ++i) gz[i] = static_cast<char>(gz[i] ^ 0x5a);
    run damaged = select(request("SELECT * FROM S3Object", "<CompressionType>GZIP</CompressionType><CSV/>", "<CSV/>"),
                         gz);
    ASSERT_FALSE(damaged.openErr);
    EXPECT_EQ(damaged.answer.events, std::vector<std::string>{"error"});
    EXPECT_EQ(damaged.answer.all.back().headers.at(":error-code"), "InternalError");
    // A Parquet object is read by ranges, its footer first; a damaged one fails at Open.
    run parquet = select(request("SELECT * FROM S3Object", "<Parquet/>", "<CSV/>"), "PAR1 not parquet");
    ASSERT_TRUE(parquet.openErr);
    EXPECT_EQ(parquet.openErr.As<SelectError>()->ErrorCode(), "ParquetParsingError");
    ASSERT_FALSE(parquet.calls.empty());
    // A negative offset counts back from the end of the object, where the footer is.
    EXPECT_LT(parquet.calls[0].first, 0);
    // An unknown column ends the stream after what was sent.
    run missing = select(request("SELECT s.nope FROM S3Object s", "<CSV><FileHeaderInfo>USE</FileHeaderInfo></CSV>",
                                 "<CSV/>"),
                         kPeople);
    // The request parses and opens without trouble; the name is looked up against the header while
    // rows are evaluated, so the error arrives as a message.
    EXPECT_EQ(missing.answer.all.back().headers.at(":error-message"), "column nope not found");
    // An output delimiter that cannot separate fields.
    run badOut = select(request("SELECT * FROM S3Object", "<CSV/>", "<CSV><FieldDelimiter>\"</FieldDelimiter></CSV>"),
                        kPeople);
    // The quote character is accepted when the request is parsed, and the failure shows up in the
    // stream.
    EXPECT_EQ(badOut.answer.all.back().headers.at(":error-code"), "InternalError");
}

TEST(SelectEvaluate, RecordSizeLimits) {
    // An output record of exactly 1 MiB with its delimiter is sent; one byte more ends the stream.
    std::string exact(maxRecordSize - 1, 'a');
    // As input, maxRecordSize letters are still allowed. The newline added on output makes
    // 1,048,577 bytes, so the output check is the one that refuses the record.
    std::string over(maxRecordSize, 'b');
    run r = select(request("SELECT * FROM S3Object", "<CSV/>", "<CSV/>"), "x\n" + exact + "\n" + over + "\ny\n");
    // The row y after the oversized one must not appear, as nothing follows the error.
    EXPECT_EQ(r.answer.records, "x\n" + exact + "\n");
    EXPECT_EQ(r.answer.events, std::vector<std::string>{"error"});
    EXPECT_EQ(r.answer.all.back().headers.at(":error-code"), "OverMaxRecordSize");
    // An input record of 1,048,577 bytes is refused with the same code.
    run in = select(request("SELECT COUNT(*) FROM S3Object", "<CSV/>", "<CSV/>"),
                    "x\n" + std::string(maxRecordSize + 1, 'c') + "\n");
    // COUNT(*) would return just a few bytes, so this refusal has to come from the input side.
    EXPECT_EQ(in.answer.all.back().headers.at(":error-code"), "OverMaxRecordSize");
    EXPECT_EQ(in.answer.all.back().headers.at(":error-message"),
              "The length of a record in the input or result is greater than maxCharsPerRecord of 1 MB.");
}

TEST(SelectEvaluate, LimitStopsReading) {
    std::string many;
    // Gives 3,888,890 bytes, several times the 1,048,576 that the source hands out per read at
    // most.
    for (int i = 0; i < 400000; ++i) many += "row" + std::to_string(i) + "\n";
    run r = select(request("SELECT * FROM S3Object LIMIT 2", "<CSV/>", "<CSV/>"), many);
    EXPECT_EQ(r.answer.records, "row0\nrow1\n");
    EXPECT_EQ(r.answer.events, (std::vector<std::string>{"Stats", "End"}));
    // Half the object is 1,944,445 bytes: one full read stays below that, two would not. Reaching
    // the limit has to stop the input, not merely the output.
    EXPECT_LT(r.taken, many.size() / 2);
}

}  // namespace
}  // namespace vorex::s3select
