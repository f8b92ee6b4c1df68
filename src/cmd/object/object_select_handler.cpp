// SelectObjectContent: the request checks, the ranged-read callback over the
// object layer, the error documents of the query engine, and the event.
#include <memory>
#include <string>

#include "base/scope_guard.h"
#include "cmd/api/api_error_mapping.h"
#include "cmd/api/handler_utils.h"
#include "cmd/api/object_api_handlers.h"
#include "cmd/api/request_auth.h"
#include "cmd/auth/request_auth_type.h"
#include "cmd/crypto/sse.h"
#include "cmd/logger/audit.h"
#include "cmd/object/object_handlers_common.h"
#include "cmd/objectlayer/cache_object_layer.h"
#include "cmd/objectlayer/httprange.h"
#include "cmd/objectlayer/object_decryption.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/response/api_response.h"
#include "cmd/sse/object_encryption.h"
#include "cmd/util/server_values.h"
#include "cmd/util/utils.h"
#include "pkg/s3select/select.h"
#include "pkg/s3select/select_error.h"

namespace vorex {

namespace {

// The answer as the query engine writes it: every message is flushed.
class selectAnswer final : public s3select::flushWriter {
public:
    // Keeps only a reference, so the response writer must outlive this adapter.
    explicit selectAnswer(http::ResponseWriter& w) : w_(w) {}
    io::WriteResult Write(std::span<const uint8_t> p) override { return w_.Write(p); }
    Error Flush() override { return w_.Flush(); }

private:
    http::ResponseWriter& w_;
};

// The engine's own error document: its code, message and status.
void writeSelectError(http::ResponseWriter& w, const http::Request& r, const s3select::SelectError& se,
                      const std::string& bucket, const std::string& object) {
    APIErrorResponse doc;
    doc.Code = se.ErrorCode();
    doc.Message = se.ErrorMessage();
    doc.BucketName = bucket;
    doc.Key = object;
    doc.Resource = r.URL.Path;
    // Taken from the answer's own headers, so the document and the header carry the same
    // identifier.
    doc.RequestID = w.Header().Get("X-Amz-Request-Id");
    doc.HostID = clusterDeploymentID.Get();
    writeResponse(w, se.HTTPStatusCode(), encodeResponse(doc), mimeXML);
}

}  // namespace

// Runs the cheap refusals and the permission check first, then builds the engine from the request
// body, looks the object up, opens the engine on the object's data and lets it write the answer.
// Up to the opening, a failure can still be answered with an error document, since no part of the
// result has been written.
void objectAPIHandlers::SelectObjectContentHandler(http::ResponseWriter& w, http::Request& r) const {
    Context ctx = newContext(r, w, "SelectObject");
    tokenClaims claims = mustGetClaimsFromToken(r);
    // Runs on every way out, refusals included. The claims are declared before the guard and so
    // are still alive when it reads them.
    auto audit = makeScopeGuard([&] { logger::AuditLog(w, r, "SelectObject", claims.get()); });
    auto fail = [&](const APIError& e) { writeErrorResponse(ctx, w, e, r.URL, guessIsBrowserReq(r)); };

    std::shared_ptr<ObjectLayer> objectAPI = ObjectAPI();
    if (!objectAPI) return fail(ToAPIErr(ErrXVorexServerNotInitialized));
    if (crypto::s3KMS.IsRequested(r.Header)) return fail(ToAPIErr(ErrNotImplemented));
    if (!EncryptionEnabled() && hasServerSideEncryptionHeader(r.Header)) return fail(ToAPIErr(ErrBadRequest));
    const std::string bucket = r.Var("bucket");
    const std::string object = r.Var("object");

    Result<ObjectOptions> optsOr = getOpts(r.Header);
    // Unlike the other refusals, this one sends the mapped status without a document.
    if (!optsOr.ok()) return writeResponse(w, toAPIError(ctx, optsOr.err()).HTTPStatusCode, std::nullopt, mimeNone);
    const ObjectOptions opts = std::move(*optsOr);
    ObjectLayer& layer = *objectAPI;
    // Comes before the body is handed to the engine, so a query without permission is never
    // parsed.
    if (APIErrorCode code = authorizeObjectRead(ctx, r, layer, bucket, object); code != ErrNone) {
        return fail(ToAPIErr(code));
    }
    // The parts of the object to read are chosen by the engine through getObject, so a range from
    // the client is refused.
    if (!r.Header.Get("Range").empty()) return fail(ToAPIErr(ErrUnsupportedRangeHeader));
    // A negative length, meaning that none was declared, is refused here together with an empty
    // body.
    if (r.ContentLength <= 0) return fail(ToAPIErr(ErrEmptyRequestBody));

    // Chooses the document by the error's type: the engine's own errors keep their code, message
    // and status, and any other error goes through the general API mapping.
    auto engineError = [&](const Error& err) {
        if (const auto* se = err.As<s3select::SelectError>()) return writeSelectError(w, r, *se, bucket, object);
        fail(toAPIError(ctx, err));
    };
    Result<std::unique_ptr<s3select::S3Select>> s3s = s3select::NewS3Select(*r.Body);
    if (!s3s.ok()) return engineError(s3s.err());

    // Reads and the information lookup go through the disk cache when there is one.
    std::shared_ptr<CacheObjectLayer> cacheAPI = CacheAPI ? CacheAPI() : nullptr;
    const http::Header& reqHeader = r.Header;
    // The engine calls this for the bytes it wants; an offset of 0 with a length of -1 asks for
    // the whole object. It captures the handler's locals by reference, so it must not be called
    // after the handler returns.
    auto getObject = [&](int64_t offset, int64_t length) -> Result<std::unique_ptr<io::ReadCloser>> {
        // The whole object is read without a range: a range from 0 does not
        // fit an empty object.
        std::optional<HTTPRangeSpec> rs;
        if (offset != 0 || length != -1) rs = HTTPRangeSpec{offset < 0, offset, offset + length};
        const HTTPRangeSpec* range = rs ? &*rs : nullptr;
        auto gr = cacheAPI ? cacheAPI->GetObjectNInfo(ctx, bucket, object, range, reqHeader, LockType::readLock,
                                                      ObjectOptions{})
                           : layer.GetObjectNInfo(ctx, bucket, object, range, reqHeader, LockType::readLock,
                                                  ObjectOptions{});
        if (!gr.ok()) return gr.err();
        // Ownership of the reader passes to the engine.
        return std::unique_ptr<io::ReadCloser>(std::move(*gr));
    };

    // Looked up before the engine opens, so that a missing object gets the ordinary API error. The
    // result is also what the event at the end describes.
    Result<ObjectInfo> info =
        cacheAPI ? cacheAPI->GetObjectInfo(ctx, bucket, object, opts) : layer.GetObjectInfo(ctx, bucket, object, opts);
    if (!info.ok()) return fail(toAPIError(ctx, info.err()));
    ObjectInfo objInfo = std::move(*info);

    if (Error err = (*s3s)->Open(getObject)) return engineError(err);
    // Covers an exception during the evaluation; the normal path closes the engine itself further
    // down.
    auto closeEngine = makeScopeGuard([&] { ignoreError((*s3s)->Close(), "the answer is written"); });

    // The headers have to be in place before Evaluate writes its first message, which sends them.
    setCommonHeaders(w);
    scrubHeaderValues(w.Header());
    selectAnswer answer(w);
    (*s3s)->Evaluate(answer);
    // Dismissed first, so that the explicit Close below is not repeated by the guard. The engine
    // is thus closed before the event is sent.
    closeEngine.Dismiss();
    ignoreError((*s3s)->Close(), "the answer is written");
    sendObjectEvent(event::ObjectAccessedGet, bucket, objInfo, r, &w);
}

}  // namespace vorex
