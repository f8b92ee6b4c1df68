// The checks every S3 and admin handler runs before it does anything: verify
// the request's signature with the routine of its kind, find the requester's
// credential and owner flag, check the session token of a temporary
// credential, and ask whether the action on the bucket and object is
// allowed: the bucket-policy store for a request without credentials, the
// identity store (or through it the policy agent) for a signed one.
//
// Every check returns an APIErrorCode (ErrNone: the request may proceed) and
// writes nothing to the response; the handler writes the error document.
// Apart from the create-bucket body (read here, at most createBucketBodyMax
// bytes) a body is only wrapped, never read, so the handler sees all of it
// and a digest mismatch arrives with its reads.
//
// Object names with a "." or ".." element, or an empty element ("a//b", or a
// leading "/"), are refused (XVorexInvalidObjectName) before anyone is
// asked: the policy matchers compare resources as cleaned paths but
// wildcards on the raw text, and drive paths fold "a//b" into "a/b", so such
// a name could be judged as one key and stored as another.
//
// Thread safety: no state of its own; any number of requests at once. The
// stores asked take their own read locks.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "base/result.h"
#include "cmd/auth/accounts.h"
#include "cmd/auth/request_auth_type.h"
#include "cmd/auth/signature_v4.h"
#include "cmd/response/api_errors.h"
#include "pkg/auth/credentials.h"

namespace vorex::policy {
struct Args;
}
namespace vorex::iampolicy {
struct Args;
}

namespace vorex {

// The most of a create-bucket body that is read; a longer body is refused
// with ErrMalformedXML (never cut, so its digest check sees all of it).
inline constexpr int64_t createBucketBodyMax = 3 << 20;

// The claims of a session token: a JSON object, never null (empty without a
// token).
using tokenClaims = std::shared_ptr<const nlohmann::json>;

// Whether a parameter name occurs more than once. S3 takes one value of
// each; every authorisation but that of the listener (which takes several
// "events" and checks its filters itself) refuses such a request
// (ErrRepeatedQueryParameter), so that a condition sees the value the
// handler uses.
bool hasRepeatedQueryParameter(const Values& query);

// ErrXVorexInvalidObjectName for a non-empty name with a "." or ".."
// element (white space around an element ignored) or an empty element other
// than a trailing one ("dir/" names a directory object); else ErrNone.
APIErrorCode checkAuthObjectName(std::string_view object);

// The two questions of the authorisation below, for a requester already
// verified: the bucket-policy store (no policy yet: the owner flag), and the
// identity store, else the policy agent, else the owner flag.
bool isAllowedByBucketPolicy(const policy::Args& args);
bool isAllowedByIdentity(const iampolicy::Args& args);

// The authorisation of every S3 handler but the uploads: the object name,
// then the signature of the request's kind (header or presigned V4 with the
// server's region, empty for "s3:ListAllMyBuckets" and
// "s3:GetBucketLocation"; V2), the session token, for "s3:CreateBucket" the
// body's location constraint, then the bucket-policy store (no credentials)
// or the identity store. Streaming-signed and unknown kinds are refused
// (ErrAccessDenied). A V4 body is wrapped in the verifying hash reader.
APIErrorCode checkRequestAuthType(const Context& ctx, http::Request& r, std::string_view action,
                                  const std::string& bucket, const std::string& object);

// The permission of an upload ("s3:PutObject") for a request of kind `kind`,
// WITHOUT verifying its signature. Use checkPutRequestAuth instead, which
// verifies both.
APIErrorCode isPutAllowed(authType kind, const std::string& bucket, const std::string& object, http::Request& r,
                          const TokenContext& tc = currentTokenContext());

// The one check an upload handler calls before any side effect: the object
// name, the signature of the request's kind (header or presigned V4 with
// reqSignatureV4Verify, V2 with isReqAuthenticatedV2, a chunk-signed body's
// seed signature), then isPutAllowed. The chunks of a streaming body are
// verified by its chunk reader as they are read. The body is not touched.
APIErrorCode checkPutRequestAuth(const Context& ctx, http::Request& r, const std::string& bucket,
                                 const std::string& object);

// The permission of a browser-form upload ("s3:PutObject" on the bucket and
// object) for the form's signer: its "AWSAccessKeyId" (V2) or the key of its
// "X-Amz-Credential" (V4), with the form's "X-Amz-Security-Token" for
// temporary credentials. The form's signature is verified before, by
// doesPolicySignatureMatch.
APIErrorCode isPostPolicyPutAllowed(http::Request& r, const http::Header& formValues, const std::string& bucket,
                                    const std::string& object, const TokenContext& tc = currentTokenContext());

// reqSignatureV4Verify, then the announced digests: "Content-Md5" (strict
// padded base64, not empty: else ErrInvalidDigest) and the SHA-256 of
// "X-Amz-Content-Sha256" (the query parameter of a presigned request, else
// the header; not hexadecimal: ErrXAmzContentSHA256Mismatch). On success the
// body is replaced by a verifying reader that reports a mismatch as its read
// error at the end.
APIErrorCode isReqAuthenticated(const Context& ctx, http::Request& r, std::string_view region, serviceType stype,
                                const TokenContext& tc = currentTokenContext());

// The announced digests of isReqAuthenticated without the signature: the
// body is replaced by a verifying reader of "Content-Md5" and, with
// `withSHA256`, of the payload hash (unless it is skipped). Only for a
// handler that reads its body itself before the signature is checked; the
// hash is trusted once the signature over it verifies.
APIErrorCode wrapBodyVerifier(const Context& ctx, http::Request& r, bool withSHA256);
// The header or presigned V4 signature; ErrAccessDenied for a request that
// carries neither.
APIErrorCode reqSignatureV4Verify(http::Request& r, std::string_view region, serviceType stype,
                                  const TokenContext& tc = currentTokenContext());

// The header or presigned V2 signature.
APIErrorCode isReqAuthenticatedV2(const http::Request& r, const TokenContext& tc = currentTokenContext());

// Admin requests: header-signed V4 by the owner with a signed payload, else
// ErrAccessDenied. A refusal after the signature was looked at, or of a
// request of any other form, is logged with the request's dump (secret and
// internal headers without their values); a non-owner's is not.
APIErrorCode checkAdminRequestAuthType(const Context& ctx, http::Request& r, std::string_view region);

// The first "X-Amz-Security-Token" header value when not empty, else the
// query parameter's first value, else "".
std::string getSessionToken(const http::Request& r);

// The verified claims of the request's session token (HS256 or HS512 under
// the owner's secret key, time claims checked when present). Errors: the
// token parser's, errAccessKeyNotInRecords (no text "accessKey"),
// errAuthenticationFailed (without a policy agent: no text "policy", or a
// "sessionPolicy" that is not padded base64 text; it is replaced by its
// decoded text).
Result<tokenClaims> getClaimsFromToken(const http::Request& r, const TokenContext& tc = currentTokenContext());

struct claimsCheck {
    tokenClaims claims;  // null unless code is ErrNone
    APIErrorCode code = ErrNone;
};
// The token against the requester's credential: a token without credential
// gives ErrNoAccessKey; a token other than the credential's own (compared in
// constant time; a temporary credential needs exactly its token, any other
// none) gives ErrInvalidTokenId, and so does a token whose claims do not
// verify (logged).
claimsCheck checkClaimsFromToken(const http::Request& r, const auth::Credentials& cred,
                                 const TokenContext& tc = currentTokenContext());

// The claims of getClaimsFromToken, or an empty object on any failure.
tokenClaims mustGetClaimsFromToken(const http::Request& r);

}  // namespace vorex
