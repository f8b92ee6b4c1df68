/*
 * Checks how a failed S3 answer becomes an ErrorResponse and how that value is carried inside a
 * general Error. The usual path is that answer() builds a response in memory,
 * httpRespToErrorResponse turns it into an Error, and ToErrorResponse unpacks the fields for
 * comparison. A readable error document in the body decides the result; without one, the status,
 * the bucket and the object name do. Errors raised by the client itself are made by separate
 * constructors and unpacked the same way.
 */
#include "s3client/error_response.h"

#include <gtest/gtest.h>

#include "base/bytes_reader.h"
#include "base/http/client.h"
#include "base/http/header.h"
#include "base/io.h"

namespace vorex::s3client {
namespace {

// The text is chosen in three steps: the response's own message, then the known sentence for its
// code, then a general sentence holding the code. With neither message nor code the last step
// still applies and leaves a blank before the full stop.
TEST(ErrorResponse, Text) {
    struct Case {
        // The rows are filled by position: code, message, bucket, key, request id, host id,
        // region, status. A new field in the middle of the type would shift them.
        ErrorResponse r;
        const char* want;
    } cases[] = {
        {{"NoSuchKey", "own text", "", "", "", "", "", 404}, "own text"},
        {{"NoSuchKey", "", "", "", "", "", "", 404}, "The specified key does not exist."},
        {{"NoSuchBucket", "", "", "", "", "", "", 404}, "The specified bucket does not exist."},
        {{"Teapot", "", "", "", "", "", "", 418}, "Error response code Teapot."},
        {{}, "Error response code ."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorResponseText(c.r), c.want);
        // The same text must come out when the response is wrapped as an Error, which is how
        // callers see it.
        EXPECT_EQ(Error(ErrorResponseError(c.r)).Message(), c.want);
    }
    EXPECT_EQ(s3ErrorMessage("AuthorizationQueryParametersError"),
              "Error parsing the X-Amz-Credential parameter; the Credential is mal-formed; expecting "
              "\"<YOUR-AKID>/YYYYMMDD/REGION/SERVICE/aws4_request\".");
}

TEST(ErrorResponse, ReadBackFromAnError) {
    // Each field has a different value, so a dropped or swapped field makes the comparison fail.
    ErrorResponse r{"AccessDenied", "no", "b", "k", "id", "host", "r1", 403};
    Error err = ErrorResponseError(r);
    EXPECT_EQ(err.Kind(), "ErrorResponse");
    EXPECT_EQ(ToErrorResponse(err), r);
    // An error of another kind and an empty Error both unpack to a default response, so callers
    // can unpack without checking the kind first.
    EXPECT_EQ(ToErrorResponse(Error::New("other")), ErrorResponse{});
    EXPECT_EQ(ToErrorResponse(Error()), ErrorResponse{});
}

http::ClientResponse answer(int status, std::string statusText, std::string body, http::Header h = {}) {
    http::ClientResponse r;
    r.StatusCode = status;
    r.Status = std::move(statusText);
    r.Header = std::move(h);
    // The text is moved into the reader, which the response then owns, so the response can be
    // returned without depending on the argument.
    r.Body = io::NopCloser(std::make_unique<io::StringReader>(std::move(body)));
    return r;
}

// The bodies are empty, so the result rests on status, names and headers. A 404 is read by the
// object name: with "k/o" the key is missing, with an empty name the bucket is.
TEST(HTTPRespToErrorResponse, EmptyBodyFallsBackOnTheStatus) {
    http::Header h;
    h.Set("x-amz-request-id", "REQ123");
    h.Set("x-amz-id-2", "HOST9");
    struct Case {
        int status;
        const char* statusText;
        const char* object;
        // The key is expected for 403, 412 and a 404 with an object, but stays empty for 409 and
        // 500 although "k" is passed in. In the 500 row the status line serves as both code and
        // message.
        ErrorResponse want;
    } cases[] = {
        {404, "404 Not Found", "k/o", {"NoSuchKey", "The specified key does not exist.", "b", "k/o", "REQ123", "HOST9", "", 404}},
        {404, "404 Not Found", "", {"NoSuchBucket", "The specified bucket does not exist.", "b", "", "REQ123", "HOST9", "", 404}},
        {403, "403 Forbidden", "k", {"AccessDenied", "Access Denied.", "b", "k", "REQ123", "HOST9", "", 403}},
        {409, "409 Conflict", "k", {"Conflict", "Bucket not empty.", "b", "", "REQ123", "HOST9", "", 409}},
        {412, "412 Precondition Failed", "k",
         {"PreconditionFailed", "At least one of the pre-conditions you specified did not hold", "b", "k", "REQ123",
          "HOST9", "", 412}},
        {500, "500 Internal Server Error", "k",
         {"500 Internal Server Error", "500 Internal Server Error", "b", "", "REQ123", "HOST9", "", 500}},
    };
    for (const auto& c : cases) {
        // A new response for each case, since a body is a stream that can be read just once. The
        // headers are copied in, so h stays usable.
        auto resp = answer(c.status, c.statusText, "", h);
        Error err = httpRespToErrorResponse(&resp, "b", c.object);
        // Checks the kind first, because an error of another kind would unpack to an empty
        // response and hide the real cause.
        ASSERT_TRUE(err.As<ErrorResponseError>()) << c.status;
        EXPECT_EQ(ToErrorResponse(err), c.want) << c.status << " " << c.object;
    }
}

TEST(HTTPRespToErrorResponse, NotAnErrorDocumentFallsBack) {
    // Three ways to miss an error document: no XML, well-formed XML with another root, and an
    // Error element that is cut off. The code X must not leak out of the last two; the 404 with an
    // object gives NoSuchKey.
    for (const char* body : {"not xml at all", "<Other><Code>X</Code></Other>", "<Error><Code>X</Code>"}) {
        auto resp = answer(404, "404 Not Found", body);
        EXPECT_EQ(ToErrorResponse(httpRespToErrorResponse(&resp, "b", "o")).Code, "NoSuchKey") << body;
    }
}

// The status alone would give NoSuchKey for bucket b and object o. The document replaces code,
// message and names, while the status number 404 is kept.
TEST(HTTPRespToErrorResponse, DocumentWinsOverStatus) {
    http::Header h;
    h.Set("x-amz-request-id", "from-header");
    h.Set("x-amz-bucket-region", "eu-west-1");
    auto resp = answer(404, "404 Not Found",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>SlowDown</Code>"
                       "<Message>easy</Message><BucketName>bb</BucketName><Key>kk</Key>"
                       "<RequestId>doc-id</RequestId><HostId>hid</HostId></Error>",
                       h);
    // The request id is in both places and the document's "doc-id" wins over "from-header". The
    // region is missing from the document, so it is taken from the header.
    EXPECT_EQ(ToErrorResponse(httpRespToErrorResponse(&resp, "b", "o")),
              (ErrorResponse{"SlowDown", "easy", "bb", "kk", "doc-id", "hid", "eu-west-1", 404}));
}

// For this code the server's message "m" is replaced by one naming the region from the header, so
// the caller learns which region to use.
TEST(HTTPRespToErrorResponse, InvalidRegionNamesTheExpectedRegion) {
    http::Header h;
    h.Set("x-amz-bucket-region", "eu-west-1");
    auto resp = answer(400, "400 Bad Request", "<Error><Code>InvalidRegion</Code><Message>m</Message></Error>", h);
    ErrorResponse r = ToErrorResponse(httpRespToErrorResponse(&resp, "b", ""));
    EXPECT_EQ(r.Region, "eu-west-1");
    EXPECT_EQ(r.Message, "Region does not match, expecting region \u2018eu-west-1\u2019.");
}

TEST(HTTPRespToErrorResponse, NoAnswerIsAnArgumentError) {
    // A null response must not be dereferenced. It gives a client-made error with status 400 and a
    // fixed request id, and the names b and o do not turn it into a missing key.
    ErrorResponse r = ToErrorResponse(httpRespToErrorResponse(nullptr, "b", "o"));
    EXPECT_EQ(r.Code, "InvalidArgument");
    EXPECT_EQ(r.StatusCode, 400);
    EXPECT_EQ(r.RequestID, "vorex");
    // Only the start of the message is fixed here, so the wording after it may change.
    EXPECT_TRUE(r.Message.starts_with("Response is empty."));
}

TEST(HTTPRespToErrorResponse, OversizedBodyIsNotHeldWhole) {
    // A document past the bound is cut, fails to decode and falls back.
    std::string body = "<Error><Code>SlowDown</Code><Message>" +
                       std::string(static_cast<size_t>(maxErrorResponseBody), 'x') + "</Message></Error>";
    auto resp = answer(503, "503 Service Unavailable", body);
    // Status 503 has no code of its own in the fallback, so the status line is used. Seeing
    // SlowDown here would mean the body was read beyond the bound.
    EXPECT_EQ(ToErrorResponse(httpRespToErrorResponse(&resp, "b", "o")).Code, "503 Service Unavailable");
}

TEST(ErrorResponse, Constructors) {
    struct Case {
        Error err;
        // The two general constructors set the request id to "vorex"; those that name a bucket
        // leave it empty. The status is 400 except for an unsupported call, which is 501. Sizes
        // are printed as signed numbers, so -2 appears as it was passed.
        ErrorResponse want;
    } cases[] = {
        {ErrInvalidArgument("bad"), {"InvalidArgument", "bad", "", "", "vorex", "", "", 400}},
        {ErrAPINotSupported("nope"), {"APINotSupported", "nope", "", "", "vorex", "", "", 501}},
        {ErrTransferAccelerationBucket("a.b"),
         {"InvalidArgument",
          "The name of the bucket used for Transfer Acceleration must be DNS-compliant and must not contain periods "
          "\u2018.\u2019.",
          "a.b", "", "", "", "", 400}},
        {ErrEntityTooLarge(10, 5, "b", "o"),
         {"EntityTooLarge",
          "Your proposed upload size \u201810\u2019 exceeds the maximum allowed object size \u20185\u2019 for single "
          "PUT operation.",
          "b", "o", "", "", "", 400}},
        {ErrEntityTooSmall(-2, "b", "o"),
         {"EntityTooSmall",
          "Your proposed upload size \u2018-2\u2019 is below the minimum allowed object size \u20180B\u2019 for "
          "single PUT operation.",
          "b", "o", "", "", "", 400}},
        {ErrUnexpectedEOF(3, 4, "b", "o"),
         {"UnexpectedEOF", "Data read \u20183\u2019 is not equal to the size \u20184\u2019 of the input Reader.", "b",
          "o", "", "", "", 400}},
    };
    for (const auto& c : cases) EXPECT_EQ(ToErrorResponse(c.err), c.want) << c.want.Code;
    EXPECT_EQ(ErrInvalidArgument("bad").Message(), "bad");
    // With an empty message, the sentence comes from the table of known codes.
    EXPECT_EQ(Error(ErrorResponseError({"NoSuchBucketPolicy", "", "", "", "", "", "", 404})).Message(),
              "The bucket policy does not exist");
}

}  // namespace
}  // namespace vorex::s3client
