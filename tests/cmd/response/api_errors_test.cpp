/*
 * Pins the numbered API error table and the error document made from its rows. One listing spells
 * out each row, and the first three tests check the table against it, against numbers that have no
 * row, and through the enumerators. The later tests follow a row into getAPIErrorResponse, which
 * adds the object and bucket from the request's log context and the region from the global
 * serverRegion, and then on to the XML and JSON forms. Because that region is shared by the whole
 * process, a test that sets it has to clear it again before the next one runs.
 */
#include "cmd/response/api_errors.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "base/xml.h"
#include "cmd/logger/reqinfo.h"
#include "cmd/util/server_values.h"

namespace vorex {
namespace {

// Holds the expected values as plain literals, so the check does not depend on the enumerators or
// on the table under test. The field order differs from APIError, which takes code, description
// and then status, so values cannot be copied across by position.
struct listedRow {
    // The raw value that is cast to APIErrorCode. Numbers run from 1 to 229 with 105 and 106 left
    // out, so the position in the array is not the number: row 107 directly follows row 104.
    int number;
    // Not unique. InvalidArgument and InvalidRequest each stand on many rows that differ only in
    // their message, so a row is identified by its number and not by this text.
    const char* code;
    // Compared exactly, since rows with the same code text may differ here: AccessDenied is 403 in
    // row 1 but 400 in row 54. It need not be an error status either, as row 130 answers 206.
    int status;
    // An empty string is not the same as null. Rows 135 and 136 list an empty message and the
    // table must have exactly that, while null asks for some text without saying which.
    const char* description;  // null: not fixed (the query engine's own rows)
};

// Every row as the error table lists it: number, code, status and message.
const listedRow listedRows[] = {
    {1, "AccessDenied", 403, "Access Denied."},
    {2, "BadDigest", 400, "The Content-Md5 you specified did not match what we received."},
    {3, "EntityTooSmall", 400, "Your proposed upload is smaller than the minimum allowed object size."},
    {4, "EntityTooLarge", 400, "Your proposed upload exceeds the maximum allowed object size."},
    {5, "PolicyTooLarge", 400, "Policy exceeds the maximum allowed document size."},
    {6, "IncompleteBody", 400, "You did not provide the number of bytes specified by the Content-Length HTTP header."},
    {7, "InternalError", 500, "We encountered an internal error, please try again."},
    {8, "InvalidAccessKeyId", 403, "The access key ID you provided does not exist in our records."},
    {9, "InvalidBucketName", 400, "The specified bucket is not valid."},
    {10, "InvalidDigest", 400, "The Content-Md5 you specified is not valid."},
    {11, "InvalidRange", 416, "The requested range is not satisfiable"},
    {12, "InvalidArgument", 400, "The x-amz-copy-source-range value must be of the form bytes=first-last where first and last are the zero-based offsets of the first and last bytes to copy"},
    {13, "InvalidArgument", 400, "Range specified is not valid for source object"},
    {14, "InvalidArgument", 400, "Argument maxKeys must be an integer between 0 and 2147483647"},
    {15, "InvalidArgument", 400, "Invalid Encoding Method specified in Request"},
    {16, "InvalidArgument", 400, "Argument max-uploads must be an integer between 0 and 2147483647"},
    {17, "InvalidArgument", 400, "Argument max-parts must be an integer between 0 and 2147483647"},
    {18, "InvalidArgument", 400, "Argument partNumberMarker must be an integer."},
    {19, "InvalidArgument", 400, "Body shouldn't be set for this request."},
    {20, "InvalidArgument", 400, "Copy Source must mention the source bucket and key: sourcebucket/sourcekey."},
    {21, "InvalidArgument", 400, "Unknown metadata directive."},
    {22, "InvalidRequest", 400, "This copy request is illegal because it is trying to copy an object to itself without changing the object's metadata, storage class, website redirect location or encryption attributes."},
    {23, "InvalidPolicyDocument", 400, "The content of the form does not meet the conditions specified in the policy document."},
    {24, "InvalidObjectState", 403, "The operation is not valid for the current state of the object."},
    {25, "MalformedXML", 400, "The XML you provided was not well-formed or did not validate against our published schema."},
    {26, "MissingContentLength", 411, "You must provide the Content-Length HTTP header."},
    {27, "MissingContentMD5", 400, "Missing required header for this request: Content-Md5."},
    {28, "MissingRequestBodyError", 411, "Request body is empty."},
    {29, "NoSuchBucket", 404, "The specified bucket does not exist"},
    {30, "NoSuchBucketPolicy", 404, "The bucket policy does not exist"},
    {31, "NoSuchKey", 404, "The specified key does not exist."},
    {32, "NoSuchUpload", 404, "The specified multipart upload does not exist. The upload ID may be invalid, or the upload may have been aborted or completed."},
    {33, "NoSuchVersion", 404, "Indicates that the version ID specified in the request does not match an existing version."},
    {34, "NotImplemented", 501, "A header you provided implies functionality that is not implemented"},
    {35, "PreconditionFailed", 412, "At least one of the pre-conditions you specified did not hold"},
    {36, "RequestTimeTooSkewed", 403, "The difference between the request time and the server's time is too large."},
    {37, "SignatureDoesNotMatch", 403, "The request signature we calculated does not match the signature you provided. Check your key and signing method."},
    {38, "MethodNotAllowed", 405, "The specified method is not allowed against this resource."},
    {39, "InvalidPart", 400, "One or more of the specified parts could not be found.  The part may not have been uploaded, or the specified entity tag may not match the part's entity tag."},
    {40, "InvalidPartOrder", 400, "The list of parts was not in ascending order. The parts list must be specified in order by part number."},
    {41, "AuthorizationHeaderMalformed", 400, "The authorization header is malformed; the region is wrong; expecting 'us-east-1'."},
    {42, "MalformedPOSTRequest", 400, "The body of your POST request is not well-formed multipart/form-data."},
    {43, "InvalidArgument", 400, "POST requires exactly one file upload per request."},
    {44, "InvalidRequest", 400, "The authorization mechanism you have provided is not supported. Please use AWS4-HMAC-SHA256."},
    {45, "BucketNotEmpty", 409, "The bucket you tried to delete is not empty"},
    {46, "AllAccessDisabled", 403, "All access to this bucket has been disabled."},
    {47, "MalformedPolicy", 400, "Policy has invalid resource."},
    {48, "MissingFields", 400, "Missing fields in request."},
    {49, "InvalidRequest", 400, "Missing Credential field for this request."},
    {50, "AuthorizationQueryParametersError", 400, "Error parsing the X-Amz-Credential parameter; the Credential is mal-formed; expecting \"<YOUR-AKID>/YYYYMMDD/REGION/SERVICE/aws4_request\"."},
    {51, "InvalidRegion", 400, "Region does not match."},
    {52, "AuthorizationQueryParametersError", 400, "Error parsing the X-Amz-Credential parameter; incorrect service. This endpoint belongs to \"s3\"."},
    {53, "AuthorizationQueryParametersError", 400, "Error parsing the X-Amz-Credential parameter; incorrect terminal. This endpoint uses \"aws4_request\"."},
    {54, "AccessDenied", 400, "Signature header missing Signature field."},
    {55, "InvalidArgument", 400, "Signature header missing SignedHeaders field."},
    {56, "MalformedDate", 400, "Invalid date format header, expected to be in ISO8601, RFC1123 or RFC1123Z time format."},
    {57, "AuthorizationQueryParametersError", 400, "X-Amz-Date must be in the ISO8601 Long Format \"yyyyMMdd'T'HHmmss'Z'\""},
    {58, "AuthorizationQueryParametersError", 400, "Error parsing the X-Amz-Credential parameter; incorrect date format \"%s\". This date in the credential must be in the format \"yyyyMMdd\"."},
    {59, "AuthorizationQueryParametersError", 400, "Error parsing the X-Amz-Credential parameter; the region is wrong;"},
    {60, "AuthorizationQueryParametersError", 400, "X-Amz-Expires should be a number"},
    {61, "AuthorizationQueryParametersError", 400, "X-Amz-Expires must be non-negative"},
    {62, "InvalidArgument", 400, "Authorization header is invalid -- one and only one ' ' (space) required."},
    {63, "AccessDenied", 403, "Request has expired"},
    {64, "AccessDenied", 403, "Request is not valid yet"},
    {65, "AccessDenied", 400, "There were headers present in the request which were not signed"},
    {66, "AccessDenied", 400, "AWS authentication requires a valid Date or x-amz-date header"},
    {67, "AuthorizationQueryParametersError", 400, "X-Amz-Algorithm only supports \"AWS4-HMAC-SHA256\"."},
    {68, "AuthorizationQueryParametersError", 400, "Query-string authentication version 4 requires the X-Amz-Algorithm, X-Amz-Credential, X-Amz-Signature, X-Amz-Date, X-Amz-SignedHeaders, and X-Amz-Expires parameters."},
    {69, "BucketAlreadyOwnedByYou", 409, "Your previous request to create the named bucket succeeded and you already own it."},
    {70, "InvalidDuration", 400, "Duration provided in the request is invalid."},
    {71, "BucketAlreadyExists", 409, "The requested bucket name is not available. The bucket namespace is shared by all users of the system. Please select a different name and try again."},
    {72, "InvalidArgument", 400, "Your metadata headers exceed the maximum allowed metadata size."},
    {73, "InvalidArgument", 400, "Your metadata headers are not supported."},
    {74, "AuthorizationQueryParametersError", 400, "X-Amz-Expires must be less than a week (in seconds); that is, the given X-Amz-Expires must be less than 604800 seconds"},
    {75, "SlowDown", 503, "Please reduce your request"},
    {76, "InvalidPrefixMarker", 400, "Invalid marker prefix combination"},
    {77, "BadRequest", 400, "400 BadRequest"},
    {78, "InvalidRequest", 400, "The encryption method specified is not supported"},
    {79, "InvalidRequest", 400, "Requests specifying Server Side Encryption with Customer provided keys must be made over a secure connection."},
    {80, "InvalidRequest", 400, "The multipart upload initiate requested encryption. Subsequent part requests must include the appropriate encryption parameters."},
    {81, "InvalidRequest", 400, "The object was stored using a form of Server Side Encryption. The correct parameters must be provided to retrieve the object."},
    {82, "InvalidRequest", 400, "The encryption parameters are not applicable to this object."},
    {83, "InvalidArgument", 400, "Requests specifying Server Side Encryption with Customer provided keys must provide a valid encryption algorithm."},
    {84, "InvalidArgument", 400, "The secret key was invalid for the specified algorithm."},
    {85, "InvalidArgument", 400, "Requests specifying Server Side Encryption with Customer provided keys must provide an appropriate secret key."},
    {86, "InvalidArgument", 400, "Requests specifying Server Side Encryption with Customer provided keys must provide the client calculated MD5 of the secret key."},
    {87, "InvalidArgument", 400, "The calculated MD5 hash of the key did not match the hash that was provided."},
    {88, "InvalidArgument", 400, "The provided encryption parameters did not match the ones used originally."},
    {89, "InvalidArgument", 400, "Server side encryption specified with both SSE-C and SSE-S3 headers"},
    {90, "InvalidArgument", 400, "Server side encryption specified but KMS is not configured"},
    {91, "InvalidArgument", 400, "Server side encryption specified but KMS authorization failed"},
    {92, "AccessDenied", 403, "No AWSAccessKey was presented"},
    {93, "InvalidTokenId", 403, "The security token included in the request is invalid"},
    {94, "InvalidArgument", 400, "A specified event is not supported for notifications."},
    {95, "InvalidArgument", 400, "A specified destination ARN does not exist or is not well-formed. Verify the destination ARN."},
    {96, "InvalidArgument", 400, "A specified destination is in a different region than the bucket. You must use a destination that resides in the same region as the bucket."},
    {97, "InvalidArgument", 400, "An object key name filtering rule defined with overlapping prefixes, overlapping suffixes, or overlapping combinations of prefixes and suffixes for the same event types."},
    {98, "InvalidArgument", 400, "filter rule name must be either prefix or suffix"},
    {99, "InvalidArgument", 400, "Cannot specify more than one prefix rule in a filter."},
    {100, "InvalidArgument", 400, "Cannot specify more than one suffix rule in a filter."},
    {101, "InvalidArgument", 400, "Size of filter rule value cannot exceed 1024 bytes in UTF-8 representation"},
    {102, "InvalidArgument", 400, "Configurations overlap. Configurations on the same bucket cannot share a common event type."},
    {103, "UnsupportedNotification", 400, "Vorex server does not support Topic or Cloud Function based notifications."},
    {104, "XAmzContentSHA256Mismatch", 400, "The provided 'x-amz-content-sha256' header does not match what was computed."},
    {107, "XVorexParentIsObject", 400, "Object-prefix is already an object, please choose a different object-prefix name."},
    {108, "XVorexStorageFull", 507, "Storage backend has reached its minimum free disk threshold. Please delete a few objects to proceed."},
    {109, "XVorexRequestBodyParse", 400, "The request body failed to parse."},
    {110, "XVorexObjectExistsAsDirectory", 409, "Object name already exists as a directory."},
    {111, "XVorexInvalidObjectName", 400, "Object name contains unsupported characters."},
    {112, "XVorexInvalidResourceName", 400, "Resource name contains bad components such as \"..\" or \".\"."},
    {113, "XVorexServerNotInitialized", 503, "Server not initialized, please try again."},
    {114, "XVorexServerTimedOut", 408, "A timeout occurred while trying to lock a resource"},
    {115, "InvalidRequest", 400, "Invalid Request"},
    {116, "InvalidStorageClass", 400, "Invalid storage class."},
    {117, "XVorexBackendDown", 503, "Object storage backend is unreachable"},
    {118, "XVorexMalformedJSON", 400, "The JSON you provided was not well-formed or did not validate against our published format."},
    {119, "XVorexAdminNoSuchUser", 404, "The specified user does not exist."},
    {120, "XVorexAdminNoSuchPolicy", 404, "The canned policy does not exist."},
    {121, "XVorexAdminInvalidArgument", 400, "Invalid arguments specified."},
    {122, "XVorexAdminInvalidAccessKey", 400, "The access key is invalid."},
    {123, "XVorexAdminInvalidSecretKey", 400, "The secret key is invalid."},
    {124, "XVorexAdminConfigNoQuorum", 503, "Configuration update failed because server quorum was not met"},
    {125, "XVorexAdminConfigTooLarge", 400, "Configuration data provided exceeds the allowed maximum of 262272 bytes"},
    {126, "XVorexAdminConfigBadJSON", 400, "JSON configuration provided is of incorrect format"},
    {127, "XVorexAdminConfigDuplicateKeys", 400, "JSON configuration provided has objects with duplicate keys"},
    {128, "XVorexAdminCredentialsMismatch", 503, "Credentials in config mismatch with server environment variables"},
    {129, "XVorexInsecureClientRequest", 400, "Cannot respond to plain-text request from TLS-encrypted server"},
    {130, "XVorexObjectTampered", 206, "The requested object was modified and may be compromised"},
    {131, "XVorexHealNotImplemented", 400, "This server does not implement heal functionality."},
    {132, "XVorexHealNoSuchProcess", 400, "No such heal process is running on the server"},
    {133, "XVorexHealInvalidClientToken", 400, "Client token mismatch"},
    {134, "XVorexHealMissingBucket", 400, "A heal start request with a non-empty object-prefix parameter requires a bucket to be specified."},
    {135, "XVorexHealAlreadyRunning", 400, ""},
    {136, "XVorexHealOverlappingPaths", 400, ""},
    {137, "InvalidArgument", 400, "The continuation token provided is incorrect"},
    {138, "EmptyRequestBody", 400, "Request body cannot be empty."},
    {139, "UnsupportedFunction", 400, nullptr},
    {140, "InvalidExpressionType", 400, nullptr},
    {141, "Busy", 503, "The service is unavailable. Please retry."},
    {142, "UnauthorizedAccess", 401, "You are not authorized to perform this operation"},
    {143, "ExpressionTooLong", 400, nullptr},
    {144, "IllegalSqlFunctionArgument", 400, nullptr},
    {145, "InvalidKeyPath", 400, nullptr},
    {146, "InvalidCompressionFormat", 400, nullptr},
    {147, "InvalidFileHeaderInfo", 400, nullptr},
    {148, "InvalidJsonType", 400, nullptr},
    {149, "InvalidQuoteFields", 400, nullptr},
    {150, "InvalidRequestParameter", 400, nullptr},
    {151, "InvalidDataType", 400, nullptr},
    {152, "InvalidTextEncoding", 400, nullptr},
    {153, "InvalidDataSource", 400, nullptr},
    {154, "InvalidTableAlias", 400, nullptr},
    {155, "MissingRequiredParameter", 400, nullptr},
    {156, "ObjectSerializationConflict", 400, nullptr},
    {157, "UnsupportedSqlOperation", 400, nullptr},
    {158, "UnsupportedSqlStructure", 400, nullptr},
    {159, "UnsupportedSyntax", 400, nullptr},
    {160, "UnsupportedRangeHeader", 400, nullptr},
    {161, "LexerInvalidChar", 400, nullptr},
    {162, "LexerInvalidOperator", 400, nullptr},
    {163, "LexerInvalidLiteral", 400, nullptr},
    {164, "LexerInvalidIONLiteral", 400, nullptr},
    {165, "ParseExpectedDatePart", 400, nullptr},
    {166, "ParseExpectedKeyword", 400, nullptr},
    {167, "ParseExpectedTokenType", 400, nullptr},
    {168, "ParseExpected2TokenTypes", 400, nullptr},
    {169, "ParseExpectedNumber", 400, nullptr},
    {170, "ParseExpectedRightParenBuiltinFunctionCall", 400, nullptr},
    {171, "ParseExpectedTypeName", 400, nullptr},
    {172, "ParseExpectedWhenClause", 400, nullptr},
    {173, "ParseUnsupportedToken", 400, nullptr},
    {174, "ParseUnsupportedLiteralsGroupBy", 400, nullptr},
    {175, "ParseExpectedMember", 400, nullptr},
    {176, "ParseUnsupportedSelect", 400, nullptr},
    {177, "ParseUnsupportedCase", 400, nullptr},
    {178, "ParseUnsupportedCaseClause", 400, nullptr},
    {179, "ParseUnsupportedAlias", 400, nullptr},
    {180, "ParseUnsupportedSyntax", 400, nullptr},
    {181, "ParseUnknownOperator", 400, nullptr},
    {182, "ParseMissingIdentAfterAt", 400, nullptr},
    {183, "ParseUnexpectedOperator", 400, nullptr},
    {184, "ParseUnexpectedTerm", 400, nullptr},
    {185, "ParseUnexpectedToken", 400, nullptr},
    {186, "ParseUnexpectedKeyword", 400, nullptr},
    {187, "ParseExpectedExpression", 400, nullptr},
    {188, "ParseExpectedLeftParenAfterCast", 400, nullptr},
    {189, "ParseExpectedLeftParenValueConstructor", 400, nullptr},
    {190, "ParseExpectedLeftParenBuiltinFunctionCall", 400, nullptr},
    {191, "ParseExpectedArgumentDelimiter", 400, nullptr},
    {192, "ParseCastArity", 400, nullptr},
    {193, "ParseInvalidTypeParam", 400, nullptr},
    {194, "ParseEmptySelect", 400, nullptr},
    {195, "ParseSelectMissingFrom", 400, nullptr},
    {196, "ParseExpectedIdentForGroupName", 400, nullptr},
    {197, "ParseExpectedIdentForAlias", 400, nullptr},
    {198, "ParseUnsupportedCallWithStar", 400, nullptr},
    {199, "ParseNonUnaryAgregateFunctionCall", 400, nullptr},
    {200, "ParseMalformedJoin", 400, nullptr},
    {201, "ParseExpectedIdentForAt", 400, nullptr},
    {202, "ParseAsteriskIsNotAloneInSelectList", 400, nullptr},
    {203, "ParseCannotMixSqbAndWildcardInSelectList", 400, nullptr},
    {204, "ParseInvalidContextForWildcardInSelectList", 400, nullptr},
    {205, "IncorrectSqlFunctionArgumentType", 400, nullptr},
    {206, "ValueParseFailure", 400, nullptr},
    {207, "EvaluatorInvalidArguments", 400, nullptr},
    {208, "IntegerOverflow", 400, nullptr},
    {209, "LikeInvalidInputs", 400, nullptr},
    {210, "CastFailed", 400, nullptr},
    {211, "InvalidCast", 400, nullptr},
    {212, "EvaluatorInvalidTimestampFormatPattern", 400, nullptr},
    {213, "EvaluatorInvalidTimestampFormatPatternSymbolForParsing", 400, nullptr},
    {214, "EvaluatorTimestampFormatPatternDuplicateFields", 400, nullptr},
    {215, "EvaluatorUnterminatedTimestampFormatPatternToken", 400, nullptr},
    {216, "EvaluatorInvalidTimestampFormatPatternToken", 400, "Time stamp format pattern contains an invalid token in the SQL expression."},
    {217, "EvaluatorInvalidTimestampFormatPatternToken", 400, "Time stamp format pattern contains an invalid token in the SQL expression."},
    {218, "EvaluatorInvalidTimestampFormatPatternSymbol", 400, nullptr},
    {219, "ErrEvaluatorBindingDoesNotExist", 400, "A column name or a path provided does not exist in the SQL expression"},
    {220, "MissingHeaders", 400, nullptr},
    {221, "InvalidColumnIndex", 400, nullptr},
    {222, "XVorexAdminNotificationTargetsTestFailed", 400, "Configuration update failed due an unsuccessful attempt to connect to one or more notification servers"},
    {223, "XVorexAdminProfilerNotEnabled", 400, "Unable to perform the requested operation because profiling is not enabled"},
    {224, "XVorexInvalidDecompressedSize", 400, "The data provided is unfit for decompression"},
    {225, "XVorexInvalidIAMCredentials", 409, "User is not allowed to be same as admin access key"},
    {226, "InvalidRequest", 400, "The x-amz-checksum value you specified is not valid."},
    {227, "BadDigest", 400, "The x-amz-checksum you specified did not match what we received."},
    {228, "NoSuchLifecycleConfiguration", 404, "The lifecycle configuration does not exist."},
    {229, "InvalidArgument", 400, "A query parameter that takes one value was given more than once."},
};

// Checks in both directions: each listed row must be in the table with its values, and then each
// number from -1 to 300 that was not listed must be absent. A new row in the table therefore fails
// the test until it is added to the listing and the count is raised.
TEST(APIErrorTable, EveryRowHasItsCodeStatusAndMessage) {
    const auto& table = apiErrorTable();
    // Collects the numbers seen in the first loop, for the count and for the search for extra rows
    // below. Being a set, it keeps a repeated number once, which is what lets the count reveal a
    // mistyped one.
    std::set<int> listed;
    for (const auto& want : listedRows) {
        // All rows go through the same expectations, so without this trace a failure would not say
        // which row it came from.
        SCOPED_TRACE(want.number);
        listed.insert(want.number);
        auto code = static_cast<APIErrorCode>(want.number);
        // Has is asked first because ToAPIErr answers a missing row with the InternalError values
        // instead of failing. For number 7 those values are the very ones listed, so a missing row
        // 7 would pass all the comparisons below. As an ASSERT it also leaves the test at once, so
        // the first missing row hides the results for later rows.
        ASSERT_TRUE(table.Has(code));
        const APIError& row = ToAPIErr(code);
        EXPECT_EQ(row.Code, want.code);
        EXPECT_EQ(row.HTTPStatusCode, want.status);
        // Chooses between an exact and a loose check. Row 135 has an empty, non-null text and
        // takes the exact branch, so it must be empty; row 139 is null and takes the other branch,
        // where an empty text fails.
        if (want.description != nullptr) {
            EXPECT_EQ(row.Description, want.description);
        } else {
            // The wording of these rows may change freely, but a client must still get some
            // explanation, so a row added without a message is caught here.
            EXPECT_FALSE(row.Description.empty());
        }
    }
    // 104 rows up to number 104 plus 123 rows from 107 to 229 make 227. If a typing slip gave one
    // row the number of another, the set would hold 226 and this would fail, even though both
    // entries might match the table.
    EXPECT_EQ(listed.size(), 227u);
    // Covers 302 numbers, of which 227 are listed; the other 75 are -1, 0, 105, 106 and 230 to
    // 300. The margin above 229 catches rows appended to the table but not to the listing. A row
    // numbered above 300 would not be noticed by this loop.
    for (int n = -1; n <= 300; ++n) {
        if (!listed.contains(n)) {
            // The number is streamed into the message because the trace of the first loop ended
            // with that loop.
            EXPECT_FALSE(table.Has(static_cast<APIErrorCode>(n))) << n;
        }
    }
}

// A code without a row must still produce an answer that can be sent, so the lookup falls back to
// the general internal error with status 500. Callers can tell such a fallback from a real row 7
// only by asking Has, because the returned values are equal.
TEST(APIErrorTable, NumbersWithoutRowGiveInternalError) {
    // Written out instead of fetched through ErrInternalError, so that the expectation does not
    // come from the lookup it is meant to check.
    const APIError internal{"InternalError", "We encountered an internal error, please try again.", 500};
    // One number for each kind of miss: 0 just below the first row, 105 and 106 in the gap, 230
    // just past the last row, a negative value, and 100000, far beyond the scan in the test above.
    // When a row 230 is added, that number has to leave this list.
    for (int n : {0, 105, 106, 230, -1, 100000}) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(apiErrorTable().Has(static_cast<APIErrorCode>(n)));
        EXPECT_EQ(ToAPIErr(static_cast<APIErrorCode>(n)), internal);
    }
    // Converting ErrNone does not give the empty error. Code that reports success has to compare
    // with ErrNone before it converts, or use apiErrorNone directly, since the converted value is
    // a filled-in error.
    EXPECT_NE(ToAPIErr(ErrNone), apiErrorNone);
    // Pins the empty value itself. Its status 0 is not an HTTP status, so it marks the absence of
    // an error and is not something to send as a response.
    EXPECT_EQ(apiErrorNone, (APIError{"", "", 0}));
}

// The listing above works with bare numbers and would still pass if an enumerator moved to another
// number. This test ties names to contents: were ErrPresignedRequestExpired to take the value 64
// instead of 63, it would yield the text for a request that is not valid yet, and fail here.
TEST(APIErrorTable, NamedCodesReachTheirRows) {
    // The names that request checks answer with, and the rows they stand for.
    struct Case {
        APIErrorCode code;
        // The code text that goes to the client. It cannot be derived from the enumerator by
        // dropping its prefix: ErrPOSTFileRequired, for one, answers as InvalidArgument.
        const char* s3Code;
        int status;
        // Often the only field that separates two cases. ErrPresignedRequestExpired and
        // ErrPresignedRequestNotYetValid both give AccessDenied with 403, so a mix-up between them
        // shows in the message alone.
        const char* message;
    };
    // A selection of codes, not the whole enumeration. The message for ErrCredentialDateFormat is
    // expected with its %s still in place, so the row holds a template and the lookup does not
    // fill it in. The limit named for ErrExpiresTooLarge is one week, 7 times 86400 seconds, which
    // gives 604800.
    const Case cases[] = {
        {ErrAccessDenied, "AccessDenied", 403, "Access Denied."},
        {ErrInternalError, "InternalError", 500, "We encountered an internal error, please try again."},
        {ErrMalformedXML, "MalformedXML", 400,
         "The XML you provided was not well-formed or did not validate against our published schema."},
        {ErrMethodNotAllowed, "MethodNotAllowed", 405, "The specified method is not allowed against this resource."},
        {ErrPOSTFileRequired, "InvalidArgument", 400, "POST requires exactly one file upload per request."},
        {ErrUnsupportedAuthorizationMechanism, "InvalidRequest", 400,
         "The authorization mechanism you have provided is not supported. Please use AWS4-HMAC-SHA256."},
        {ErrMissingCredentialField, "InvalidRequest", 400, "Missing Credential field for this request."},
        {ErrCredentialMalformed, "AuthorizationQueryParametersError", 400,
         "Error parsing the X-Amz-Credential parameter; the Credential is mal-formed; expecting "
         "\"<YOUR-AKID>/YYYYMMDD/REGION/SERVICE/aws4_request\"."},
        {ErrCredentialDateFormat, "AuthorizationQueryParametersError", 400,
         "Error parsing the X-Amz-Credential parameter; incorrect date format \"%s\". This date in the "
         "credential must be in the format \"yyyyMMdd\"."},
        {ErrMissingSignatureField, "AccessDenied", 400, "Signature header missing Signature field."},
        {ErrMissingSignedHeadersField, "InvalidArgument", 400, "Signature header missing SignedHeaders field."},
        {ErrUnsignedHeadersPresent, "AccessDenied", 400,
         "There were headers present in the request which were not signed"},
        {ErrDateHeaderMissing, "AccessDenied", 400, "AWS authentication requires a valid Date or x-amz-date header"},
        {ErrPresignedRequestExpired, "AccessDenied", 403, "Request has expired"},
        {ErrPresignedRequestNotYetValid, "AccessDenied", 403, "Request is not valid yet"},
        {ErrNoAccessKey, "AccessDenied", 403, "No AWSAccessKey was presented"},
        {ErrExpiresTooLarge, "AuthorizationQueryParametersError", 400,
         "X-Amz-Expires must be less than a week (in seconds); that is, the given X-Amz-Expires must be less "
         "than 604800 seconds"},
        {ErrInvalidTokenId, "InvalidTokenId", 403, "The security token included in the request is invalid"},
        {ErrInvalidRequest, "InvalidRequest", 400, "Invalid Request"},
        {ErrSlowDown, "SlowDown", 503, "Please reduce your request"},
        {ErrXVorexObjectTampered, "XVorexObjectTampered", 206,
         "The requested object was modified and may be compromised"},
        {ErrXVorexAdminConfigTooLarge, "XVorexAdminConfigTooLarge", 400,
         "Configuration data provided exceeds the allowed maximum of 262272 bytes"},
        {ErrXVorexHealAlreadyRunning, "XVorexHealAlreadyRunning", 400, ""},
        {ErrEvaluatorBindingDoesNotExist, "ErrEvaluatorBindingDoesNotExist", 400,
         "A column name or a path provided does not exist in the SQL expression"},
    };
    for (const auto& c : cases) {
        // Several cases share a code text, AccessDenied among them, so this label narrows a
        // failure down but does not always name a single case.
        SCOPED_TRACE(c.s3Code);
        // Compares the whole value in one step. The message comes before the status in APIError
        // but after it in Case, which is why the fields are named here instead of being passed on
        // in their own order.
        EXPECT_EQ(ToAPIErr(c.code), (APIError{c.s3Code, c.message, c.status}));
    }
    // The same sentence exists both in the table and in a separate error value. This keeps the two
    // equal, so rewording one of them means rewording the other as well.
    EXPECT_EQ(ToAPIErr(ErrXVorexObjectTampered).Description, errObjectModifiedCompromised.Message());
}

// ---- the error document ----------------------------------------------------------------

struct regionGuard {
    // Sets the process-wide region for the lifetime of the object. The object needs a name: an
    // unnamed temporary would be destroyed at the end of its own statement, and the region would
    // be gone before the code under test could read it.
    explicit regionGuard(std::string region) { serverRegion.Store(std::move(region)); }
    // Stores an empty region and not the one that was there before, so guards cannot be nested:
    // the inner one would also clear the outer one's value. As a destructor it runs even when a
    // failed ASSERT leaves the test early.
    ~regionGuard() { serverRegion.Store(""); }
};

// Follows each element of the document back to its source. Code and message come from the table
// row, key and bucket from the log context, the region from serverRegion, and resource, request id
// and host id from the arguments. The values are all different, so two swapped elements cannot
// pass unnoticed.
TEST(GetAPIErrorResponse, FillsFromRowLogContextAndRegion) {
    // Has to come before the call to getAPIErrorResponse, which takes no region argument and so
    // picks it up from the global while it runs.
    regionGuard region("eu-central-1");
    // The bucket precedes the object here, whereas the document has the key first and the bucket
    // second. The API name is given too but has no place in the document, so it must not turn up
    // in the result.
    auto info = logger::NewReqInfo({.API = "GetObject", .BucketName = "photos", .ObjectName = "2019/a.jpg"});
    // The request details travel inside the context that SetReqInfo returns, so it is this ctx
    // that has to be passed on; the bare background context is the case tested next.
    Context ctx = logger::SetReqInfo(Context::Background(), info);
    APIErrorResponse doc =
        getAPIErrorResponse(ctx, ToAPIErr(ErrNoSuchKey), "/photos/2019/a.jpg", "15B8A4D3C2E1F000", "dep-1");
    EXPECT_EQ(doc, (APIErrorResponse{"NoSuchKey", "The specified key does not exist.", "2019/a.jpg", "photos",
                                     "/photos/2019/a.jpg", "eu-central-1", "15B8A4D3C2E1F000", "dep-1"}));
}

// The counterpart with nothing to draw on. A request can fail before its bucket or object is
// known, and the document must still be built, with empty texts where the details would be.
TEST(GetAPIErrorResponse, WithoutLogContextOrRegion) {
    // Expects serverRegion to be empty at this point. That holds after the test above because its
    // guard clears the region, and it would break if another test in the same program set a region
    // and left it there.
    APIErrorResponse doc = getAPIErrorResponse(Context::Background(), ToAPIErr(ErrMethodNotAllowed), "/", "", "");
    // The resource is still "/" although there is no log context, which shows that it is taken
    // from the argument and not put together from bucket and object.
    EXPECT_EQ(doc, (APIErrorResponse{"MethodNotAllowed", "The specified method is not allowed against this resource.",
                                     "", "", "/", "", "", ""}));
}

// Sends the same documents through both encodings, so that XML and JSON agree on element order and
// on which elements may be missing. Key, bucket name and region disappear when empty; message,
// resource, request id and host id stay as empty elements.
TEST(APIErrorResponse, EncodesAsXMLAndJSON) {
    struct Case {
        const char* name;
        APIErrorResponse doc;
        const char* xml;
        // Parsed before it is compared, so it fixes the names, values and order of the members but
        // not how characters are escaped.
        const char* json;
    };
    const Case cases[] = {
        {"every element",
         {"NoSuchKey", "The specified key does not exist.", "a.jpg", "photos", "/photos/a.jpg", "us-east-1", "R1",
          "H1"},
         "<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message><Key>a.jpg</Key>"
         "<BucketName>photos</BucketName><Resource>/photos/a.jpg</Resource><Region>us-east-1</Region>"
         "<RequestId>R1</RequestId><HostId>H1</HostId></Error>",
         R"({"Code":"NoSuchKey","Message":"The specified key does not exist.","Key":"a.jpg",)"
         R"("BucketName":"photos","Resource":"/photos/a.jpg","Region":"us-east-1","RequestId":"R1","HostId":"H1"})"},
        {"empty optional elements left out, the others kept",
         {"XVorexHealAlreadyRunning", "", "", "", "", "", "", ""},
         "<Error><Code>XVorexHealAlreadyRunning</Code><Message></Message><Resource></Resource>"
         "<RequestId></RequestId><HostId></HostId></Error>",
         R"({"Code":"XVorexHealAlreadyRunning","Message":"","Resource":"","RequestId":"","HostId":""})"},
        {"markup in texts escaped",
         {"InvalidArgument", "a <b> & \"c\"", "k&<", "", "/b/k&<", "", "", ""},
         "<Error><Code>InvalidArgument</Code><Message>a &lt;b&gt; &amp; &#34;c&#34;</Message><Key>k&amp;&lt;</Key>"
         "<Resource>/b/k&amp;&lt;</Resource><RequestId></RequestId><HostId></HostId></Error>",
         R"({"Code":"InvalidArgument","Message":"a \u003cb\u003e \u0026 \"c\"","Key":"k\u0026\u003c",)"
         R"("Resource":"/b/k\u0026\u003c","RequestId":"","HostId":""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new writer for each case, so that its text holds one document and can be compared as a
        // whole.
        XMLWriter x;
        c.doc.EncodeXML(x);
        // An exact text comparison: no XML declaration, no line breaks and no spaces between
        // elements. Whatever sends the document with a declaration has to add it outside
        // EncodeXML.
        EXPECT_EQ(x.str(), c.xml);
        // The ordered variant keeps members in the order in which they were added. The plain
        // nlohmann::json type sorts them by name, and a changed element order would then go
        // unseen.
        nlohmann::ordered_json j = c.doc;
        EXPECT_EQ(j.dump(), nlohmann::ordered_json::parse(c.json).dump());
    }
}

}  // namespace
}  // namespace vorex
