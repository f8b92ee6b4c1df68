#include "s3client/error_response.h"

#include <gtest/gtest.h>

namespace vorex::s3client {
namespace {

TEST(ErrorResponse, Text) {
    struct Case {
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
        EXPECT_EQ(Error(ErrorResponseError(c.r)).Message(), c.want);
    }
    EXPECT_EQ(s3ErrorMessage("AuthorizationQueryParametersError"),
              "Error parsing the X-Amz-Credential parameter; the Credential is mal-formed; expecting "
              "\"<YOUR-AKID>/YYYYMMDD/REGION/SERVICE/aws4_request\".");
}

TEST(ErrorResponse, ReadBackFromAnError) {
    ErrorResponse r{"AccessDenied", "no", "b", "k", "id", "host", "r1", 403};
    Error err = ErrorResponseError(r);
    EXPECT_EQ(err.Kind(), "ErrorResponse");
    EXPECT_EQ(ToErrorResponse(err), r);
    EXPECT_EQ(ToErrorResponse(Error::New("other")), ErrorResponse{});
    EXPECT_EQ(ToErrorResponse(Error()), ErrorResponse{});
}

}  // namespace
}  // namespace vorex::s3client
