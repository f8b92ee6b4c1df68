// GET and HEAD of an object, and the response-header overrides of the query.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/http/header.h"
#include "base/scope_guard.h"
#include "cmd/api/api_error_mapping.h"
#include "cmd/api/handler_utils.h"
#include "cmd/api/object_api_handlers.h"
#include "cmd/api/object_headers.h"
#include "cmd/api/request_auth.h"
#include "cmd/auth/request_auth_type.h"
#include "cmd/crypto/sse.h"
#include "cmd/logger/audit.h"
#include "cmd/logger/logger.h"
#include "cmd/object/object_handlers_common.h"
#include "cmd/objectlayer/cache_object_layer.h"
#include "cmd/objectlayer/httprange.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/objectlayer/object_decryption.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/response/api_response.h"
#include "cmd/sse/object_encryption.h"
#include "cmd/storage/fs_io.h"
#include "cmd/util/utils.h"

namespace vorex {

// Query parameters that replace a header of the answer.
namespace {
// Answers GET and HEAD of an object. Both handlers pass the same stages in order: object layer,
// encryption headers, version id, options, authorisation and range. They then look the object up,
// through the cache when there is one, judge the conditional headers, set the answer's headers and
// report an event. GET opens a reader that brings the object information and the bytes together,
// while HEAD asks for the information alone. Overrides from the query come after the object's own
// headers, because they replace what is already set.
const std::map<std::string, std::string, std::less<>>& headGetResponseOverrides() {
    static const std::map<std::string, std::string, std::less<>> m = {
        {"response-expires", "Expires"},
        {"response-content-type", "Content-Type"},
        {"response-cache-control", "Cache-Control"},
        {"response-content-encoding", "Content-Encoding"},
        {"response-content-language", "Content-Language"},
        {"response-content-disposition", "Content-Disposition"},
    };
    return m;
}
}  // namespace

// Must run after setObjectHeaders, since it can only displace headers that are already there.
// Parameters missing from the table are skipped, so ordinary query entries such as "versionId"
// have no effect here.
void setHeadGetRespHeaders(http::ResponseWriter& w, const Values& reqParams) {
    const auto& overrides = headGetResponseOverrides();
    for (const auto& [k, vals] : reqParams) {
        auto it = overrides.find(k);
        if (it == overrides.end()) continue;
        // The delete stands outside the value loop: with two values for one parameter, both end up
        // in the answer and the object's own value does not. Inside the loop, the second pass
        // would wipe out the first value.
        w.Header().Del(it->second);
        for (const std::string& v : vals) w.Header().Add(it->second, v);
    }
}

namespace {

// 1 << 20 is 1048576 bytes, the most that one GET holds in its copy buffer.
constexpr int64_t copyBufferMax = 1 << 20;

// Handed to setObjectHeaders as a callback by GET and HEAD alike, so that both work out a
// decrypted size by the same rule.
Result<int64_t> decryptedSizeOf(const ObjectInfo& oi) {
    return objectDecryption()->DecryptedSize(oi);
}

// Both handlers send their errors through here from the lookup onward. The one special case has to
// be tested first, before the general mapping gets to choose an answer for it.
APIError readError(const Context& ctx, const Error& err) {
    if (err == errSSEUnavailable) return ToAPIErr(ErrNotImplemented);
    return toAPIError(ctx, err);
}

// The echoed SSE headers of an encrypted object's answer.
void setEncryptionHeaders(http::ResponseWriter& w, const http::Request& r, const ObjectInfo& info) {
    // The kind of encryption is read from the stored metadata, not from the request. Whatever is
    // not SSE-S3 is taken as a customer key, so callers must first make sure that the object is
    // encrypted at all.
    if (isSSES3Metadata(info.UserDefined)) {
        w.Header().Set(crypto::SSEHeader, "AES256");
    } else {
        // Only the algorithm and the key's MD5 are echoed; the key itself is not copied into the
        // answer.
        w.Header().Set(crypto::SSECAlgorithm, r.Header.Get(crypto::SSECAlgorithm));
        w.Header().Set(crypto::SSECKeyMD5, r.Header.Get(crypto::SSECKeyMD5));
    }
}

// The range of the request; absent also for a malformed header (logged).
// False when the range cannot be satisfied (errInvalidRange).
bool requestRange(const Context& ctx, const http::Request& r, std::optional<HTTPRangeSpec>& rs) {
    const std::string rangeHeader = r.Header.Get("Range");
    if (rangeHeader.empty()) return true;
    Result<HTTPRangeSpec> parsed = parseRequestRangeSpec(rangeHeader);
    if (parsed.ok()) {
        rs = *parsed;
        return true;
    }
    // Only this error refuses the request. After any other parse error rs stays empty and the
    // caller goes on as if no Range header had been sent, answering with the whole object.
    if (parsed.err() == errInvalidRange) return false;
    logger::LogIf(ctx, parsed.err());
    return true;
}

}  // namespace

void objectAPIHandlers::GetObjectHandler(http::ResponseWriter& w, http::Request& r) const {
    Context ctx = newContext(r, w, "GetObject");
    tokenClaims claims = mustGetClaimsFromToken(r);
    // Set up before the first check, so that early refusals are audited too. Guards run in reverse
    // order, so the reader further down is closed before this entry is written.
    auto audit = makeScopeGuard([&] { logger::AuditLog(w, r, "GetObject", claims.get()); });
    auto fail = [&](const APIError& e) { writeErrorResponse(ctx, w, e, r.URL, guessIsBrowserReq(r)); };

    std::shared_ptr<ObjectLayer> objectAPI = ObjectAPI();
    if (!objectAPI) return fail(ToAPIErr(ErrXVorexServerNotInitialized));
    if (APIErrorCode code = readEncryptionGate(*this, r); code != ErrNone) return fail(ToAPIErr(code));
    const std::string bucket = r.Var("bucket");
    const std::string object = r.Var("object");
    if (APIErrorCode code = checkVersionID(r); code != ErrNone) return fail(ToAPIErr(code));
    Result<ObjectOptions> optsOr = getOpts(r.Header);
    if (!optsOr.ok()) return writeResponse(w, toAPIError(ctx, optsOr.err()).HTTPStatusCode, std::nullopt, mimeNone);
    const ObjectOptions opts = std::move(*optsOr);
    if (APIErrorCode code = authorizeObjectRead(ctx, r, *objectAPI, bucket, object); code != ErrNone) {
        return fail(ToAPIErr(code));
    }

    std::optional<HTTPRangeSpec> rs;
    if (!requestRange(ctx, r, rs)) return fail(ToAPIErr(ErrInvalidRange));
    // Points into rs, which must therefore outlive each use. Null means the whole object, and
    // later also decides whether a 206 is written.
    const HTTPRangeSpec* rangeSpec = rs ? &*rs : nullptr;

    // The cache hook may be unset, or set and return null; either way the object layer answers
    // directly.
    std::shared_ptr<CacheObjectLayer> cacheAPI = CacheAPI ? CacheAPI() : nullptr;
    Result<std::unique_ptr<GetObjectReader>> gr =
        cacheAPI ? cacheAPI->GetObjectNInfo(ctx, bucket, object, rangeSpec, r.Header, LockType::readLock, opts)
                 : objectAPI->GetObjectNInfo(ctx, bucket, object, rangeSpec, r.Header, LockType::readLock, opts);
    if (!gr.ok()) return fail(readError(ctx, gr.err()));
    std::unique_ptr<GetObjectReader> reader = std::move(*gr);
    // Declared after reader, so it runs while the reader still exists. It covers each return
    // below, including the one after a 304 or 412.
    auto closeReader = makeScopeGuard([&] { ignoreError(reader->Close(), "the read is over"); });

    // A copy: the changes below are made to it and not to the reader's own record.
    ObjectInfo objInfo = reader->ObjInfo;
    const bool encryptionSupported = objectAPI->IsEncryptionSupported();
    if (encryptionSupported) {
        objInfo.UserDefined = CleanVorexInternalMetadataKeys(objInfo.UserDefined);
        if (Error err = DecryptObjectInfo(objInfo, r.Header).err) return fail(readError(ctx, err));
    }
    // The answer is already written when this is true, so nothing may be added to it, and no
    // access event is sent.
    if (checkPreconditions(ctx, w, r, objInfo)) return;
    if (encryptionSupported && crypto::IsEncrypted(objInfo.UserDefined)) setEncryptionHeaders(w, r, objInfo);
    if (Error err = setObjectHeaders(w, objInfo, rangeSpec, decryptedSizeOf)) return fail(readError(ctx, err));
    setHeadGetRespHeaders(w, r.Query());
    // Comes last so that the values taken from the query pass through it as well.
    scrubHeaderValues(w.Header());

    ioutil::WriteOnCloser httpWriter(w);
    // A range needs its status before the first body byte. Without a range no status is written
    // yet, which leaves room for an error document if the very first read fails.
    if (rangeSpec != nullptr) w.WriteHeader(http::StatusPartialContent);
    io::CopyResult copied;
    if (io::WriterTo* direct = reader->AsWriterTo()) {
        // A plain object's bytes go from the object layer's buffers to the
        // connection as they are.
        copied = direct->WriteTo(httpWriter);
    } else {
        int64_t bufSize = copyBufferMax;
        // Fits the buffer to the answer: a 300-byte range gets 300 bytes, a 5 MiB object is held
        // to 1048576, and an empty object gets 1, because a copy needs a buffer that is not empty.
        // If the length cannot be worked out, the full maximum stays.
        if (Result<int64_t> n = GetLength(rangeSpec, objInfo.Size); n.ok()) {
            bufSize = std::clamp<int64_t>(*n, 1, copyBufferMax);
        }
        auto buf = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(bufSize));
        copied = io::CopyBuffer(httpWriter, *reader, {buf.get(), static_cast<size_t>(bufSize)});
    }
    if (copied.err) {
        // An error document is possible only while no body byte has gone out and no 206 has been
        // written. Otherwise the status can no longer change, and the error is just logged.
        if (!httpWriter.HasWritten() && rangeSpec == nullptr) return fail(readError(ctx, copied.err));
        // Some of the body is out: the client sees it cut short.
        logger::LogIf(ctx, copied.err);
        return;
    }
    ignoreError(httpWriter.Close(), "the client has gone");
    sendObjectEvent(event::ObjectAccessedGet, bucket, objInfo, r, &w);
}

