// Copy of an object and copy of a part: the copy source is read through the
// object layer (decrypted with the copy-source key where it is sealed) and
// written to the destination as a stream, sealed again where the request or
// the upload asks for it. A copy of an encrypted object onto itself with a
// new key only re-seals its object key.
//
// A destination held by another cluster is written there with one PUT of the
// object-storage client, under the requester's own credentials; an encrypted
// source (or a destination to be encrypted) never leaves the cluster.
#include <memory>
#include <string>

#include "base/scope_guard.h"
#include "base/strings.h"
#include "cmd/api/api_documents.h"
#include "cmd/api/handler_frame.h"
#include "cmd/api/handler_utils.h"
#include "cmd/api/reserved_metadata.h"
#include "cmd/crypto/crypto_metadata.h"
#include "cmd/crypto/sse.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/reqinfo.h"
#include "cmd/object/compression.h"
#include "cmd/object/object_copy.h"
#include "cmd/object/object_handlers_common.h"
#include "cmd/object/object_multipart_handlers.h"
#include "cmd/object/remote_cluster.h"
#include "cmd/objectlayer/cache_object_layer.h"
#include "cmd/objectlayer/httprange.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/objectlayer/object_decryption.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/response/api_response.h"
#include "cmd/sse/object_encryption.h"
#include "cmd/util/server_values.h"
#include "cmd/util/utils.h"
#include "pkg/dns/config.h"
#include "pkg/hash/reader.h"
#include "s3client/api.h"
#include "s3client/pkg/encrypt/server_side.h"

