/*
 * Fills in the response headers of an object from its stored record and an optional range. Fixed
 * fields come first, then the stored metadata, which can replace them, and the length and range
 * last. The length is computed on the size the client receives, which for an encrypted or
 * compressed object is not the stored size. Callers must check the returned error before sending a
 * status, because a bad size or range shows up only after most headers are set.
 */
#include "cmd/api/object_headers.h"

#include <fmt/format.h>

#include <string>

#include "base/http/header.h"
#include "base/strings.h"
#include "base/time.h"
#include "cmd/crypto/crypto_metadata.h"
#include "cmd/objectlayer/httprange.h"
#include "cmd/objectlayer/object_api_datatypes.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/response/api_response.h"

namespace vorex {

namespace {
constexpr std::string_view internalPrefix = "X-Vorex-Internal-";
constexpr std::string_view compressionMetaKey = "X-Vorex-Internal-compression";
constexpr std::string_view userMetadataPrefix = "x-amz-meta-";
}  // namespace

Error setObjectHeaders(http::ResponseWriter& w, const ObjectInfo& objInfo, const HTTPRangeSpec* rs,
                       const DecryptedSizeFn& decryptedSize) {
    setCommonHeaders(w);
    http::Header& h = w.Header();
    h.Set("Last-Modified", FormatHTTPDate(objInfo.ModTime));
    // The quotes are added here, whereas an "etag" entry in UserDefined goes out exactly as
    // stored.
    if (!objInfo.ETag.empty()) h.SetExact("ETag", "\"" + objInfo.ETag + "\"");
    if (!objInfo.ContentType.empty()) h.Set("Content-Type", objInfo.ContentType);
    if (!objInfo.ContentEncoding.empty()) h.Set("Content-Encoding", objInfo.ContentEncoding);
    if (!objInfo.Expires.IsZero()) h.Set("Expires", FormatHTTPDate(objInfo.Expires));
    for (const auto& [k, v] : objInfo.UserDefined) {
        if (HasPrefix(k, internalPrefix)) continue;
        // A stored "etag" entry replaces the one above under the same field.
        if (EqualFold(k, "ETag")) {
            h.SetExact("ETag", v);
            continue;
        }
        // User metadata names go out as S3 clients wrote them: in lower case.
        if (HasPrefix(ToLower(k), userMetadataPrefix)) {
            h.SetExact(ToLower(k), v);
        } else {
            h.Set(k, v);
        }
    }

    int64_t totalObjectSize = 0;
    // Encryption is tested first, so an object that is also compressed takes its size from
    // decryptedSize. Without that function an encrypted object is an error, never its stored size.
    if (crypto::IsEncrypted(objInfo.UserDefined)) {
        Result<int64_t> size = decryptedSize ? decryptedSize(objInfo) : Result<int64_t>(errInvalidDecompressedSize);
        if (!size.ok()) return size.err();
        totalObjectSize = *size;
    } else if (objInfo.UserDefined.contains(std::string(compressionMetaKey))) {
        totalObjectSize = objInfo.GetActualSize();
        if (totalObjectSize < 0) return errInvalidDecompressedSize;
    } else {
        totalObjectSize = objInfo.Size;
    }

    OffsetLength ol = GetOffsetLength(rs, totalObjectSize);
    if (ol.err) return ol.err;
    h.Set("Content-Length", std::to_string(ol.length));
    if (rs != nullptr) {
        // The last position is inclusive: offset 5 and length 5 of 10 bytes gives "bytes 5-9/10".
        h.Set("Content-Range", fmt::format("bytes {}-{}/{}", ol.offset, ol.offset + ol.length - 1, totalObjectSize));
    }
    return {};
}

}  // namespace vorex
