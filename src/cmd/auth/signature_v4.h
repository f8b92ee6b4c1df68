// AWS signature version 4 ("AWS4-HMAC-SHA256"): the parsers of its three
// carriers (the Authorization header, the six presign query parameters, the
// browser POST form), the credential look-up of a request, the payload hash a
// signature covers, the signing primitives (canonical request, scope, string
// to sign, key chain, signature) and the verifiers.
//
// Every check returns an APIErrorCode (ErrNone on success) and writes nothing
// to the response. The checks only read the request; the one exception is the
// STS payload hash, which replaces the body by an in-memory copy.
//
// The accounts and the clock come from a TokenContext (by default the
// process-wide ones, now), so that one check sees one state.
//
// Thread safety: stateless; any number of requests are checked at once.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/handler.h"
#include "base/result.h"
#include "base/time.h"
#include "base/url.h"
#include "cmd/auth/accounts.h"
#include "cmd/auth/request_auth_type.h"
#include "cmd/response/api_errors.h"
#include "pkg/auth/credentials.h"

namespace vorex {

// The signing services of a credential scope.
using serviceType = std::string_view;
inline constexpr serviceType serviceS3 = "s3";
inline constexpr serviceType serviceSTS = "sts";

inline constexpr std::string_view scopeTerminal = "aws4_request";
inline constexpr std::string_view signingKeyPrefix = "AWS4";
inline constexpr std::string_view unsignedPayload = "UNSIGNED-PAYLOAD";
// The lower-case hex SHA-256 of zero bytes.
inline constexpr std::string_view emptySHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The longest presign lifetime (itself allowed) and how far ahead of the clock
// a presigned request may be dated.
inline constexpr int64_t maxPresignExpirySeconds = 604800;
inline constexpr Duration presignMaxAhead = std::chrono::minutes(15);
// How far a header-signed request's date may lie from the server's clock,
// either way; exactly this much passes.
inline constexpr Duration globalMaxSkewTime = std::chrono::minutes(15);
// The most body an STS request may carry: it is read whole into memory to
// hash it before anyone is authenticated.
inline constexpr int64_t maxSTSPayloadSize = 1 << 20;

// The STS body was longer than maxSTSPayloadSize.
inline const Error errSTSPayloadTooLarge = Error::New("request body too large to verify its signature");

// The result of a parser or look-up together with its code; `value` is
// meaningful only when code is ErrNone.
template <class T>
struct authResult {
    T value{};
    APIErrorCode code = ErrNone;
    bool ok() const { return code == ErrNone; }
};

struct credentialScope {
    Time date;            // the credential's day, 00:00 UTC
    std::string region;   // as sent ("US" included)
    std::string service;  // the expected service
    std::string request;  // "aws4_request"
};

struct credentialHeader {
    std::string accessKey;  // may contain "/"
    credentialScope scope;

