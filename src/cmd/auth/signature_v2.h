// AWS signature version 2: HMAC-SHA1 under the account's secret key, in
// standard base64, carried in the Authorization header ("AWS key:sig"), in a
// presigned URL ("AWSAccessKeyId", "Expires", "Signature") or in the signed
// policy of a browser POST form. The string to sign, its canonical amz
// headers and canonical resource, the access-key look-up and the verifiers.
//
// Every check returns an APIErrorCode (ErrNone on success) and only reads the
// request. The accounts and the clock come from a TokenContext.
//
// Thread safety: stateless; any number of requests are checked at once.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/handler.h"
#include "base/result.h"
#include "cmd/auth/accounts.h"
#include "cmd/auth/signature_v4.h"
#include "cmd/response/api_errors.h"
#include "pkg/auth/credentials.h"

namespace vorex {

// The sub-resources of the canonical resource, in their canonical order
// (byte order, as clients sort them).
inline constexpr std::array<std::string_view, 29> resourceList = {
    "acl",
    "cors",
    "delete",
    "lifecycle",
    "location",
    "logging",
    "notification",
    "object-lock",
    "partNumber",
    "policy",
    "replication",
    "requestPayment",
    "response-cache-control",
    "response-content-disposition",
    "response-content-encoding",
    "response-content-language",
    "response-content-type",
    "response-expires",
    "restore",
    "select",
    "select-type",
    "tagging",
    "torrent",
    "uploadId",
    "uploads",
    "versionId",
    "versioning",
    "versions",
    "website",
};

// One query parameter of a V2 request: a piece between "&"s split at its
// first "=", then name and value decoded apart, as the handlers read them (an
// encoded "&" or "=" stays inside its value).
struct queryParamV2 {
    std::string name;
    std::string value;  // empty also when the piece has no "="

    friend bool operator==(const queryParamV2&, const queryParamV2&) = default;
};
using queryParamsV2 = std::vector<queryParamV2>;

inline constexpr std::string_view signV2Algorithm = "AWS";

// Header form. Beside the signature, the request date ("X-Amz-Date", else
// "Date") must be present, parse, and lie within globalMaxSkewTime of ctx.now.
// A repeated sub-resource is refused (ErrInvalidRequest): the signature
// covers one value, the handlers would read another. So is a sub-resource
// value holding a decoded delimiter (subResourceHoldsDelimiter): its
// canonical text would read as other sub-resources.
APIErrorCode doesSignV2Match(const http::Request& r, const TokenContext& ctx = currentTokenContext());
// Presigned form. A repeated sub-resource, "AWSAccessKeyId", "Signature" or
// "Expires", or a sub-resource value holding a delimiter, is refused
// (ErrInvalidRequest); a parameter without "=" is one
// with an empty value, an empty piece is ErrPresignedParamsMissing.
APIErrorCode doesPresignV2SignatureMatch(const http::Request& r, const TokenContext& ctx = currentTokenContext());
// A browser POST form (keys in canonical header form): with a "Signature"
// field the V2 check, otherwise the V4 one.
APIErrorCode doesPolicySignatureMatch(const http::Header& formValues,
                                      const TokenContext& ctx = currentTokenContext());
APIErrorCode doesPolicySignatureV2Match(const http::Header& formValues,
                                        const TokenContext& ctx = currentTokenContext());

// The credential of a V2 request: the query's "AWSAccessKeyId", else the
// Authorization header's key.
keyLookup getReqAccessKeyV2(const http::Request& r, const TokenContext& ctx = currentTokenContext());
// ErrAuthorizationHeaderInvalid for an empty header,
// ErrUnsupportedAuthorizationMechanism for one not starting with "AWS", else
// getReqAccessKeyV2.
keyLookup validateV2AuthHeader(const http::Request& r, const TokenContext& ctx = currentTokenContext());

// The "&"-separated pieces (an empty query is one empty piece), each split
// at its first "=" before name and value are decoded; the first bad escape
// fails the whole call.
Result<queryParamsV2> unescapeQueries(std::string_view encodedQuery);
// Whether a sub-resource name occurs more than once.
bool repeatsSubResource(const queryParamsV2& query);
// Whether a sub-resource's decoded value holds an "&" followed by the name
// of a sub-resource: such a value canonicalises to the text of several
// sub-resources ("partNumber=2%26uploadId%3Dx" reads as an upload part to
// the signature, as a plain object to the handlers).
bool subResourceHoldsDelimiter(const queryParamsV2& query);

std::string getStringToSignV2(std::string_view method, std::string_view encodedResource,
                              const queryParamsV2& query, const http::Header& headers, std::string_view expires);
std::string canonicalizedAmzHeadersV2(const http::Header& headers);
// The encoded resource, then "?" and the sub-resources present ("name" or
// "name=value", the first of each, decoded) in resourceList order.
std::string canonicalizedResourceV2(std::string_view encodedResource, const queryParamsV2& query);
// Standard base64 (padded) of HMAC-SHA1.
std::string calculateSignatureV2(std::string_view stringToSign, std::string_view secret);
std::string signatureV2(const auth::Credentials& cred, std::string_view method, std::string_view encodedResource,
                        const queryParamsV2& query, const http::Header& headers);
std::string preSignatureV2(const auth::Credentials& cred, std::string_view method,
                           std::string_view encodedResource, const queryParamsV2& query,
                           const http::Header& headers, std::string_view expires);
// Both decoded from base64 and compared in constant time; false when either
// does not decode.
bool compareSignatureV2(std::string_view sig1, std::string_view sig2);

}  // namespace vorex
