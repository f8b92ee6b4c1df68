// Handlers whose groups are not built yet: each answers NotImplemented.
// A group that lands removes its lines here and defines its operations in a
// file of its own.
#include "cmd/api/api_errors.h"
#include "cmd/api/api_response.h"
#include "cmd/api/object_api_handlers.h"
#include "cmd/util/utils.h"

namespace vorex {

namespace {

void notImplemented(http::ResponseWriter& w, http::Request& r, std::string_view api) {
    Context ctx = newContext(r, w, api);
    writeErrorResponse(ctx, w, ToAPIErr(ErrNotImplemented), r.URL, false);
}

}  // namespace

void objectAPIHandlers::HeadObjectHandler(http::ResponseWriter& w, http::Request& r) const {
    notImplemented(w, r, "HeadObject");
}
void objectAPIHandlers::CopyObjectPartHandler(http::ResponseWriter& w, http::Request& r) const {
    notImplemented(w, r, "CopyObjectPart");
}
void objectAPIHandlers::PutObjectPartHandler(http::ResponseWriter& w, http::Request& r) const {
    notImplemented(w, r, "PutObjectPart");
}
void objectAPIHandlers::ListObjectPartsHandler(http::ResponseWriter& w, http::Request& r) const {
    notImplemented(w, r, "ListObjectParts");
}
void objectAPIHandlers::CompleteMultipartUploadHandler(http::ResponseWriter& w, http::Request& r) const {
    notImplemented(w, r, "CompleteMultipartUpload");
}
void objectAPIHandlers::NewMultipartUploadHandler(http::ResponseWriter& w, http::Request& r) const {
    notImplemented(w, r, "NewMultipartUpload");
}
void objectAPIHandlers::AbortMultipartUploadHandler(http::ResponseWriter& w, http::Request& r) const {
    notImplemented(w, r, "AbortMultipartUpload");
}
void objectAPIHandlers::SelectObjectContentHandler(http::ResponseWriter& w, http::Request& r) const {
    notImplemented(w, r, "SelectObjectContent");
}
void objectAPIHandlers::GetObjectHandler(http::ResponseWriter& w, http::Request& r) const {
    notImplemented(w, r, "GetObject");
}
void objectAPIHandlers::CopyObjectHandler(http::ResponseWriter& w, http::Request& r) const {
    notImplemented(w, r, "CopyObject");
}
void objectAPIHandlers::PutObjectHandler(http::ResponseWriter& w, http::Request& r) const {
    notImplemented(w, r, "PutObject");
}
void objectAPIHandlers::GetBucketLocationHandler(http::ResponseWriter& w, http::Request& r) const {
    notImplemented(w, r, "GetBucketLocation");
}
void objectAPIHandlers::GetBucketNotificationHandler(http::ResponseWriter& w, http::Request& r) const {
    notImplemented(w, r, "GetBucketNotification");
}
void objectAPIHandlers::ListenBucketNotificationHandler(http::ResponseWriter& w, http::Request& r) const {
    notImplemented(w, r, "ListenBucketNotification");
}
void objectAPIHandlers::PutBucketNotificationHandler(http::ResponseWriter& w, http::Request& r) const {
    notImplemented(w, r, "PutBucketNotification");
}
void objectAPIHandlers::PutBucketHandler(http::ResponseWriter& w, http::Request& r) const {
    notImplemented(w, r, "PutBucket");
}
void objectAPIHandlers::HeadBucketHandler(http::ResponseWriter& w, http::Request& r) const {
    notImplemented(w, r, "HeadBucket");
}
void objectAPIHandlers::PostPolicyBucketHandler(http::ResponseWriter& w, http::Request& r) const {
    notImplemented(w, r, "PostPolicyBucket");
}
void objectAPIHandlers::DeleteBucketHandler(http::ResponseWriter& w, http::Request& r) const {
    notImplemented(w, r, "DeleteBucket");
}
void objectAPIHandlers::ListBucketsHandler(http::ResponseWriter& w, http::Request& r) const {
    notImplemented(w, r, "ListBuckets");
}

}  // namespace vorex
