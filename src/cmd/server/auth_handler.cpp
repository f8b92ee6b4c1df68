/*
 * Sorts each request by its auth kind: the kinds in acceptedS3AuthTypes and STS calls go straight
 * to the next handler, a web token is verified here first, and whatever is left gets an S3 error
 * document.
 */
#include "cmd/server/auth_handler.h"

#include <algorithm>

#include "cmd/auth/web_token.h"
#include "cmd/response/api_response.h"

namespace vorex {

void authHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
    const authType kind = getRequestAuthType(r);
    if (std::find(acceptedS3AuthTypes.begin(), acceptedS3AuthTypes.end(), kind) != acceptedS3AuthTypes.end()) {
        handler(w, r);
        return;
    }
    if (kind == authType::authWebToken) {
        // The token context is obtained anew for each request, not once when the gate is built, so
        // the check uses what the source returns at that moment.
        auto verified = webRequestAuthenticate(r, tokenContext ? tokenContext() : currentTokenContext());
        if (!verified.ok()) {
            w.WriteHeader(401);
            return;
        }
        handler(w, r);
        return;
    }
    if (kind == authType::authSTS) {
        handler(w, r);
        return;
    }
    writeErrorResponse(Context::Background(), w, ToAPIErr(ErrUnsupportedAuthorizationMechanism), r.URL,
                       guessIsBrowserReq(r));
}

http::Handler setAuthHandler(http::Handler next, std::function<TokenContext()> tokenContext) {
    return [h = authHandler{std::move(next), std::move(tokenContext)}](http::ResponseWriter& w,
                                                                        http::Request& r) { h.ServeHTTP(w, r); };
}

}  // namespace vorex
