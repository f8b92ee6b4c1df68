// What the copy of an object and the copy of a part share: the copy source
// of the request, the destination's metadata, and copy-source ranges.
//
// Thread safety: no state of its own beyond the two error values.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "base/result.h"
#include "base/url.h"
#include "cmd/objectlayer/httprange.h"
#include "cmd/response/api_errors.h"

namespace vorex {

// A copy-source range that reaches past the source.
inline const Error errInvalidRangeSource = Error::New("Range specified exceeds source object size");

struct copySource {
    std::string bucket;
    std::string object;
    APIErrorCode code = ErrNone;  // ErrAllAccessDisabled, ErrNoSuchVersion or ErrInvalidCopySource on a refusal
};
// "X-Amz-Copy-Source" (and its version headers) of the request.
copySource parseCopySource(const http::Request& r);

// The destination's metadata: the source's (its SSE request entries gone)
// unless the directive is "REPLACE", which takes the request's own.
Result<std::map<std::string, std::string>> getCpObjMetadataFromHeader(
    const Context& ctx, const http::Request& r, const std::map<std::string, std::string>& srcMeta);

// "X-Amz-Copy-Source-Range": only "bytes=first-last".
Result<HTTPRangeSpec> parseCopyPartRangeSpec(std::string_view value);
void writeCopyPartErr(const Context& ctx, http::ResponseWriter& w, const Error& err, const URL& u, bool browser);

}  // namespace vorex
