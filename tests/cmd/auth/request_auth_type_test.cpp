/*
 * Runs a table of requests through getRequestAuthType and pins which kind wins when one request
 * carries the marks of several. Each row describes its request with chained Req setters, and the
 * loop turns that into an http::Request with makeRequest before asking. The rows fix an order that
 * callers depend on: a V2 header beats a presigned V4 query, a presigned V2 query beats a V4
 * header, and an STS action gives way to a V4 header but not to an unknown one.
 */
#include "cmd/auth/request_auth_type.h"

#include <gtest/gtest.h>

#include <string>

#include "cmd/auth/auth_request_test_util.h"

namespace vorex {
namespace {

using namespace authtest;


TEST(GetRequestAuthType, Kinds) {
    using enum authType;
    struct Case {
        std::string name;
        Req req;
        authType want;
    };
    // An Authorization header that fits no scheme gives authUnknown, even when empty, while no
    // header at all gives authAnonymous. The V2 test goes by the prefix "AWS", so AWS4-HMAC-SHA512
    // lands there. Streaming needs PUT and the exact marker, but no header. Query names are
    // compared after decoding and by case: %43 is C, so X-Amz-%43redential counts and
    // x-amz-credential does not.
    const Case cases[] = {
        {"nothing", {}, authAnonymous},
        {"empty Authorization", Req().Authorization(""), authUnknown},
        {"unknown scheme", Req().Authorization("Digest x"), authUnknown},
        {"V2 header", Req().Authorization(v2), authSignedV2},
        {"V2 header beats presigned V4", Req().Query("X-Amz-Credential=x").Authorization(v2), authSignedV2},
        {"exactly AWS", Req().Authorization("AWS"), authSignedV2},
        {"AWS4 with another algorithm", Req().Authorization("AWS4-HMAC-SHA512 x"), authSignedV2},
        {"lower-case V4 algorithm", Req().Authorization("aws4-hmac-sha256 x"), authUnknown},
        {"V4 header", Req().Authorization(v4), authSignedV4},
        {"presigned V2 beats V4 header", Req().Query("AWSAccessKeyId=AK&Signature=s").Authorization(v4),
         authPresignedV2},
        {"presigned V2, empty value", Req().Query("AWSAccessKeyId"), authPresignedV2},
        {"streaming PUT, V2 header", Req().Method("PUT").Authorization(v2).ContentSHA256(streaming),
         authSignedV2},
        {"streaming PUT, V4 header", Req().Method("PUT").Authorization(v4).ContentSHA256(streaming),
         authStreamingSignedV4},
        {"streaming POST, V4 header", Req().Method("POST").Authorization(v4).ContentSHA256(streaming),
         authSignedV4},
        {"streaming marker with a suffix", Req().Method("PUT").Authorization(v4).ContentSHA256(streaming + "X"),
         authSignedV4},
        {"streaming PUT, no header", Req().Method("PUT").ContentSHA256(streaming), authStreamingSignedV4},
        {"presigned V4", Req().Query("X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AK%2F20240506"),
         authPresignedV4},
        {"presigned V4, encoded name", Req().Query("X-Amz-%43redential=x"), authPresignedV4},
        {"lower-case x-amz-credential", Req().Query("x-amz-credential=x"), authAnonymous},
        {"Bearer", Req().Authorization("Bearer abc"), authWebToken},
        {"Bearer alone", Req().Authorization("Bearer"), authWebToken},
        {"lower-case bearer", Req().Authorization("bearer abc"), authUnknown},
        {"POST form", Req().Method("POST").ContentType("multipart/form-data; boundary=xyz"), authPostPolicy},
        {"PUT form", Req().Method("PUT").ContentType("multipart/form-data; boundary=xyz"), authAnonymous},
        {"POST form with a token", Req().Method("POST").Authorization("Bearer t").ContentType("multipart/form-data"),
         authWebToken},
        {"STS", Req().Query("Action=AssumeRoleWithWebIdentity"), authSTS},
        {"STS, empty action", Req().Query("Action="), authSTS},
        {"STS query with V4 header", Req().Query("Action=AssumeRole").Authorization(v4), authSignedV4},
        {"STS query with unknown header", Req().Query("Action=AssumeRole").Authorization("x"), authSTS},
        {"lower-case action", Req().Query("action=AssumeRole"), authAnonymous},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The request is built anew for each row, so nothing that one classification leaves behind
        // can reach the next.
        http::Request r = makeRequest(c.req);
        EXPECT_EQ(getRequestAuthType(r), c.want);
        EXPECT_EQ(getRequestAuthType(r), c.want);  // asking twice changes nothing
    }
}

}  // namespace
}  // namespace vorex
