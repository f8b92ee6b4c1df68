// Copy of an object and copy of a part: the copy source is read through the
// object layer and written to the destination as a stream.
//
// Encryption of objects is not built here: a copy whose source or
// destination involves server-side encryption is refused, never stored in
// the clear. A destination held by another cluster is refused too until the
// client for remote clusters exists.
#include <memory>
#include <string>

#include "base/scope_guard.h"
#include "base/strings.h"
#include "cmd/api/api_documents.h"
#include "cmd/api/api_response.h"
#include "cmd/api/handler_frame.h"
#include "cmd/api/handler_utils.h"
#include "cmd/api/httprange.h"
#include "cmd/crypto/crypto_metadata.h"
#include "cmd/crypto/sse.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/reqinfo.h"
#include "cmd/object/object_api_utils.h"
#include "cmd/object/object_copy.h"
#include "cmd/object/object_handlers_common.h"
#include "cmd/object/object_multipart_handlers.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/sse/object_decryption.h"
#include "cmd/util/server_values.h"
#include "pkg/hash/reader.h"

namespace vorex {

namespace {

constexpr int64_t maxCopySourceSize = 5497558138880;  // 5 TiB

bool hasCopySourceSSECHeader(const http::Header& h) {
    return h.Has(crypto::SSECopyAlgorithm) || h.Has(crypto::SSECopyKey) || h.Has(crypto::SSECopyKeyMD5);
}

const APIError& encryptionNotBuilt() {
    static const APIError err{"NotImplemented", "Server-side encryption of objects is not available on this server.",
                              501};
    return err;
}

// The gates every copy passes first: SSE-KMS, and any SSE request while
// encryption is switched off, answer NotImplemented.
bool copyEncryptionGate(handlerFrame& f, const objectAPIHandlers& h) {
    if (crypto::s3KMS.IsRequested(f.r.Header)) return f.fail(ErrNotImplemented);
    if (!h.EncryptionEnabled() &&
        (hasServerSideEncryptionHeader(f.r.Header) || hasCopySourceSSECHeader(f.r.Header))) {
        return f.fail(ErrNotImplemented);
    }
    // Neither side may be encrypted while sealing is not built.
    if (hasServerSideEncryptionHeader(f.r.Header) || hasCopySourceSSECHeader(f.r.Header)) {
        return f.fail(encryptionNotBuilt());
    }
    return true;
}

// The destination bucket is held by another cluster of the federation.
bool needsRemoteCopy(const Context& ctx, const std::string& srcBucket, const std::string& dstBucket,
                     ObjectLayer& layer) {
    if (!bucketDNSStore.load() || srcBucket == dstBucket) return false;
    Result<BucketInfo> bi = layer.GetBucketInfo(ctx, dstBucket);
    if (bi.ok()) return false;
    const BucketNotFound* nf = bi.err().As<BucketNotFound>();
    return nf && nf->Bucket == dstBucket && nf->Object.empty();
}

CheckCopyPreconditionFn copyPrecondFn(handlerFrame& f) {
    return [&f](const ObjectInfo& oi, const std::string& encETag) {
        return checkCopyObjectPreconditions(f.ctx, f.w, f.r, oi, encETag);
    };
}

// The size of the source as a client reads it: a compressed source's
// uncompressed size.
int64_t plainSize(const ObjectInfo& oi) {
    return oi.UserDefined.contains(std::string(compressionKey)) ? oi.GetActualSize() : oi.Size;
}

bool isPreconditionFailed(const Error& err) { return err.As<PreConditionFailed>() != nullptr; }

}  // namespace

void objectAPIHandlers::CopyObjectHandler(http::ResponseWriter& w, http::Request& r) const {
    handlerFrame f(*this, w, r, "CopyObject");
    if (!f.objectLayer()) return;
    if (!copyEncryptionGate(f, *this)) return;
    const std::string dstBucket = r.Var("bucket");
    const std::string dstObject = r.Var("object");
    if (!f.authorised("s3:PutObject", dstBucket, dstObject)) return;

    copySource src = parseCopySource(r);
    if (src.code != ErrNone) return (void)f.fail(src.code);
    if (!f.authorised("s3:GetObject", src.bucket, src.object)) return;
    if (!isMetadataDirectiveValid(r.Header)) return (void)f.fail(ErrInvalidMetadataDirective);

    ObjectOptions srcOpts;
    ObjectOptions dstOpts;
    const bool sameObject = pathJoin(src.bucket, src.object) == pathJoin(dstBucket, dstObject);

    if (wormEnabled.load() && !sameObject && f.obj->GetObjectInfo(f.ctx, dstBucket, dstObject, dstOpts).ok()) {
        return (void)f.fail(ErrMethodNotAllowed);
    }

    ObjectOptions readOpts;
    readOpts.CheckCopyPrecondFn = copyPrecondFn(f);
    // The erasure sets take the destination's write lock for the copy: a
    // source that is the destination is read without a lock of its own.
    Result<std::unique_ptr<GetObjectReader>> opened =
        f.obj->GetObjectNInfo(f.ctx, src.bucket, src.object, nullptr, r.Header,
                              sameObject ? LockType::noLock : LockType::readLock, readOpts);
    if (!opened.ok()) {
        if (isPreconditionFailed(opened.err())) return;  // the 412 answer is written
        return (void)f.fail(opened.err());
    }
    std::shared_ptr<GetObjectReader> gr = std::move(*opened);
    auto closeReader = makeScopeGuard([&] { ignoreError(gr->Close(), "the copy is over"); });

    ObjectInfo srcInfo = gr->ObjInfo;
    if (srcInfo.Size > maxCopySourceSize) return (void)f.fail(ErrEntityTooLarge);
    if (crypto::IsEncrypted(srcInfo.UserDefined)) return (void)f.fail(encryptionNotBuilt());
    if (wormEnabled.load() && sameObject) return (void)f.fail(ErrMethodNotAllowed);
    if (needsRemoteCopy(f.ctx, src.bucket, dstBucket, *f.obj)) {
        return (void)f.fail(APIError{"NotImplemented",
                                     "Copies to a bucket of another cluster are not available on this server.", 501});
    }

    srcInfo.metadataOnly = sameObject;
    const int64_t actualSize = plainSize(srcInfo);
    std::map<std::string, std::string> compressMeta;
    std::map<std::string, std::string>& srcMeta = srcInfo.UserDefined;
    std::shared_ptr<io::Reader> stream = gr;
    int64_t length = actualSize;
    if (sameObject) {
        // Only the metadata is rewritten: the stored data keeps its form, so
        // its compression entries stay whatever the new metadata is.
        for (std::string_view k : {compressionKey, actualSizeKey}) {
            if (auto it = srcMeta.find(std::string(k)); it != srcMeta.end()) compressMeta.insert(*it);
        }
    } else if (f.obj->IsCompressionSupported() && isCompressible(r.Header, src.object)) {
        compressMeta[std::string(compressionKey)] = std::string(compressionAlgorithmV1);
        compressMeta[std::string(actualSizeKey)] = std::to_string(actualSize);
        stream = newSnappyCompressReader(gr);
        length = -1;
    } else {
        srcMeta.erase(std::string(compressionKey));
        srcMeta.erase(std::string(actualSizeKey));
    }

    Result<std::unique_ptr<hash::Reader>> hr = hash::NewReader(*stream, length, "", "", actualSize,
                                                               s3CompatMode.load());
    if (!hr.ok()) return (void)f.fail(hr.err());
    srcInfo.Reader = std::shared_ptr<hash::Reader>(std::move(*hr));
    srcInfo.PutObjReader = NewPutObjReader(srcInfo.Reader);

    Result<std::map<std::string, std::string>> meta = getCpObjMetadataFromHeader(f.ctx, r, srcMeta);
    if (!meta.ok()) return (void)f.fail(meta.err());
    srcInfo.UserDefined = std::move(*meta);
    for (auto& [k, v] : compressMeta) srcInfo.UserDefined[k] = v;
    srcInfo.UserDefined.erase(std::string(crypto::SSECKey));
    srcInfo.UserDefined.erase(std::string(crypto::SSECopyKey));

    if (!isMetadataReplace(r.Header) && srcInfo.metadataOnly && !crypto::IsEncrypted(srcInfo.UserDefined)) {
        return (void)f.fail(ErrCopyToItself);
    }

    Result<ObjectInfo> stored =
        f.obj->CopyObject(f.ctx, src.bucket, src.object, dstBucket, dstObject, srcInfo, srcOpts, dstOpts);
    if (!stored.ok()) return (void)f.fail(stored.err());

    const std::string body = encodeResponse(generateCopyObjectResponse(stored->ETag, stored->ModTime));
    writeResponse(w, http::StatusOK, body, mimeXML);
    sendObjectEvent(event::ObjectCreatedCopy, dstBucket, *stored, r, &w);
}

void objectAPIHandlers::CopyObjectPartHandler(http::ResponseWriter& w, http::Request& r) const {
    handlerFrame f(*this, w, r, "CopyObjectPart");
    if (!f.objectLayer()) return;
    if (!copyEncryptionGate(f, *this)) return;
    const std::string dstBucket = r.Var("bucket");
    const std::string dstObject = r.Var("object");
    if (!f.authorised("s3:PutObject", dstBucket, dstObject)) return;

    copySource src = parseCopySource(r);
    if (src.code != ErrNone) return (void)f.fail(src.code);
    if (!f.authorised("s3:GetObject", src.bucket, src.object)) return;

    const Values query = r.URL.Query();
    const std::string uploadID = query.Get("uploadId");
    Result<int64_t> partID = ParseInt(query.Get("partNumber"), 10, 64);
    if (!partID.ok()) return (void)f.fail(ErrInvalidPart);
    if (*partID > maxPartID) return (void)f.fail(ErrInvalidMaxParts);

    ObjectOptions srcOpts;
    srcOpts.CheckCopyPrecondFn = copyPrecondFn(f);
    ObjectOptions dstOpts;
    if (wormEnabled.load() && f.obj->GetObjectInfo(f.ctx, dstBucket, dstObject, dstOpts).ok()) {
        return (void)f.fail(ErrMethodNotAllowed);
    }

    std::optional<HTTPRangeSpec> rs;
    if (const std::string rangeHeader = r.Header.Get("X-Amz-Copy-Source-Range"); !rangeHeader.empty()) {
        Result<HTTPRangeSpec> parsed = parseCopyPartRangeSpec(rangeHeader);
        if (!parsed.ok()) {
            if (auto info = logger::GetReqInfo(f.ctx)) info->AppendTags("rangeHeader", rangeHeader);
            logger::LogIf(f.ctx, parsed.err());
            return writeCopyPartErr(f.ctx, w, parsed.err(), r.URL, guessIsBrowserReq(r));
        }
        rs = *parsed;
    }

    ObjectOptions readOpts;
    readOpts.CheckCopyPrecondFn = srcOpts.CheckCopyPrecondFn;
    Result<std::unique_ptr<GetObjectReader>> opened = f.obj->GetObjectNInfo(
        f.ctx, src.bucket, src.object, rs ? &*rs : nullptr, r.Header, LockType::readLock, readOpts);
    if (!opened.ok()) {
        if (isPreconditionFailed(opened.err())) return;
        // A range that starts at or past the end of the source.
        if (rs && Is(opened.err(), errInvalidRange)) {
            return writeCopyPartErr(f.ctx, w, errInvalidRangeSource, r.URL, guessIsBrowserReq(r));
        }
        return (void)f.fail(opened.err());
    }
    std::shared_ptr<GetObjectReader> gr = std::move(*opened);
    auto closeReader = makeScopeGuard([&] { ignoreError(gr->Close(), "the copy is over"); });

    ObjectInfo srcInfo = gr->ObjInfo;
    if (crypto::IsEncrypted(srcInfo.UserDefined)) return (void)f.fail(encryptionNotBuilt());
    int64_t actualPartSize = plainSize(srcInfo);
    if (rs && (rs->Start >= actualPartSize || rs->End >= actualPartSize)) {
        return writeCopyPartErr(f.ctx, w, errInvalidRangeSource, r.URL, guessIsBrowserReq(r));
    }
    OffsetLength ol = GetOffsetLength(rs ? &*rs : nullptr, actualPartSize);
    if (ol.err) return (void)f.fail(ol.err);
    if (ol.length > globalMaxPartSize) return (void)f.fail(ErrEntityTooLarge);
    actualPartSize = ol.length;

    Result<ListPartsInfo> upload = f.obj->ListObjectParts(f.ctx, dstBucket, dstObject, uploadID, 0, 1, dstOpts);
    if (!upload.ok()) return (void)f.fail(upload.err());
    // A part of an encrypted upload would have to be sealed with its part key.
    if (crypto::IsEncrypted(upload->UserDefined)) return (void)f.fail(encryptionNotBuilt());
    const bool compress = upload->UserDefined.contains(std::string(compressionKey));

    std::shared_ptr<io::Reader> stream = gr;
    int64_t length = ol.length;
    if (compress) {
        stream = newSnappyCompressReader(gr);
        length = -1;
    }
    Result<std::unique_ptr<hash::Reader>> hr =
        hash::NewReader(*stream, length, "", "", actualPartSize, s3CompatMode.load());
    if (!hr.ok()) return (void)f.fail(hr.err());
    srcInfo.Reader = std::shared_ptr<hash::Reader>(std::move(*hr));
    srcInfo.PutObjReader = NewPutObjReader(srcInfo.Reader);

    Result<PartInfo> part = f.obj->CopyObjectPart(f.ctx, src.bucket, src.object, dstBucket, dstObject, uploadID,
                                                  static_cast<int>(*partID), ol.offset, length, srcInfo, srcOpts,
                                                  dstOpts);
    if (!part.ok()) return (void)f.fail(part.err());

    const std::string body = encodeResponse(generateCopyObjectPartResponse(part->ETag, part->LastModified));
    writeResponse(w, http::StatusOK, body, mimeXML);
}

}  // namespace vorex
