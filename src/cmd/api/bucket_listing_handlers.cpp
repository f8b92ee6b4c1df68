// The listings of a bucket: objects (versions 1 and 2) and the multipart
// uploads in progress. The object listings answer with the sizes and ETags a
// client of each object sees: uncompressed, decrypted.
#include <climits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "cmd/api/api_documents.h"
#include "cmd/api/api_resources.h"
#include "cmd/api/handler_frame.h"
#include "cmd/api/object_api_handlers.h"
#include "cmd/crypto/crypto_metadata.h"
#include "cmd/objectlayer/cache_object_layer.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_decryption.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/response/api_errors.h"
#include "cmd/response/api_response.h"
#include "cmd/util/utils.h"

namespace vorex {

namespace {

// The checks of both object listings. The object layer takes an int: a count
// above it is refused like a negative one, with the row whose message names
// that very range.
APIErrorCode checkListObjectsArgs(int64_t maxKeys, const std::string& encodingType) {
    if (maxKeys < 0 || maxKeys > INT_MAX) return ErrInvalidMaxKeys;
    if (!encodingType.empty() && ToLower(encodingType) != "url") return ErrInvalidEncodingMethod;
    return ErrNone;
}

// The size and ETag a client sees, for every listed object; the first error
// fails the whole listing. Nothing is written back to the store.
Error clientSizesAndETags(const http::Header& h, std::vector<ObjectInfo>& objects) {
    for (ObjectInfo& oi : objects) {
        if (oi.IsCompressed()) {
            const int64_t actual = oi.GetActualSize();
            if (actual < 0) return errInvalidDecompressedSize;
            oi.Size = actual;
            continue;
        }
        if (crypto::IsEncrypted(oi.UserDefined)) {
            auto decryption = objectDecryption();
            oi.ETag = decryption->getDecryptedETag(h, oi, false);
            auto size = decryption->DecryptedSize(oi);
            if (!size.ok()) return size.err();
            oi.Size = *size;
        }
    }
    return {};
}

}  // namespace

void objectAPIHandlers::ListObjectsV1Handler(http::ResponseWriter& w, http::Request& r) const {
    handlerFrame f(*this, w, r, "ListObjectsV1");
    const std::string bucket = r.Var("bucket");
    if (!f.objectLayer() || !f.authorised("s3:ListBucket", bucket, "")) return;

    ListObjectsV1Args args = getListObjectsV1Args(r.Query());
    if (args.errCode != ErrNone) return (void)(f.fail(args.errCode));
    if (APIErrorCode code = checkListObjectsArgs(args.maxkeys, args.encodingType); code != ErrNone) {
        return (void)(f.fail(code));
    }
    auto listing = f.cache ? f.cache->ListObjects(f.ctx, bucket, args.prefix, args.marker, args.delimiter,
                                                  static_cast<int>(args.maxkeys))
                           : f.obj->ListObjects(f.ctx, bucket, args.prefix, args.marker, args.delimiter,
                                                static_cast<int>(args.maxkeys));
    if (!listing.ok()) return (void)(f.fail(listing.err()));
    if (Error err = clientSizesAndETags(r.Header, listing->Objects)) return (void)(f.fail(err));

    auto resp = generateListObjectsV1Response(bucket, args.prefix, args.marker, args.delimiter,
                                              args.encodingType, args.maxkeys, *listing);
    writeResponse(w, 200, encodeResponse(resp), mimeXML);
}

void objectAPIHandlers::ListObjectsV2Handler(http::ResponseWriter& w, http::Request& r) const {
    handlerFrame f(*this, w, r, "ListObjectsV2");
    const std::string bucket = r.Var("bucket");
    if (!f.objectLayer() || !f.authorised("s3:ListBucket", bucket, "")) return;

    ListObjectsV2Args args = getListObjectsV2Args(r.Query());
    if (args.errCode != ErrNone) return (void)(f.fail(args.errCode));
    if (APIErrorCode code = checkListObjectsArgs(args.maxkeys, args.encodingType); code != ErrNone) {
        return (void)(f.fail(code));
    }
    auto listing = f.cache ? f.cache->ListObjectsV2(f.ctx, bucket, args.prefix, args.token, args.delimiter,
                                                    static_cast<int>(args.maxkeys), args.fetchOwner, args.startAfter)
                           : f.obj->ListObjectsV2(f.ctx, bucket, args.prefix, args.token, args.delimiter,
                                                  static_cast<int>(args.maxkeys), args.fetchOwner, args.startAfter);
    if (!listing.ok()) return (void)(f.fail(listing.err()));
    if (Error err = clientSizesAndETags(r.Header, listing->Objects)) return (void)(f.fail(err));

    // The token written back is the request's own.
    auto resp = generateListObjectsV2Response(bucket, args.prefix, args.token, listing->NextContinuationToken,
                                              args.startAfter, args.delimiter, args.encodingType, args.fetchOwner,
                                              listing->IsTruncated, args.maxkeys, listing->Objects,
                                              listing->Prefixes);
    writeResponse(w, 200, encodeResponse(resp), mimeXML);
}

void objectAPIHandlers::ListMultipartUploadsHandler(http::ResponseWriter& w, http::Request& r) const {
    handlerFrame f(*this, w, r, "ListMultipartUploads");
    const std::string bucket = r.Var("bucket");
    if (!f.objectLayer() || !f.authorised("s3:ListBucketMultipartUploads", bucket, "")) return;

    BucketMultipartResources args = getBucketMultipartResources(r.Query());
    if (args.errCode != ErrNone) return (void)(f.fail(args.errCode));
    if (args.maxUploads < 0 || args.maxUploads > INT_MAX) return (void)(f.fail(ErrInvalidMaxUploads));
    if (!args.keyMarker.empty() && !HasPrefix(args.keyMarker, args.prefix)) return (void)(f.fail(ErrNotImplemented));

    // Never from the disk cache.
    auto listing = f.obj->ListMultipartUploads(f.ctx, bucket, args.prefix, args.keyMarker, args.uploadIDMarker,
                                               args.delimiter, static_cast<int>(args.maxUploads));
    if (!listing.ok()) return (void)(f.fail(listing.err()));
    // The upload list does not test its encoding type: it is written back as given.
    auto resp = generateListMultipartUploadsResponse(bucket, *listing, args.encodingType);
    writeResponse(w, 200, encodeResponse(resp), mimeXML);
}

}  // namespace vorex