void objectAPIHandlers::HeadObjectHandler(http::ResponseWriter& w, http::Request& r) const {
    Context ctx = newContext(r, w, "HeadObject");
    tokenClaims claims = mustGetClaimsFromToken(r);
    auto audit = makeScopeGuard([&] { logger::AuditLog(w, r, "HeadObject", claims.get()); });
    // A HEAD answer carries no body, so a refusal consists of its status code alone.
    auto status = [&](const APIError& e) { writeResponse(w, e.HTTPStatusCode, std::nullopt, mimeNone); };
    auto fail = [&](const APIError& e) { writeErrorResponse(ctx, w, e, r.URL, guessIsBrowserReq(r)); };

    std::shared_ptr<ObjectLayer> objectAPI = ObjectAPI();
    if (!objectAPI) return status(ToAPIErr(ErrXVorexServerNotInitialized));
    if (crypto::s3.IsRequested(r.Header) || crypto::s3KMS.IsRequested(r.Header)) return status(ToAPIErr(ErrBadRequest));
    if (!EncryptionEnabled() && hasServerSideEncryptionHeader(r.Header)) return fail(ToAPIErr(ErrBadRequest));
    const std::string bucket = r.Var("bucket");
    const std::string object = r.Var("object");
    if (APIErrorCode code = checkVersionID(r); code != ErrNone) return status(ToAPIErr(code));
    Result<ObjectOptions> optsOr = getOpts(r.Header);
    if (!optsOr.ok()) return status(toAPIError(ctx, optsOr.err()));
    const ObjectOptions opts = std::move(*optsOr);
    if (APIErrorCode code = authorizeObjectRead(ctx, r, *objectAPI, bucket, object); code != ErrNone) {
        return status(ToAPIErr(code));
    }

    std::optional<HTTPRangeSpec> rs;
    if (!requestRange(ctx, r, rs)) return status(ToAPIErr(ErrInvalidRange));
    const HTTPRangeSpec* rangeSpec = rs ? &*rs : nullptr;

    std::shared_ptr<CacheObjectLayer> cacheAPI = CacheAPI ? CacheAPI() : nullptr;
    // The range is not passed on, since no bytes are read; it only shapes the headers and the
    // status below.
    Result<ObjectInfo> info = cacheAPI ? cacheAPI->GetObjectInfo(ctx, bucket, object, opts)
                                       : objectAPI->GetObjectInfo(ctx, bucket, object, opts);
    if (!info.ok()) return status(readError(ctx, info.err()));
    ObjectInfo objInfo = std::move(*info);
    const bool encryptionSupported = objectAPI->IsEncryptionSupported();
    if (encryptionSupported) {
        if (Error err = DecryptObjectInfo(objInfo, r.Header).err) return status(readError(ctx, err));
        objInfo.UserDefined = CleanVorexInternalMetadataKeys(objInfo.UserDefined);
        if (crypto::IsEncrypted(objInfo.UserDefined)) {
            // The customer key must open the object before its headers are shown.
            if (!isSSES3Metadata(objInfo.UserDefined)) {
                // HEAD reads no data that a wrong key would fail to open, so unsealing serves as
                // the test. Only its success matters; the unsealed key is not used further.
                auto key = crypto::ssec.UnsealObjectKey(r.Header, objInfo.UserDefined, bucket, object);
                if (!key.ok()) return status(readError(ctx, key.err()));
            }
            setEncryptionHeaders(w, r, objInfo);
        }
    }
    if (checkPreconditions(ctx, w, r, objInfo)) return;
    if (Error err = setObjectHeaders(w, objInfo, rangeSpec, decryptedSizeOf)) return status(readError(ctx, err));
    setHeadGetRespHeaders(w, r.Query());
    scrubHeaderValues(w.Header());
    // With no body to write, the status has to be sent explicitly, 200 included.
    w.WriteHeader(rangeSpec != nullptr ? http::StatusPartialContent : http::StatusOK);
    sendObjectEvent(event::ObjectAccessedHead, bucket, objInfo, r, &w);
}

}  // namespace vorex
