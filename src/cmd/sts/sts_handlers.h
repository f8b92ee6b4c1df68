// The STS endpoint: temporary credentials handed out through the
// AssumeRole, AssumeRoleWithWebIdentity and AssumeRoleWithClientGrants
// actions of the STS query API (version 2011-06-15).
//
// AssumeRole serves an identity-store user who signs the request (V4, service
// "sts", the server's region); the token actions serve anyone holding an
// identity token that the "jwt" validator accepts. A success stores the new
// temporary user in the identity store and answers its credential; every
// refusal is an STS error document and changes nothing.
//
// Thread safety: the handlers keep no state; any number of requests at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/http/handler.h"
#include "cmd/sts/sts_errors.h"
#include "pkg/auth/credentials.h"

namespace vorex::http {
class Router;
}

namespace vorex {

// The most of a form body the actions read.
inline constexpr int64_t maxSTSFormSize = 1 << 20;
// The longest session policy accepted.
inline constexpr size_t maxSTSPolicySize = 2048;

// POST on every path: AssumeRole (form body, V4 Authorization, no query),
// the token actions with a form body and no query, and the token actions
// addressed by query. Requests that match none go on to later routes.
void registerSTSRouter(http::Router& router);

struct stsAPIHandlers {
    static void AssumeRole(http::ResponseWriter& w, http::Request& r);
    // AssumeRoleWithWebIdentity and AssumeRoleWithClientGrants, by "Action".
    static void AssumeRoleWithJWT(http::ResponseWriter& w, http::Request& r);
    static void AssumeRoleWithWebIdentity(http::ResponseWriter& w, http::Request& r) { AssumeRoleWithJWT(w, r); }
    static void AssumeRoleWithClientGrants(http::ResponseWriter& w, http::Request& r) { AssumeRoleWithJWT(w, r); }
};

// Tells the other nodes of a cluster of a new temporary user so that they
// load it, logging their failures under `ctx`; the answer does not wait on
// its outcome. Start-up sets one in distributed mode; unset, nobody is told.
using stsTempUserAnnouncer = std::function<void(const Context& ctx, const std::string& accessKey)>;
void setSTSTempUserAnnouncer(stsTempUserAnnouncer f);

}  // namespace vorex
