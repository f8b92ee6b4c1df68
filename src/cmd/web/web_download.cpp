// The browser's download route: GET /vorex/download/{bucket}/{object}?token=,
// the whole object streamed as an attachment.
#include <memory>
#include <algorithm>
#include <string>

#include "base/scope_guard.h"
#include "base/strings.h"
#include "cmd/api/api_error_mapping.h"
#include "cmd/api/handler_utils.h"
#include "cmd/api/object_headers.h"
#include "cmd/api/request_auth.h"
#include "cmd/crypto/sse.h"
#include "cmd/logger/audit.h"
#include "cmd/logger/logger.h"
#include "cmd/object/object_handlers_common.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/objectlayer/object_decryption.h"
#include "cmd/response/api_response.h"
#include "cmd/sse/object_encryption.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/storage/fs_io.h"
#include "cmd/util/utils.h"
#include "cmd/web/web_errors.h"
#include "cmd/web/web_handlers.h"
#include "cmd/web/web_access.h"
#include "pkg/event/name.h"

namespace vorex {

namespace {

// Upper bound, 1 MiB, of the copy buffer one download allocates.
constexpr size_t downloadBufferMax = 1 << 20;

}  // namespace

void webAPIHandlers::Download(http::ResponseWriter& w, http::Request& r) {
    const Context ctx = newContext(r, w, "WebDownload");
    const tokenClaims claims = mustGetClaimsFromToken(r);
    // Declared before the first return, so refused and failed downloads are audited as well as
    // complete ones.
    auto audit = makeScopeGuard([&] { logger::AuditLog(w, r, "WebDownload", claims.get()); });

    std::shared_ptr<ObjectLayer> objectAPI = ObjectAPI ? ObjectAPI() : nullptr;
    if (!objectAPI) return writeWebErrorResponse(w, errServerNotInitialized);
    const std::string bucket = r.Var("bucket");
    const std::string object = r.Var("object");
    const std::string token = webURLToken(r);

    // The token comes from the URL, as a plain browser link cannot set an Authorization header.
    // Caller, permission and names are all checked before the object layer is asked for anything.
    Result<webCaller> caller = webCallerOf(webTokenAuthenticate(token));
    if (!caller.ok()) return writeWebErrorResponse(w, caller.err());
    if (!webAllowed(r, *caller, "s3:GetObject", bucket, object)) return writeWebErrorResponse(w, errAuthenticationFailed);
    if (Error err = checkWebBucketObject(bucket, object)) return writeWebErrorResponse(w, err);

    // The whole object always: a "Range" header has no effect here.
    std::shared_ptr<CacheObjectLayer> cache = cacheLayer();
    Result<std::unique_ptr<GetObjectReader>> gr =
        cache ? cache->GetObjectNInfo(ctx, bucket, object, nullptr, r.Header, LockType::readLock, ObjectOptions{})
              : objectAPI->GetObjectNInfo(ctx, bucket, object, nullptr, r.Header, LockType::readLock, ObjectOptions{});
    if (!gr.ok()) return writeWebErrorResponse(w, gr.err());
    std::unique_ptr<GetObjectReader> reader = std::move(*gr);
    // Declared after reader, so it runs first on the way out and Close still has a live reader.
    auto closeReader = makeScopeGuard([&] { ignoreError(reader->Close(), "the download is over"); });

    // A copy: decryption below rewrites these fields and leaves the reader's own ObjInfo as it
    // was.
    ObjectInfo objInfo = reader->ObjInfo;
    const bool encryptionSupported = objectAPI->IsEncryptionSupported();
    if (encryptionSupported) {
        // Must come before setObjectHeaders, which builds the reply's headers from objInfo.
        if (Error err = DecryptObjectInfo(objInfo, r.Header).err) return writeWebErrorResponse(w, err);
        if (crypto::IsEncrypted(objInfo.UserDefined)) {
            if (isSSES3Metadata(objInfo.UserDefined)) {
                w.Header().Set(crypto::SSEHeader, "AES256");
            } else if (crypto::ssec.IsEncrypted(objInfo.UserDefined)) {
                // With a customer-supplied key the reply repeats the algorithm and key MD5 that
                // the request sent; the key itself is not repeated.
                w.Header().Set(crypto::SSECAlgorithm, r.Header.Get(crypto::SSECAlgorithm));
                w.Header().Set(crypto::SSECKeyMD5, r.Header.Get(crypto::SSECKeyMD5));
            }
        }
    }
    auto decryptedSize = [](const ObjectInfo& oi) { return objectDecryption()->DecryptedSize(oi); };
    if (Error err = setObjectHeaders(w, objInfo, nullptr, decryptedSize)) return writeWebErrorResponse(w, err);
    const size_t slash = object.rfind('/');
    // Only the part after the last slash is offered as file name: "docs/2019/report.pdf" is saved
    // as "report.pdf", and a name without a slash is used whole.
    const std::string fileName = slash == std::string::npos ? object : object.substr(slash + 1);
    w.Header().Set("Content-Disposition", "attachment; filename=\"" + fileName + "\"");
    setHeadGetRespHeaders(w, r.Query());
    // Runs after the last header is set and before the first body write, since headers can no
    // longer change once the body has started.
    scrubHeaderValues(w.Header());

    ioutil::WriteOnCloser httpWriter(w);
    io::CopyResult copied;
    // A reader that can write itself out needs no buffer here; the others go through CopyBuffer.
    if (io::WriterTo* direct = reader->AsWriterTo()) {
        copied = direct->WriteTo(httpWriter);
    } else {
        // Sized to the object within 1 byte and 1 MiB: 300 bytes get a 300-byte buffer, 5 MiB get
        // 1 MiB, and a size of zero or below still gets one byte, so the buffer is never empty.
        const size_t bufSize =
            static_cast<size_t>(std::clamp<int64_t>(objInfo.Size, 1, static_cast<int64_t>(downloadBufferMax)));
        auto buf = std::make_unique_for_overwrite<uint8_t[]>(bufSize);
        copied = io::CopyBuffer(httpWriter, *reader, {buf.get(), bufSize});
    }
    if (copied.err) {
        // An error status can be sent only while no body byte has gone out.
        if (!httpWriter.HasWritten()) return writeWebErrorResponse(w, copied.err);
        // Part of the body is out: the browser sees it cut short.
        logger::LogIf(ctx, copied.err);
        return;
    }
    ignoreError(httpWriter.Close(), "the browser has gone");
    // Reached only after a full copy, so a download that broke off raises no event.
    sendObjectEvent(event::ObjectAccessedGet, bucket, objInfo, r, &w);
}

}  // namespace vorex
