// The common frame of an S3 handler: the request's log context and token
// claims, the audit entry written when the frame ends (on every way out,
// after the answer), the object layer, the authorisation of the action, and
// error answers through the error table.
//
// Thread safety: one frame belongs to one request's task.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "cmd/api/api_error_mapping.h"
#include "cmd/api/object_api_handlers.h"
#include "cmd/api/request_auth.h"
#include "cmd/auth/request_auth_type.h"
#include "cmd/logger/audit.h"
#include "cmd/response/api_errors.h"
#include "cmd/response/api_response.h"
#include "cmd/util/utils.h"

namespace vorex {

class handlerFrame {
public:
    handlerFrame(const objectAPIHandlers& h, http::ResponseWriter& w, http::Request& r, std::string_view api)
        : w(w), r(r), api(api), ctx(newContext(r, w, api)), claims(mustGetClaimsFromToken(r)), handlers_(h) {}
    ~handlerFrame() { logger::AuditLog(w, r, api, claims.get()); }
    handlerFrame(const handlerFrame&) = delete;
    handlerFrame& operator=(const handlerFrame&) = delete;

    // The object layer, or XVorexServerNotInitialized answered (false); the
    // disk cache layer beside it, null without cache drives.
    bool objectLayer() {
        obj = handlers_.ObjectAPI ? handlers_.ObjectAPI() : nullptr;
        if (!obj) return fail(ErrXVorexServerNotInitialized);
        cache = handlers_.CacheAPI ? handlers_.CacheAPI() : nullptr;
        return true;
    }
    // The action allowed on the bucket and object, or its refusal answered.
    bool authorised(std::string_view action, const std::string& bucket, const std::string& object) {
        if (APIErrorCode code = checkRequestAuthType(ctx, r, action, bucket, object); code != ErrNone) {
            return fail(code);
        }
        return true;
    }

    // Error answers; each returns false so that a handler can `return f.fail(...)`.
    bool fail(const APIError& err) {
        writeErrorResponse(ctx, w, err, r.URL, guessIsBrowserReq(r));
        return false;
    }
    bool fail(APIErrorCode code) { return fail(ToAPIErr(code)); }
    bool fail(const Error& err) { return fail(toAPIError(ctx, err)); }

    http::ResponseWriter& w;
    http::Request& r;
    const std::string_view api;
    const Context ctx;
    const tokenClaims claims;
    std::shared_ptr<ObjectLayer> obj;
    std::shared_ptr<CacheObjectLayer> cache;

private:
    const objectAPIHandlers& handlers_;
};

}  // namespace vorex
