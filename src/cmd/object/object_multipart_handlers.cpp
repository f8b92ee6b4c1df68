// The multipart handlers that start an upload, store a part, abort an
// upload and list its parts.
#include "cmd/object/object_multipart_handlers.h"

#include <climits>
#include <optional>

#include "base/encoding.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "cmd/api/api_documents.h"
#include "cmd/api/api_error_mapping.h"
#include "cmd/api/api_resources.h"
#include "cmd/api/handler_frame.h"
#include "cmd/api/handler_utils.h"
#include "cmd/api/object_api_handlers.h"
#include "cmd/api/request_auth.h"
#include "cmd/api/reserved_metadata.h"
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
#include "cmd/util/utils.h"
#include "pkg/hash/reader.h"

namespace vorex {

namespace {

// Carries a multipart upload through its start, the storing of its parts, an abort and the listing
// of parts. Starting records the compression and encryption choices in the upload's metadata;
// storing a part reads them back through a part listing and picks its readers by them. The upload
// id joins these requests, since nothing is kept here between them. The first two handlers do
// their own setup, while abort and listing leave it to a handlerFrame. In write-once mode, all but
// the listing refuse to act on a name that already has an object.
void writeErr(const Context& ctx, http::ResponseWriter& w, const http::Request& r, const APIError& err) {
    writeErrorResponse(ctx, w, err, r.URL, guessIsBrowserReq(r));
}

void writeErr(const Context& ctx, http::ResponseWriter& w, const http::Request& r, APIErrorCode code) {
    writeErr(ctx, w, r, ToAPIErr(code));
}


// The write-once test: true when an object of that name exists.
bool objectExists(ObjectLayer& objAPI, const Context& ctx, const std::string& bucket,
                  const std::string& object, const ObjectOptions& opts = {}) {
    return objAPI.GetObjectInfo(ctx, bucket, object, opts).ok();
}

// The query's numbers are 64-bit and the object layer takes int, so 3000000000 becomes 2147483647
// instead of wrapping to a negative value. There is no lower bound here: callers must refuse
// negative numbers first.
int clampToInt(int64_t v) {
    return v > INT_MAX ? INT_MAX : int(v);
}

}  // namespace

// Part numbers outside 1..10000 name no place in an object.
const APIError errInvalidPartNumber{"InvalidArgument",
                                    "Part number must be an integer between 1 and 10000, inclusive", 400};

// Builds the metadata in layers: the client's entries, the encryption entries over them, then the
// compression mark. The object layer or the cache receives the finished map through the options
// and returns the upload id.
void objectAPIHandlers::NewMultipartUploadHandler(http::ResponseWriter& w, http::Request& r) const {
    constexpr std::string_view api = "NewMultipartUpload";
    Context ctx = newContext(r, w, api);
    tokenClaims claims = mustGetClaimsFromToken(r);
    auto audit = makeScopeGuard([&] { logger::AuditLog(w, r, api, claims.get()); });

    std::shared_ptr<ObjectLayer> objAPI = ObjectAPI();
    if (!objAPI) return writeErr(ctx, w, r, ErrXVorexServerNotInitialized);
    if (crypto::s3KMS.IsRequested(r.Header) && !AllowSSEKMS()) return writeErr(ctx, w, r, ErrNotImplemented);
    if (!EncryptionEnabled() && hasServerSideEncryptionHeader(r.Header)) {
        return writeErr(ctx, w, r, ErrNotImplemented);
    }
    const std::string bucket = r.Var("bucket");
    const std::string object = r.Var("object");

    if (APIErrorCode code = checkRequestAuthType(ctx, r, "s3:PutObject", bucket, object); code != ErrNone) {
        return writeErr(ctx, w, r, code);
    }
    if (autoEncryptionOn() && !crypto::ssec.IsRequested(r.Header) && !crypto::s3KMS.IsRequested(r.Header)) {
        // Comes after authorisation, so the signature is checked against the headers as sent. From
        // here on the request counts as encrypted, also for the choice between cache and object
        // layer.
        r.Header.Add(crypto::SSEHeader, "AES256");
    }
    // Malformed SSE-C headers are answered with the status alone.
    if (auto checked = putOpts(r.Header, nullptr); !checked.ok()) {
        return writeResponse(w, toAPIError(ctx, checked.err()).HTTPStatusCode, std::nullopt, mimeNone);
    }
    // Refusing here spares the client from sending parts in vain. PutObjectPartHandler tests
    // again, because an object may appear under the name while the upload is open.
    if (wormEnabled.load() && objectExists(*objAPI, ctx, bucket, object)) {
        return writeErr(ctx, w, r, ErrMethodNotAllowed);
    }
    if (r.Header.Has("X-Amz-Storage-Class")) {
        const std::string sc = r.Header.Get("X-Amz-Storage-Class");
        if (sc != "REDUCED_REDUNDANCY" && sc != "STANDARD")
            return writeErr(ctx, w, r, ErrInvalidStorageClass);
    }
    // Kept apart from the client's metadata, which is extracted only later, so that the two can be
    // merged in a fixed order.
    crypto::Metadata encMetadata;
    if (objAPI->IsEncryptionSupported() && hasServerSideEncryptionHeader(r.Header)) {
        if (Error err = setEncryptionMetadata(r.Header, bucket, object, encMetadata)) {
            return writeErr(ctx, w, r, toAPIError(ctx, err));
        }
        // Written only along with the encryption entries; an upload without encryption does not
        // get this mark.
        encMetadata[std::string(crypto::MetaMultipart)] = "";
    }

    // Client metadata never reads back as the server's own entries.
    if (std::string key = findReservedUserMetadata(r); !key.empty()) {
        return writeErr(ctx, w, r, reservedMetadataError(key));
    }
    auto metadata = extractMetadata(ctx, r);
    if (!metadata.ok()) return writeErr(ctx, w, r, toAPIError(ctx, metadata.err()));
    // Assigning through the index replaces an entry of the same name, so the server's value wins
    // over the client's. An insert would keep the client's.
    for (auto& [k, v] : encMetadata) (*metadata)[k] = v;
    // A customer key sent in the headers must not be stored with the upload, so both of its
    // possible entries go before the options are built.
    metadata->erase(std::string(crypto::SSECKey));
    metadata->erase(std::string(crypto::SSECopyKey));
    // PutObjectPartHandler looks for this entry to decide whether to compress a part. Unlike in a
    // single PUT, no actual size is recorded, as the total is not known yet.
    if (objAPI->IsCompressionSupported() && isCompressible(r.Header, object)) {
        (*metadata)[std::string(compressionKey)] = std::string(compressionAlgorithmV1);
    }
    // The earlier putOpts call passed no map and served only to check the headers. This one
    // receives the completed metadata, so entries added to the map must be in place by now.
    auto optsOr = putOpts(r.Header, &*metadata);
    if (!optsOr.ok()) {
        return writeResponse(w, toAPIError(ctx, optsOr.err()).HTTPStatusCode, std::nullopt, mimeNone);
    }
    ObjectOptions opts = std::move(*optsOr);

    std::shared_ptr<CacheObjectLayer> cacheAPI = CacheAPI ? CacheAPI() : nullptr;
    // Without a cache, or with any encryption header on the request, the upload starts directly in
    // the object layer.
    auto uploadID = cacheAPI && !hasServerSideEncryptionHeader(r.Header)
                        ? cacheAPI->NewMultipartUpload(ctx, bucket, object, opts)
                        : objAPI->NewMultipartUpload(ctx, bucket, object, opts);
    if (!uploadID.ok()) return writeErr(ctx, w, r, toAPIError(ctx, uploadID.err()));

    writeResponse(w, http::StatusOK,
                  encodeResponse(InitiateMultipartUploadResponse{bucket, object, *uploadID}), mimeXML);
}

// The body passes through a hash reader, a compressor with a second hash reader when the upload is
// compressed, and an encrypting reader when the upload is encrypted. The object layer or the cache
// draws from the last of these while it stores the part.
void objectAPIHandlers::PutObjectPartHandler(http::ResponseWriter& w, http::Request& r) const {
    constexpr std::string_view api = "PutObjectPart";
    Context ctx = newContext(r, w, api);
    tokenClaims claims = mustGetClaimsFromToken(r);
    auto audit = makeScopeGuard([&] { logger::AuditLog(w, r, api, claims.get()); });

    std::shared_ptr<ObjectLayer> objAPI = ObjectAPI();
    if (!objAPI) return writeErr(ctx, w, r, ErrXVorexServerNotInitialized);
    // A part may not ask for SSE-KMS at all; no setting is consulted here, unlike at the start of
    // the upload.
    if (crypto::s3KMS.IsRequested(r.Header)) return writeErr(ctx, w, r, ErrNotImplemented);
    if (!EncryptionEnabled() && hasServerSideEncryptionHeader(r.Header)) {
        return writeErr(ctx, w, r, ErrNotImplemented);
    }
    const std::string bucket = r.Var("bucket");
    const std::string object = r.Var("object");

    if (r.Header.Has("X-Amz-Copy-Source")) return writeErr(ctx, w, r, ErrInvalidCopySource);

    auto md5 = checkValidMD5(r.Header);
    if (!md5.ok()) return writeErr(ctx, w, r, ErrInvalidDigest);

    uploadBody body;
    if (APIError e = parseUploadBody(r, body); e != apiErrorNone) return writeErr(ctx, w, r, e);
    int64_t size = body.size;
    // The limit applies to the part as the client sent it, before compression or encryption
    // changes its length.
    if (size > globalMaxPartSize) return writeErr(ctx, w, r, ErrEntityTooLarge);

    const Values& query = r.Query();
    const std::string uploadID = query.Get("uploadId");
    // Parsed as a 32-bit number, so the later casts to int lose nothing. A missing value, "abc"
    // and 3000000000 all fail to parse and give ErrInvalidPart, while 0 and -1 parse and are
    // caught by the last of the three checks.
    auto partID = ParseInt(query.Get("partNumber"), 10, 32);
    if (!partID.ok()) return writeErr(ctx, w, r, ErrInvalidPart);
    if (*partID > maxPartID) return writeErr(ctx, w, r, ErrInvalidMaxParts);
    if (*partID <= 0) return writeErr(ctx, w, r, errInvalidPartNumber);

    std::string md5Hex = HexEncode(std::span<const uint8_t>(*md5));

    if (APIErrorCode code = checkPutRequestAuth(ctx, r, bucket, object); code != ErrNone) {
        return writeErr(ctx, w, r, code);
    }
    // Opened only once the caller is authorised. The source and the SHA-256 are taken from body
    // after this call, not before it.
    if (APIError e = openUploadBody(ctx, r, body); e != apiErrorNone) return writeErr(ctx, w, r, e);
    io::Reader* source = body.source;
    std::string sha256Hex = body.sha256Hex;

    ObjectOptions opts;
    const bool ssecRequested = crypto::ssec.IsRequested(r.Header);
    // An SSE-C request needs its options already for the listing below. For the others, opts keeps
    // its defaults at this point.
    if (ssecRequested) {
        auto checked = putOpts(r.Header, nullptr);
        if (!checked.ok()) return writeErr(ctx, w, r, toAPIError(ctx, checked.err()));
        opts = std::move(*checked);
    }
    // Asks for a single part because only the upload's metadata is wanted. If the upload cannot be
    // listed, the request ends here, before any data is stored.
    auto upload = objAPI->ListObjectParts(ctx, bucket, object, uploadID, 0, 1, opts);
    if (!upload.ok()) return writeErr(ctx, w, r, toAPIError(ctx, upload.err()));
    const bool compressed = upload->UserDefined.contains(std::string(compressionKey));

    // Saved now because size becomes -1 when the part is compressed, and the length as sent is
    // still needed for the hash readers and for the encrypted size.
    const int64_t actualSize = size;
    // Declared outside the block because source will point into it. It must live until the part
    // has been stored.
    std::unique_ptr<io::Reader> compressor;
    if (objAPI->IsCompressionSupported() && compressed) {
        // Checks the client's length and digests on the bytes as sent; above the compressor they
        // would no longer match.
        auto inner = hash::NewReader(*source, size, md5Hex, sha256Hex, actualSize, s3CompatMode.load());
        if (!inner.ok()) return writeErr(ctx, w, r, toAPIError(ctx, inner.err()));
        compressor = newSnappyCompressReader(std::shared_ptr<hash::Reader>(std::move(*inner)));
        source = compressor.get();
        // The compressed length cannot be known beforehand, and the digests have been handed to
        // the inner reader. Left in place, all three would be held against the compressed bytes
        // and make the part fail.
        size = -1;
        md5Hex.clear();
        sha256Hex.clear();
    }
    // For a compressed part this is the second hash reader, laid over the compressor. Otherwise it
    // is the first, and checks the client's length and digests itself.
    auto raw = hash::NewReader(*source, size, md5Hex, sha256Hex, actualSize, s3CompatMode.load());
    if (!raw.ok()) return writeErr(ctx, w, r, toAPIError(ctx, raw.err()));
    std::shared_ptr<hash::Reader> rawReader(std::move(*raw));
    std::unique_ptr<PutObjReader> reader = NewPutObjReader(rawReader);
    // Holds a value only when the part is encrypted. It then steers the part past the cache and
    // opens the ETag for the answer.
    std::optional<crypto::ObjectKey> partKeyOf;

    if (wormEnabled.load() && objectExists(*objAPI, ctx, bucket, object, opts)) {
        return writeErr(ctx, w, r, ErrMethodNotAllowed);
    }
    if (objAPI->IsEncryptionSupported() && !compressed) {
        const auto metadata = CleanVorexInternalMetadataKeys(upload->UserDefined);
        std::optional<crypto::ObjectKey> objectKey;
        if (crypto::IsEncrypted(metadata)) {
            // Parts of an encrypted upload are never stored in the clear.
            if (!ssecRequested && crypto::ssec.IsEncrypted(metadata)) {
                // With SSE-C the server does not keep the customer's key, so each part has to
                // bring it again.
                return writeErr(ctx, w, r, ErrSSEMultipartEncrypted);
            }
            auto partOpts = putOpts(r.Header, &metadata);
            if (!partOpts.ok()) return writeErr(ctx, w, r, toAPIError(ctx, partOpts.err()));
            opts = std::move(*partOpts);
            std::optional<crypto::ClientKey> clientKey;
            if (ssecRequested) {
                auto key = ParseSSECustomerHeader(r.Header);
                if (!key.ok()) return writeErr(ctx, w, r, toAPIError(ctx, key.err()));
                clientKey = *key;
            }
            // Recovers the object key that was sealed into the metadata when the upload started,
            // so that the parts share it. A null client key is passed when the request brought
            // none, as with an SSE-S3 upload.
            auto key = decryptObjectInfo(clientKey ? &*clientKey : nullptr, bucket, object, metadata);
            if (!key.ok()) return writeErr(ctx, w, r, toAPIError(ctx, key.err()));
            objectKey = *key;
            // The part number goes into the encryption along with the object key, so it must be
            // the same number under which the part is stored below.
            auto sealed = newPartEncryptReader(*rawReader, *objectKey, int(*partID));
            if (!sealed.ok()) return writeErr(ctx, w, r, toAPIError(ctx, sealed.err()));
            ObjectInfo plain;
            plain.Size = actualSize;
            // The length is computed from the plain size, and the digests stay empty because
            // rawReader has already taken charge of them.
            auto encReader = hash::NewReader(std::move(sealed->reader), EncryptedSize(plain), "", "", actualSize,
                                             s3CompatMode.load());
            if (!encReader.ok()) return writeErr(ctx, w, r, toAPIError(ctx, encReader.err()));
            // Replaces the plain reader made earlier; from here the store call draws encrypted
            // bytes.
            reader = NewPutObjReader(rawReader, std::shared_ptr<hash::Reader>(std::move(*encReader)), *objectKey);
        }
        // Stays empty when the upload's metadata shows no encryption.
        partKeyOf = objectKey;
    }

    // The last check before storing, so a failure here leaves no part behind.
    if (Error err = verifyEmptyUploadBody(body)) return writeErr(ctx, w, r, toAPIError(ctx, err));
    std::shared_ptr<CacheObjectLayer> cacheAPI = CacheAPI ? CacheAPI() : nullptr;
    auto part = cacheAPI && !partKeyOf
                    ? cacheAPI->PutObjectPart(ctx, bucket, object, uploadID, int(*partID), *reader, opts)
                    : objAPI->PutObjectPart(ctx, bucket, object, uploadID, int(*partID), *reader, opts);
    if (!part.ok()) return writeErr(ctx, w, r, toAPIError(ctx, part.err()));

    std::string etag = part->ETag;
    // The ETag of an encrypted part is opened again, because the client has to quote it when it
    // completes the upload.
    if (partKeyOf) etag = tryDecryptETag(*partKeyOf, etag, ssecRequested);
    w.Header().Set("ETag", "\"" + etag + "\"");
    writeResponse(w, http::StatusOK, std::nullopt, mimeNone);
}

// The frame takes over the setup that the handlers above write out. When objectLayer() or
// authorised() returns false, the handler leaves without writing anything itself, and f.obj is
// used only after objectLayer() has returned true.
void objectAPIHandlers::AbortMultipartUploadHandler(http::ResponseWriter& w, http::Request& r) const {
    handlerFrame f(*this, w, r, "AbortMultipartUpload");
    const std::string bucket = r.Var("bucket");
    const std::string object = r.Var("object");
    if (!f.objectLayer()) return;
    if (!f.authorised("s3:AbortMultipartUpload", bucket, object)) return;
    // Write-once mode guards the name as a whole: once an object exists under it, even an abort is
    // refused.
    if (wormEnabled.load() && objectExists(*f.obj, f.ctx, bucket, object)) {
        f.fail(ErrMethodNotAllowed);
        return;
    }
    const ObjectResources res = getObjectResources(r.Query());
    // A query that could not be parsed is refused before its upload id is used.
    if (res.errCode != ErrNone) {
        f.fail(res.errCode);
        return;
    }
    // The condition covers both routes: whichever layer was asked, an Error that tests true means
    // that the abort failed.
    if (Error err = f.cache ? f.cache->AbortMultipartUpload(f.ctx, bucket, object, res.uploadID)
                             : f.obj->AbortMultipartUpload(f.ctx, bucket, object, res.uploadID)) {
        f.fail(err);
        return;
    }
    // Success is a 204, which has no body.
    writeResponse(w, http::StatusNoContent, std::nullopt, mimeNone);
}

void objectAPIHandlers::ListObjectPartsHandler(http::ResponseWriter& w, http::Request& r) const {
    handlerFrame f(*this, w, r, "ListObjectParts");
    const std::string bucket = r.Var("bucket");
    const std::string object = r.Var("object");
    if (!f.objectLayer()) return;
    if (!f.authorised("s3:ListMultipartUploadParts", bucket, object)) return;
    const ObjectResources res = getObjectResources(r.Query());
    APIErrorCode code = res.errCode;
    // Each check runs only while no error is recorded, so the first one wins: with both numbers at
    // -1 the answer is about the marker. Zero is accepted for both.
    if (code == ErrNone && res.partNumberMarker < 0) code = ErrInvalidPartNumberMarker;
    if (code == ErrNone && res.maxParts < 0) code = ErrInvalidMaxParts;
    if (code != ErrNone) {
        f.fail(code);
        return;
    }

    // Asks the object layer directly, even when a cache is configured. Both numbers are known to
    // be non-negative here, as clampToInt needs.
    auto page = f.obj->ListObjectParts(f.ctx, bucket, object, res.uploadID, clampToInt(res.partNumberMarker),
                                       clampToInt(res.maxParts), ObjectOptions{});
    if (!page.ok()) {
        f.fail(page.err());
        return;
    }

    // The page carries the upload's metadata, so no second listing is needed
    // to learn how its ETags were sealed.
    if (f.obj->IsEncryptionSupported() && crypto::IsEncrypted(page->UserDefined)) {
        const bool isSSEC = page->UserDefined.contains(std::string(crypto::MetaSealedKeySSEC));
        crypto::ObjectKey objectKey{};
        // The server can unseal an SSE-S3 key by itself. This handler reads no customer key, so
        // for an SSE-C upload it passes on isSSEC instead, to tell tryDecryptETag which kind it
        // has.
        if (isSSES3Metadata(page->UserDefined)) {
            auto key = decryptObjectInfo(nullptr, bucket, object, page->UserDefined);
            if (!key.ok()) {
                f.fail(key.err());
                return;
            }
            objectKey = *key;
        }
        // Rewrites the ETags inside the page, so it has to happen before the response document is
        // generated from it.
        for (PartInfo& p : page->Parts) p.ETag = tryDecryptETag(objectKey, p.ETag, isSSEC);
    }
    writeResponse(w, http::StatusOK, encodeResponse(generateListPartsResponse(*page, res.encodingType)),
                  mimeXML);
}

}  // namespace vorex
