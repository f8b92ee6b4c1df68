/*
 * Turns an internal error code into what an S3 client receives: a short wire code, a message and
 * an HTTP status, and from these the XML or JSON error document. The rows are gathered into one
 * table indexed by code, which is built on first use and only read afterwards. A lookup goes from
 * the free ToAPIErr through apiErrorTable to the slot, and a code without a row is answered with
 * the internal-error row. getAPIErrorResponse joins a row with facts about the request, and
 * EncodeXML or to_json writes the result, both with the same fields in the same order.
 */
#include "cmd/response/api_errors.h"

#include <nlohmann/json.hpp>

#include "base/xml.h"
#include "cmd/logger/reqinfo.h"
#include "cmd/util/server_values.h"

namespace vorex {

namespace {

// One source row together with the code it belongs to. Because the code stands beside the row, the
// order of the source array carries no meaning: the constructor of errorCodeMap puts each row into
// the slot its code names, so a row may be moved or added anywhere. A code listed twice raises no
// error; the row further down replaces the earlier one.
struct numberedRow {
    // Doubles as the index of the slot in the built table. A row under code 0 would be stored but
    // not found, because Has accepts only numbers above 0.
    APIErrorCode code;
    // Filled by position: wire code, message, HTTP status. The wire code need not match the
    // constant's name or be unique: ErrInvalidMaxKeys and ErrInvalidMaxParts both go out as
    // "InvalidArgument" with 400 and differ only in the message, and ErrBadChecksum goes out as
    // "BadDigest". It must not be empty, since an empty one marks a slot without a row. An empty
    // message is allowed, as in the row of ErrXVorexHealAlreadyRunning.
    APIError row;
};

// The constant rows; XVorexAdminConfigTooLarge and XVorexObjectTampered are
// made from other values when the table is built. The S3 Select rows keep
// their place in the numbering, although the query engine reports its own
// errors.
const numberedRow constantRows[] = {
    {ErrAccessDenied, {"AccessDenied", "Access Denied.", 403}},
    {ErrBadDigest, {"BadDigest", "The Content-Md5 you specified did not match what we received.", 400}},
    {ErrEntityTooSmall, {"EntityTooSmall", "Your proposed upload is smaller than the minimum allowed object size.", 400}},
    {ErrEntityTooLarge, {"EntityTooLarge", "Your proposed upload exceeds the maximum allowed object size.", 400}},
    {ErrPolicyTooLarge, {"PolicyTooLarge", "Policy exceeds the maximum allowed document size.", 400}},
    {ErrIncompleteBody, {"IncompleteBody", "You did not provide the number of bytes specified by the Content-Length HTTP header.", 400}},
    {ErrInternalError, {"InternalError", "We encountered an internal error, please try again.", 500}},
    {ErrInvalidAccessKeyId, {"InvalidAccessKeyId", "The access key ID you provided does not exist in our records.", 403}},
    {ErrInvalidBucketName, {"InvalidBucketName", "The specified bucket is not valid.", 400}},
    {ErrInvalidDigest, {"InvalidDigest", "The Content-Md5 you specified is not valid.", 400}},
    {ErrInvalidRange, {"InvalidRange", "The requested range is not satisfiable", 416}},
    {ErrInvalidCopyPartRange, {"InvalidArgument", "The x-amz-copy-source-range value must be of the form bytes=first-last where first and last are the zero-based offsets of the first and last bytes to copy", 400}},
    {ErrInvalidCopyPartRangeSource, {"InvalidArgument", "Range specified is not valid for source object", 400}},
    {ErrInvalidMaxKeys, {"InvalidArgument", "Argument maxKeys must be an integer between 0 and 2147483647", 400}},
    {ErrInvalidEncodingMethod, {"InvalidArgument", "Invalid Encoding Method specified in Request", 400}},
    {ErrInvalidMaxUploads, {"InvalidArgument", "Argument max-uploads must be an integer between 0 and 2147483647", 400}},
    {ErrInvalidMaxParts, {"InvalidArgument", "Argument max-parts must be an integer between 0 and 2147483647", 400}},
    {ErrInvalidPartNumberMarker, {"InvalidArgument", "Argument partNumberMarker must be an integer.", 400}},
    {ErrBodyNotAllowed, {"InvalidArgument", "Body shouldn't be set for this request.", 400}},
    {ErrInvalidCopySource, {"InvalidArgument", "Copy Source must mention the source bucket and key: sourcebucket/sourcekey.", 400}},
    {ErrInvalidMetadataDirective, {"InvalidArgument", "Unknown metadata directive.", 400}},
    {ErrCopyToItself, {"InvalidRequest", "This copy request is illegal because it is trying to copy an object to itself without changing the object's metadata, storage class, website redirect location or encryption attributes.", 400}},
    {ErrInvalidPolicyDocument, {"InvalidPolicyDocument", "The content of the form does not meet the conditions specified in the policy document.", 400}},
    {ErrInvalidObjectState, {"InvalidObjectState", "The operation is not valid for the current state of the object.", 403}},
    {ErrMalformedXML, {"MalformedXML", "The XML you provided was not well-formed or did not validate against our published schema.", 400}},
    {ErrMissingContentLength, {"MissingContentLength", "You must provide the Content-Length HTTP header.", 411}},
    {ErrMissingContentMD5, {"MissingContentMD5", "Missing required header for this request: Content-Md5.", 400}},
    {ErrMissingRequestBodyError, {"MissingRequestBodyError", "Request body is empty.", 411}},
    {ErrNoSuchBucket, {"NoSuchBucket", "The specified bucket does not exist", 404}},
    {ErrNoSuchBucketPolicy, {"NoSuchBucketPolicy", "The bucket policy does not exist", 404}},
    {ErrNoSuchKey, {"NoSuchKey", "The specified key does not exist.", 404}},
    {ErrNoSuchUpload, {"NoSuchUpload", "The specified multipart upload does not exist. The upload ID may be invalid, or the upload may have been aborted or completed.", 404}},
    {ErrNoSuchVersion, {"NoSuchVersion", "Indicates that the version ID specified in the request does not match an existing version.", 404}},
    {ErrNotImplemented, {"NotImplemented", "A header you provided implies functionality that is not implemented", 501}},
    {ErrPreconditionFailed, {"PreconditionFailed", "At least one of the pre-conditions you specified did not hold", 412}},
    {ErrRequestTimeTooSkewed, {"RequestTimeTooSkewed", "The difference between the request time and the server's time is too large.", 403}},
    {ErrSignatureDoesNotMatch, {"SignatureDoesNotMatch", "The request signature we calculated does not match the signature you provided. Check your key and signing method.", 403}},
    {ErrMethodNotAllowed, {"MethodNotAllowed", "The specified method is not allowed against this resource.", 405}},
    {ErrInvalidPart, {"InvalidPart", "One or more of the specified parts could not be found.  The part may not have been uploaded, or the specified entity tag may not match the part's entity tag.", 400}},
    {ErrInvalidPartOrder, {"InvalidPartOrder", "The list of parts was not in ascending order. The parts list must be specified in order by part number.", 400}},
    {ErrAuthorizationHeaderMalformed, {"AuthorizationHeaderMalformed", "The authorization header is malformed; the region is wrong; expecting 'us-east-1'.", 400}},
    {ErrMalformedPOSTRequest, {"MalformedPOSTRequest", "The body of your POST request is not well-formed multipart/form-data.", 400}},
    {ErrPOSTFileRequired, {"InvalidArgument", "POST requires exactly one file upload per request.", 400}},
    {ErrUnsupportedAuthorizationMechanism, {"InvalidRequest", "The authorization mechanism you have provided is not supported. Please use AWS4-HMAC-SHA256.", 400}},
    {ErrBucketNotEmpty, {"BucketNotEmpty", "The bucket you tried to delete is not empty", 409}},
    {ErrAllAccessDisabled, {"AllAccessDisabled", "All access to this bucket has been disabled.", 403}},
    {ErrMalformedPolicy, {"MalformedPolicy", "Policy has invalid resource.", 400}},
    {ErrMissingFields, {"MissingFields", "Missing fields in request.", 400}},
    {ErrMissingCredentialField, {"InvalidRequest", "Missing Credential field for this request.", 400}},
    {ErrCredentialMalformed, {"AuthorizationQueryParametersError", "Error parsing the X-Amz-Credential parameter; the Credential is mal-formed; expecting \"<YOUR-AKID>/YYYYMMDD/REGION/SERVICE/aws4_request\".", 400}},
    {ErrInvalidRegion, {"InvalidRegion", "Region does not match.", 400}},
    {ErrCredentialWrongService, {"AuthorizationQueryParametersError", "Error parsing the X-Amz-Credential parameter; incorrect service. This endpoint belongs to \"s3\".", 400}},
    {ErrCredentialWrongTerminal, {"AuthorizationQueryParametersError", "Error parsing the X-Amz-Credential parameter; incorrect terminal. This endpoint uses \"aws4_request\".", 400}},
    {ErrMissingSignatureField, {"AccessDenied", "Signature header missing Signature field.", 400}},
    {ErrMissingSignedHeadersField, {"InvalidArgument", "Signature header missing SignedHeaders field.", 400}},
    {ErrMalformedDate, {"MalformedDate", "Invalid date format header, expected to be in ISO8601, RFC1123 or RFC1123Z time format.", 400}},
    {ErrPresignedDateFormat, {"AuthorizationQueryParametersError", "X-Amz-Date must be in the ISO8601 Long Format \"yyyyMMdd'T'HHmmss'Z'\"", 400}},
    {ErrCredentialDateFormat, {"AuthorizationQueryParametersError", "Error parsing the X-Amz-Credential parameter; incorrect date format \"%s\". This date in the credential must be in the format \"yyyyMMdd\".", 400}},
    {ErrCredentialWrongRegion, {"AuthorizationQueryParametersError", "Error parsing the X-Amz-Credential parameter; the region is wrong;", 400}},
    {ErrExpiresNotNumber, {"AuthorizationQueryParametersError", "X-Amz-Expires should be a number", 400}},
    {ErrExpiresNegative, {"AuthorizationQueryParametersError", "X-Amz-Expires must be non-negative", 400}},
    {ErrAuthorizationHeaderInvalid, {"InvalidArgument", "Authorization header is invalid -- one and only one ' ' (space) required.", 400}},
    {ErrPresignedRequestExpired, {"AccessDenied", "Request has expired", 403}},
    {ErrPresignedRequestNotYetValid, {"AccessDenied", "Request is not valid yet", 403}},
    {ErrUnsignedHeadersPresent, {"AccessDenied", "There were headers present in the request which were not signed", 400}},
    {ErrDateHeaderMissing, {"AccessDenied", "AWS authentication requires a valid Date or x-amz-date header", 400}},
    {ErrPresignedAlgorithm, {"AuthorizationQueryParametersError", "X-Amz-Algorithm only supports \"AWS4-HMAC-SHA256\".", 400}},
    {ErrPresignedParamsMissing, {"AuthorizationQueryParametersError", "Query-string authentication version 4 requires the X-Amz-Algorithm, X-Amz-Credential, X-Amz-Signature, X-Amz-Date, X-Amz-SignedHeaders, and X-Amz-Expires parameters.", 400}},
    {ErrBucketAlreadyOwnedByYou, {"BucketAlreadyOwnedByYou", "Your previous request to create the named bucket succeeded and you already own it.", 409}},
    {ErrInvalidDuration, {"InvalidDuration", "Duration provided in the request is invalid.", 400}},
    {ErrBucketAlreadyExists, {"BucketAlreadyExists", "The requested bucket name is not available. The bucket namespace is shared by all users of the system. Please select a different name and try again.", 409}},
    {ErrMetadataTooLarge, {"InvalidArgument", "Your metadata headers exceed the maximum allowed metadata size.", 400}},
    {ErrUnsupportedMetadata, {"InvalidArgument", "Your metadata headers are not supported.", 400}},
    {ErrExpiresTooLarge, {"AuthorizationQueryParametersError", "X-Amz-Expires must be less than a week (in seconds); that is, the given X-Amz-Expires must be less than 604800 seconds", 400}},
    {ErrSlowDown, {"SlowDown", "Please reduce your request", 503}},
    {ErrInvalidPrefixMarker, {"InvalidPrefixMarker", "Invalid marker prefix combination", 400}},
    {ErrBadRequest, {"BadRequest", "400 BadRequest", 400}},
    {ErrEncryptionMethodNotSupported, {"InvalidRequest", "The encryption method specified is not supported", 400}},
    {ErrInsecureSSECustomerRequest, {"InvalidRequest", "Requests specifying Server Side Encryption with Customer provided keys must be made over a secure connection.", 400}},
    {ErrSSEMultipartEncrypted, {"InvalidRequest", "The multipart upload initiate requested encryption. Subsequent part requests must include the appropriate encryption parameters.", 400}},
    {ErrSSEEncryptedObject, {"InvalidRequest", "The object was stored using a form of Server Side Encryption. The correct parameters must be provided to retrieve the object.", 400}},
    {ErrInvalidEncryptionParameters, {"InvalidRequest", "The encryption parameters are not applicable to this object.", 400}},
    {ErrInvalidSSECustomerAlgorithm, {"InvalidArgument", "Requests specifying Server Side Encryption with Customer provided keys must provide a valid encryption algorithm.", 400}},
    {ErrInvalidSSECustomerKey, {"InvalidArgument", "The secret key was invalid for the specified algorithm.", 400}},
    {ErrMissingSSECustomerKey, {"InvalidArgument", "Requests specifying Server Side Encryption with Customer provided keys must provide an appropriate secret key.", 400}},
    {ErrMissingSSECustomerKeyMD5, {"InvalidArgument", "Requests specifying Server Side Encryption with Customer provided keys must provide the client calculated MD5 of the secret key.", 400}},
    {ErrSSECustomerKeyMD5Mismatch, {"InvalidArgument", "The calculated MD5 hash of the key did not match the hash that was provided.", 400}},
    {ErrInvalidSSECustomerParameters, {"InvalidArgument", "The provided encryption parameters did not match the ones used originally.", 400}},
    {ErrIncompatibleEncryptionMethod, {"InvalidArgument", "Server side encryption specified with both SSE-C and SSE-S3 headers", 400}},
    {ErrKMSNotConfigured, {"InvalidArgument", "Server side encryption specified but KMS is not configured", 400}},
    {ErrKMSAuthFailure, {"InvalidArgument", "Server side encryption specified but KMS authorization failed", 400}},
    {ErrNoAccessKey, {"AccessDenied", "No AWSAccessKey was presented", 403}},
    {ErrInvalidTokenId, {"InvalidTokenId", "The security token included in the request is invalid", 403}},
    {ErrEventNotSupported, {"InvalidArgument", "A specified event is not supported for notifications.", 400}},
    {ErrInvalidDestinationARN, {"InvalidArgument", "A specified destination ARN does not exist or is not well-formed. Verify the destination ARN.", 400}},
    {ErrDestinationInOtherRegion, {"InvalidArgument", "A specified destination is in a different region than the bucket. You must use a destination that resides in the same region as the bucket.", 400}},
    {ErrOverlappingFilterRules, {"InvalidArgument", "An object key name filtering rule defined with overlapping prefixes, overlapping suffixes, or overlapping combinations of prefixes and suffixes for the same event types.", 400}},
    {ErrFilterRuleNameInvalid, {"InvalidArgument", "filter rule name must be either prefix or suffix", 400}},
    {ErrFilterRulePrefixRepeated, {"InvalidArgument", "Cannot specify more than one prefix rule in a filter.", 400}},
    {ErrFilterRuleSuffixRepeated, {"InvalidArgument", "Cannot specify more than one suffix rule in a filter.", 400}},
    {ErrFilterRuleValueTooLong, {"InvalidArgument", "Size of filter rule value cannot exceed 1024 bytes in UTF-8 representation", 400}},
    {ErrOverlappingConfigs, {"InvalidArgument", "Configurations overlap. Configurations on the same bucket cannot share a common event type.", 400}},
    {ErrUnsupportedNotification, {"UnsupportedNotification", "Vorex server does not support Topic or Cloud Function based notifications.", 400}},
    {ErrXAmzContentSHA256Mismatch, {"XAmzContentSHA256Mismatch", "The provided 'x-amz-content-sha256' header does not match what was computed.", 400}},
    {ErrXVorexParentIsObject, {"XVorexParentIsObject", "Object-prefix is already an object, please choose a different object-prefix name.", 400}},
    {ErrXVorexStorageFull, {"XVorexStorageFull", "Storage backend has reached its minimum free disk threshold. Please delete a few objects to proceed.", 507}},
    {ErrXVorexRequestBodyParse, {"XVorexRequestBodyParse", "The request body failed to parse.", 400}},
    {ErrXVorexObjectExistsAsDirectory, {"XVorexObjectExistsAsDirectory", "Object name already exists as a directory.", 409}},
    {ErrXVorexInvalidObjectName, {"XVorexInvalidObjectName", "Object name contains unsupported characters.", 400}},
    {ErrXVorexInvalidResourceName, {"XVorexInvalidResourceName", "Resource name contains bad components such as \"..\" or \".\".", 400}},
    {ErrXVorexServerNotInitialized, {"XVorexServerNotInitialized", "Server not initialized, please try again.", 503}},
    {ErrXVorexServerTimedOut, {"XVorexServerTimedOut", "A timeout occurred while trying to lock a resource", 408}},
    {ErrInvalidRequest, {"InvalidRequest", "Invalid Request", 400}},
    {ErrInvalidStorageClass, {"InvalidStorageClass", "Invalid storage class.", 400}},
    {ErrXVorexBackendDown, {"XVorexBackendDown", "Object storage backend is unreachable", 503}},
    {ErrXVorexMalformedJSON, {"XVorexMalformedJSON", "The JSON you provided was not well-formed or did not validate against our published format.", 400}},
    {ErrXVorexAdminNoSuchUser, {"XVorexAdminNoSuchUser", "The specified user does not exist.", 404}},
    {ErrXVorexAdminNoSuchPolicy, {"XVorexAdminNoSuchPolicy", "The canned policy does not exist.", 404}},
    {ErrXVorexAdminInvalidArgument, {"XVorexAdminInvalidArgument", "Invalid arguments specified.", 400}},
    {ErrXVorexAdminInvalidAccessKey, {"XVorexAdminInvalidAccessKey", "The access key is invalid.", 400}},
    {ErrXVorexAdminInvalidSecretKey, {"XVorexAdminInvalidSecretKey", "The secret key is invalid.", 400}},
    {ErrXVorexAdminConfigNoQuorum, {"XVorexAdminConfigNoQuorum", "Configuration update failed because server quorum was not met", 503}},
    {ErrXVorexAdminConfigBadJSON, {"XVorexAdminConfigBadJSON", "JSON configuration provided is of incorrect format", 400}},
    {ErrXVorexAdminConfigDuplicateKeys, {"XVorexAdminConfigDuplicateKeys", "JSON configuration provided has objects with duplicate keys", 400}},
    {ErrXVorexAdminCredentialsMismatch, {"XVorexAdminCredentialsMismatch", "Credentials in config mismatch with server environment variables", 503}},
    {ErrXVorexInsecureClientRequest, {"XVorexInsecureClientRequest", "Cannot respond to plain-text request from TLS-encrypted server", 400}},
    {ErrXVorexHealNotImplemented, {"XVorexHealNotImplemented", "This server does not implement heal functionality.", 400}},
    {ErrXVorexHealNoSuchProcess, {"XVorexHealNoSuchProcess", "No such heal process is running on the server", 400}},
    {ErrXVorexHealInvalidClientToken, {"XVorexHealInvalidClientToken", "Client token mismatch", 400}},
    {ErrXVorexHealMissingBucket, {"XVorexHealMissingBucket", "A heal start request with a non-empty object-prefix parameter requires a bucket to be specified.", 400}},
    {ErrXVorexHealAlreadyRunning, {"XVorexHealAlreadyRunning", "", 400}},
    {ErrXVorexHealOverlappingPaths, {"XVorexHealOverlappingPaths", "", 400}},
    {ErrInvalidContinuationToken, {"InvalidArgument", "The continuation token provided is incorrect", 400}},
    {ErrEmptyRequestBody, {"EmptyRequestBody", "Request body cannot be empty.", 400}},
    {ErrUnsupportedFunction, {"UnsupportedFunction", "The SQL expression contains an unsupported function.", 400}},
    {ErrInvalidExpressionType, {"InvalidExpressionType", "The ExpressionType is invalid. Only SQL expressions are supported.", 400}},
    {ErrBusy, {"Busy", "The service is unavailable. Please retry.", 503}},
    {ErrUnauthorizedAccess, {"UnauthorizedAccess", "You are not authorized to perform this operation", 401}},
    {ErrExpressionTooLong, {"ExpressionTooLong", "The SQL expression is too long.", 400}},
    {ErrIllegalSqlFunctionArgument, {"IllegalSqlFunctionArgument", "The SQL expression contains an illegal argument of a function.", 400}},
    {ErrInvalidKeyPath, {"InvalidKeyPath", "The key path in the SQL expression is invalid.", 400}},
    {ErrInvalidCompressionFormat, {"InvalidCompressionFormat", "The file is not in a supported compression format.", 400}},
    {ErrInvalidFileHeaderInfo, {"InvalidFileHeaderInfo", "The FileHeaderInfo is invalid.", 400}},
    {ErrInvalidJsonType, {"InvalidJsonType", "The JsonType is invalid.", 400}},
    {ErrInvalidQuoteFields, {"InvalidQuoteFields", "The QuoteFields is invalid.", 400}},
    {ErrInvalidRequestParameter, {"InvalidRequestParameter", "The value of a parameter in the SelectRequest element is invalid.", 400}},
    {ErrInvalidDataType, {"InvalidDataType", "The SQL expression contains an invalid data type.", 400}},
    {ErrInvalidTextEncoding, {"InvalidTextEncoding", "The text encoding is invalid. Only UTF-8 is supported.", 400}},
    {ErrInvalidDataSource, {"InvalidDataSource", "The data source is invalid.", 400}},
    {ErrInvalidTableAlias, {"InvalidTableAlias", "The SQL expression contains an invalid table alias.", 400}},
    {ErrMissingRequiredParameter, {"MissingRequiredParameter", "The SelectRequest entity is missing a required parameter.", 400}},
    {ErrObjectSerializationConflict, {"ObjectSerializationConflict", "The SelectRequest entity can only contain one of CSV or JSON.", 400}},
    {ErrUnsupportedSqlOperation, {"UnsupportedSqlOperation", "The SQL operation is not supported.", 400}},
    {ErrUnsupportedSqlStructure, {"UnsupportedSqlStructure", "The SQL structure is not supported.", 400}},
    {ErrUnsupportedSyntax, {"UnsupportedSyntax", "The syntax is not supported.", 400}},
    {ErrUnsupportedRangeHeader, {"UnsupportedRangeHeader", "A Range header is not supported for this operation.", 400}},
    {ErrLexerInvalidChar, {"LexerInvalidChar", "The SQL expression contains an invalid character.", 400}},
    {ErrLexerInvalidOperator, {"LexerInvalidOperator", "The SQL expression contains an invalid operator.", 400}},
    {ErrLexerInvalidLiteral, {"LexerInvalidLiteral", "The SQL expression contains an invalid literal.", 400}},
    {ErrLexerInvalidIONLiteral, {"LexerInvalidIONLiteral", "The SQL expression contains an invalid ION literal.", 400}},
    {ErrParseExpectedDatePart, {"ParseExpectedDatePart", "The SQL expression is missing a date part.", 400}},
    {ErrParseExpectedKeyword, {"ParseExpectedKeyword", "The SQL expression is missing a keyword.", 400}},
    {ErrParseExpectedTokenType, {"ParseExpectedTokenType", "The SQL expression is missing a token.", 400}},
    {ErrParseExpected2TokenTypes, {"ParseExpected2TokenTypes", "The SQL expression is missing one of two tokens.", 400}},
    {ErrParseExpectedNumber, {"ParseExpectedNumber", "The SQL expression is missing a number.", 400}},
    {ErrParseExpectedRightParenBuiltinFunctionCall, {"ParseExpectedRightParenBuiltinFunctionCall", "The SQL expression is missing a right parenthesis after a function call.", 400}},
    {ErrParseExpectedTypeName, {"ParseExpectedTypeName", "The SQL expression is missing a type name.", 400}},
    {ErrParseExpectedWhenClause, {"ParseExpectedWhenClause", "The SQL expression is missing a WHEN clause in a CASE statement.", 400}},
    {ErrParseUnsupportedToken, {"ParseUnsupportedToken", "The SQL expression contains an unsupported token.", 400}},
    {ErrParseUnsupportedLiteralsGroupBy, {"ParseUnsupportedLiteralsGroupBy", "The SQL expression contains literals in GROUP BY, which is not supported.", 400}},
    {ErrParseExpectedMember, {"ParseExpectedMember", "The SQL expression is missing a member.", 400}},
    {ErrParseUnsupportedSelect, {"ParseUnsupportedSelect", "The SQL expression contains an unsupported SELECT.", 400}},
    {ErrParseUnsupportedCase, {"ParseUnsupportedCase", "The SQL expression contains an unsupported CASE.", 400}},
    {ErrParseUnsupportedCaseClause, {"ParseUnsupportedCaseClause", "The SQL expression contains an unsupported CASE clause.", 400}},
    {ErrParseUnsupportedAlias, {"ParseUnsupportedAlias", "The SQL expression contains an unsupported alias.", 400}},
    {ErrParseUnsupportedSyntax, {"ParseUnsupportedSyntax", "The SQL expression contains unsupported syntax.", 400}},
    {ErrParseUnknownOperator, {"ParseUnknownOperator", "The SQL expression contains an unknown operator.", 400}},
    {ErrParseMissingIdentAfterAt, {"ParseMissingIdentAfterAt", "The SQL expression is missing an identifier after the @ symbol.", 400}},
    {ErrParseUnexpectedOperator, {"ParseUnexpectedOperator", "The SQL expression contains an unexpected operator.", 400}},
    {ErrParseUnexpectedTerm, {"ParseUnexpectedTerm", "The SQL expression contains an unexpected term.", 400}},
    {ErrParseUnexpectedToken, {"ParseUnexpectedToken", "The SQL expression contains an unexpected token.", 400}},
    {ErrParseUnexpectedKeyword, {"ParseUnexpectedKeyword", "The SQL expression contains an unexpected keyword.", 400}},
    {ErrParseExpectedExpression, {"ParseExpectedExpression", "The SQL expression is missing an expression.", 400}},
    {ErrParseExpectedLeftParenAfterCast, {"ParseExpectedLeftParenAfterCast", "The SQL expression is missing a left parenthesis after CAST.", 400}},
    {ErrParseExpectedLeftParenValueConstructor, {"ParseExpectedLeftParenValueConstructor", "The SQL expression is missing a left parenthesis in a value constructor.", 400}},
    {ErrParseExpectedLeftParenBuiltinFunctionCall, {"ParseExpectedLeftParenBuiltinFunctionCall", "The SQL expression is missing a left parenthesis after a function name.", 400}},
    {ErrParseExpectedArgumentDelimiter, {"ParseExpectedArgumentDelimiter", "The SQL expression is missing an argument delimiter.", 400}},
    {ErrParseCastArity, {"ParseCastArity", "The SQL expression CAST has the wrong number of arguments.", 400}},
    {ErrParseInvalidTypeParam, {"ParseInvalidTypeParam", "The SQL expression contains an invalid type parameter.", 400}},
    {ErrParseEmptySelect, {"ParseEmptySelect", "The SQL expression contains an empty SELECT.", 400}},
    {ErrParseSelectMissingFrom, {"ParseSelectMissingFrom", "The SQL expression contains a SELECT without FROM.", 400}},
    {ErrParseExpectedIdentForGroupName, {"ParseExpectedIdentForGroupName", "The SQL expression is missing an identifier for GROUP AS.", 400}},
    {ErrParseExpectedIdentForAlias, {"ParseExpectedIdentForAlias", "The SQL expression is missing an identifier for an alias.", 400}},
    {ErrParseUnsupportedCallWithStar, {"ParseUnsupportedCallWithStar", "The SQL expression calls a function with * where that is not supported.", 400}},
    {ErrParseNonUnaryAgregateFunctionCall, {"ParseNonUnaryAgregateFunctionCall", "The SQL expression contains a non-unary aggregate function call.", 400}},
    {ErrParseMalformedJoin, {"ParseMalformedJoin", "The SQL expression contains a malformed JOIN.", 400}},
    {ErrParseExpectedIdentForAt, {"ParseExpectedIdentForAt", "The SQL expression is missing an identifier for AT.", 400}},
    {ErrParseAsteriskIsNotAloneInSelectList, {"ParseAsteriskIsNotAloneInSelectList", "In the SQL expression, * must be alone in the SELECT list.", 400}},
    {ErrParseCannotMixSqbAndWildcardInSelectList, {"ParseCannotMixSqbAndWildcardInSelectList", "The SQL expression cannot mix [] and * in the SELECT list.", 400}},
    {ErrParseInvalidContextForWildcardInSelectList, {"ParseInvalidContextForWildcardInSelectList", "The SQL expression contains * in a context where it is not allowed.", 400}},
    {ErrIncorrectSqlFunctionArgumentType, {"IncorrectSqlFunctionArgumentType", "The SQL expression calls a function with an argument of the wrong type.", 400}},
    {ErrValueParseFailure, {"ValueParseFailure", "A value in the SQL expression could not be parsed.", 400}},
    {ErrEvaluatorInvalidArguments, {"EvaluatorInvalidArguments", "The SQL expression has invalid arguments.", 400}},
    {ErrIntegerOverflow, {"IntegerOverflow", "The SQL expression overflows an integer.", 400}},
    {ErrLikeInvalidInputs, {"LikeInvalidInputs", "The SQL expression has invalid inputs to LIKE.", 400}},
    {ErrCastFailed, {"CastFailed", "A CAST in the SQL expression failed.", 400}},
    {ErrInvalidCast, {"InvalidCast", "The SQL expression casts to an invalid type.", 400}},
    {ErrEvaluatorInvalidTimestampFormatPattern, {"EvaluatorInvalidTimestampFormatPattern", "The time stamp format pattern in the SQL expression is invalid.", 400}},
    {ErrEvaluatorInvalidTimestampFormatPatternSymbolForParsing, {"EvaluatorInvalidTimestampFormatPatternSymbolForParsing", "The time stamp format pattern in the SQL expression holds a symbol not allowed for parsing.", 400}},
    {ErrEvaluatorTimestampFormatPatternDuplicateFields, {"EvaluatorTimestampFormatPatternDuplicateFields", "The time stamp format pattern in the SQL expression holds a field twice.", 400}},
    {ErrEvaluatorUnterminatedTimestampFormatPatternToken, {"EvaluatorUnterminatedTimestampFormatPatternToken", "The time stamp format pattern in the SQL expression holds an unterminated token.", 400}},
    {ErrEvaluatorInvalidTimestampFormatPatternToken, {"EvaluatorInvalidTimestampFormatPatternToken", "Time stamp format pattern contains an invalid token in the SQL expression.", 400}},
    {ErrEvaluatorInvalidTimestampFormatPatternTokenText, {"EvaluatorInvalidTimestampFormatPatternToken", "Time stamp format pattern contains an invalid token in the SQL expression.", 400}},
    {ErrEvaluatorInvalidTimestampFormatPatternSymbol, {"EvaluatorInvalidTimestampFormatPatternSymbol", "The time stamp format pattern in the SQL expression holds an invalid symbol.", 400}},
    {ErrEvaluatorBindingDoesNotExist, {"ErrEvaluatorBindingDoesNotExist", "A column name or a path provided does not exist in the SQL expression", 400}},
    {ErrMissingHeaders, {"MissingHeaders", "Some headers in the query are missing from the file.", 400}},
    {ErrInvalidColumnIndex, {"InvalidColumnIndex", "The column index in the SQL expression is invalid.", 400}},
    {ErrXVorexAdminNotificationTargetsTestFailed, {"XVorexAdminNotificationTargetsTestFailed", "Configuration update failed due an unsuccessful attempt to connect to one or more notification servers", 400}},
    {ErrXVorexAdminProfilerNotEnabled, {"XVorexAdminProfilerNotEnabled", "Unable to perform the requested operation because profiling is not enabled", 400}},
    {ErrXVorexInvalidDecompressedSize, {"XVorexInvalidDecompressedSize", "The data provided is unfit for decompression", 400}},
    {ErrXVorexInvalidIAMCredentials, {"XVorexInvalidIAMCredentials", "User is not allowed to be same as admin access key", 409}},
    {ErrInvalidChecksum, {"InvalidRequest", "The x-amz-checksum value you specified is not valid.", 400}},
    {ErrBadChecksum, {"BadDigest", "The x-amz-checksum you specified did not match what we received.", 400}},
    {ErrNoSuchLifecycleConfiguration, {"NoSuchLifecycleConfiguration", "The lifecycle configuration does not exist.", 404}},
    {ErrRepeatedQueryParameter, {"InvalidArgument", "A query parameter that takes one value was given more than once.", 400}},
};

}  // namespace

// Fills the table in two passes: first the constant rows, then the two rows whose text depends on
// values defined elsewhere. Slots that neither pass touches must keep an empty Code, which Has
// reads as "no row". Nothing here checks that each code has a row, so a code added without one
// does not fail at start-up; it is answered as an internal error when it is first used.
errorCodeMap::errorCodeMap() {
    // Takes the row by value and moves it into its slot. The const rows of the array are copied
    // into the parameter and stay intact, while the braced rows below are built in the parameter
    // itself. The code is used as an index without a range test, so each code passed must lie from
    // 0 to kSlots - 1.
    auto put = [this](APIErrorCode code, APIError row) { rows_[static_cast<size_t>(code)] = std::move(row); };
    // Runs before the two computed rows, so if the array also held a row for one of their codes,
    // the computed row would win.
    for (const auto& r : constantRows) put(r.code, r.row);
    // The limit is read from maxConfigPayloadSize while the table is built, so the message follows
    // that value without an edit here. A limit of 1000, for example, would give "Configuration
    // data provided exceeds the allowed maximum of 1000 bytes", in plain decimal digits.
    put(ErrXVorexAdminConfigTooLarge,
        {"XVorexAdminConfigTooLarge",
         "Configuration data provided exceeds the allowed maximum of " + std::to_string(maxConfigPayloadSize) +
             " bytes",
         400});
    // The message comes from the error value itself, so the client's text and that of
    // errObjectModifiedCompromised stay the same. That value must exist before the table is first
    // built, because Message() is called here. The status is 206, whereas the constant rows all
    // carry a 4xx or 5xx status; code that tells failure from success by the status class would
    // not count this row as a failure.
    put(ErrXVorexObjectTampered, {"XVorexObjectTampered", errObjectModifiedCompromised.Message(), 206});
}

// Tells whether a code has a row of its own. Three things rule it out: a number of 0 or below, a
// number past the last slot, and a slot whose Code was left empty. ToAPIErr relies on this answer
// before it indexes rows_ with the caller's code, so the test must stay at least as strict as the
// bounds of the table.
bool errorCodeMap::Has(APIErrorCode code) const {
    // Made a signed 64-bit number so that both bounds are compared as signed values: a code of -1
    // stays -1 and fails the test against 0.
    auto i = static_cast<int64_t>(code);
    // The order matters: && stops at the first false part, so rows_ is read only once both bounds
    // hold. For ErrBadDigest the bounds hold and the slot's Code is "BadDigest", which gives true.
    // A number equal to kSlots fails the second part, the last usable index being kSlots - 1. The
    // message plays no part, so a row with an empty message still counts as present.
    return i > 0 && i < static_cast<int64_t>(kSlots) && !rows_[static_cast<size_t>(i)].Code.empty();
}

// Answers every code, with the row for ErrInternalError standing in where a code has none. That
// includes 0, so a caller must not ask for 0 in the hope of an empty row: it would get a 500. The
// reference points into rows_ and is good for as long as the map lives; a caller that wants a
// different message has to change a copy.
const APIError& errorCodeMap::ToAPIErr(APIErrorCode code) const {
    // The fallback slot is read without a Has test. This works because constantRows holds a row
    // for ErrInternalError ("InternalError", 500); without that row, every unknown code would be
    // answered with an empty wire code.
    return Has(code) ? rows_[static_cast<size_t>(code)] : rows_[ErrInternalError];
}

// Gives access to the one table of the process. The first call builds it, and the language makes
// threads that arrive meanwhile wait until the build is complete. Process start-up makes that
// first call as a step of its own, so the work is done before a request needs a row. A static
// initialiser in another file should not call this, since constantRows and
// errObjectModifiedCompromised may not have been made by then.
const errorCodeMap& apiErrorTable() {
    // Being const, the finished table can be read from several threads at once without a lock. The
    // constructor must not reach back into apiErrorTable or the free ToAPIErr: entering the
    // initialisation of a local static again from within itself is undefined behaviour.
    static const errorCodeMap table;
    return table;
}

// Short form for callers that hold only a code, with the same fallback as the member function. The
// reference points into the process-wide table, so it may be kept after the call, until static
// objects are destroyed at exit.
const APIError& ToAPIErr(APIErrorCode code) {
    return apiErrorTable().ToAPIErr(code);
}

// Writes the document as one Error element. Code, Message, Resource, RequestId and HostId are
// written in every case, even when empty; Key, BucketName and Region appear only when they hold
// text. For an error on bucket "photos" without an object name or a region, the children are Code,
// Message, BucketName, Resource, RequestId and HostId. to_json repeats these rules by hand, so a
// field added or renamed here has to be changed there as well.
void APIErrorResponse::EncodeXML(XMLWriter& x) const {
    // Error stays open across the conditional lines below and is ended by the Close in the last
    // statement, so a return added in between would leave the document unfinished.
    x.Open("Error").Element("Code", Code).Element("Message", Message);
    // Key is empty when getAPIErrorResponse found no request information, or when that information
    // held no object name. The element is then left out rather than written without content.
    if (!Key.empty()) x.Element("Key", Key);
    if (!BucketName.empty()) x.Element("BucketName", BucketName);
    x.Element("Resource", Resource);
    // Filled from getServerRegion, not from the request, so whether this element appears depends
    // on the server's region being set.
    if (!Region.empty()) x.Element("Region", Region);
    // The element names end in "Id" while the fields end in "ID". XML names are case-sensitive, so
    // a client that looks for RequestId would not find RequestID; to_json uses the same spelling.
    x.Element("RequestId", RequestID).Element("HostId", HostID).Close();
}

// The JSON library finds this function by argument-dependent lookup when an APIErrorResponse is
// converted, so its name, namespace and parameters must stay as they are. The target is
// ordered_json, which keeps members in the order of insertion; the library's plain json type would
// sort them by name, and the order shared with EncodeXML would be lost.
void to_json(nlohmann::ordered_json& j, const APIErrorResponse& e) {
    // Starting from an empty object drops whatever j held before. It also makes the assignments
    // below valid, since operator[] with a text key throws when the value is, for instance, an
    // array or a number.
    j = nlohmann::ordered_json::object();
    j["Code"] = e.Code;
    j["Message"] = e.Message;
    // The test has to come before the access: operator[] on a non-const object inserts a missing
    // member, so merely naming j["Key"] would put a null into the document.
    if (!e.Key.empty()) j["Key"] = e.Key;
    if (!e.BucketName.empty()) j["BucketName"] = e.BucketName;
    j["Resource"] = e.Resource;
    // Given Key "a/b.txt", BucketName "photos" and an empty Region, this line adds nothing and the
    // finished object has seven members: Code, Message, Key, BucketName, Resource, RequestId and
    // HostId.
    if (!e.Region.empty()) j["Region"] = e.Region;
    // The two ids come last because the order of assignment is the order of output, and the XML
    // form ends with them too.
    j["RequestId"] = e.RequestID;
    j["HostId"] = e.HostID;
}

// Builds the error document but not the whole answer: the HTTP status held in `err` has no field
// here, so the caller must send it along with the encoded body. Three sources are joined: the row
// gives the wire code and message, the context gives the bucket and object names, and the caller
// gives the resource and both ids. None of them is checked, and missing values simply stay empty
// for the encoders to deal with.
APIErrorResponse getAPIErrorResponse(const Context& ctx, const APIError& err, const std::string& resource,
                                     const std::string& requestID, const std::string& hostID) {
    auto info = logger::GetReqInfo(ctx);
    APIErrorResponse doc;
    // This is the text code, not the APIErrorCode number. Codes that share a wire text, such as
    // ErrMissingFields's neighbours ErrMissingCredentialField and ErrInvalidRequest with
    // "InvalidRequest", can be told apart in the document only by their message.
    doc.Code = err.Code;
    // `err` need not come from the table. For a row without a description, such as
    // ErrXVorexHealOverlappingPaths, the client sees an empty Message unless the caller passes an
    // APIError with a text of its own.
    doc.Message = err.Description;
    // The context may carry no request information, and `info` must not be followed then. Both
    // names stay empty in that case and the encoders leave out Key and BucketName, so an error can
    // still be reported from such a context.
    if (info) {
        doc.Key = info->ObjectName;
        doc.BucketName = info->BucketName;
    }
    // Given by the caller instead of being read from the request information, so it is filled even
    // where that information is absent.
    doc.Resource = resource;
    // Asked for on each call instead of being kept with the table, so the document carries the
    // region that getServerRegion reports at the time of the error.
    doc.Region = getServerRegion();
    doc.RequestID = requestID;
    doc.HostID = hostID;
    return doc;
}

}  // namespace vorex
