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

namespace http {
class Request;
}

// Deletes `object` of `bucket` through the object layer; its error is
// returned unchanged. The removal event is raised here on success once
// notifications exist. (The disk cache, when built, deletes through this
// too.)
Error deleteObject(const Context& ctx, ObjectLayer& obj, const std::string& bucket, const std::string& object,
                   const http::Request& r);

}  // namespace vorex
