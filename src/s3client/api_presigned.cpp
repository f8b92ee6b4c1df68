/*
 * Produces presigned URLs and signed form fields, so that a holder without credentials can make
 * one request for a limited time. The URL methods meet in presignURL, which checks the arguments,
 * builds a request without sending it and keeps its URL. PresignedPostPolicy signs a policy
 * document instead and returns the target URL with the fields to post. It works on the caller's
 * policy in place, adding the signing fields and, for V4, further conditions.
 */
#include <string>
#include <string_view>
#include <utility>

#include "s3client/api.h"
#include "s3client/error_response.h"
#include "s3client/pkg/s3signer/request_signature_v2.h"
#include "s3client/pkg/s3signer/request_signature_v4.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/post_policy.h"

namespace vorex::s3client {

Result<URL> Client::presignURL(std::string_view method, std::string_view bucketName, std::string_view objectName,
                               Duration expires, const Values& reqParams) {
    if (method.empty()) return ErrInvalidArgument("method cannot be empty.");
    if (Error err = s3utils::CheckValidBucketName(bucketName)) return err;
    // The cast drops fractions of a second: 1500 ms becomes 1, while 999 ms becomes 0 and is
    // refused below.
    const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(expires).count();
    if (seconds < 1) return ErrInvalidArgument("Expires cannot be lesser than 1 second.");
    // 604800 is 7 * 24 * 3600, the longest life Signature V4 allows a presigned URL.
    if (seconds > 604800) return ErrInvalidArgument("Expires cannot be greater than 7 days.");
    requestMetadata md;
    md.presignURL = true;
    md.bucketName = std::string(bucketName);
    md.objectName = std::string(objectName);
    md.expires = seconds;
    md.queryValues = reqParams;
    auto req = newRequest(method, md);
    if (!req.ok()) return req.err();
    return req->URL;
}

Result<URL> Client::PresignedGetObject(std::string_view bucketName, std::string_view objectName, Duration expires,
                                       const Values& reqParams) {
    if (Error err = s3utils::CheckValidObjectName(objectName)) return err;
    return presignURL("GET", bucketName, objectName, expires, reqParams);
}

Result<URL> Client::PresignedHeadObject(std::string_view bucketName, std::string_view objectName, Duration expires,
                                        const Values& reqParams) {
    if (Error err = s3utils::CheckValidObjectName(objectName)) return err;
    return presignURL("HEAD", bucketName, objectName, expires, reqParams);
}

Result<URL> Client::PresignedPutObject(std::string_view bucketName, std::string_view objectName, Duration expires) {
    if (Error err = s3utils::CheckValidObjectName(objectName)) return err;
    return presignURL("PUT", bucketName, objectName, expires, {});
}

// The object name is not checked here, unlike in the GET, HEAD and PUT forms above; presignURL
// still checks method, bucket and expiry.
Result<URL> Client::Presign(std::string_view method, std::string_view bucketName, std::string_view objectName,
                            Duration expires, const Values& reqParams) {
    return presignURL(method, bucketName, objectName, expires, reqParams);
}

Result<Client::presignedPost> Client::PresignedPostPolicy(PostPolicy& p) {
    if (p.expiration.IsZero()) return Error::New("Expiration time must be specified");
    if (!p.formData.contains("key")) return Error::New("object key must be specified");
    auto bucketIt = p.formData.find("bucket");
    if (bucketIt == p.formData.end()) return Error::New("bucket name must be specified");
    const std::string bucketName = bucketIt->second;
    // The location goes into the target URL, the V4 credential and the V4 signature, so all three
    // must use this one value.
    auto location = getBucketLocation(Context::Background(), bucketName);
    if (!location.ok()) return location.err();
    bool vhost = isVirtualHostStyleRequest(endpointURL(), bucketName);
    auto u = makeTargetURL(bucketName, "", *location, vhost, {});
    if (!u.ok()) return u.err();
    auto got = credsProvider_->Get();
    if (got.err) return got.err;
    const credentials::Value& v = got.value;
    // Anonymous credentials have no secret key to sign the policy with.
    if (credentials::IsAnonymous(v.SignerType)) {
        return ErrInvalidArgument("Presigned operations are not supported for anonymous credentials");
    }
    // One instant serves the V4 date field, credential and signature. Reading the clock again for
    // one of them could make them disagree, for instance across midnight.
    const Time t = UTCNow();
    if (credentials::IsV2(v.SignerType)) {
        std::string policy = p.base64();
        p.formData["policy"] = policy;
        // The name of the form field that carries the access key depends on the host.
        if (endpointURL().Host == s3utils::googleStorageHost) {
            p.formData["GoogleAccessId"] = v.AccessKeyID;
        } else {
            p.formData["AWSAccessKeyId"] = v.AccessKeyID;
        }
        p.formData["signature"] = s3signer::PostPresignSignatureV2(policy, v.SecretAccessKey);
        return presignedPost{*u, p.formData};
    }
    const std::string date = FormatISO8601Basic(t);
    const std::string credential = s3signer::getCredential(v.AccessKeyID, *location, t);
    // These must be added before base64() runs, since the signature covers the encoded policy. The
    // server also expects the posted x-amz fields to be matched by conditions in it.
    p.conditions.push_back({"eq", "$x-amz-date", date});
    p.conditions.push_back({"eq", "$x-amz-algorithm", "AWS4-HMAC-SHA256"});
    p.conditions.push_back({"eq", "$x-amz-credential", credential});
    if (!v.SessionToken.empty()) p.conditions.push_back({"eq", "$x-amz-security-token", v.SessionToken});
    std::string policy = p.base64();
    // The form has to carry the very text that is signed below. Changing the conditions after this
    // point would leave the policy field and its signature describing the old ones.
    p.formData["policy"] = policy;
    p.formData["x-amz-algorithm"] = "AWS4-HMAC-SHA256";
    p.formData["x-amz-credential"] = credential;
    p.formData["x-amz-date"] = date;
    if (!v.SessionToken.empty()) p.formData["x-amz-security-token"] = v.SessionToken;
    p.formData["x-amz-signature"] = s3signer::PostPresignSignatureV4(policy, t, v.SecretAccessKey, *location);
    return presignedPost{*u, p.formData};
}

}  // namespace vorex::s3client
