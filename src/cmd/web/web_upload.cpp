// The browser's upload route: PUT /vorex/upload/{bucket}/{object}, the body
// being the object's data, streamed through the same verifying, compressing
// and encrypting readers as an S3 upload.
#include <memory>
#include <string>

#include "base/http/status.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "cmd/api/api_error_mapping.h"
#include "cmd/api/handler_utils.h"
#include "cmd/api/request_auth.h"
#include "cmd/crypto/sse.h"
#include "cmd/logger/audit.h"
#include "cmd/object/compression.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/objectlayer/object_decryption.h"
#include "cmd/response/api_response.h"
#include "cmd/sse/object_encryption.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/util/server_values.h"
#include "cmd/util/utils.h"
#include "cmd/web/web_errors.h"
#include "cmd/web/web_handlers.h"
#include "cmd/web/web_access.h"
#include "pkg/event/name.h"
#include "pkg/hash/reader.h"
#include "pkg/handlers/source_ip.h"

namespace vorex {

void webAPIHandlers::Upload(http::ResponseWriter& w, http::Request& r) {
    const Context ctx = newContext(r, w, "WebUpload");
    // Read for the audit record; the access decision below rests on webRequestAuthenticate
    // instead.
    const tokenClaims claims = mustGetClaimsFromToken(r);
    // Runs on every return from here on, so refused uploads are recorded too. It refers to
    // `claims`, which must be declared before it to be still alive when the guard fires.
    auto audit = makeScopeGuard([&] { logger::AuditLog(w, r, "WebUpload", claims.get()); });

    std::shared_ptr<ObjectLayer> objectAPI = ObjectAPI ? ObjectAPI() : nullptr;
    if (!objectAPI) return writeWebErrorResponse(w, errServerNotInitialized);
    const std::string bucket = r.Var("bucket");
    const std::string object = r.Var("object");

    Result<webCaller> caller = webCallerOf(webRequestAuthenticate(r));
    if (!caller.ok()) return writeWebErrorResponse(w, caller.err());
    if (!webAllowed(r, *caller, "s3:PutObject", bucket, object)) return writeWebErrorResponse(w, errAuthenticationFailed);
    if (Error err = checkWebBucketObject(bucket, object)) return writeWebErrorResponse(w, err);

    // Auto-encryption: from here on the request asks for SSE-S3.
    if (autoEncryptionOn() && !crypto::ssec.IsRequested(r.Header)) r.Header.Add(crypto::SSEHeader, "AES256");

    const int64_t size = r.ContentLength;
    // A negative length means that the request did not state one, and the readers below are built
    // from the exact size. Zero is allowed and stores an empty object.
    if (size < 0) return writeWebErrorResponse(w, errDataSizeUnspecified);

    // Metadata and encryption failures are answered as S3 errors, while most other refusals in
    // this method use the web error form.
    auto failS3 = [&](const Error& err) {
        writeErrorResponse(ctx, w, toAPIError(ctx, err), r.URL, guessIsBrowserReq(r));
    };
    Result<std::map<std::string, std::string>> extracted = extractMetadata(ctx, r);
    if (!extracted.ok()) return failS3(extracted.err());
    std::map<std::string, std::string> metadata = std::move(*extracted);

    // Reads fail once the browser has gone.
    r.Body = std::make_unique<detectDisconnect>(std::shared_ptr<io::ReadCloser>(std::move(r.Body)),
                                                r.Context().Done());
    // The hash reader works on r.Body by reference, so the body must already be wrapped at this
    // point and must not be replaced until the upload is done.
    Result<std::unique_ptr<hash::Reader>> plain = hash::NewReader(*r.Body, size, "", "", size, s3CompatMode.load());
    if (!plain.ok()) return writeWebErrorResponse(w, plain.err());
    // Shared, because hashReader may be pointed at the compressed stream below while the
    // compressor still reads from this one.
    std::shared_ptr<hash::Reader> hashReader = std::move(*plain);

    if (objectAPI->IsCompressionSupported() && isCompressible(r.Header, object) && size > 0) {
        // Both entries must be in the map before putOpts builds the options from it. The original
        // size is recorded because the stored length will differ.
        metadata[std::string(compressionKey)] = std::string(compressionAlgorithmV1);
        metadata[std::string(actualSizeKey)] = std::to_string(size);
        auto compressed = newSnappyCompressReader(hashReader);
        // The length is -1 because the compressed size is unknown until the stream ends; the
        // original size is passed separately.
        Result<std::unique_ptr<hash::Reader>> outer = hash::NewReader(
            std::unique_ptr<io::Reader>(std::move(compressed)), -1, "", "", size, s3CompatMode.load());
        if (!outer.ok()) return writeWebErrorResponse(w, outer.err());
        hashReader = std::move(*outer);
    }
    std::unique_ptr<PutObjReader> pReader = NewPutObjReader(hashReader);

    Result<ObjectOptions> optsOr = putOpts(r.Header, &metadata);
    if (!optsOr.ok()) return writeResponse(w, toAPIError(ctx, optsOr.err()).HTTPStatusCode, std::nullopt, mimeNone);
    ObjectOptions opts = std::move(*optsOr);

    const bool encrypt = objectAPI->IsEncryptionSupported() && hasServerSideEncryptionHeader(r.Header);
    // A name ending in "/" skips the sealing and keeps the plain reader, even when encryption was
    // requested.
    if (encrypt && !HasSuffix(object, "/")) {
        Result<EncryptedStream> sealed = EncryptRequest(*hashReader, r.Header, bucket, object, metadata);
        if (!sealed.ok()) return failS3(sealed.err());
        ObjectInfo plainInfo;
        plainInfo.Size = size;
        Result<std::unique_ptr<hash::Reader>> encReader =
            hash::NewReader(std::move(sealed->reader), EncryptedSize(plainInfo), "", "", size, s3CompatMode.load());
        if (!encReader.ok()) return failS3(encReader.err());
        pReader = NewPutObjReader(hashReader, std::shared_ptr<hash::Reader>(std::move(*encReader)), sealed->key);
        // The options were built before EncryptRequest was given the map, so they take it again to
        // carry what the encryption recorded there.
        opts.UserDefined = metadata;
    }
    // A client's key never reaches storage.
    opts.UserDefined.erase(std::string(crypto::SSECKey));
    // Both removals must stay below the assignment above, which could otherwise bring the entries
    // back.
    opts.UserDefined.erase(std::string(crypto::SSECopyKey));

    // In write-once mode an existing object may not be replaced, but a new name can still be
    // created. The test comes before PutObject, so a refused upload leaves the stored data alone.
    if (wormEnabled.load() && objectAPI->GetObjectInfo(ctx, bucket, object, opts).ok()) {
        return writeWebErrorResponse(w, errMethodIsNotAllowed);
    }
    // An upload that asks for encryption (auto-encryption included) goes to
    // the object layer alone; the others through the disk cache when there is one.
    std::shared_ptr<CacheObjectLayer> cache = hasServerSideEncryptionHeader(r.Header) ? nullptr : cacheLayer();
    Result<ObjectInfo> stored = cache ? cache->PutObject(ctx, bucket, object, *pReader, opts)
                                      : objectAPI->PutObject(ctx, bucket, object, *pReader, opts);
    if (!stored.ok()) return writeWebErrorResponse(w, stored.err());
    ObjectInfo objInfo = std::move(*stored);

    // The reply tells the browser how the object was encrypted. For a client key it repeats the
    // algorithm and the key's MD5 from the request, not the key. These headers must be set before
    // WriteHeader, which sends them.
    if (objectAPI->IsEncryptionSupported() && crypto::IsEncrypted(objInfo.UserDefined)) {
        if (isSSES3Metadata(objInfo.UserDefined)) {
            w.Header().Set(crypto::SSEHeader, "AES256");
        } else if (crypto::ssec.IsRequested(r.Header)) {
            w.Header().Set(crypto::SSECAlgorithm, r.Header.Get(crypto::SSECAlgorithm));
            w.Header().Set(crypto::SSECKeyMD5, r.Header.Get(crypto::SSECKeyMD5));
        }
    }
    // Reached only after a successful store, so a failed upload announces no created object.
    sendObjectEvent(event::ObjectCreatedPut, bucket, objInfo, r, &w);
    w.WriteHeader(http::StatusOK);
}

}  // namespace vorex
