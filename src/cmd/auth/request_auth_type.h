// The authentication kind of a request.
//
// getRequestAuthType sorts a request into exactly one kind by its
// "Authorization" header, method, payload-hash and content-type headers and
// query parameter names; all tests are exact, case-sensitive byte
// comparisons. It reads nothing else (never the body) and has no side
// effects, so it may be asked any number of times for one request.
//
// Thread safety: stateless; any number of requests at once.
#pragma once

#include <array>
#include <string_view>

#include "base/http/handler.h"

namespace vorex {

enum class authType {
    authUnknown = 0,
    authAnonymous = 1,
    authPresignedV4 = 2,
    authPresignedV2 = 3,
    authPostPolicy = 4,
    authStreamingSignedV4 = 5,
    authSignedV4 = 6,
    authSignedV2 = 7,
    authWebToken = 8,
    authSTS = 9,
};

// The kinds the gate passes without looking further.
inline constexpr std::array<authType, 7> acceptedS3AuthTypes = {
    authType::authAnonymous,  authType::authPresignedV4,       authType::authPresignedV2, authType::authPostPolicy,
    authType::authStreamingSignedV4, authType::authSignedV4, authType::authSignedV2,
};

// The signature algorithm of V4 Authorization headers and the payload hashes
// that announce an aws-chunked body: chunk-signed, chunk-signed with a signed
// trailer after the final chunk, and unsigned chunks with a trailer (the
// request's header signature covers that marker as its payload hash).
inline constexpr std::string_view signV4Algorithm = "AWS4-HMAC-SHA256";
inline constexpr std::string_view streamingContentSHA256 = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD";
inline constexpr std::string_view streamingContentSHA256Trailer = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER";
inline constexpr std::string_view streamingUnsignedPayloadTrailer = "STREAMING-UNSIGNED-PAYLOAD-TRAILER";

// Authorization starts with "AWS" but not with "AWS4-HMAC-SHA256".
bool isRequestSignatureV2(const http::Request& r);
// The query has "AWSAccessKeyId".
bool isRequestPresignedSignatureV2(const http::Request& r);
// A PUT whose "X-Amz-Content-Sha256" is a chunk-signed payload marker.
bool isRequestSignStreamingV4(const http::Request& r);
// Authorization starts with "AWS4-HMAC-SHA256".
bool isRequestSignatureV4(const http::Request& r);
// The query has "X-Amz-Credential".
bool isRequestPresignedSignatureV4(const http::Request& r);
// Authorization starts with "Bearer".
bool isRequestJWT(const http::Request& r);
// A POST whose Content-Type contains "multipart/form-data".
bool isRequestPostPolicySignatureV4(const http::Request& r);

// The first of: signed V2, presigned V2, streaming signed V4, signed V4,
// presigned V4, web token, POST policy, STS ("Action" in the query), unknown
// (an Authorization header, even empty), anonymous.
authType getRequestAuthType(const http::Request& r);

// True when "User-Agent" contains "Mozilla", the browser is enabled and the
// request is of kind authWebToken or authAnonymous.
bool guessIsBrowserReq(const http::Request& r);

}  // namespace vorex
