// The browser-facing wrappers of the middleware chain: CORS, cache control
// for the browser interface's files, the redirect of browsers to the
// browser interface, and the cross-domain policy document.
//
// Thread safety: the wrappers keep no state between requests.
#pragma once

#include <string>
#include <string_view>

#include "base/http/handler.h"

namespace vorex {

// The cross-domain policy document served at "/crossdomain.xml".
extern const std::string_view crossDomainXML;

// "/vorex" gives "/vorex/"; "/", "/webrpc", "/login" and "/favicon.ico" give
// "/vorex" followed by the path; any other path "".
std::string getRedirectLocation(std::string_view urlPath);

http::Handler setCorsHandler(http::Handler next);
http::Handler setBrowserCacheControlHandler(http::Handler next);
http::Handler setBrowserRedirectHandler(http::Handler next);
http::Handler setCrossDomainPolicy(http::Handler next);

}  // namespace vorex
