#include "cmd/object/object_copy.h"

#include "cmd/api/api_error_mapping.h"
#include "cmd/api/handler_utils.h"
#include "cmd/response/api_response.h"
#include "cmd/util/utils.h"

namespace vorex {

namespace {

bool isNullVersion(const std::string& v) { return v.empty() || v == "null"; }

}  // namespace

copySource parseCopySource(const http::Request& r) {
    const std::string raw = r.Header.Get("X-Amz-Copy-Source");
    std::string path = raw;
    Result<URL> u = ParseURL(raw);
    if (u.ok()) path = u->Path;
    BucketAndObject bo = path2BucketAndObject(path);
    // The source is refused as the request's own bucket would be.
    if (isReservedBucketName(bo.bucket)) return {{}, {}, ErrAllAccessDisabled};
    if (u.ok()) {
        const Values q = u->Query();
        if (q.Has("versionId") && !isNullVersion(q.Get("versionId"))) return {{}, {}, ErrNoSuchVersion};
    }
    if (!isNullVersion(r.Header.Get("X-Amz-Copy-Source-Version-Id"))) return {{}, {}, ErrNoSuchVersion};
    if (bo.bucket.empty() || bo.object.empty()) return {{}, {}, ErrInvalidCopySource};
    return {std::move(bo.bucket), std::move(bo.object), ErrNone};
}

Result<std::map<std::string, std::string>> getCpObjMetadataFromHeader(
    const Context& ctx, const http::Request& r, const std::map<std::string, std::string>& srcMeta) {
    if (isMetadataReplace(r.Header)) return extractMetadata(ctx, r);
    std::map<std::string, std::string> meta = srcMeta;
    meta.erase("X-Amz-Server-Side-Encryption");
    meta.erase("X-Amz-Server-Side-Encryption-Customer-Key-Md5");
    meta.erase("X-Amz-Server-Side-Encryption-Customer-Algorithm");
    return meta;
}

Result<HTTPRangeSpec> parseCopyPartRangeSpec(std::string_view value) {
    // Every malformed range is the client's error: a text that does not
    // parse at all is refused the same way as a reversed one.
    Result<HTTPRangeSpec> rs = parseRequestRangeSpec(value);
    if (!rs.ok()) return errInvalidRange;
    if (rs->IsSuffixLength || rs->Start < 0 || rs->End < 0) return errInvalidRange;
    return rs;
}

void writeCopyPartErr(const Context& ctx, http::ResponseWriter& w, const Error& err, const URL& u, bool browser) {
    if (Is(err, errInvalidRange)) return writeErrorResponse(ctx, w, ToAPIErr(ErrInvalidCopyPartRange), u, browser);
    // A range reaching past the source cannot be satisfied: S3 clients look
    // for the code InvalidRange here, as for a GET.
    if (Is(err, errInvalidRangeSource)) return writeErrorResponse(ctx, w, ToAPIErr(ErrInvalidRange), u, browser);
    writeErrorResponse(ctx, w, toAPIError(ctx, err), u, browser);
}

}  // namespace vorex
