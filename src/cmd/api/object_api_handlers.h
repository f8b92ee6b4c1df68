// The handler record of the S3 API: every S3 handler is an operation of it.
// The router builds one record at start-up and copies it into every route.
//
// Each handler group defines its operations in a file of its own.
//
// Thread safety: the record is immutable after start-up; its operations run
// concurrently on connection threads and read shared state through their own
// locks.
#pragma once

#include <functional>
#include <memory>

#include "base/http/handler.h"

namespace vorex {

class ObjectLayer;
class CacheObjectLayer;

struct objectAPIHandlers {
    // The current object layer, or null until start-up publishes it.
    std::function<std::shared_ptr<ObjectLayer>()> ObjectAPI;
    // The disk cache layer, or null without cache drives.
    std::function<std::shared_ptr<CacheObjectLayer>()> CacheAPI;
    std::function<bool()> EncryptionEnabled;
    std::function<bool()> AllowSSEKMS;

    // Object routes.
    void HeadObjectHandler(http::ResponseWriter& w, http::Request& r) const;
    void CopyObjectPartHandler(http::ResponseWriter& w, http::Request& r) const;
    void PutObjectPartHandler(http::ResponseWriter& w, http::Request& r) const;
    void ListObjectPartsHandler(http::ResponseWriter& w, http::Request& r) const;
    void CompleteMultipartUploadHandler(http::ResponseWriter& w, http::Request& r) const;
    void NewMultipartUploadHandler(http::ResponseWriter& w, http::Request& r) const;
    void AbortMultipartUploadHandler(http::ResponseWriter& w, http::Request& r) const;
    void GetObjectACLHandler(http::ResponseWriter& w, http::Request& r) const;
    void GetObjectTaggingHandler(http::ResponseWriter& w, http::Request& r) const;
    void SelectObjectContentHandler(http::ResponseWriter& w, http::Request& r) const;
    void GetObjectHandler(http::ResponseWriter& w, http::Request& r) const;
    void CopyObjectHandler(http::ResponseWriter& w, http::Request& r) const;
    void PutObjectHandler(http::ResponseWriter& w, http::Request& r) const;
    void DeleteObjectHandler(http::ResponseWriter& w, http::Request& r) const;

    // Bucket routes.
    void GetBucketLocationHandler(http::ResponseWriter& w, http::Request& r) const;
    void GetBucketPolicyHandler(http::ResponseWriter& w, http::Request& r) const;
    void GetBucketACLHandler(http::ResponseWriter& w, http::Request& r) const;
    void GetBucketCorsHandler(http::ResponseWriter& w, http::Request& r) const;
    void GetBucketWebsiteHandler(http::ResponseWriter& w, http::Request& r) const;
    void GetBucketVersioningHandler(http::ResponseWriter& w, http::Request& r) const;
    void GetBucketAccelerateHandler(http::ResponseWriter& w, http::Request& r) const;
    void GetBucketRequestPaymentHandler(http::ResponseWriter& w, http::Request& r) const;
    void GetBucketLoggingHandler(http::ResponseWriter& w, http::Request& r) const;
    void GetBucketLifecycleHandler(http::ResponseWriter& w, http::Request& r) const;
    void GetBucketReplicationHandler(http::ResponseWriter& w, http::Request& r) const;
    void GetBucketTaggingHandler(http::ResponseWriter& w, http::Request& r) const;
    void DeleteBucketWebsiteHandler(http::ResponseWriter& w, http::Request& r) const;
    void DeleteBucketTaggingHandler(http::ResponseWriter& w, http::Request& r) const;
    void GetBucketNotificationHandler(http::ResponseWriter& w, http::Request& r) const;
    void ListenBucketNotificationHandler(http::ResponseWriter& w, http::Request& r) const;
    void ListMultipartUploadsHandler(http::ResponseWriter& w, http::Request& r) const;
    void ListObjectsV2Handler(http::ResponseWriter& w, http::Request& r) const;
    void ListObjectsV1Handler(http::ResponseWriter& w, http::Request& r) const;
    void PutBucketPolicyHandler(http::ResponseWriter& w, http::Request& r) const;
    void PutBucketNotificationHandler(http::ResponseWriter& w, http::Request& r) const;
    void PutBucketHandler(http::ResponseWriter& w, http::Request& r) const;
    void HeadBucketHandler(http::ResponseWriter& w, http::Request& r) const;
    void PostPolicyBucketHandler(http::ResponseWriter& w, http::Request& r) const;
    void DeleteMultipleObjectsHandler(http::ResponseWriter& w, http::Request& r) const;
    void DeleteBucketPolicyHandler(http::ResponseWriter& w, http::Request& r) const;
    void DeleteBucketHandler(http::ResponseWriter& w, http::Request& r) const;

    // GET "/".
    void ListBucketsHandler(http::ResponseWriter& w, http::Request& r) const;
};

}  // namespace vorex
