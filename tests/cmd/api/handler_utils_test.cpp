/*
 * Checks the small helpers that turn a request into handler input: the region named in a
 * bucket-creation body, the copy directive, the path split, the metadata map, the fields and file
 * of a posted form, and the strings built for answers. Each test hands a helper literal input and
 * compares the whole result, so most cases need no server. The exception is the location parser,
 * which reads the process-wide serverRegion; its tests store a region first and clear it at the
 * end. The form tests also depend on reader lifetimes, because a file part is read only after the
 * form has been extracted.
 */
#include "cmd/api/handler_utils.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/bytes_reader.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "cmd/api/request_auth.h"
#include "cmd/objectlayer/object_api_datatypes.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/util/fake_response_writer.h"
#include "cmd/util/http_trace.h"
#include "cmd/util/server_values.h"

namespace vorex {
namespace {

using utiltest::bodyRequest;

TEST(ParseLocationConstraint, BodiesAndRegions) {
    // The parser falls back on this value when the request names no location, so the expected
    // "us-east-1" below comes from here and not from a body.
    serverRegion.Store("us-east-1");
    struct Case {
        std::string name, body;
        int64_t length;
        std::string wantLocation;
        APIErrorCode wantCode;
    };
    const std::string withNS =
        R"(<CreateBucketConfiguration xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)"
        R"(<LocationConstraint>eu-west-1</LocationConstraint></CreateBucketConfiguration>)";
    // A length of 0 means no document was sent and yields the server's region. A length of -1
    // means unknown, so the body goes to the XML parser, and the same empty text is then
    // malformed.
    const std::vector<Case> cases = {
        {"empty body, length 0", "", 0, "us-east-1", ErrNone},
        {"invalid body, length 10", "not xml!!!", 10, "", ErrMalformedXML},
        {"empty body of unknown length", "", -1, "", ErrMalformedXML},
        {"location", withNS, static_cast<int64_t>(withNS.size()), "eu-west-1", ErrNone},
        {"no location", "<CreateBucketConfiguration/>", -1, "us-east-1", ErrNone},
        {"other document", "<Other/>", 8, "", ErrMalformedXML},
    };
    for (const auto& c : cases) {
        auto r = bodyRequest(c.body, c.length);
        auto got = parseLocationConstraint(r);
        EXPECT_EQ(got.location, c.wantLocation) << c.name;
        EXPECT_EQ(got.code, c.wantCode) << c.name;
    }
    serverRegion.Store("");
}

TEST(ParseLocationConstraint, BodyIsBoundedByTheParserItself) {
    serverRegion.Store("us-east-1");
    const std::string config =
        "<CreateBucketConfiguration><LocationConstraint>us-east-1</LocationConstraint></CreateBucketConfiguration>";
    // Blanks after the root element are legal XML, so the padded document still parses and its
    // size is the only thing that changes. One more blank puts overBound exactly one byte past
    // createBucketBodyMax.
    const std::string atBound = config + std::string(createBucketBodyMax - config.size(), ' ');
    const std::string overBound = atBound + " ";
    struct Case {
        std::string name, body;
        int64_t length;
        APIErrorCode want;
    };
    // The bound is applied both to the bytes read and to the announced length. The last two cases
    // send the short, valid config, so only the announced number can cause the refusal; 5 << 40
    // also does not fit in 32 bits.
    const std::vector<Case> cases = {
        {"at the bound", atBound, static_cast<int64_t>(atBound.size()), ErrNone},
        {"at the bound, unknown length", atBound, -1, ErrNone},
        {"over the bound, unknown length", overBound, -1, ErrMalformedXML},
        {"over the bound announced", config, createBucketBodyMax + 1, ErrMalformedXML},
        {"huge length announced", config, int64_t{5} << 40, ErrMalformedXML},
    };
    for (const auto& c : cases) {
        auto r = bodyRequest(c.body, c.length);
        auto got = parseLocationConstraint(r);
        EXPECT_EQ(got.code, c.want) << c.name;
        if (c.want == ErrNone) {
            EXPECT_EQ(got.location, "us-east-1") << c.name;
        }
    }
    serverRegion.Store("");
}

TEST(MetadataDirective, OnlyExactCopyOrReplace) {
    struct Case {
        const char* value;  // null: no header
        bool valid;
    };
    // The comparison is case-sensitive, and a header that is present but empty is invalid, unlike
    // one that is absent.
    const std::vector<Case> cases = {{nullptr, true}, {"COPY", true}, {"REPLACE", true},
                                     {"copy", false}, {"", false},    {"MOVE", false}};
    for (const auto& c : cases) {
        http::Header h;
        if (c.value) h.Set("X-Amz-Metadata-Directive", c.value);
        EXPECT_EQ(isMetadataDirectiveValid(h), c.valid) << (c.value ? c.value : "(none)");
    }
}

TEST(Path2BucketAndObject, SplitsAtTheFirstSlash) {
    EXPECT_EQ(path2BucketAndObject("/b/o/x"), (BucketAndObject{"b", "o/x"}));
    EXPECT_EQ(path2BucketAndObject("b"), (BucketAndObject{"b", ""}));
    EXPECT_EQ(path2BucketAndObject("/b/"), (BucketAndObject{"b", ""}));
    EXPECT_EQ(path2BucketAndObject(""), (BucketAndObject{"", ""}));
}

TEST(ExtractMetadata, HeadersQueriesAndDefaults) {
    http::Request r;
    // The query is percent-decoded, so text%2Fplain would become text/plain if the header did not
    // win. The parameter "other" matches no metadata name and is dropped, as is the Authorization
    // header.
    r.URL.RawQuery = "x-amz-meta-colour=green&cache-control=no-cache&Content-Type=text%2Fplain&other=1";
    r.Header.Add("X-Amz-Meta-Fruit", "red");
    r.Header.Add("X-Amz-Meta-Fruit", "blue");
    r.Header.Set("X-Vorex-Meta-Origin", "lab");
    r.Header.Set("Content-Type", "image/png");  // overrides the query's
    r.Header.Set("Expires", "tomorrow");
    r.Header.Set("Authorization", "not metadata");
    auto md = extractMetadata(Context::Background(), r);
    ASSERT_TRUE(md.ok());
    // Repeated headers are joined with a comma in the order they were added. Prefixed names keep
    // the spelling of their source, hence x-amz-meta-colour from the query beside X-Amz-Meta-Fruit
    // from the header, while the standard names come out in lower case.
    const std::map<std::string, std::string> want = {
        {"X-Amz-Meta-Fruit", "red,blue"}, {"X-Vorex-Meta-Origin", "lab"}, {"x-amz-meta-colour", "green"},
        {"cache-control", "no-cache"},    {"content-type", "image/png"},  {"expires", "tomorrow"},
    };
    EXPECT_EQ(*md, want);

    // With no headers and no query the map is still not empty, because a content type is filled
    // in.
    http::Request bare;
    auto md2 = extractMetadata(Context::Background(), bare);
    ASSERT_TRUE(md2.ok());
    EXPECT_EQ(*md2, (std::map<std::string, std::string>{{"content-type", "application/octet-stream"}}));

    std::map<std::string, std::string> target;
    EXPECT_EQ(extractMetadataFromMap(Context::Background(), nullptr, target), errInvalidArguments);
}

TEST(TrimAwsChunkedContentEncoding, DropsExactElements) {
    EXPECT_EQ(trimAwsChunkedContentEncoding("aws-chunked,gzip"), "gzip");
    EXPECT_EQ(trimAwsChunkedContentEncoding("aws-chunked"), "");
    EXPECT_EQ(trimAwsChunkedContentEncoding(""), "");
    // Elements are split at commas without trimming, so " aws-chunked" with its leading blank is a
    // different element and the value comes back unchanged.
    EXPECT_EQ(trimAwsChunkedContentEncoding("gzip, aws-chunked"), "gzip, aws-chunked");
}

TEST(ValidateFormFieldSize, LimitIsOneMebibyteOnTheFirstValue) {
    http::Header h;
    // The limit is inclusive: exactly maxFormFieldSize bytes pass, and the signature field set
    // further down fails with one byte more.
    h.Set("Policy", std::string(maxFormFieldSize, 'a'));
    h.Add("Policy", std::string(maxFormFieldSize + 5, 'b'));  // only the first value counts
    EXPECT_FALSE(validateFormFieldSize(Context::Background(), h));
    h.Set("X-Amz-Signature", std::string(maxFormFieldSize + 1, 'c'));
    Error err = validateFormFieldSize(Context::Background(), h);
    EXPECT_EQ(err, errDataLargerThanExpected);
    EXPECT_EQ(err.Message(), "Data size larger than expected");
}

std::string readAll(io::Reader& r) {
    auto data = io::ReadAll(r);
    EXPECT_TRUE(data.ok());
    return std::string(data->begin(), data->end());
}

TEST(ExtractPostPolicyFormValues, FileAsTextField) {
    http::MultipartForm form;
    // The values of the text field are concatenated, 3 + 2 bytes, which is why the size is known
    // to be 5 and no file name exists.
    form.Values["file"] = {"hel", "lo"};
    form.Values["key"] = {"a.txt"};
    auto got = extractPostPolicyFormValues(Context::Background(), std::move(form));
    ASSERT_FALSE(got.err);
    ASSERT_NE(got.reader, nullptr);
    EXPECT_EQ(got.fileSize, 5);
    EXPECT_EQ(got.fileName, "");
    EXPECT_EQ(readAll(*got.reader), "hello");
    EXPECT_EQ(got.formValues.Get("Key"), "a.txt");
}

// Parses a two-part form up to its file part. The body, source and multipart reader are static
// because the file's bytes are read from them after this function has returned. Each call replaces
// all three, so a file from an earlier call must be read out first.
http::MultipartForm formWithFile(const std::string& partName) {
    static std::string body;
    body =
        "--XX\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\nobj\r\n"
        "--XX\r\nContent-Disposition: form-data; name=\"" +
        partName +
        "\"; filename=\"dir/photo.jpg\"\r\n\r\nJPEGDATA\r\n"
        "--XX--\r\n";
    static std::unique_ptr<io::StringReader> src;
    static std::unique_ptr<http::MultipartReader> mr;
    src = std::make_unique<io::StringReader>(body);
    mr = std::make_unique<http::MultipartReader>(*src, "XX");
    auto form = http::ReadFormUntilFile(*mr);
    EXPECT_TRUE(form.ok());
    return std::move(*form);
}

TEST(ExtractPostPolicyFormValues, FilePart) {
    auto got = extractPostPolicyFormValues(Context::Background(), formWithFile("file"));
    ASSERT_FALSE(got.err);
    ASSERT_NE(got.reader, nullptr);
    EXPECT_EQ(got.fileName, "photo.jpg");
    // A file part is streamed, so its size is not known yet and is given as -1. The name loses its
    // directory: dir/photo.jpg becomes photo.jpg.
    EXPECT_EQ(got.fileSize, -1);
    EXPECT_EQ(readAll(*got.reader), "JPEGDATA");
    EXPECT_EQ(got.formValues.Get("Key"), "obj");

    auto other = extractPostPolicyFormValues(Context::Background(), formWithFile("upload"));
    EXPECT_FALSE(other.err);
    EXPECT_EQ(other.reader, nullptr);  // the caller answers that one file must be sent
    EXPECT_EQ(other.fileSize, 0);

    http::MultipartForm big;
    big.Values["policy"] = {std::string(maxFormFieldSize + 1, 'p')};
    EXPECT_EQ(extractPostPolicyFormValues(Context::Background(), std::move(big)).err,
              errDataLargerThanExpected);
}

TEST(GetRedirectPostRawQuery, SortedFormEncoding) {
    ObjectInfo oi;
    oi.Bucket = "photos";
    oi.Name = "a b/c.jpg";
    oi.ETag = "abc";
    // The ETag is wrapped in quotes before encoding, giving %22abc%22. Form encoding writes the
    // blank as + and the slash as %2F.
    EXPECT_EQ(getRedirectPostRawQuery(oi), "bucket=photos&etag=%22abc%22&key=a+b%2Fc.jpg");
}

TEST(ExtractRespElements, FromTheAnswerHeaders) {
    utiltest::FakeResponseWriter w;
    // Headers that are not set give empty strings; both entries exist in the map either way.
    EXPECT_EQ(extractRespElements(w),
              (std::map<std::string, std::string>{{"content-length", ""}, {"requestId", ""}}));
    w.Header().Set("X-Amz-Request-Id", "ABC");
    w.Header().Set("Content-Length", "12");
    EXPECT_EQ(extractRespElements(w),
              (std::map<std::string, std::string>{{"content-length", "12"}, {"requestId", "ABC"}}));
}

}  // namespace
}  // namespace vorex
