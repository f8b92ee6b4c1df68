/*
 * Pins down how errors turn into what a browser sees, in three forms. The table checks the code,
 * description and status of the mapped API error. The JSON form for RPC answers may put a bucket
 * or key name into the message, and the plain HTTP form sends the status with the description as
 * its body.
 */
#include "cmd/web/web_errors.h"

#include <gtest/gtest.h>

#include "cmd/auth/web_token.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/util/fake_response_writer.h"
#include "pkg/auth/credentials.h"

namespace vorex {
namespace {

TEST(WebErrors, MappingTable) {
    struct Case {
        Error err;
        std::string code;
        std::string description;
        int status;
    };
    // Some rows share a code but not a text: a short secret key is AccessDenied like a failed
    // login, yet keeps its own message. The last row likewise keeps its own text under
    // InternalError and 500, whereas a lost write quorum gets the general one.
    const Case cases[] = {
        {errServerNotInitialized, "XVorexServerNotInitialized", "Server not initialized, please try again", 503},
        {errAuthenticationFailed, "AccessDenied", "Authentication failed, check your access credentials", 403},
        {auth::errSecretKeyTooShort, "AccessDenied", "secret key must be minimum 8 or more characters long", 403},
        {errDataSizeUnspecified, "InvalidRequest", "Data size is unspecified", 400},
        {errChangingCredentialsNotAllowed, "MethodNotAllowed", "Changing access key and secret key not allowed", 405},
        {errBucketNotValid, "InvalidBucketName", "The specified bucket is not valid", 400},
        {errInvalidArguments, "InvalidArgument", "Invalid arguments specified", 400},
        {errMethodIsNotAllowed, "MethodNotAllowed", "The specified method is not allowed against this resource.", 405},
        {BucketNotFound("b"), "NoSuchBucket", "The specified bucket does not exist", 404},
        {ObjectNotFound("b", "o"), "NoSuchKey", "The specified key does not exist.", 404},
        {InsufficientWriteQuorum(), "InternalError", "We encountered an internal error, please try again.", 500},
        {StorageFull(), "XVorexStorageFull",
         "Storage backend has reached its minimum free disk threshold. Please delete a few objects to proceed.", 507},
        {BucketExists("b"), "BucketAlreadyOwnedByYou",
         "Your previous request to create the named bucket succeeded and you already own it.", 409},
        {NotImplemented(), "NotImplemented", "Functionality not implemented", 400},
        {errNotEnoughPermissions, "InternalError", "Do not have enough permissions to access this resource", 500},
    };
    for (const auto& c : cases) {
        const APIError got = toWebAPIError(Context::Background(), c.err);
        // The error's message is printed on failure, since the loop gives no other hint of which
        // row went wrong.
        EXPECT_EQ(got.Code, c.code) << c.err.Message();
        EXPECT_EQ(got.Description, c.description) << c.err.Message();
        EXPECT_EQ(got.HTTPStatusCode, c.status) << c.err.Message();
    }
}

TEST(WebErrors, JSONErrorsNameTheBucketOrKeyWhenGiven) {
    const Context ctx = Context::Background();
    // The names are given in order, bucket first and then object, and may be left out.
    auto msg = [&](const Error& e, std::vector<std::string> names) { return toJSONError(ctx, e, names).message; };
    EXPECT_EQ(msg(BucketNotFound("photos"), {"photos"}), "The specified bucket photos does not exist.");
    EXPECT_EQ(msg(BucketNotFound("photos"), {}), "The specified bucket does not exist");
    // With only the bucket given there is no key to name, so the general text is used; the next
    // line adds the key and gets it in the message.
    EXPECT_EQ(msg(ObjectNotFound("b", "o"), {"b"}), "The specified key does not exist.");
    EXPECT_EQ(msg(ObjectNotFound("b", "o"), {"b", "o"}), "The specified key o does not exist");
    EXPECT_EQ(msg(errBucketNotValid, {"Bad_Name"}),
              "Bucket Name Bad_Name is invalid. Lowercase letters, period, hyphen, numerals are the only allowed "
              "characters and should be minimum 3 characters in length.");
    EXPECT_EQ(msg(errBucketNotValid, {}), "The specified bucket is not valid");
    const auto obj = toJSONError(ctx, errNotEnoughPermissions);
    // Code 0 and null data mean that the message alone tells the client what happened.
    EXPECT_EQ(obj.code, 0);
    EXPECT_TRUE(obj.data.is_null());
}

// The body is the bare text, without a JSON or XML wrapper.
TEST(WebErrors, HTTPRoutesAnswerTheStatusAndTheBareDescription) {
    utiltest::FakeResponseWriter w;
    writeWebErrorResponse(w, errServerNotInitialized);
    EXPECT_EQ(w.status, 503);
    EXPECT_EQ(w.body, "Server not initialized, please try again");
}

}  // namespace
}  // namespace vorex