    // day/region/service/request.
    std::string getScope() const;
};

struct signValues {
    credentialHeader Credential;
    std::vector<std::string> SignedHeaders;  // as sent, in their order
    std::string Signature;                   // as sent
};

struct preSignValues : signValues {
    Time Date;         // "X-Amz-Date"
    Duration Expires;  // "X-Amz-Expires"
};

// A credential found by access key: the owner flag is set for the owner's.
struct keyLookup {
    auth::Credentials cred;
    bool owner = false;
    APIErrorCode code = ErrNone;
};

// ---- parsers -------------------------------------------------------------------------

// "Credential=<key>/<day>/<region>/<service>/aws4_request". An empty region
// accepts any; "US" counts as the empty region on either side.
authResult<credentialHeader> parseCredentialHeader(std::string_view credElement, std::string_view region,
                                                   serviceType stype);
// "SignedHeaders=a;b;c": the names split at ";" (empty names stay).
authResult<std::vector<std::string>> parseSignedHeader(std::string_view signedHdrElement);
// "Signature=<hex>": the value as sent.
authResult<std::string> parseSignature(std::string_view signElement);
// The whole Authorization value (spaces anywhere are dropped first).
authResult<signValues> parseSignV4(std::string_view v4Auth, std::string_view region, serviceType stype);
// ErrPresignedParamsMissing unless all six presign parameters are present.
APIErrorCode doesV4PresignParamsExist(const Values& query);
// The six presign parameters (first values).
authResult<preSignValues> parsePreSignV4(const Values& query, std::string_view region, serviceType stype);

// The request date formats of header-signed requests, tried in order: RFC 1123
// with a zone name, RFC 1123 with a numeric zone, ISO 8601 basic.
Result<Time> parseAmzDate(std::string_view s);

// ---- credentials and payload hash -------------------------------------------------

// The owner's credential (owner flag set) for the owner's access key, else
// the identity store's present and valid user; ErrInvalidAccessKeyId otherwise
// (also without an identity store).
keyLookup checkKeyValid(std::string_view accessKey, const TokenContext& ctx = currentTokenContext());
// The credential a V4 request names (presigned query first, else the
// Authorization header), without verifying its signature.
keyLookup getReqAccessKeyV4(const http::Request& r, std::string_view region, serviceType stype,
                            const TokenContext& ctx = currentTokenContext());

// The payload hash the signature covers. For service "sts" the body is read
// whole (at most maxSTSPayloadSize bytes, else errSTSPayloadTooLarge) and
// replaced by a reader over the same bytes; a read failure is returned. The
// other services never fail.
Result<std::string> getContentSha256Cksum(http::Request& r, serviceType stype);
// A body that reads `data` from its start, keeping `original` (the body the
// bytes were read from) alive until the request ends. Close does nothing.
std::unique_ptr<io::ReadCloser> newMemoryBody(std::vector<uint8_t> data, std::unique_ptr<io::ReadCloser> original);
// True when the request announces no payload hash to verify (none, or
// "UNSIGNED-PAYLOAD").
bool skipContentSha256Cksum(const http::Request& r);

// ---- signing primitives ----------------------------------------------------------------

// The signed headers' values keyed by canonical name: request headers, else
// query parameters of that exact name, else what the request record keeps
// (expect, host, content-length, transfer-encoding). ErrUnsignedHeadersPresent
// when "host" is not signed, a signed name is found nowhere, or the request
// carries an "x-amz-*" header that is not signed ("x-amz-content-sha256"
// aside: it is the canonical request's payload line either way).
authResult<http::Header> extractSignedHeaders(const std::vector<std::string>& signedHeaders,
                                              const http::Request& r);
// Runs of white space become one space; ends trimmed.
std::string signV4TrimAll(std::string_view s);
// "name:v1,v2\n" per lower-cased, sorted name.
std::string getCanonicalHeaders(const http::Header& signedHeaders);
// The lower-cased, sorted names joined by ";".
std::string getSignedHeaders(const http::Header& signedHeaders);
// The query text of a canonical request: every name=value pair, both
// percent-encoded as RFC 3986 asks ("%20" for a space), sorted as clients
// sort them: by encoded name, then by encoded value.
std::string canonicalQueryText(const Values& query);
std::string getCanonicalRequest(const http::Header& extractedSignedHeaders, std::string_view payload,
                                std::string_view queryStr, std::string_view urlPath, std::string_view method);
// day/region/s3/aws4_request.
std::string getScope(Time t, std::string_view region);
std::string getStringToSign(std::string_view canonicalRequest, Time t, std::string_view scope);
std::array<uint8_t, 32> sumHMAC(std::span<const uint8_t> key, std::string_view data);
std::array<uint8_t, 32> getSigningKey(std::string_view secretKey, Time t, std::string_view region,
                                      serviceType stype);
// Lower-case hex, 64 characters.
std::string getSignature(const std::array<uint8_t, 32>& signingKey, std::string_view stringToSign);
// Constant time over the bytes; different lengths never match.
bool compareSignatureV4(std::string_view a, std::string_view b);

// ErrXVorexInvalidObjectName for a decoded path that is not UTF-8: the
// canonical request would encode every such byte as U+FFFD, so one signature
// would cover many paths.
APIErrorCode checkPathUTF8(std::string_view path);
// Whether the credential's day is the request time's day.
bool sameScopeDay(const credentialHeader& cred, Time requestTime);

// ErrRequestTimeTooSkewed when `t` lies more than globalMaxSkewTime from `now`.
APIErrorCode checkClockSkew(Time t, Time now);
// The time of a header-signed V4 request: "X-Amz-Date", else "Date"
// (ErrDateHeaderMissing), in the timestamp form (ErrMalformedDate), within
// globalMaxSkewTime of `now`.
authResult<Time> getSignedRequestTime(const http::Request& r, Time now);

// ---- verifiers -------------------------------------------------------------------------

// Header-signed request. Beside the signature, the request date must lie
// within globalMaxSkewTime of ctx.now (ErrRequestTimeTooSkewed) and on the
// credential's day (ErrAuthorizationHeaderMalformed); the path must be UTF-8.
APIErrorCode doesSignatureMatch(std::string_view hashedPayload, const http::Request& r, std::string_view region,
                                serviceType stype, const TokenContext& ctx = currentTokenContext());
// Presigned request: the canonical query is every parameter but
// "X-Amz-Signature", which may appear once (else ErrInvalidRequest); the
// date must be on the credential's day (ErrCredentialMalformed).
APIErrorCode doesPresignedSignatureMatch(std::string_view hashedPayload, const http::Request& r,
                                         std::string_view region, serviceType stype,
                                         const TokenContext& ctx = currentTokenContext());
// Browser POST form (keys in canonical header form), with the server's region.
APIErrorCode doesPolicySignatureV4Match(const http::Header& formValues,
                                        const TokenContext& ctx = currentTokenContext());

}  // namespace vorex
