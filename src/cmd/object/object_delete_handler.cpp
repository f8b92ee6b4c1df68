// DELETE of one object. A missing object is answered 204 like a deleted one;
// every other failure of the deletion is answered with its error, so that a
// client never takes a lost quorum or a drive fault for a deletion.
#include <string>

#include "cmd/api/api_error_mapping.h"
#include "cmd/api/handler_frame.h"
#include "cmd/api/handler_utils.h"
#include "cmd/object/object_delete.h"
#include "cmd/objectlayer/cache_object_layer.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/util/server_values.h"

namespace vorex {

Error deleteObject(const Context& ctx, ObjectLayer& obj, CacheObjectLayer* cache, const std::string& bucket,
                   const std::string& object, const http::Request& r) {
    if (Error err = cache ? cache->DeleteObject(ctx, bucket, object) : obj.DeleteObject(ctx, bucket, object)) {
        return err;
    }
    // Sent before the answer; the event carries the name alone.
    ObjectInfo removed;
    removed.Name = object;
    sendObjectEvent(event::ObjectRemovedDelete, bucket, removed, r, nullptr);
    return {};
}

Error deleteObject(const Context& ctx, ObjectLayer& obj, const std::string& bucket, const std::string& object,
                   const http::Request& r) {
    return deleteObject(ctx, obj, nullptr, bucket, object, r);
}

void objectAPIHandlers::DeleteObjectHandler(http::ResponseWriter& w, http::Request& r) const {
    handlerFrame f(*this, w, r, "DeleteObject");
    const std::string bucket = r.Var("bucket");
    const std::string object = r.Var("object");
    if (!f.objectLayer()) return;
    if (!f.authorised("s3:DeleteObject", bucket, object)) return;
    if (const std::string version = r.Query().Get("versionId"); !version.empty() && version != "null") {
        return (void)f.fail(ErrNoSuchVersion);
    }
    if (wormEnabled.load()) return (void)f.fail(ErrMethodNotAllowed);

    if (Error err = deleteObject(f.ctx, *f.obj, f.cache.get(), bucket, object, r)) {
        const APIError apiErr = toAPIError(f.ctx, err);
        if (apiErr.Code != "NoSuchKey") return (void)f.fail(apiErr);
    }
    writeResponse(w, 204, std::nullopt, mimeNone);
}

}  // namespace vorex
