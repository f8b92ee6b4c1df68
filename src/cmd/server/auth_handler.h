// The request gate in front of every router (the browser guess it uses is
// guessIsBrowserReq of cmd/auth/request_auth_type.h).
//
// The gate passes the kinds of request that some handler behind it verifies,
// checks browser and node bearer tokens itself (401 with an empty body when
// one fails), passes STS calls, and refuses an Authorization header of
// unknown form with the S3 error document. It verifies no signature: what it
// lets through is still unauthenticated.
//
// Thread safety: stateless; any number of requests at once.
#pragma once

#include <functional>

#include "base/http/handler.h"
#include "cmd/auth/accounts.h"
#include "cmd/auth/request_auth_type.h"

namespace vorex {

// The gate: a handler holding the next one.
struct authHandler {
    http::Handler handler;
    // Where web tokens are checked against; currentTokenContext when empty.
    std::function<TokenContext()> tokenContext;

    void ServeHTTP(http::ResponseWriter& w, http::Request& r) const;
};

// The gate in front of `next`, checking tokens against `tokenContext` (by
// default the process-wide accounts, now).
http::Handler setAuthHandler(http::Handler next, std::function<TokenContext()> tokenContext = {});

}  // namespace vorex