namespace vorex {

namespace {

// The bound is inclusive and applies to the stored size: a source of exactly 5497558138880 bytes
// passes, and one byte more is answered ErrEntityTooLarge.
constexpr int64_t maxCopySourceSize = 5497558138880;  // 5 TiB

bool hasCopySourceSSECHeader(const http::Header& h) {
    return crypto::ssecCopy.IsRequested(h);
}

constexpr std::string_view copyInternalPrefix = "X-Vorex-Internal-";

// Needed when a copy is written from the decrypted stream: entries left behind would describe the
// new data with the source's old sealed key and IV, and crypto::IsEncrypted looks at this same
// metadata. Erasing an absent entry does nothing, so a plain source may be passed as well.
void eraseEncryptionEntries(std::map<std::string, std::string>& m) {
    for (std::string_view k : {crypto::MetaIV, crypto::MetaAlgorithm, crypto::MetaSealedKeySSEC, crypto::MetaMultipart,
                               crypto::MetaSealedKeyS3, crypto::MetaDataEncryptionKey, crypto::MetaKeyID}) {
        m.erase(std::string(k));
    }
}

// The read options of a copy source: a copy-source SSE-C descriptor becomes
// a plain one; none stays none.
Result<ObjectOptions> copyReadOpts(const http::Header& h) {
    Result<ObjectOptions> src = copySrcOpts(h);
    if (!src.ok()) return src.err();
    // Only the encryption descriptor is carried over; whatever else copySrcOpts filled in stays
    // behind. encrypt::SSE handing back the same descriptor means there was nothing to convert,
    // and the field stays unset.
    ObjectOptions read;
    if (auto sse = encrypt::SSE(src->ServerSideEncryption); sse != src->ServerSideEncryption) {
        read.ServerSideEncryption = sse;
    }
    return read;
}

// The gates every copy passes first: SSE-KMS, and any SSE request while
// encryption is switched off, answer NotImplemented.
bool copyEncryptionGate(handlerFrame& f, const objectAPIHandlers& h) {
    if (crypto::s3KMS.IsRequested(f.r.Header)) return f.fail(ErrNotImplemented);
    if (!h.EncryptionEnabled() &&
        (hasServerSideEncryptionHeader(f.r.Header) || hasCopySourceSSECHeader(f.r.Header))) {
        return f.fail(ErrNotImplemented);
    }
    return true;
}

// The destination bucket is held by another cluster of the federation.
bool needsRemoteCopy(const Context& ctx, const std::string& srcBucket, const std::string& dstBucket,
                     ObjectLayer& layer) {
    // The names are compared first, so a copy within one bucket never reaches needsRemoteCall.
    return srcBucket != dstBucket && needsRemoteCall(ctx, dstBucket, layer);
}

// The returned function holds the frame by reference and must not outlive the handler call. It
// runs while the source is being opened; when it returns true, it has already written the 412
// answer.
CheckCopyPreconditionFn copyPrecondFn(handlerFrame& f) {
    return [&f](const ObjectInfo& oi, const std::string& encETag) {
        return checkCopyObjectPreconditions(f.ctx, f.w, f.r, oi, encETag);
    };
}

// The size of the source as a client reads it: a sealed source's plain size,
// a compressed source's uncompressed size.
Result<int64_t> plainSize(const ObjectInfo& oi) {
    // Example: 1000 bytes stored compressed as 400 have Size 400 and give 1000 here. The encrypted
    // case comes first and can fail, so callers must check the result before using the size as a
    // stream length.
    if (crypto::IsEncrypted(oi.UserDefined)) return DecryptedSize(oi);
    return oi.UserDefined.contains(std::string(compressionKey)) ? oi.GetActualSize() : oi.Size;
}

// Callers return without f.fail on this error, since a second answer would otherwise follow the
// one the precondition check wrote.
bool isPreconditionFailed(const Error& err) { return err.As<PreConditionFailed>() != nullptr; }

}  // namespace

// Works in stages: checks and options, opening the source, the remote branch, the reader chain
// (compress or encrypt), the final metadata, then CopyObject of the object layer. Nothing is
// written to the destination before that last call or the remote PUT, so an error in an earlier
// stage leaves the destination as it was.
void objectAPIHandlers::CopyObjectHandler(http::ResponseWriter& w, http::Request& r) const {
    handlerFrame f(*this, w, r, "CopyObject");
    if (!f.objectLayer()) return;
    if (!copyEncryptionGate(f, *this)) return;
    const std::string dstBucket = r.Var("bucket");
    const std::string dstObject = r.Var("object");
    if (!f.authorised("s3:PutObject", dstBucket, dstObject)) return;

    copySource src = parseCopySource(r);
    if (src.code != ErrNone) return (void)f.fail(src.code);
    // The requester needs both rights: s3:PutObject on the destination, checked above, and
    // s3:GetObject on the source, which can only be checked once the copy source is parsed.
    if (!f.authorised("s3:GetObject", src.bucket, src.object)) return;
    if (!isMetadataDirectiveValid(r.Header)) return (void)f.fail(ErrInvalidMetadataDirective);
    // Client metadata never reads back as the server's own entries.
    if (std::string key = findReservedUserMetadata(r); !key.empty()) return (void)f.fail(reservedMetadataError(key));

    // Must come before putOpts and the later crypto::s3.IsRequested checks, which then treat the
    // copy as if the client had asked for SSE-S3. A request with its own SSE-C key keeps that key
    // instead.
    if (autoEncryptionOn() && !crypto::ssec.IsRequested(r.Header)) r.Header.Add(crypto::SSEHeader, "AES256");
    Result<ObjectOptions> readOptsOr = copyReadOpts(r.Header);
    if (!readOptsOr.ok()) {
        logger::LogIf(f.ctx, readOptsOr.err());
        return (void)f.fail(readOptsOr.err());
    }
    Result<ObjectOptions> dstOptsOr = putOpts(r.Header, nullptr);
    if (!dstOptsOr.ok()) {
        logger::LogIf(f.ctx, dstOptsOr.err());
        return (void)f.fail(dstOptsOr.err());
    }
    ObjectOptions srcOpts;
    ObjectOptions dstOpts = std::move(*dstOptsOr);
    // This flag steers much of what follows: the lock on the source, whether only metadata is
    // rewritten, whether a key rotation is possible, and which write-once rule applies.
    const bool sameObject = pathJoin(src.bucket, src.object) == pathJoin(dstBucket, dstObject);
    const bool replace = isMetadataReplace(r.Header);

    // With write-once on, an existing destination is refused here, except for an SSE-S3 request of
    // an object onto itself. That case needs the source's metadata and is decided after the source
    // is opened.
    if (wormEnabled.load() && !(sameObject && crypto::s3.IsRequested(r.Header)) &&
        f.obj->GetObjectInfo(f.ctx, dstBucket, dstObject, dstOpts).ok()) {
        return (void)f.fail(ErrMethodNotAllowed);
    }

    ObjectOptions readOpts = std::move(*readOptsOr);
    readOpts.CheckCopyPrecondFn = copyPrecondFn(f);
    // The erasure sets take the destination's write lock for the copy: a
    // source that is the destination is read without a lock of its own.
    const LockType srcLock = sameObject ? LockType::noLock : LockType::readLock;
    // The null range asks for the whole object. The disk cache is used for reading when there is
    // one; the write at the end goes to the object layer directly.
    Result<std::unique_ptr<GetObjectReader>> opened =
        f.cache ? f.cache->GetObjectNInfo(f.ctx, src.bucket, src.object, nullptr, r.Header, srcLock, readOpts)
                : f.obj->GetObjectNInfo(f.ctx, src.bucket, src.object, nullptr, r.Header, srcLock, readOpts);
    if (!opened.ok()) {
        if (isPreconditionFailed(opened.err())) return;  // the 412 answer is written
        return (void)f.fail(opened.err());
    }
    // Turned into a shared pointer because the compressing reader below takes a share in it. The
    // scope guard closes the source on each later return, errors included.
    std::shared_ptr<GetObjectReader> gr = std::move(*opened);
    auto closeReader = makeScopeGuard([&] { ignoreError(gr->Close(), "the copy is over"); });

    ObjectInfo srcInfo = gr->ObjInfo;
    if (srcInfo.Size > maxCopySourceSize) return (void)f.fail(ErrEntityTooLarge);
    const bool srcEncrypted = crypto::IsEncrypted(srcInfo.UserDefined);
    const bool srcSSEC = crypto::ssec.IsEncrypted(srcInfo.UserDefined);
    const bool srcSSES3 = isSSES3Metadata(srcInfo.UserDefined);
    // Second half of the write-once rule: an object copied onto itself passes only if it is stored
    // with SSE-S3 and the directive does not replace its metadata.
    if (wormEnabled.load() && sameObject && !(srcSSES3 && !replace)) return (void)f.fail(ErrMethodNotAllowed);
    // Decided before any reader is wrapped, as the remote client reads straight from gr and needs
    // the plain size as its length. The encryption checks must come before the PUT, which would
    // otherwise send decrypted data.
    if (needsRemoteCopy(f.ctx, src.bucket, dstBucket, *f.obj)) {
        // Sealed keys and internal entries must never leave the cluster.
        if (srcEncrypted) {
            return (void)f.fail(
                APIError{"InvalidRequest", "An encrypted object cannot be copied to a bucket of another cluster.", 400});
        }
        if (crypto::ssec.IsRequested(r.Header) || crypto::s3.IsRequested(r.Header)) {
            return (void)f.fail(APIError{"NotImplemented",
                                         "An encrypted copy to a bucket of another cluster is not supported.", 501});
        }
        Result<std::map<std::string, std::string>> meta = getCpObjMetadataFromHeader(f.ctx, r, srcInfo.UserDefined);
        if (!meta.ok()) return (void)f.fail(meta.err());
        auto records = bucketDNSStore.load()->Get(dstBucket);
        if (!records.ok()) return (void)f.fail(records.err());
        auto core = remoteClusterClient(r, getHostFromSrv(*records));
        if (!core.ok()) return (void)f.fail(core.err());
        // Stored bookkeeping (compression, internal entries) stays here: the
        // remote side gets the plain data and the user's metadata.
        meta->erase(std::string(compressionKey));
        meta->erase(std::string(actualSizeKey));
        Result<int64_t> plain = plainSize(srcInfo);
        if (!plain.ok()) return (void)f.fail(plain.err());
        auto remote = core->PutObject(dstBucket, dstObject, gr.get(), *plain, "", "", *meta, nullptr);
        if (!remote.ok()) return (void)f.fail(remote.err());
        ObjectInfo stored;
        stored.ETag = remote->ETag;
        // A PUT answer carries no modification time of its own.
        stored.ModTime = remote->LastModified.IsZero() ? UTCNow() : remote->LastModified;
        const std::string body = encodeResponse(generateCopyObjectResponse(stored.ETag, stored.ModTime));
        writeResponse(w, http::StatusOK, body, mimeXML);
        sendObjectEvent(event::ObjectCreatedCopy, dstBucket, stored, r, &w);
        return;
    }

    // First assumption only: a copy onto itself touches just the metadata. The encryption step
    // below sets this back to false when the data has to be rewritten.
    srcInfo.metadataOnly = sameObject;
    Result<int64_t> actualSizeOr = plainSize(srcInfo);
    if (!actualSizeOr.ok()) return (void)f.fail(actualSizeOr.err());
    const int64_t actualSize = *actualSizeOr;
    std::map<std::string, std::string> compressMeta;
    // An alias of srcInfo.UserDefined, so entries erased through it are gone from the input of
    // getCpObjMetadataFromHeader below. Once that result is assigned back, the alias shows the
    // destination's metadata instead.
    std::map<std::string, std::string>& srcMeta = srcInfo.UserDefined;
    std::shared_ptr<io::Reader> stream = gr;
    int64_t length = actualSize;
    bool compress = false;
    if (sameObject) {
        // Only the metadata is rewritten: the stored data keeps its form, so
        // its compression entries stay whatever the new metadata is.
        for (std::string_view k : {compressionKey, actualSizeKey}) {
            if (auto it = srcMeta.find(std::string(k)); it != srcMeta.end()) compressMeta.insert(*it);
        }
    } else if (f.obj->IsCompressionSupported() && isCompressible(r.Header, src.object)) {
        // The compressed length is unknown until the stream ends, hence length -1, while the hash
        // reader still gets the plain size as its own argument. The encryption step below is
        // skipped for a compressed copy, so the source's encryption entries are removed here.
        compress = true;
        compressMeta[std::string(compressionKey)] = std::string(compressionAlgorithmV1);
        compressMeta[std::string(actualSizeKey)] = std::to_string(actualSize);
        eraseEncryptionEntries(srcMeta);
        stream = newSnappyCompressReader(gr);
        length = -1;
    } else {
        // The reader delivers uncompressed bytes and they are stored that way; keeping these
        // entries would make a later read try to decompress plain data.
        srcMeta.erase(std::string(compressionKey));
        srcMeta.erase(std::string(actualSizeKey));
    }

    // The hash reader receives a reference to the stream, not a share in it, so the local pointer
    // has to stay in scope until CopyObject has read to the end.
    Result<std::unique_ptr<hash::Reader>> hr = hash::NewReader(*stream, length, "", "", actualSize,
                                                               s3CompatMode.load());
    if (!hr.ok()) return (void)f.fail(hr.err());
    std::shared_ptr<hash::Reader> firstReader(std::move(*hr));
    srcInfo.Reader = firstReader;
    std::shared_ptr<PutObjReader> storeReader = NewPutObjReader(firstReader);

    std::map<std::string, std::string> encMeta;
    if (f.obj->IsEncryptionSupported() && !compress) {
        const bool copyKeyGiven = crypto::ssecCopy.IsRequested(r.Header);
        const bool targetSSEC = crypto::ssec.IsRequested(r.Header);
        const bool targetSSES3 = crypto::s3.IsRequested(r.Header);
        // A copy-source key for an unencrypted source is an error and is not ignored; the reverse,
        // an SSE-C source without its key, is refused on the next line.
        if (!srcEncrypted && copyKeyGiven) return (void)f.fail(errEncryptionParamsNotApplicable);
        if (srcSSEC && !copyKeyGiven) return (void)f.fail(ErrInvalidSSECustomerAlgorithm);
        std::optional<crypto::ClientKey> newKey;
        if (targetSSEC) {
            auto key = ParseSSECustomerHeader(r.Header);
            if (!key.ok()) return (void)f.fail(key.err());
            newKey = *key;
        }
        // Rotation needs the same kind of encryption on both sides: SSE-C with old and new key, or
        // SSE-S3 to SSE-S3. Going from SSE-S3 to SSE-C on the same object takes the other branch,
        // which decrypts and rewrites the data.
        if (sameObject && ((srcSSEC && copyKeyGiven && targetSSEC) || (targetSSES3 && srcSSES3))) {
            // Key rotation: only the wrapping of the object key changes.
            std::optional<crypto::ClientKey> oldKey;
            if (srcSSEC) {
                auto key = ParseSSECopyCustomerRequest(r.Header, srcMeta);
                if (!key.ok()) return (void)f.fail(key.err());
                oldKey = *key;
            }
            // rotateKey works on this copy of the internal entries. They are merged back after the
            // directive is applied, so a "REPLACE" that drops the source's metadata does not lose
            // the sealed key, without which the untouched data could not be read.
            for (const auto& [k, v] : srcMeta) {
                if (k.size() > copyInternalPrefix.size() && HasPrefix(k, copyInternalPrefix)) encMeta[k] = v;
            }
            if (Error err = rotateKey(oldKey ? &*oldKey : nullptr, newKey ? &*newKey : nullptr, src.bucket,
                                      src.object, encMeta)) {
                return (void)f.fail(err);
            }
            srcInfo.metadataOnly = true;
        } else {
            const bool targetEncrypted = targetSSEC || targetSSES3;
            // Encryption on either side means the stored bytes change, so a metadata-only copy is
            // no longer possible. Example: a plain object copied onto itself with SSE-S3 asked for
            // arrives with metadataOnly true and leaves with false.
            if (srcEncrypted || targetEncrypted) {
                srcInfo.metadataOnly = false;
                if (sameObject) {
                    // The data is rewritten plain: no compression entry may describe it.
                    compressMeta.clear();
                    srcMeta.erase(std::string(compressionKey));
                    srcMeta.erase(std::string(actualSizeKey));
                }
            }
            // The stream from gr is already decrypted. The old entries go even if the copy is
            // encrypted again, because that uses a new object key whose entries come through
            // encMeta.
            if (srcEncrypted) eraseEncryptionEntries(srcMeta);
            if (targetEncrypted) {
                auto sealed = newEncryptReader(*firstReader, newKey ? &*newKey : nullptr, dstBucket, dstObject,
                                               encMeta, targetSSES3);
                if (!sealed.ok()) return (void)f.fail(sealed.err());
                // EncryptedSize takes an ObjectInfo, so one with just the plain size is built.
                // srcInfo cannot serve, as its Size is the stored one and may already count the
                // source's own encryption.
                ObjectInfo plain;
                plain.Size = actualSize;
                const int64_t storedLength = EncryptedSize(plain);
                auto second = hash::NewReader(std::move(sealed->reader), storedLength, "", "", storedLength,
                                              s3CompatMode.load());
                if (!second.ok()) return (void)f.fail(second.err());
                // The layers are now source, plain hash reader, encrypting reader, second hash
                // reader. The store reader gets both hash readers and the object key: the first
                // sees the client's bytes, the second the bytes that are stored.
                srcInfo.Reader = std::shared_ptr<hash::Reader>(std::move(*second));
                storeReader = NewPutObjReader(firstReader, srcInfo.Reader, sealed->key);
            }
        }
    }
    srcInfo.PutObjReader = storeReader;

    Result<std::map<std::string, std::string>> meta = getCpObjMetadataFromHeader(f.ctx, r, srcMeta);
    if (!meta.ok()) return (void)f.fail(meta.err());
    srcInfo.UserDefined = std::move(*meta);
    // The order matters: these entries go in after the directive is applied, so they win over
    // equal names and survive "REPLACE". The client's SSE-C key headers are erased last, so that
    // no raw key is stored with the object.
    for (auto& [k, v] : compressMeta) srcInfo.UserDefined[k] = v;
    for (auto& [k, v] : encMeta) srcInfo.UserDefined[k] = v;
    srcInfo.UserDefined.erase(std::string(crypto::SSECKey));
    srcInfo.UserDefined.erase(std::string(crypto::SSECopyKey));

    // Refuses a copy onto itself that would change nothing. A key rotation passes because its
    // metadata is encrypted, and a rewrite passes because metadataOnly is false by then.
    if (!replace && srcInfo.metadataOnly && !crypto::IsEncrypted(srcInfo.UserDefined)) {
        return (void)f.fail(ErrCopyToItself);
    }

    Result<ObjectInfo> stored =
        f.obj->CopyObject(f.ctx, src.bucket, src.object, dstBucket, dstObject, srcInfo, srcOpts, dstOpts);
    if (!stored.ok()) return (void)f.fail(stored.err());

    // The stored ETag of an encrypted object may itself be sealed, so the answer carries the form
    // the client can compare.
    const std::string etag = getDecryptedETag(r.Header, *stored, false);
    const std::string body = encodeResponse(generateCopyObjectResponse(etag, stored->ModTime));
    writeResponse(w, http::StatusOK, body, mimeXML);
    sendObjectEvent(event::ObjectCreatedCopy, dstBucket, *stored, r, &w);
}

// Follows the same path as CopyObjectHandler with three differences: a byte range may be picked
// from the source, the upload's metadata decides on compression and encryption, and no event is
// raised.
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
    // Examples: "abc" gives ErrInvalidPart, 0 or -1 gives errInvalidPartNumber, and anything above
    // maxPartID gives ErrInvalidMaxParts. The later casts to int rely on these bounds.
    Result<int64_t> partID = ParseInt(query.Get("partNumber"), 10, 64);
    if (!partID.ok()) return (void)f.fail(ErrInvalidPart);
    if (*partID > maxPartID) return (void)f.fail(ErrInvalidMaxParts);
    if (*partID <= 0) return (void)f.fail(errInvalidPartNumber);

