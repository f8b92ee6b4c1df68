// API errors: every failure an S3 client can see is one row of one table
// (code, message, HTTP status), named inside the process by its number
// (`APIErrorCode`); and the error document (`APIErrorResponse`) that the
// writers of api_response.h send for a row.
//
// Thread safety: the table is built once by processInit and only read
// afterwards; lookups are safe from any task without a lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace vorex {

class XMLWriter;

struct APIError {
    std::string Code;         // the S3 error code ("NoSuchKey")
    std::string Description;  // the message shown to the client
    int HTTPStatusCode = 0;

    bool operator==(const APIError&) const = default;
};

// The "no error" row: empty code and message, status 0. No number maps to it.
inline const APIError apiErrorNone{};

// The numbers are internal and never leave the process. 0 is success and has
// no row; 105 and 106 are numbers without a row. A row whose code no other
// row shares is named after the code; the others after what they say.
enum APIErrorCode : int {
    ErrNone = 0,
    ErrAccessDenied = 1,
    ErrBadDigest = 2,
    ErrEntityTooSmall = 3,
    ErrEntityTooLarge = 4,
    ErrPolicyTooLarge = 5,
    ErrIncompleteBody = 6,
    ErrInternalError = 7,
    ErrInvalidAccessKeyId = 8,
    ErrInvalidBucketName = 9,
    ErrInvalidDigest = 10,
    ErrInvalidRange = 11,
    ErrInvalidCopyPartRange = 12,
    ErrInvalidCopyPartRangeSource = 13,
    ErrInvalidMaxKeys = 14,
    ErrInvalidEncodingMethod = 15,
    ErrInvalidMaxUploads = 16,
    ErrInvalidMaxParts = 17,
    ErrInvalidPartNumberMarker = 18,
    ErrBodyNotAllowed = 19,
    ErrInvalidCopySource = 20,
    ErrInvalidMetadataDirective = 21,
    ErrCopyToItself = 22,
    ErrInvalidPolicyDocument = 23,
    ErrInvalidObjectState = 24,
    ErrMalformedXML = 25,
    ErrMissingContentLength = 26,
    ErrMissingContentMD5 = 27,
    ErrMissingRequestBodyError = 28,
    ErrNoSuchBucket = 29,
    ErrNoSuchBucketPolicy = 30,
    ErrNoSuchKey = 31,
    ErrNoSuchUpload = 32,
    ErrNoSuchVersion = 33,
    ErrNotImplemented = 34,
    ErrPreconditionFailed = 35,
    ErrRequestTimeTooSkewed = 36,
    ErrSignatureDoesNotMatch = 37,
    ErrMethodNotAllowed = 38,
    ErrInvalidPart = 39,
    ErrInvalidPartOrder = 40,
    ErrAuthorizationHeaderMalformed = 41,
    ErrMalformedPOSTRequest = 42,
    ErrPOSTFileRequired = 43,
    ErrUnsupportedAuthorizationMechanism = 44,
    ErrBucketNotEmpty = 45,
    ErrAllAccessDisabled = 46,
    ErrMalformedPolicy = 47,
    ErrMissingFields = 48,
    ErrMissingCredentialField = 49,
    ErrCredentialMalformed = 50,
    ErrInvalidRegion = 51,
    ErrCredentialWrongService = 52,
    ErrCredentialWrongTerminal = 53,
    ErrMissingSignatureField = 54,
    ErrMissingSignedHeadersField = 55,
    ErrMalformedDate = 56,
    ErrPresignedDateFormat = 57,
    ErrCredentialDateFormat = 58,
    ErrCredentialWrongRegion = 59,
    ErrExpiresNotNumber = 60,
    ErrExpiresNegative = 61,
    ErrAuthorizationHeaderInvalid = 62,
    ErrPresignedRequestExpired = 63,
    ErrPresignedRequestNotYetValid = 64,
    ErrUnsignedHeadersPresent = 65,
    ErrDateHeaderMissing = 66,
    ErrPresignedAlgorithm = 67,
    ErrPresignedParamsMissing = 68,
    ErrBucketAlreadyOwnedByYou = 69,
    ErrInvalidDuration = 70,
    ErrBucketAlreadyExists = 71,
    ErrMetadataTooLarge = 72,
    ErrUnsupportedMetadata = 73,
    ErrExpiresTooLarge = 74,
    ErrSlowDown = 75,
    ErrInvalidPrefixMarker = 76,
    ErrBadRequest = 77,
    ErrEncryptionMethodNotSupported = 78,
    ErrInsecureSSECustomerRequest = 79,
    ErrSSEMultipartEncrypted = 80,
    ErrSSEEncryptedObject = 81,
    ErrInvalidEncryptionParameters = 82,
    ErrInvalidSSECustomerAlgorithm = 83,
    ErrInvalidSSECustomerKey = 84,
    ErrMissingSSECustomerKey = 85,
    ErrMissingSSECustomerKeyMD5 = 86,
    ErrSSECustomerKeyMD5Mismatch = 87,
    ErrInvalidSSECustomerParameters = 88,
    ErrIncompatibleEncryptionMethod = 89,
    ErrKMSNotConfigured = 90,
    ErrKMSAuthFailure = 91,
    ErrNoAccessKey = 92,
    ErrInvalidTokenId = 93,
    ErrEventNotSupported = 94,
    ErrInvalidDestinationARN = 95,
    ErrDestinationInOtherRegion = 96,
    ErrOverlappingFilterRules = 97,
    ErrFilterRuleNameInvalid = 98,
    ErrFilterRulePrefixRepeated = 99,
    ErrFilterRuleSuffixRepeated = 100,
    ErrFilterRuleValueTooLong = 101,
    ErrOverlappingConfigs = 102,
    ErrUnsupportedNotification = 103,
    ErrXAmzContentSHA256Mismatch = 104,
    ErrXVorexParentIsObject = 107,
    ErrXVorexStorageFull = 108,
    ErrXVorexRequestBodyParse = 109,
    ErrXVorexObjectExistsAsDirectory = 110,
    ErrXVorexInvalidObjectName = 111,
    ErrXVorexInvalidResourceName = 112,
    ErrXVorexServerNotInitialized = 113,
    ErrXVorexServerTimedOut = 114,
    ErrInvalidRequest = 115,
    ErrInvalidStorageClass = 116,
    ErrXVorexBackendDown = 117,
    ErrXVorexMalformedJSON = 118,
    ErrXVorexAdminNoSuchUser = 119,
    ErrXVorexAdminNoSuchPolicy = 120,
    ErrXVorexAdminInvalidArgument = 121,
    ErrXVorexAdminInvalidAccessKey = 122,
    ErrXVorexAdminInvalidSecretKey = 123,
    ErrXVorexAdminConfigNoQuorum = 124,
    ErrXVorexAdminConfigTooLarge = 125,
    ErrXVorexAdminConfigBadJSON = 126,
    ErrXVorexAdminConfigDuplicateKeys = 127,
    ErrXVorexAdminCredentialsMismatch = 128,
    ErrXVorexInsecureClientRequest = 129,
    ErrXVorexObjectTampered = 130,
    ErrXVorexHealNotImplemented = 131,
    ErrXVorexHealNoSuchProcess = 132,
    ErrXVorexHealInvalidClientToken = 133,
    ErrXVorexHealMissingBucket = 134,
    ErrXVorexHealAlreadyRunning = 135,
    ErrXVorexHealOverlappingPaths = 136,
    ErrInvalidContinuationToken = 137,
    ErrEmptyRequestBody = 138,
    ErrUnsupportedFunction = 139,
    ErrInvalidExpressionType = 140,
    ErrBusy = 141,
    ErrUnauthorizedAccess = 142,
    ErrExpressionTooLong = 143,
    ErrIllegalSqlFunctionArgument = 144,
    ErrInvalidKeyPath = 145,
    ErrInvalidCompressionFormat = 146,
    ErrInvalidFileHeaderInfo = 147,
    ErrInvalidJsonType = 148,
    ErrInvalidQuoteFields = 149,
    ErrInvalidRequestParameter = 150,
    ErrInvalidDataType = 151,
    ErrInvalidTextEncoding = 152,
    ErrInvalidDataSource = 153,
    ErrInvalidTableAlias = 154,
    ErrMissingRequiredParameter = 155,
    ErrObjectSerializationConflict = 156,
    ErrUnsupportedSqlOperation = 157,
    ErrUnsupportedSqlStructure = 158,
    ErrUnsupportedSyntax = 159,
    ErrUnsupportedRangeHeader = 160,
    ErrLexerInvalidChar = 161,
    ErrLexerInvalidOperator = 162,
    ErrLexerInvalidLiteral = 163,
    ErrLexerInvalidIONLiteral = 164,
    ErrParseExpectedDatePart = 165,
    ErrParseExpectedKeyword = 166,
    ErrParseExpectedTokenType = 167,
    ErrParseExpected2TokenTypes = 168,
    ErrParseExpectedNumber = 169,
    ErrParseExpectedRightParenBuiltinFunctionCall = 170,
    ErrParseExpectedTypeName = 171,
    ErrParseExpectedWhenClause = 172,
    ErrParseUnsupportedToken = 173,
    ErrParseUnsupportedLiteralsGroupBy = 174,
    ErrParseExpectedMember = 175,
    ErrParseUnsupportedSelect = 176,
    ErrParseUnsupportedCase = 177,
    ErrParseUnsupportedCaseClause = 178,
    ErrParseUnsupportedAlias = 179,
    ErrParseUnsupportedSyntax = 180,
    ErrParseUnknownOperator = 181,
    ErrParseMissingIdentAfterAt = 182,
    ErrParseUnexpectedOperator = 183,
    ErrParseUnexpectedTerm = 184,
    ErrParseUnexpectedToken = 185,
    ErrParseUnexpectedKeyword = 186,
    ErrParseExpectedExpression = 187,
    ErrParseExpectedLeftParenAfterCast = 188,
    ErrParseExpectedLeftParenValueConstructor = 189,
    ErrParseExpectedLeftParenBuiltinFunctionCall = 190,
    ErrParseExpectedArgumentDelimiter = 191,
    ErrParseCastArity = 192,
    ErrParseInvalidTypeParam = 193,
    ErrParseEmptySelect = 194,
    ErrParseSelectMissingFrom = 195,
    ErrParseExpectedIdentForGroupName = 196,
    ErrParseExpectedIdentForAlias = 197,
    ErrParseUnsupportedCallWithStar = 198,
    ErrParseNonUnaryAgregateFunctionCall = 199,
    ErrParseMalformedJoin = 200,
    ErrParseExpectedIdentForAt = 201,
    ErrParseAsteriskIsNotAloneInSelectList = 202,
    ErrParseCannotMixSqbAndWildcardInSelectList = 203,
    ErrParseInvalidContextForWildcardInSelectList = 204,
    ErrIncorrectSqlFunctionArgumentType = 205,
    ErrValueParseFailure = 206,
    ErrEvaluatorInvalidArguments = 207,
    ErrIntegerOverflow = 208,
    ErrLikeInvalidInputs = 209,
    ErrCastFailed = 210,
    ErrInvalidCast = 211,
    ErrEvaluatorInvalidTimestampFormatPattern = 212,
    ErrEvaluatorInvalidTimestampFormatPatternSymbolForParsing = 213,
    ErrEvaluatorTimestampFormatPatternDuplicateFields = 214,
    ErrEvaluatorUnterminatedTimestampFormatPatternToken = 215,
    ErrEvaluatorInvalidTimestampFormatPatternToken = 216,
    ErrEvaluatorInvalidTimestampFormatPatternTokenText = 217,
    ErrEvaluatorInvalidTimestampFormatPatternSymbol = 218,
    ErrEvaluatorBindingDoesNotExist = 219,
    ErrMissingHeaders = 220,
    ErrInvalidColumnIndex = 221,
    ErrXVorexAdminNotificationTargetsTestFailed = 222,
    ErrXVorexAdminProfilerNotEnabled = 223,
    ErrXVorexInvalidDecompressedSize = 224,
    ErrXVorexInvalidIAMCredentials = 225,
    // Rows that current S3 clients need beside the ones above.
    ErrInvalidChecksum = 226,
    ErrBadChecksum = 227,
    ErrNoSuchLifecycleConfiguration = 228,
    ErrRepeatedQueryParameter = 229,
};

