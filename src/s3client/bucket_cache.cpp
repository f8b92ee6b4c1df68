/*
 * Resolves a bucket to its region, cheapest source first: the configured region, the cache, then a
 * signed location request. getBucketLocationRequest builds that request, do_ sends it, and
 * processBucketLocationResponse reads a region out of either the body or certain refusals. Only a
 * successful result is stored, so after a failure the next call asks again.
 */
#include "s3client/bucket_cache.h"

#include <pugixml.hpp>

#include <mutex>

#include "base/http/client.h"
#include "base/strings.h"
#include "s3client/api.h"
#include "s3client/error_response.h"
#include "s3client/pkg/s3signer/request_signature_streaming.h"
#include "s3client/pkg/s3signer/request_signature_v2.h"
#include "s3client/pkg/s3signer/request_signature_v4.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/utils.h"

namespace vorex::s3client {

// Returns a copy made under the lock, so a later Set or Delete cannot invalidate what the caller
// holds.
std::optional<std::string> bucketLocationCache::Get(std::string_view bucketName) const {
    std::shared_lock lk(mu_);
    auto it = items_.find(bucketName);
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

void bucketLocationCache::Set(std::string_view bucketName, std::string location) {
    std::unique_lock lk(mu_);
    // Overwrites an existing entry, which is how a corrected region takes effect; a plain insert
    // would keep the old one.
    items_.insert_or_assign(std::string(bucketName), std::move(location));
}

void bucketLocationCache::Delete(std::string_view bucketName) {
    std::unique_lock lk(mu_);
    auto it = items_.find(bucketName);
    if (it != items_.end()) items_.erase(it);
}

std::shared_ptr<bucketLocationCache> newBucketLocationCache() { return std::make_shared<bucketLocationCache>(); }

Result<std::string> processBucketLocationResponse(http::ClientResponse& resp, std::string_view bucketName) {
    if (resp.StatusCode != 200) {
        Error err = httpRespToErrorResponse(&resp, bucketName, "");
        ErrorResponse er = ToErrorResponse(err);
        // A bare 403 becomes "AccessDenied" with the region taken from the x-amz-bucket-region
        // header: "eu-west-2" there is returned as the region, and no such header gives
        // "us-east-1".
        if (er.Code == "AuthorizationHeaderMalformed" || er.Code == "InvalidRegion" || er.Code == "AccessDenied") {
            return er.Region.empty() ? std::string("us-east-1") : er.Region;
        }
        return err;
    }
    std::string constraint;
    Error err = xmlDecoder(*resp.Body, [&](const pugi::xml_node& root) -> Error {
        // The region is the root element's own text, and an empty element leaves the string empty.
        constraint = root.child_value();
        return {};
    });
    if (err) return err;
    // S3 reports us-east-1 as an empty constraint and may still use the old name "EU" for
    // eu-west-1.
    if (constraint.empty()) return std::string("us-east-1");
    if (constraint == "EU") return std::string("eu-west-1");
    return constraint;
}

Result<std::string> Client::GetBucketLocation(const Context& ctx, std::string_view bucketName) {
    if (Error err = s3utils::CheckValidBucketName(bucketName)) return err;
    return getBucketLocation(ctx, bucketName);
}

Result<std::string> Client::getBucketLocation(const Context& ctx, std::string_view bucketName) {
    if (Error err = s3utils::CheckValidBucketName(bucketName)) return err;
    if (!region_.empty()) return region_;
    if (auto cached = bucketLocCache_->Get(bucketName)) return *cached;
    auto req = getBucketLocationRequest(bucketName);
    if (!req.ok()) return req.err();
    auto resp = do_(ctx, *req);
    if (!resp.ok()) return resp.err();
    auto location = processBucketLocationResponse(*resp, bucketName);
    // Closed before the result is inspected, so a body that fails to parse releases the answer
    // too.
    closeResponse(&*resp);
    if (!location.ok()) return location.err();
    // Two tasks that miss the cache together each send a request, and the later store replaces the
    // earlier.
    bucketLocCache_->Set(bucketName, *location);
    return location;
}

Result<http::Request> Client::getBucketLocationRequest(std::string_view bucketName) {
    URL target = endpointURL();
    target.Host = hostWithoutDefaultPort(target);
    // One segment: a name such as ".." cannot climb out of the bucket level.
    std::string segment = PathClean("/" + std::string(bucketName)).substr(1);
    // The bucket goes in the path, not the host: "photos" gives "/photos/?location=".
    target.Path = "/" + segment + "/";
    target.RawPath.clear();
    target.RawQuery = "location=";

    http::Request req;
    req.Method = "GET";
    req.URL = std::move(target);
    req.ContentLength = 0;
    setUserAgent(req);

    auto got = credsProvider_->Get();
    if (got.err) return got.err;
    const credentials::Value& v = got.value;
    auto signer = credentials::effectiveSignerType(v.SignerType, overrideSignerType_);
    if (credentials::IsAnonymous(signer)) return req;
    if (credentials::IsV2(signer)) {
        s3signer::SignV2(req, v.AccessKeyID, v.SecretAccessKey, false);
        return req;
    }
    // Must be set before signing, because a V4 signature covers the payload hash.
    req.Header.Set("X-Amz-Content-Sha256",
                   secure_ ? std::string(s3signer::unsignedPayload) : std::string(s3signer::emptySHA256));
    // The bucket's region is still unknown here, so a fixed one is signed. A server that objects
    // with "AuthorizationHeaderMalformed" still yields a region in processBucketLocationResponse.
    s3signer::SignV4(req, v.AccessKeyID, v.SecretAccessKey, v.SessionToken, "us-east-1");
    return req;
}

}  // namespace vorex::s3client