    Result<ObjectOptions> readOptsOr = copyReadOpts(r.Header);
    if (!readOptsOr.ok()) return (void)f.fail(readOptsOr.err());
    Result<ObjectOptions> dstOptsOr = putOpts(r.Header, nullptr);
    if (!dstOptsOr.ok()) return (void)f.fail(dstOptsOr.err());
    ObjectOptions srcOpts;
    srcOpts.CheckCopyPrecondFn = copyPrecondFn(f);
    ObjectOptions dstOpts = std::move(*dstOptsOr);
    // No exception for a copy onto itself here: with write-once on, an existing destination object
    // refuses the part.
    if (wormEnabled.load() && f.obj->GetObjectInfo(f.ctx, dstBucket, dstObject, dstOpts).ok()) {
        return (void)f.fail(ErrMethodNotAllowed);
    }

    // Left empty without the header; the null pointer passed on from it then means the whole
    // source.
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

    ObjectOptions readOpts = std::move(*readOptsOr);
    readOpts.CheckCopyPrecondFn = srcOpts.CheckCopyPrecondFn;
    Result<std::unique_ptr<GetObjectReader>> opened =
        f.cache ? f.cache->GetObjectNInfo(f.ctx, src.bucket, src.object, rs ? &*rs : nullptr, r.Header,
                                          LockType::readLock, readOpts)
                : f.obj->GetObjectNInfo(f.ctx, src.bucket, src.object, rs ? &*rs : nullptr, r.Header,
                                        LockType::readLock, readOpts);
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
    Result<int64_t> sourceSize = plainSize(srcInfo);
    if (!sourceSize.ok()) return (void)f.fail(sourceSize.err());
    int64_t actualPartSize = *sourceSize;
    // Both ends must lie inside the source, and a range is not cut to fit. For a source of 100
    // bytes, "bytes=0-99" passes while "bytes=0-100" is refused.
    if (rs && (rs->Start >= actualPartSize || rs->End >= actualPartSize)) {
        return writeCopyPartErr(f.ctx, w, errInvalidRangeSource, r.URL, guessIsBrowserReq(r));
    }
    OffsetLength ol = GetOffsetLength(rs ? &*rs : nullptr, actualPartSize);
    if (ol.err) return (void)f.fail(ol.err);
    if (ol.length > globalMaxPartSize) return (void)f.fail(ErrEntityTooLarge);
    // From here on this is the length of the part, no longer that of the source; the hash reader
    // below depends on the new meaning.
    actualPartSize = ol.length;

