// The completion of a multipart upload, which keeps its connection alive
// with whitespace while the object layer joins the parts.
#include <optional>

#include "base/scope_guard.h"
#include "cmd/api/api_documents.h"
#include "cmd/api/api_error_mapping.h"
#include "cmd/api/api_resources.h"
#include "cmd/api/handler_utils.h"
#include "cmd/api/object_api_handlers.h"
#include "cmd/api/request_auth.h"
#include "cmd/crypto/sse.h"
#include "cmd/logger/audit.h"
#include "cmd/object/object_multipart_handlers.h"
#include "cmd/objectlayer/cache_object_layer.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/response/api_response.h"
#include "cmd/sse/object_encryption.h"
#include "cmd/util/etag.h"
#include "cmd/util/utils.h"

namespace vorex {

namespace {

// The error document after whitespace went out: the status is already 200,
// so the document alone tells the client what happened.
void writeLateErrorDocument(const Context& ctx, http::ResponseWriter& w, const APIError& err, const URL& reqURL) {
    if (err.Code == "SlowDown" || err.Code == "XVorexReadQuorum" || err.Code == "XVorexWriteQuorum" ||
        err.Code == "XVorexServerNotInitialized") {
        // The four codes above name temporary conditions, so the client is asked to wait 120
        // seconds before it tries again.
        w.Header().Set("Retry-After", "120");
    }
    const APIErrorResponse doc =
        getAPIErrorResponse(ctx, err, reqURL.Path, w.Header().Get("x-amz-request-id"), clusterDeploymentID.Get());
    XMLWriter x;
    doc.EncodeXML(x);
    const std::string body = std::move(x).str();
    setCommonHeaders(w);
    w.Header().Set("Content-Type", "application/xml");
    // A failed write or flush is dropped: with the status gone and the document itself failing, no
    // channel is left to report it on.
    ignoreError(w.WriteString(body).err, "client gone");
    ignoreError(w.Flush(), "client gone");
}

// The whole body, refused above maxCompleteMultipartBody (also when its
// length is unknown until it has been read that far).
struct bodyRead {
    std::vector<uint8_t> data;
    // When set, data is empty and the request has to be refused with this error, so callers test
    // it before they parse.
    std::optional<APIError> err;
};
// A declared length over the limit is refused before a byte is read; any other length, an unknown
// one included, passes on to the bounded read.
bodyRead readCompleteBody(const Context& ctx, http::Request& r) {
    if (r.ContentLength > maxCompleteMultipartBody) return {{}, ToAPIErr(ErrEntityTooLarge)};
    // One byte more than the limit is let through so that a body of exactly the limit can be told
    // from a longer one: the first yields maxCompleteMultipartBody bytes and is accepted, the
    // second yields one more and is refused below instead of being silently cut.
    auto limited = io::LimitReader(*r.Body, maxCompleteMultipartBody + 1);
    auto data = io::ReadAll(limited);
    if (!data.ok()) return {{}, toAPIError(ctx, data.err())};
    if (int64_t(data->size()) > maxCompleteMultipartBody) return {{}, ToAPIErr(ErrEntityTooLarge)};
    return {std::move(*data), std::nullopt};
}

}  // namespace

// Works in two phases. Up to the start of the keep-alive, each refusal goes through fail with its
// own HTTP status. Once the keep-alive runs, a 200 may already be on the wire, so the result of
// Done decides how both errors and the success document are written. Checks that can refuse the
// request therefore belong before the keep-alive.
void objectAPIHandlers::CompleteMultipartUploadHandler(http::ResponseWriter& w, http::Request& r) const {
    constexpr std::string_view api = "CompleteMultipartUpload";
    Context ctx = newContext(r, w, api);
    tokenClaims claims = mustGetClaimsFromToken(r);
    // The guard runs on every return, so refused requests are audited too. It captures by
    // reference, and claims is declared before it so that it is still alive when the guard fires.
    auto audit = makeScopeGuard([&] { logger::AuditLog(w, r, api, claims.get()); });
    auto fail = [&](const APIError& err) { writeErrorResponse(ctx, w, err, r.URL, guessIsBrowserReq(r)); };

    const std::string bucket = r.Var("bucket");
    const std::string object = r.Var("object");
    std::shared_ptr<ObjectLayer> objAPI = ObjectAPI();
    if (!objAPI) return fail(ToAPIErr(ErrXVorexServerNotInitialized));
    if (APIErrorCode code = checkRequestAuthType(ctx, r, "s3:PutObject", bucket, object); code != ErrNone) {
        return fail(ToAPIErr(code));
    }
    // Completing the upload would replace an existing object, which write-once mode forbids; a
    // successful look-up is therefore the refusal.
    if (wormEnabled.load() && objAPI->GetObjectInfo(ctx, bucket, object, ObjectOptions{}).ok()) {
        return fail(ToAPIErr(ErrMethodNotAllowed));
    }
    const ObjectResources res = getObjectResources(r.Query());
    if (res.errCode != ErrNone) return fail(ToAPIErr(res.errCode));

    bodyRead body = readCompleteBody(ctx, r);
    if (body.err) return fail(*body.err);
    auto request = parseCompleteMultipartUpload(body.data);
    if (!request.ok()) return fail(ToAPIErr(ErrMalformedXML));
    if (request->Parts.empty()) return fail(ToAPIErr(ErrMalformedXML));
    // No upload takes a part numbered outside 1..10000: such a number never
    // names a part of the object.
    for (const auto& p : request->Parts) {
        if (p.PartNumber <= 0 || p.PartNumber > maxPartID) return fail(errInvalidPartNumber);
    }
    // Strictly ascending: a part named twice would be joined twice.
    for (size_t i = 1; i < request->Parts.size(); i++) {
        // Gaps are allowed, repeats are not: 1, 3, 7 passes, while 1, 3, 3 is refused at the third
        // part because 3 <= 3.
        if (request->Parts[i].PartNumber <= request->Parts[i - 1].PartNumber) {
            return fail(ToAPIErr(ErrInvalidPartOrder));
        }
    }

    // The client names the ETags it was given; those of sealed parts are
    // checked here against the stored ones, which are what the layer knows.
    bool encrypted = false;
    bool isSSEC = false;
    crypto::ObjectKey objectKey{};
    if (objAPI->IsEncryptionSupported()) {
        // At most one part is asked for because only the upload's metadata matters here; it tells
        // whether and how the parts are encrypted.
        auto upload = objAPI->ListObjectParts(ctx, bucket, object, res.uploadID, 0, 1, ObjectOptions{});
        if (!upload.ok()) return fail(toAPIError(ctx, upload.err()));
        if (crypto::IsEncrypted(upload->UserDefined)) {
            isSSEC = crypto::ssec.IsEncrypted(upload->UserDefined);
            // Only this kind of metadata yields an object key here. In the other encrypted case
            // objectKey is left as initialised, and isSSEC goes along with it to tryDecryptETag.
            if (isSSES3Metadata(upload->UserDefined)) {
                auto key = decryptObjectInfo(nullptr, bucket, object, upload->UserDefined);
                if (!key.ok()) return fail(toAPIError(ctx, key.err()));
                objectKey = *key;
            }
            encrypted = true;
        }
    }
    // Stays empty for an unencrypted upload, and then the client's ETags are passed to the layer
    // unchanged.
    std::map<int, std::string> storedETags;
    if (encrypted) {
        int marker = 0;
        for (;;) {
            auto page = objAPI->ListObjectParts(ctx, bucket, object, res.uploadID, marker, 1000, ObjectOptions{});
            if (!page.ok()) return fail(toAPIError(ctx, page.err()));
            for (const PartInfo& p : page->Parts) storedETags[p.PartNumber] = p.ETag;
            // The second test ends the loop when a page claims to be truncated but its marker does
            // not advance; without it the same page would be requested forever.
            if (!page->IsTruncated || page->NextPartNumberMarker <= marker) break;
            marker = page->NextPartNumberMarker;
        }
    }

    CompletedParts parts;
    parts.reserve(request->Parts.size());
    for (const CompletePart& p : request->Parts) {
        std::string etag = trimETagQuotes(p.ETag);
        // A part number the listing did not return keeps the client's ETag, which leaves the
        // object layer to judge it.
        if (auto it = storedETags.find(p.PartNumber); it != storedETags.end()) {
            // The client was given the decrypted ETag, so the stored one is decrypted for the
            // comparison. After a match the stored form replaces the client's, since that is what
            // the layer compares with.
            if (tryDecryptETag(objectKey, it->second, isSSEC) != etag) return fail(ToAPIErr(ErrInvalidPart));
            etag = it->second;
        }
        parts.push_back({p.PartNumber, std::move(etag)});
    }

    // The disk cache has no multipart operations yet: the completion goes to
    // the object layer.
    w.Header().Set("Content-Type", "text/event-stream");
    whiteSpaceWriter ww(w);
    std::shared_ptr<whiteSpaceTask> keepAlive = sendWhiteSpace(ww);
    // CacheAPI itself may be unset, and it may also return null; either way the object layer is
    // called directly with the same arguments.
    std::shared_ptr<CacheObjectLayer> cacheAPI = CacheAPI ? CacheAPI() : nullptr;
    auto objInfo = cacheAPI ? cacheAPI->CompleteMultipartUpload(ctx, bucket, object, res.uploadID, parts, ObjectOptions{})
                            : objAPI->CompleteMultipartUpload(ctx, bucket, object, res.uploadID, parts, ObjectOptions{});
    // Asked before anything else is written to ww, because both the error and the success path
    // choose their form by it.
    const bool headerWritten = keepAlive->Done();

    if (!objInfo.ok()) {
        const APIError err = toAPIError(ctx, objInfo.err());
        // A regular error response needs to set the status, which is no longer possible here, so
        // only the document is sent.
        if (headerWritten) return writeLateErrorDocument(ctx, ww, err, r.URL);
        return writeErrorResponse(ctx, ww, err, r.URL, guessIsBrowserReq(r));
    }

    const CompleteMultipartUploadResponse doc{getObjectLocation(r, bucketDomains.Get(), bucket, object), bucket,
                                              object, objInfo->ETag};
    std::string encoded;
    // XML permits a declaration only at the very start of a document, and whitespace has already
    // gone out, so this branch encodes the bare document instead of using encodeResponse.
    if (headerWritten) {
        XMLWriter x;
        doc.EncodeXML(x);
        encoded = std::move(x).str();
    } else {
        encoded = encodeResponse(doc);
    }
    ww.Header().Set("ETag", "\"" + objInfo->ETag + "\"");
    writeResponse(ww, http::StatusOK, encoded, mimeXML);
    // Reached only after a successful completion, as every failure has returned by now; the event
    // follows the response.
    sendObjectEvent(event::ObjectCreatedCompleteMultipartUpload, bucket, *objInfo, r, &ww);
}

}  // namespace vorex
