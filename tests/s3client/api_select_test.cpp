// The client's Select request and the decoding of its event stream, over
// messages framed here and answers of the scripted stand-in.
#include <gtest/gtest.h>

#include <string>

#include "base/bytes_reader.h"
#include "s3client/api.h"
#include "s3client/api_select.h"
#include "s3client/error_response.h"
#include "s3client/event_stream.h"
#include "s3client/s3client_test_env.h"

namespace vorex::s3client {
namespace {

using namespace testing;

struct Drained {
    std::string data;
    Error err;
};

// Bytes are appended before the error is looked at, so data delivered together with an error still
// counts. The loop is bounded: a decoder that never reports an end yields the error "no end",
// which fails a check for ErrEOF instead of hanging the test.
Drained esDrain(io::Reader& r) {
    Drained out;
    uint8_t buf[7];  // small, so that payloads arrive over several reads
    for (int i = 0; i < 100000; i++) {
        auto got = r.Read(buf);
        out.data.append(reinterpret_cast<const char*>(buf), got.n);
        if (got.err) {
            out.err = got.err;
            return out;
        }
    }
    out.err = Error::New("no end");
    return out;
}

TEST(EventStreamDecoder, RecordsInOrderThenStatsThenEnd) {
    // The Cont event between the two records adds nothing to the data, and the text after the end
    // message must stay out of it. esStats takes scanned, processed and returned bytes in that
    // order, as the three checks below show.
    io::StringReader body(esRecords("a,b\n") + esMessage({{":message-type", "event"}, {":event-type", "Cont"}}, "") +
                          esRecords("c,d\n") + esStats(10, 9, 8) + esEnd() + "trailing bytes are never read");
    eventStreamDecoder d(body);
    auto out = esDrain(d);
    EXPECT_EQ(out.data, "a,b\nc,d\n");
    EXPECT_EQ(out.err, io::ErrEOF);
    EXPECT_EQ(d.Stats().BytesScanned, 10);
    EXPECT_EQ(d.Stats().BytesProcessed, 9);
    EXPECT_EQ(d.Stats().BytesReturned, 8);
    // The error is kept.
    uint8_t b[4];
    // A further read repeats the end instead of going on to the trailing bytes in the body.
    EXPECT_EQ(d.Read(b).err, io::ErrEOF);
}

// Each stream breaks at a different place. The records decoded before the break must still reach
// the caller, followed by an error that names the cause.
TEST(EventStreamDecoder, FailuresAfterTheRecordsBeforeThem) {
    // A message opens with two 4-byte lengths and then the CRC over them. Joining bytes 0 to 7,
    // four foreign bytes and the rest from byte 12 on therefore spoils the prelude CRC alone, and
    // the error quotes those four bytes as 0xDEADBEEF.
    std::string bad = esRecords("x");
    struct Case {
        const char* name;
        std::string stream;
        std::string data;
        std::string err;
    } cases[] = {
        {"prelude crc", esRecords("ok") + bad.substr(0, 8) + "\xde\xad\xbe\xef" + bad.substr(12), "ok",
         "Checksum Mismatch, MessageCRC of 0xDEADBEEF does not equal expected CRC of 0x"},
        {"message crc", esMessage({{":message-type", "event"}, {":event-type", "Records"}}, "abc", false, true), "abc",
         "Checksum Mismatch, MessageCRC of 0x"},
        {"error message",
         esRecords("r") + esMessage({{":message-type", "error"}, {":error-code", "C"}, {":error-message", "M"}}, ""),
         "r", "C:\"M\""},
        {"stats content type", esStats(1, 2, 3, "application/octet-stream"), "",
         "Unexpected content-type application/octet-stream sent for event-type Stats"},
        {"progress content type", esStats(1, 2, 3, "text/plain", "Progress"), "",
         "Unexpected content-type text/plain sent for event-type Progress"},
        {"stats not xml", esMessage({{":message-type", "event"}, {":event-type", "Stats"}, {":content-type", "text/xml"}}, "<a"),
         "", "XML syntax error"},
        {"cut in the headers", esRecords("abcdef").substr(0, 60), "", "unexpected EOF"},
        {"cut in a payload", esRecords("abcdef").substr(0, esRecords("abcdef").size() - 8), "ab", "unexpected EOF"},
        {"cut in a prelude", esRecords("z") + std::string(2, '\0'), "z", "unexpected EOF"},
    };
    for (const auto& c : cases) {
        io::StringReader body(c.stream);
        eventStreamDecoder d(body);
        auto out = esDrain(d);
        // Only a prefix is asked for, because payload bytes can be handed out before the message
        // turns out to be broken. In the payload cut, dropping 8 bytes removes the 4-byte message
        // CRC and "cdef", which leaves "ab".
        EXPECT_TRUE(out.data.starts_with(c.data)) << c.name << ": " << out.data;
        // A stream cut short must not look like a normal end, or a caller would take partial
        // results for the full answer.
        EXPECT_TRUE(out.err && out.err != io::ErrEOF) << c.name;
        EXPECT_NE(out.err.Message().find(c.err), std::string::npos) << c.name << ": " << out.err.Message();
    }
}

TEST(EventStreamDecoder, HeaderNamesAndOddMessages) {
    // Names match in any case, with or without the leading colon; a message
    // without headers is neither event nor error, its payload skipped whole;
    // an answer that ends between messages ends the stream.
    io::StringReader body(esMessage({}, "ignored payload") +
                          esMessage({{"Message-Type", "event"}, {"EVENT-TYPE", "Records"}}, "one") +
                          esStats(5, 6, 7, "text/xml", "Progress"));
    eventStreamDecoder d(body);
    auto out = esDrain(d);
    EXPECT_EQ(out.data, "one") << out.err.Message();
    EXPECT_EQ(out.err, io::ErrEOF);
    // Progress and Stats messages fill separate counters, so the 7 from the Progress message must
    // not show up in Stats.
    EXPECT_EQ(d.Progress().BytesReturned, 7);
    EXPECT_EQ(d.Stats().BytesReturned, 0);
}

TEST(EventStreamDecoder, LengthsThatCannotHoldTheirPartsAreRefused) {
    // A total length below headers + 16 would wrap the payload length.
    std::string m;
    // The total is 16 and the headers claim 100 bytes, so the payload would come to 16 - 100 - 16
    // = -100, a huge number in unsigned arithmetic.
    esPut32(m, 16);
    esPut32(m, 100);
    // The CRC matches the lengths, so the refusal comes from the length check and not from a
    // checksum mismatch.
    esPut32(m, esCRC(m));
    // Enough bytes follow to fill the claimed 100 bytes of headers, so the stream does not simply
    // end early.
    m += std::string(200, 'h');
    io::StringReader body(m);
    eventStreamDecoder d(body);
    auto out = esDrain(d);
    EXPECT_NE(out.err.Message().find("cannot hold 100 bytes of headers"), std::string::npos) << out.err.Message();

    std::string big;
    // These two lengths agree with each other: the total exceeds the headers by 0xF0, or 240,
    // which leaves room for the 16 bytes of framing. Only the size limit can refuse them, and it
    // must do so from the prelude, since no bytes follow.
    esPut32(big, 0xFFFFFFF0u);
    esPut32(big, 0xFFFFFF00u);
    esPut32(big, esCRC(big));
    io::StringReader body2(big);
    eventStreamDecoder d2(body2);
    out = esDrain(d2);
    EXPECT_NE(out.err.Message().find("exceed the limit"), std::string::npos) << out.err.Message();
}

TEST(SelectObjectContent, RequestDocumentQueryAndStream) {
    std::string stream = esRecords("1\n") + esRecords("2\n") + esStats(3, 3, 4) + esEnd();
    // The script answers by target: location lookups get a region, a key containing "obj" gets the
    // event stream, and other requests, such as the one for "other" at the end, get a 400.
    FakeS3 fake([&](const Seen& s, int) {
        if (s.target.find("?location=") != std::string::npos) return Answer{200, kLocationUSEast, {}};
        if (s.target.find("obj") != std::string::npos) return Answer{200, stream, {}};
        return Answer{400, errorDoc("InvalidRequest"), {}};
    });
    InstantClock clock;
    auto c = clientOf(fake.addr(), false, clock);
    SelectObjectOptions o;
    o.Expression = "select * from S3Object s where s.a < 3";
    o.ExpressionType = "SQL";
    CSVInputOptions csv;
    csv.FileHeaderInfo = "USE";
    csv.RecordDelimiter = "\n";
    csv.FieldDelimiter = ",";
    o.InputSerialization.CSV = csv;
    o.OutputSerialization.JSON = JSONOutputOptions{.RecordDelimiter = "\n"};
    auto r = c->SelectObjectContent(Context::Background(), "bucket", "obj", o);
    ASSERT_TRUE(r.ok()) << r.err().Message();
    auto out = esDrain(**r);
    EXPECT_EQ(out.data, "1\n2\n");
    EXPECT_EQ(out.err, io::ErrEOF);
    EXPECT_EQ((*r)->Stats().BytesReturned, 4);
    EXPECT_FALSE((*r)->Close());
    uint8_t b[1];
    // After Close a read reports the closed pipe, even though the stream had already ended with
    // ErrEOF.
    EXPECT_EQ((*r)->Read(b).err, io::ErrClosedPipe);

    auto ops = fake.operations();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].method, "POST");
    EXPECT_EQ(ops[0].target, "/bucket/obj?select=&select-type=2");
    // The whole body is compared, so element order matters as well. The "<" in the expression and
    // the newlines in the delimiters must be escaped. CompressionType and RequestProgress are
    // written although the options leave them unset, while CSV fields that were not set are left
    // out.
    EXPECT_EQ(ops[0].body,
              "<SelectObjectContentRequest><Expression>select * from S3Object s where s.a &lt; 3</Expression>"
              "<ExpressionType>SQL</ExpressionType><InputSerialization><CompressionType></CompressionType>"
              "<CSV><FileHeaderInfo>USE</FileHeaderInfo><RecordDelimiter>&#xA;</RecordDelimiter>"
              "<FieldDelimiter>,</FieldDelimiter></CSV></InputSerialization><OutputSerialization><JSON>"
              "<RecordDelimiter>&#xA;</RecordDelimiter></JSON></OutputSerialization>"
              "<RequestProgress><Enabled>false</Enabled></RequestProgress></SelectObjectContentRequest>");
    EXPECT_FALSE(ops[0].header.Get("Content-Md5").empty());

    // A refused request starts no stream.
    auto refused = c->SelectObjectContent(Context::Background(), "bucket", "other", o);
    // The error comes from the call itself, with code and status taken from the answer, so a
    // caller need not read a stream to learn of the refusal.
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(ToErrorResponse(refused.err()).Code, "InvalidRequest");
    EXPECT_EQ(ToErrorResponse(refused.err()).StatusCode, 400);
}

}  // namespace
}  // namespace vorex::s3client
