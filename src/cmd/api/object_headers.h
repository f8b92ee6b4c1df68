// The headers of an object answer (GET and HEAD of an object, the browser
// download): modification time, ETag, content type and encoding, expiry, the
// stored user metadata, and the length and range of what follows, resolved
// against the size a client sees.
//
// Thread safety: a function of its arguments; runs in the request's task.
#pragma once

#include <functional>

#include "base/error.h"
#include "base/http/handler.h"
#include "base/result.h"

namespace vorex {

struct ObjectInfo;
struct HTTPRangeSpec;

// The plain size of an encrypted object. The encryption layer sits above
// this one, so the object handlers hand in its function.
using DecryptedSizeFn = std::function<Result<int64_t>(const ObjectInfo&)>;

// Sets the object's headers (no status, no body) for the range `rs` (null:
// the whole object). Errors, with the headers set so far left in place: the
// decrypted size's, errInvalidDecompressedSize, and the range's
// (errInvalidRange for a start beyond the size).
Error setObjectHeaders(http::ResponseWriter& w, const ObjectInfo& objInfo, const HTTPRangeSpec* rs,
                       const DecryptedSizeFn& decryptedSize);

}  // namespace vorex
