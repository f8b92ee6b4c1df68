// Deleting one object: the shared operation that the delete handler and the
// browser API's removal call.
//
// Thread safety: no state of its own; the object layer locks the object.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace vorex {

class ObjectLayer;
class CacheObjectLayer;

namespace http {
class Request;
}

// Deletes `object` of `bucket` through the disk cache layer when `cache` is
// given (it deletes in the object layer and then drops the cached copy),
// else through the object layer; the error is returned unchanged. The
// removal event is raised here on success.
Error deleteObject(const Context& ctx, ObjectLayer& obj, CacheObjectLayer* cache, const std::string& bucket,
                   const std::string& object, const http::Request& r);
// As above without a cache layer.
Error deleteObject(const Context& ctx, ObjectLayer& obj, const std::string& bucket, const std::string& object,
                   const http::Request& r);

}  // namespace vorex
