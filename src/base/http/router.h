// Router: matches a request to a handler by host, path, method, query and
// header conditions, and fills in the route variables.
//
// Routes are tried in registration order; the first route whose every
// condition holds serves the request. Conditions:
// - Host("{bucket:.+}.example.com:{port:.*}"): a template compared with the whole
//   host of the request (port included; the request target's authority when it
//   has one, else the Host header).
// - Path("/{bucket}/{object:.+}") or PathPrefix("/{bucket}"): a template compared
//   with the request's escaped path, whole or as a prefix; after DecodedPath()
//   with its percent-decoded path instead. Paths are matched as received: never
//   cleaned, never redirected.
// - Methods({"GET", "HEAD"}): compared exactly.
// - Queries({"uploads", "", "list-type", "2", "partNumber", "{partNumber:[0-9]+}"}):
//   key and value pairs. An empty value requires the key with any value (also
//   none); a plain value must equal the key's first value; a template must match
//   the first value whole and sets its variables.
// - Headers({"K", "V"}): a field with the value V ("" for any value).
//   HeadersRegexp({"Content-Type", "multipart/form-data*"}): a regular expression
//   searched anywhere in one of the field's values.
// - MatcherFunc(fn): any predicate.
// In a template, "{name}" is a variable with the default pattern (no "/" in a
// path, no "." in a host, anything in a query) and "{name:re}" one with the
// regular expression re (RE2 syntax); other text is literal.
//
// Subrouter() turns a route into a group: the routes made on the returned
// router inherit the route's conditions, their path templates continue its path
// prefix, and they are tried when the route's own conditions hold.
//
// Unmatched requests: when some route failed only on its method the answer is
// 405 with no body (or the router's method-not-allowed handler); otherwise the
// innermost router with a not-found handler on the way answers, and without one
// the answer is "404 page not found".
//
// Route variables reach the handler in Request::Vars, decoded (path variables
// are percent-decoded), and in Request::RawVars as they appear in the escaped
// path (in the decoded one for routes matched on it). A template that does not compile makes its route match nothing; Err()
// reports it.
//
// Thread safety: set up routes from one thread before serving; matching and
// serving afterwards may run on any number of threads at once.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/handler.h"

namespace vorex::http {

class Router;
struct RouteMatch;

class Route {
public:
    ~Route();
    Route(const Route&) = delete;
    Route& operator=(const Route&) = delete;

    Route& Host(std::string_view tpl);
    Route& Path(std::string_view tpl);
    Route& PathPrefix(std::string_view tpl);
    Route& Methods(std::initializer_list<std::string_view> methods);
    Route& Methods(const std::vector<std::string>& methods);
    Route& Queries(std::initializer_list<std::string_view> pairs);
    Route& Queries(const std::vector<std::string>& pairs);
    Route& Headers(std::initializer_list<std::string_view> pairs);
    Route& HeadersRegexp(std::initializer_list<std::string_view> pairs);
    Route& MatcherFunc(std::function<bool(const Request&)> fn);
    // Path templates of this route and of the routes grouped under it are
    // compared with the decoded path, so that "%2F" in a name is a slash like
    // any other (the routes made on its sub-router must come after this call).
    Route& DecodedPath();
    Route& Handler(http::Handler h);
    Route& Name(std::string name);
    // The router of the routes grouped under this one (made on first call).
    Router& Subrouter();

    const std::string& GetName() const { return name_; }
    // The first error of this route's set-up (a template that does not compile,
    // an odd number of pair elements).
    const Error& Err() const { return err_; }

    struct Conf;

private:
    friend class Router;
    explicit Route(std::shared_ptr<const Conf> inherited);
    bool match(const Request& r, RouteMatch& m) const;
    // Path and PathPrefix: the template joined to the parent's path.
    Route& setPath(std::string_view tpl, bool prefix);
    void setErr(Error e) {
        if (!err_) err_ = std::move(e);
    }
    Conf& conf();

    std::shared_ptr<Conf> conf_;
    http::Handler handler_;
    std::unique_ptr<Router> sub_;
    std::string name_;
    Error err_;
};

// The outcome of matching one request.
struct RouteMatch {
    const Route* MatchedRoute = nullptr;  // null for a not-found or 405 answer
    http::Handler Handler;                // the handler to run; empty: 404 or 405 answer
    RouteVars Vars;
    RouteVars RawVars;
    bool MethodMismatch = false;  // some route failed only on its method
    bool NotFound = false;        // Handler is a not-found handler
    // Matching state shared by the routes of one request.
    struct Cache;
    std::shared_ptr<Cache> cache;
    // The handler found, owned by its route or router (Handler is a copy of
    // it); serving runs it from there, without a copy per request.
    const http::Handler* target = nullptr;
};

class Router {
public:
    Router();
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // A route with no conditions yet (those of the parent route, in a subrouter).
    Route& NewRoute();
    // Shorthands for NewRoute() followed by the condition.
    Route& Handle(std::string_view pathTpl, http::Handler h) {
        return NewRoute().Path(pathTpl).Handler(std::move(h));
    }
    Route& Path(std::string_view tpl) { return NewRoute().Path(tpl); }
    Route& PathPrefix(std::string_view tpl) { return NewRoute().PathPrefix(tpl); }
    Route& Host(std::string_view tpl) { return NewRoute().Host(tpl); }
    Route& Methods(std::initializer_list<std::string_view> m) { return NewRoute().Methods(m); }

    void NotFoundHandler(http::Handler h) { notFound_ = std::move(h); }
    void MethodNotAllowedHandler(http::Handler h) { methodNotAllowed_ = std::move(h); }

    // Finds the handler for `r`; true when a route or a not-found/405 handler of
    // a router answers it.
    bool Match(const Request& r, RouteMatch& m) const;
    // Matches, sets the request's variables and runs the handler (or answers
    // 405 or 404).
    void ServeHTTP(ResponseWriter& w, Request& r) const;
    // A handler that serves through this router, which it borrows: the router
    // must outlive it.
    http::Handler AsHandler() const;

    // The first set-up error of any route, sub-routers included.
    Error Err() const;

private:
    friend class Route;
    explicit Router(std::shared_ptr<const Route::Conf> inherited);
    bool matchInto(const Request& r, RouteMatch& m) const;
    // Match without the copy of the handler found.
    bool find(const Request& r, RouteMatch& m) const;

    std::shared_ptr<const Route::Conf> inherited_;
    std::vector<std::unique_ptr<Route>> routes_;
    http::Handler notFound_;
    http::Handler methodNotAllowed_;
};

}  // namespace vorex::http
