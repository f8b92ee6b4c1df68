// The client's AWS signature version 4 signer ("AWS4-HMAC-SHA256", service
// "s3"): header signatures (`SignV4`), presigned URLs (`PreSignV4`) and POST
// policy signatures (`PostPresignSignatureV4`), with the building blocks the
// streaming signer and the POST form reuse.
//
// A request is an http::Request as the client builds it: method, URL (host,
// decoded path, raw query), the host field (`Host`; empty means the URL's
// host) and the header table. Signing changes the request's headers and its
// query and never fails; missing credentials leave the request unsigned.
//
// Thread safety: pure functions over read-only tables; a request must not be
// signed by two tasks at once.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/handler.h"
#include "base/time.h"

namespace vorex::s3signer {

inline constexpr std::string_view signV4Algorithm = "AWS4-HMAC-SHA256";
inline constexpr std::string_view unsignedPayload = "UNSIGNED-PAYLOAD";

// A set of header names, tested by canonical name (so case does not matter).
class headerNameSet {
public:
    headerNameSet(std::initializer_list<std::string_view> names);
    bool contains(std::string_view name) const;

private:
    std::vector<std::string> canonical_;
};

// Never signed by SignV4 and PreSignV4.
const headerNameSet& v4SkippedHeaders();
// Never signed by the streaming signer ("Content-Length" is signed there).
const headerNameSet& streamingSkippedHeaders();

std::array<uint8_t, 32> sum256(std::span<const uint8_t> data);
std::array<uint8_t, 32> sumHMAC(std::span<const uint8_t> key, std::span<const uint8_t> data);

// Runs of Unicode white space become one space; the ends are trimmed.
std::string signV4TrimAll(std::string_view input);

// The four-step HMAC chain from "AWS4"+secret over the day, region, "s3" and
// "aws4_request".
std::array<uint8_t, 32> getSigningKey(std::string_view secret, std::string_view loc, Time t);
// Lower-case hex HMAC-SHA256 of the string to sign (64 characters).
std::string getSignature(const std::array<uint8_t, 32>& signingKey, std::string_view stringToSign);
// day/region/s3/aws4_request.
std::string getScope(std::string_view location, Time t);
// accessKeyID/scope.
std::string getCredential(std::string_view accessKeyID, std::string_view location, Time t);
// The "X-Amz-Content-Sha256" header, else "UNSIGNED-PAYLOAD".
std::string getHashedPayload(const http::Request& req);
// The host a request is signed and sent with: the host field, else the URL's host.
std::string getHostAddr(const http::Request& req);

std::string getCanonicalHeaders(const http::Request& req, const headerNameSet& ignoredHeaders);
std::string getSignedHeaders(const http::Request& req, const headerNameSet& ignoredHeaders);
// The query as it is signed and sent: pairs decoded, then form-encoded with
// "%20" for a space, sorted by encoded key and then by encoded value.
std::string canonicalQuery(std::string_view rawQuery);
// Also replaces the request's raw query by its canonical form, so that the
// request goes on the wire with exactly the query that was signed.
std::string getCanonicalRequest(http::Request& req, const headerNameSet& ignoredHeaders);
std::string getStringToSignV4(Time t, std::string_view location, std::string_view canonicalRequest);

// Signs `req` in its "Authorization" header, dated `now` (UTC).
http::Request& SignV4(http::Request& req, std::string_view accessKeyID, std::string_view secretAccessKey,
                      std::string_view sessionToken, std::string_view location, Time now = UTCNow());
// Turns the request's URL into a presigned URL valid `expires` seconds from
// `now`; "X-Amz-Signature" is always its last key.
http::Request& PreSignV4(http::Request& req, std::string_view accessKeyID, std::string_view secretAccessKey,
                         std::string_view sessionToken, std::string_view location, int64_t expires,
                         Time now = UTCNow());
// The signature of a browser-upload POST policy (its base64 text).
std::string PostPresignSignatureV4(std::string_view policyBase64, Time t, std::string_view secretAccessKey,
                                   std::string_view location);

}  // namespace vorex::s3signer
