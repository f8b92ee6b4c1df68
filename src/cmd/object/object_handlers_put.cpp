// PUT of an object: the checks of the request, its authorisation, and the
// chain of readers through which the object layer pulls the body.
#include <memory>
#include <string>

#include "base/encoding.h"
#include "base/http/header.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "cmd/api/api_error_mapping.h"
#include "cmd/api/handler_utils.h"
#include "cmd/api/object_api_handlers.h"
#include "cmd/api/request_auth.h"
#include "cmd/api/reserved_metadata.h"
#include "cmd/auth/request_auth_type.h"
#include "cmd/auth/signature_v4.h"
#include "cmd/auth/streaming_signature_v4.h"
#include "cmd/crypto/sse.h"
#include "cmd/logger/audit.h"
#include "cmd/object/compression.h"
#include "cmd/object/upload_body.h"
#include "cmd/objectlayer/cache_object_layer.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/objectlayer/object_decryption.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/response/api_response.h"
#include "cmd/sse/object_encryption.h"
#include "cmd/util/server_values.h"
#include "cmd/util/utils.h"
#include "pkg/hash/reader.h"

namespace vorex {

namespace {

// Stores one object from a request body. The headers and the metadata are checked first, then the
// caller is authorised, and only after that is the body opened. The body is pulled rather than
// pushed: a hash reader sits on the client's bytes, a compressor or an encrypting reader may be
// laid over it, and the cache or the object layer draws from the top of the chain. The stored
// object's information then decides the ETag, the encryption headers and the size given in the
// event.
constexpr int64_t globalMaxObjectSize = 5497558138880;  // 5 TiB

}  // namespace

// The metadata map and the reader chain are built side by side, and both must be complete before
// PutObject is called. Errors met while the body is being drawn come back as the result of that
// call, so a bad body can still fail the request at that late point.
void objectAPIHandlers::PutObjectHandler(http::ResponseWriter& w, http::Request& r) const {
    Context ctx = newContext(r, w, "PutObject");
    tokenClaims claims = mustGetClaimsFromToken(r);
    auto audit = makeScopeGuard([&] { logger::AuditLog(w, r, "PutObject", claims.get()); });
    auto fail = [&](const APIError& e) { writeErrorResponse(ctx, w, e, r.URL, guessIsBrowserReq(r)); };
    auto failCode = [&](APIErrorCode code) { fail(ToAPIErr(code)); };

    std::shared_ptr<ObjectLayer> objectAPI = ObjectAPI();
    if (!objectAPI) return failCode(ErrXVorexServerNotInitialized);
    if (crypto::s3KMS.IsRequested(r.Header) && !AllowSSEKMS()) return failCode(ErrNotImplemented);
    if (!EncryptionEnabled() && hasServerSideEncryptionHeader(r.Header)) return failCode(ErrNotImplemented);
    const std::string bucket = r.Var("bucket");
    const std::string object = r.Var("object");

    // Reads fail once the client has gone.
    r.Body = std::make_unique<detectDisconnect>(std::shared_ptr<io::ReadCloser>(std::move(r.Body)),
                                                r.Context().Done());

    // A request that names a copy source is refused, rather than having its body stored as an
    // ordinary object.
    if (r.Header.Has("X-Amz-Copy-Source")) return failCode(ErrInvalidCopySource);
    if (r.Header.Has("X-Amz-Storage-Class")) {
        const std::string sc = r.Header.Get("X-Amz-Storage-Class");
        // The comparison is exact, so "standard" is refused. A request without the header skips
        // the test.
        if (sc != "STANDARD" && sc != "REDUCED_REDUNDANCY") return failCode(ErrInvalidStorageClass);
    }
    Result<std::vector<uint8_t>> md5Bytes = checkValidMD5(r.Header);
    if (!md5Bytes.ok()) return failCode(ErrInvalidDigest);

    uploadBody body;
    if (APIError e = parseUploadBody(r, body); e != apiErrorNone) return fail(e);
    const int64_t size = body.size;
    // Exactly 5497558138880 bytes, which is 5 * 2^40, still passes; one byte more is refused,
    // before the body has been opened.
    if (size > globalMaxObjectSize) return failCode(ErrEntityTooLarge);

    // The returned string is the offending key, which the error names; an empty string means that
    // there was none.
    if (std::string key = findReservedUserMetadata(r); !key.empty()) return fail(reservedMetadataError(key));
    Result<std::map<std::string, std::string>> extracted = extractMetadata(ctx, r);
    if (!extracted.ok()) return fail(toAPIError(ctx, extracted.err()));
    std::map<std::string, std::string> metadata = std::move(*extracted);
    // The aws-chunked framing belongs to the transfer, not to the object, so it must not be stored
    // as the object's encoding. When nothing else is left after trimming, the entry is removed
    // instead of being kept empty.
    if (body.awsChunked) {
        if (auto it = metadata.find("content-encoding"); it != metadata.end()) {
            std::string enc = trimAwsChunkedContentEncoding(it->second);
            if (enc.empty()) {
                metadata.erase(it);
            } else {
                it->second = std::move(enc);
            }
        }
    }

    const std::string md5hex = HexEncode(std::span<const uint8_t>(*md5Bytes));

    // Signature and permission, before any side effect.
    if (APIErrorCode code = checkPutRequestAuth(ctx, r, bucket, object); code != ErrNone) return failCode(code);
    if (APIError e = openUploadBody(ctx, r, body); e != apiErrorNone) return fail(e);
    // A bare pointer that owns nothing: body and the request must outlive the readers built on it
    // below.
    io::Reader* source = body.source;
    const std::string sha256hex = body.sha256Hex;

    // Auto-encryption: from here on the request asks for SSE-S3.
    if (autoEncryptionOn() && !crypto::ssec.IsRequested(r.Header) && !crypto::s3KMS.IsRequested(r.Header)) {
        // Added only after the signature check, which thus sees the headers as the client sent
        // them. The later tests for encryption, cache use and ETag look at the same header and
        // follow it without a flag of their own.
        r.Header.Add(crypto::SSEHeader, "AES256");
    }

    std::shared_ptr<hash::Reader> rawReader;
    const int64_t actualSize = size;
    // An empty body takes the other branch and gets neither of the two compression entries.
    if (objectAPI->IsCompressionSupported() && isCompressible(r.Header, object) && size > 0) {
        metadata[std::string(compressionKey)] = std::string(compressionAlgorithmV1);
        metadata[std::string(actualSizeKey)] = std::to_string(size);
        // The client's digests describe the bytes it sent, so they are checked here, underneath
        // the compressor.
        Result<std::unique_ptr<hash::Reader>> inner =
            hash::NewReader(*source, size, md5hex, sha256hex, actualSize, s3CompatMode.load());
        if (!inner.ok()) return fail(toAPIError(ctx, inner.err()));
        auto compressed = newSnappyCompressReader(std::shared_ptr<io::Reader>(std::move(*inner)));
        // The compressed length is not known in advance, hence -1, and the client gave no digests
        // for the compressed bytes, hence the empty strings. actualSize still carries the length
        // before compression.
        Result<std::unique_ptr<hash::Reader>> outer =
            hash::NewReader(std::unique_ptr<io::Reader>(std::move(compressed)), -1, "", "", actualSize,
                            s3CompatMode.load());
        if (!outer.ok()) return fail(toAPIError(ctx, outer.err()));
        rawReader = std::move(*outer);
    } else {
        Result<std::unique_ptr<hash::Reader>> hr =
            hash::NewReader(*source, size, md5hex, sha256hex, actualSize, s3CompatMode.load());
        if (!hr.ok()) return fail(toAPIError(ctx, hr.err()));
        rawReader = std::move(*hr);
    }
    std::unique_ptr<PutObjReader> pReader = NewPutObjReader(rawReader);

    Result<ObjectOptions> optsOr = putOpts(r.Header, &metadata);
    if (!optsOr.ok()) return writeResponse(w, toAPIError(ctx, optsOr.err()).HTTPStatusCode, std::nullopt, mimeNone);
    ObjectOptions opts = std::move(*optsOr);
    // In write-once mode an existing object of this name blocks the upload. The lookup is made
    // only when the mode is on.
    if (wormEnabled.load() && objectAPI->GetObjectInfo(ctx, bucket, object, opts).ok()) {
        return failCode(ErrMethodNotAllowed);
    }
    const bool encrypt = objectAPI->IsEncryptionSupported() && hasServerSideEncryptionHeader(r.Header);
    if (encrypt && !HasSuffix(object, "/")) {
        Result<EncryptedStream> sealed = EncryptRequest(*rawReader, r.Header, bucket, object, metadata);
        if (!sealed.ok()) return fail(toAPIError(ctx, sealed.err()));
        // EncryptedSize takes an ObjectInfo, so an otherwise blank one carries the plain length.
        // This gives the encrypted stream a known length before a byte is read.
        ObjectInfo plain;
        plain.Size = size;
        // No digests are given, because the client's apply to the plain bytes, which rawReader
        // checks underneath.
        Result<std::unique_ptr<hash::Reader>> encReader = hash::NewReader(
            std::move(sealed->reader), EncryptedSize(plain), "", "", size, s3CompatMode.load());
        if (!encReader.ok()) return fail(toAPIError(ctx, encReader.err()));
        pReader = NewPutObjReader(rawReader, std::shared_ptr<hash::Reader>(std::move(*encReader)), sealed->key);
        // opts was built before the encryption step, so it takes the map again to pick up what
        // that step put there.
        opts.UserDefined = metadata;
    }
    // A client's key never reaches storage.
    opts.UserDefined.erase(std::string(crypto::SSECKey));
    opts.UserDefined.erase(std::string(crypto::SSECopyKey));

    // Placed before the store call, so that a failure leaves nothing written.
    if (Error err = verifyEmptyUploadBody(body)) return fail(toAPIError(ctx, err));
    std::shared_ptr<CacheObjectLayer> cacheAPI = CacheAPI ? CacheAPI() : nullptr;
    // Encrypted objects bypass the cache. Both the request and the metadata are consulted, and
    // either one is enough to do so.
    const bool cached = cacheAPI && !hasServerSideEncryptionHeader(r.Header) && !crypto::IsEncrypted(opts.UserDefined);
    Result<ObjectInfo> stored = cached ? cacheAPI->PutObject(ctx, bucket, object, *pReader, opts)
                                       : objectAPI->PutObject(ctx, bucket, object, *pReader, opts);
    if (!stored.ok()) return fail(toAPIError(ctx, stored.err()));
    ObjectInfo objInfo = std::move(*stored);

    std::string etag = objInfo.ETag;
    if (objInfo.UserDefined.contains(std::string(compressionKey))) {
        // An ETag "9b2c" becomes "9b2c-1", while "9b2c-1" stays as it is. S3 clients commonly take
        // such a suffix as a sign that the ETag is not the MD5 of the content.
        if (!HasSuffix(etag, "-1")) etag += "-1";
    } else if (hasServerSideEncryptionHeader(r.Header)) {
        etag = getDecryptedETag(r.Header, objInfo, false);
    }
    if (objectAPI->IsEncryptionSupported() && crypto::IsEncrypted(objInfo.UserDefined)) {
        // The object is already stored, so a size that cannot be worked out becomes 0 instead of
        // failing the request. Only the event below uses it.
        Result<int64_t> plainSize = DecryptedSize(objInfo);
        objInfo.Size = plainSize.ok() ? *plainSize : 0;
        if (isSSES3Metadata(objInfo.UserDefined)) {
            w.Header().Set(crypto::SSEHeader, "AES256");
        } else if (crypto::ssec.IsRequested(r.Header)) {
            w.Header().Set(crypto::SSECAlgorithm, r.Header.Get(crypto::SSECAlgorithm));
            w.Header().Set(crypto::SSECKeyMD5, r.Header.Get(crypto::SSECKeyMD5));
        }
    }
    // The double quotes are part of the header's value, as HTTP requires for an ETag.
    w.Header().SetExact("ETag", "\"" + etag + "\"");
    writeResponse(w, http::StatusOK, std::nullopt, mimeNone);
    sendObjectEvent(event::ObjectCreatedPut, bucket, objInfo, r, &w);
}

}  // namespace vorex