// The error values of the object-encryption glue. They live here, below the
// encryption area that raises them, so that the error mapping can name them.
//
// An encrypted object whose stored sizes or encryption metadata no sound
// object can have; its message is the description of XVorexObjectTampered.
inline const Error errObjectModifiedCompromised =
    Error::New("The requested object was modified and may be compromised");
// A read of an encrypted object without the parameters it needs.
inline const Error errObjectStoredEncrypted = Error::New("The object was stored using a form of SSE");
// Encryption parameters sent for an object that is not encrypted that way.
inline const Error errEncryptionParamsNotApplicable =
    Error::New("The encryption parameters are not applicable to this object");
// A key rotation whose old SSE-C key does not open the object key.
inline const Error errRotationKeyIncorrect = Error::New("The SSE-C key for key-rotation is not correct");
// An SSE-S3 object read or written while no key-management service is set up.
inline const Error errKMSNotConfiguredForObject =
    Error::New("KMS not configured for a server side encrypted object");

// The admin API's limit on an uploaded configuration body (256 KiB and the
// sealing overhead); the XVorexAdminConfigTooLarge message names it.
inline constexpr int64_t maxConfigPayloadSize = 262272;

// The API error table: number to row.
class errorCodeMap {
public:
    errorCodeMap();

    // The row of `code`; the InternalError row for a number without a row
    // (0, 105, 106, or anything outside 1 to 229). Never fails.
    const APIError& ToAPIErr(APIErrorCode code) const;
    // Whether `code` has a row of its own.
    bool Has(APIErrorCode code) const;

private:
    static constexpr size_t kSlots = 230;
    std::array<APIError, kSlots> rows_{};  // indexed by number; empty Code: no row
};

// The one table. Built on first use; processInit uses it first, so it exists
// before any request is served.
const errorCodeMap& apiErrorTable();

// apiErrorTable().ToAPIErr(code).
const APIError& ToAPIErr(APIErrorCode code);

// The error document. Key, BucketName and Region are left out when empty; the
// other elements are always written, also when empty.
struct APIErrorResponse {
    std::string Code;
    std::string Message;
    std::string Key;
    std::string BucketName;
    std::string Resource;
    std::string Region;
    std::string RequestID;
    std::string HostID;

    bool operator==(const APIErrorResponse&) const = default;

    // The root element "Error" with its children, without namespace or
    // attributes.
    void EncodeXML(XMLWriter& x) const;
};

// The JSON object of the document, members in the order of the XML form.
void to_json(nlohmann::ordered_json& j, const APIErrorResponse& e);

// The document for `err`: code and message from the row, key and bucket from
// the request's log context in `ctx` (empty without one), the server region,
// and the given resource path, request identifier and host identifier.
APIErrorResponse getAPIErrorResponse(const Context& ctx, const APIError& err, const std::string& resource,
                                     const std::string& requestID, const std::string& hostID);

}  // namespace vorex
