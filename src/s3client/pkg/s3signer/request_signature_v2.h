// The client's S3 signature version 2 signer: HMAC-SHA1 under the secret
// key, in standard base64, over the method, "Content-Md5", "Content-Type",
// "Date" (or "Expires" for presigned URLs), the "x-amz" headers and the
// canonicalized resource. `SignV2` writes "Authorization: AWS key:sig",
// `PreSignV2` makes a presigned URL, `PostPresignSignatureV2` signs a POST
// policy.
//
// The virtual-host flag says the bucket is the first label of the host name;
// the resource then puts it back in front of the path.
//
// Thread safety: pure functions over a read-only list; a request must not be
// signed by two tasks at once.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/http/handler.h"
#include "base/time.h"

namespace vorex::s3signer {

inline constexpr std::string_view signV2Algorithm = "AWS";

// The query keys that belong to the canonicalized resource, in their order.
inline constexpr std::array<std::string_view, 22> v2SubResources = {
    "acl",
    "delete",
    "lifecycle",
    "location",
    "logging",
    "notification",
    "partNumber",
    "policy",
    "requestPayment",
    "response-cache-control",
    "response-content-disposition",
    "response-content-encoding",
    "response-content-language",
    "response-content-type",
    "response-expires",
    "torrent",
    "uploadId",
    "uploads",
    "versionId",
    "versioning",
    "versions",
    "website",
};

// The encoded resource path: "/bucket" put back before the path when the
// bucket is addressed through the host name.
std::string encodeURL2Path(const http::Request& req, bool virtualHost);
void writeSignV2Headers(std::string& buf, const http::Request& req);
void writePreSignV2Headers(std::string& buf, const http::Request& req);
void writeCanonicalizedHeaders(std::string& buf, const http::Request& req);
void writeCanonicalizedResource(std::string& buf, const http::Request& req, bool isVirtualHost);
std::string stringToSignV2(const http::Request& req, bool virtualHost);
std::string preStringToSignV2(const http::Request& req, bool virtualHost);

// Signs `req` in its "Authorization" header; a request without a "Date"
// header gets `now` in the HTTP date form.
http::Request& SignV2(http::Request& req, std::string_view accessKeyID, std::string_view secretAccessKey,
                      bool virtualHost, Time now = UTCNow());
// Turns the URL into a presigned URL that expires `expires` seconds after
// `now`; "Signature" is always its last key.
http::Request& PreSignV2(http::Request& req, std::string_view accessKeyID, std::string_view secretAccessKey,
                         int64_t expires, bool virtualHost, Time now = UTCNow());
// Base64 HMAC-SHA1 of the POST policy's base64 text.
std::string PostPresignSignatureV2(std::string_view policyBase64, std::string_view secretAccessKey);

}  // namespace vorex::s3signer