    // Asks for a single part because just the upload's metadata is wanted. An unknown upload ends
    // the request here, before any source data is stored.
    Result<ListPartsInfo> upload = f.obj->ListObjectParts(f.ctx, dstBucket, dstObject, uploadID, 0, 1, dstOpts);
    if (!upload.ok()) return (void)f.fail(upload.err());
    const bool compress = upload->UserDefined.contains(std::string(compressionKey));

    std::shared_ptr<io::Reader> stream = gr;
    int64_t length = ol.length;
    // The upload's entry decides, not this request's headers, so its parts are stored in one form.
    // As in the whole copy, -1 stands for a length not known in advance.
    if (compress) {
        stream = newSnappyCompressReader(gr);
        length = -1;
    }
    Result<std::unique_ptr<hash::Reader>> hr =
        hash::NewReader(*stream, length, "", "", actualPartSize, s3CompatMode.load());
    if (!hr.ok()) return (void)f.fail(hr.err());
    std::shared_ptr<hash::Reader> firstReader(std::move(*hr));
    srcInfo.Reader = firstReader;
    srcInfo.PutObjReader = NewPutObjReader(firstReader);

    std::optional<crypto::ObjectKey> objectKey;
    const bool ssecRequested = crypto::ssec.IsRequested(r.Header);
    if (f.obj->IsEncryptionSupported() && !compress) {
        const auto& uploadMeta = upload->UserDefined;
        if (crypto::IsEncrypted(uploadMeta)) {
            // A part of an encrypted upload is sealed with its own part key.
            if ((crypto::ssec.IsEncrypted(uploadMeta) && !ssecRequested) ||
                (isSSES3Metadata(uploadMeta) && ssecRequested)) {
                return (void)f.fail(ErrSSEMultipartEncrypted);
            }
            std::optional<crypto::ClientKey> clientKey;
            if (ssecRequested) {
                auto key = ParseSSECustomerHeader(r.Header);
                if (!key.ok()) return (void)f.fail(key.err());
                clientKey = *key;
            }
            // Recovers the object key from the upload's metadata. For an SSE-S3 upload no client
            // key is passed, so the pointer is null.
            auto key = decryptObjectInfo(clientKey ? &*clientKey : nullptr, dstBucket, dstObject, uploadMeta);
            if (!key.ok()) return (void)f.fail(key.err());
            objectKey = *key;
            auto sealed = newPartEncryptReader(*firstReader, *objectKey, static_cast<int>(*partID));
            if (!sealed.ok()) return (void)f.fail(sealed.err());
            ObjectInfo plain;
            plain.Size = ol.length;
            auto second = hash::NewReader(std::move(sealed->reader), EncryptedSize(plain), "", "", ol.length,
                                          s3CompatMode.load());
            if (!second.ok()) return (void)f.fail(second.err());
            srcInfo.Reader = std::shared_ptr<hash::Reader>(std::move(*second));
            srcInfo.PutObjReader = NewPutObjReader(firstReader, srcInfo.Reader, *objectKey);
        }
    }

    Result<PartInfo> part = f.obj->CopyObjectPart(f.ctx, src.bucket, src.object, dstBucket, dstObject, uploadID,
                                                  static_cast<int>(*partID), ol.offset, length, srcInfo, srcOpts,
                                                  dstOpts);
    if (!part.ok()) return (void)f.fail(part.err());

    std::string etag = part->ETag;
    // objectKey is set just for parts encrypted above; other parts answer with the stored ETag as
    // it is.
    if (objectKey) etag = tryDecryptETag(*objectKey, etag, ssecRequested);
    const std::string body = encodeResponse(generateCopyObjectPartResponse(etag, part->LastModified));
    writeResponse(w, http::StatusOK, body, mimeXML);
}

}  // namespace vorex
