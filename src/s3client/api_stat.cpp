/*
 * Answers whether a bucket exists and what an object's headers say, each with one HEAD request
 * sent through executeMethod. The operations check the names first, declare the hash of an empty
 * payload, and turn the answer's status and headers into a value or an ErrorResponse. Whatever is
 * needed from an answer is copied out before closeResponse, and each path that holds an answer
 * closes it once.
 */
#include <string>
#include <string_view>
#include <utility>

#include "base/strings.h"
#include "s3client/api.h"
#include "s3client/error_response.h"
#include "s3client/pkg/s3signer/request_signature_streaming.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/utils.h"

namespace vorex::s3client {
namespace {

constexpr std::string_view statReportIssue = " Please report this issue to the makers of the object-storage client.";

// Used when the answer succeeded but one of its headers cannot be parsed. StatusCode stays unset,
// so callers recognise this case by the code "InternalError". The ids come from the answer's
// headers, so call it before the answer is closed.
ErrorResponse statMalformed(std::string message, const http::Header& h, std::string_view bucketName,
                            std::string_view objectName) {
    ErrorResponse e;
    e.Code = "InternalError";
    e.Message = std::move(message) + std::string(statReportIssue);
    e.BucketName = std::string(bucketName);
    e.Key = std::string(objectName);
    e.RequestID = h.Get("x-amz-request-id");
    e.HostID = h.Get("x-amz-id-2");
    e.Region = h.Get("x-amz-bucket-region");
    return e;
}

}  // namespace

// Only the code "NoSuchBucket" means false; a refusal such as 403 is returned as an error, because
// it does not tell whether the bucket exists.
Result<bool> Client::BucketExists(std::string_view bucketName) {
    if (Error err = s3utils::CheckValidBucketName(bucketName)) return err;
    requestMetadata md;
    md.bucketName = std::string(bucketName);
    md.contentSHA256Hex = std::string(s3signer::emptySHA256);
    auto r = executeMethod(Context::Background(), "HEAD", std::move(md));
    if (r.err) {
        // An error can arrive together with an answer, which has to be released here because the
        // caller receives only the error.
        if (r.resp) closeResponse(&*r.resp);
        if (ToErrorResponse(r.err).Code == "NoSuchBucket") return false;
        return r.err;
    }
    if (!r.resp) return true;
    // Built before the status is examined, even for 200. A bare 404 with the empty object name
    // becomes "NoSuchBucket", hence false; a bare 200 gets its status text as code and passes on
    // to the status test.
    Error err = httpRespToErrorResponse(&*r.resp, bucketName, "");
    int status = r.resp->StatusCode;
    closeResponse(&*r.resp);
    if (ToErrorResponse(err).Code == "NoSuchBucket") return false;
    if (status == 200) return true;
    return err;
}

Result<ObjectInfo> Client::StatObject(std::string_view bucketName, std::string_view objectName,
                                      const StatObjectOptions& opts) {
    if (Error err = s3utils::CheckValidBucketName(bucketName)) return err;
    if (Error err = s3utils::CheckValidObjectName(objectName)) return err;
    return statObject(Context::Background(), bucketName, objectName, opts);
}

Result<ObjectInfo> Client::statObject(const Context& ctx, std::string_view bucketName, std::string_view objectName,
                                      const StatObjectOptions& opts) {
    // Checked here as well, since Core::StatObject comes straight to this method.
    if (Error err = s3utils::CheckValidBucketName(bucketName)) return err;
    if (Error err = s3utils::CheckValidObjectName(objectName)) return err;
    requestMetadata md;
    md.bucketName = std::string(bucketName);
    md.objectName = std::string(objectName);
    md.customHeader = opts.Header();
    md.contentSHA256Hex = std::string(s3signer::emptySHA256);
    auto r = executeMethod(ctx, "HEAD", std::move(md));
    if (r.err) {
        if (r.resp) closeResponse(&*r.resp);
        return r.err;
    }
    const http::Header& h = r.resp->Header;
    // 206 is HTTP's status for a partial answer, so a range among the option headers is no
    // failure.
    if (r.resp->StatusCode != 200 && r.resp->StatusCode != 206) {
        Error err = httpRespToErrorResponse(&*r.resp, bucketName, objectName);
        closeResponse(&*r.resp);
        return err;
    }
    ObjectInfo info;
    info.ETag = trimEtag(h.Get("ETag"));
    info.Key = std::string(objectName);
    // -1 means the size is unknown; 0 would claim an empty object.
    info.Size = -1;
    if (std::string cl = h.Get("Content-Length"); !cl.empty()) {
        auto parsed = ParseInt(cl, 10, 64);
        if (parsed.ok()) info.Size = *parsed;
        if (!parsed.ok()) {
            ErrorResponse e = statMalformed("Content-Length is invalid.", h, bucketName, objectName);
            closeResponse(&*r.resp);
            return ErrorResponseError(std::move(e));
        }
    } else if (r.resp->ContentLength >= 0 && h.Has("Content-Length")) {
        info.Size = r.resp->ContentLength;
    }
    // An unreadable modification date fails the whole call, whereas an unreadable Expires below
    // merely leaves that field unset.
    auto lm = ParseHTTPDate(h.Get("Last-Modified"));
    if (!lm.ok()) {
        ErrorResponse e = statMalformed("Last-Modified time format is invalid.", h, bucketName, objectName);
        closeResponse(&*r.resp);
        return ErrorResponseError(std::move(e));
    }
    info.LastModified = *lm;
    info.ContentType = std::string(TrimSpace(h.Get("Content-Type")));
    if (info.ContentType.empty()) info.ContentType = "application/octet-stream";
    if (auto ex = ParseHTTPDate(h.Get("Expires")); ex.ok()) info.Expires = *ex;
    info.Metadata = objectMetadataOf(h);
    closeResponse(&*r.resp);
    return info;
}

Result<ObjectInfo> Core::StatObject(std::string_view bucket, std::string_view object,
                                    const StatObjectOptions& opts) const {
    return client_->statObject(Context::Background(), bucket, object, opts);
}

}  // namespace vorex::s3client
