/*
 * Compiles route templates to RE2 expressions at set-up, then walks the routes in order for each
 * request. Router::find caches the host and both forms of the path, after which matchInto and
 * Route::match call each other down the tree of sub-routers until a route wins or a fallback
 * handler is chosen. RouteMatch carries the outcome, and its MethodMismatch stays set while
 * further routes are tried. A child route starts from a copy of its parent's conditions, so those
 * must be set before the child is made.
 */
#include "base/http/router.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/strings.h"
#include "base/url.h"

namespace vorex::http {

namespace {

enum class TplKind { kHost, kPath, kPrefix, kQuery };

// A compiled template: an anchored expression whose named groups are the
// variables, in template order.
struct Template {
    // Serves the literal comparison, and becomes the path prefix of child routes.
    std::string text;
    std::unique_ptr<RE2> re;
    std::vector<std::string> vars;
    // Not simply 1, 2, 3: a variable's expression may hold groups of its own. In "{a:(x|y)}{b}", a
    // is group 1 and b is group 3.
    std::vector<int> groups;  // capture group index of each variable
    int numGroups = 0;
    // A template without variables matches its text exactly (or as a prefix),
    // which needs no expression.
    bool literal = false;
    bool prefix = false;
};

// Quotes the literal text and turns each outermost "{...}" into a named group. As a kPath
// template, "/{b}/x" becomes "^\/(?P<v0>[^/]+)\/x$"; as a kPrefix one it lacks the final "$".
// Errors come back as a Result, and the callers store them in the route.
Result<std::shared_ptr<const Template>> compileTemplate(std::string_view tpl, TplKind kind) {
    std::string pattern = "^";
    auto t = std::make_shared<Template>();
    t->text = std::string(tpl);
    std::string_view defaultPattern = kind == TplKind::kHost    ? "[^.]+"
                                      : kind == TplKind::kQuery ? ".*"
                                                                : "[^/]+";
    size_t i = 0;
    size_t literalStart = 0;
    int level = 0;
    size_t varStart = 0;
    auto bad = [&](std::string_view why) {
        return Error::New("router: " + std::string(why) + " in template " + quote(tpl));
    };
    for (i = 0; i < tpl.size(); ++i) {
        char c = tpl[i];
        if (c == '{') {
            // Counting the depth keeps braces inside an expression: in "{id:[0-9]{4}}" the level
            // goes 1, 2, 1, 0, and only the last brace ends the variable.
            if (level++ == 0) {
                pattern += RE2::QuoteMeta(re2::StringPiece(tpl.data() + literalStart, i - literalStart));
                varStart = i;
            }
        } else if (c == '}') {
            if (--level < 0) return bad("unbalanced braces");
            if (level == 0) {
                std::string_view inner = tpl.substr(varStart + 1, i - varStart - 1);
                // Only the first colon separates, so "{x:a:b}" is the variable x with the
                // expression "a:b".
                auto colon = inner.find(':');
                std::string name(TrimSpace(inner.substr(0, colon)));
                std::string_view re =
                    colon == std::string_view::npos ? defaultPattern : inner.substr(colon + 1);
                if (name.empty()) return bad("missing variable name");
                if (std::find(t->vars.begin(), t->vars.end(), name) != t->vars.end()) {
                    return bad("duplicated variable " + quote(name));
                }
                // Groups are named v0, v1 and so on, because a variable's name, such as
                // "list-type", need not be a valid RE2 group name.
                pattern += "(?P<v" + std::to_string(t->vars.size()) + ">" + std::string(re) + ")";
                t->vars.push_back(name);
                literalStart = i + 1;
            }
        }
    }
    if (level != 0) return bad("unbalanced braces");
    // The text after the last variable, or the whole template when it has none.
    pattern += RE2::QuoteMeta(re2::StringPiece(tpl.data() + literalStart, tpl.size() - literalStart));
    if (kind != TplKind::kPrefix) pattern += "$";
    RE2::Options opts;
    opts.set_log_errors(false);
    // Byte-wise: decoded paths and query values may hold any bytes, also ones
    // that are no UTF-8, and "." must match them all. In a path line feeds
    // too: a name holding one must stay on its route, not fall through to
    // a shorter one.
    opts.set_encoding(RE2::Options::EncodingLatin1);
    opts.set_dot_nl(kind == TplKind::kPath || kind == TplKind::kPrefix);
    t->re = std::make_unique<RE2>(pattern, opts);
    if (!t->re->ok()) return bad("bad regular expression (" + t->re->error() + ")");
    // Every balanced pair of braces made a variable, so a template without variables holds no
    // braces and its text can be compared as it stands.
    t->literal = t->vars.empty();
    t->prefix = kind == TplKind::kPrefix;
    t->numGroups = t->re->NumberOfCapturingGroups();
    const auto& named = t->re->NamedCapturingGroups();
    for (size_t v = 0; v < t->vars.size(); ++v) t->groups.push_back(named.at("v" + std::to_string(v)));
    return std::shared_ptr<const Template>(std::move(t));
}

// A prefix is compared by bytes, not by path segments: the prefix "/ab" also matches "/abc".
bool templateMatches(const Template& t, std::string_view s) {
    if (t.literal) return t.prefix ? HasPrefix(s, t.text) : s == t.text;
    // Anchored by the pattern itself: "^...$" for whole matches, "^..." for prefixes.
    return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), *t.re);
}

// Adds the variables of `t` matched against `s` to the maps; `decode` percent-
// decodes path variables.
void captureVars(const Template& t, std::string_view s, bool decode, RouteVars& vars, RouteVars& raw) {
    if (t.vars.empty()) return;
    // One more than the groups, since subs[0] receives the whole match.
    std::vector<re2::StringPiece> subs(static_cast<size_t>(t.numGroups) + 1);
    if (!t.re->Match(re2::StringPiece(s.data(), s.size()), 0, s.size(), RE2::UNANCHORED, subs.data(),
                     static_cast<int>(subs.size()))) {
        return;
    }
    for (size_t v = 0; v < t.vars.size(); ++v) {
        const re2::StringPiece& sp = subs[static_cast<size_t>(t.groups[v])];
        // A group that took no part in the match has a null pointer and yields an empty value.
        std::string value(sp.data() ? std::string(sp.data(), sp.size()) : std::string());
        std::string decoded = value;
        if (decode) {
            auto d = PathUnescape(value);
            // A malformed escape leaves the variable with its undecoded text.
            if (d.ok()) decoded = std::move(*d);
        }
        raw[t.vars[v]] = std::move(value);
        vars[t.vars[v]] = std::move(decoded);
    }
}

struct QueryCond {
    std::string key;
    std::string value;                    // exact value when tpl is null and value is not empty
    std::shared_ptr<const Template> tpl;  // value template with variables
};

struct HeaderCond {
    std::string key;
    std::string value;              // exact value, or "" for presence
    std::shared_ptr<const RE2> re;  // searched in the values when set
};

}  // namespace

// The conditions of one route, including those copied from its parent. The inherited flags and
// counts tell match what the parent has already checked.
struct Route::Conf {
    std::shared_ptr<const Template> host;
    bool hostInherited = false;
    std::string parentPathTpl;  // the path prefix of the parent route
    std::shared_ptr<const Template> path;
    bool pathInherited = false;
    // Each inner list comes from one Methods call and the request's method must be in every list,
    // so Methods({"GET"}) followed by Methods({"POST"}) matches nothing.
    std::vector<std::vector<std::string>> methods;
    std::vector<QueryCond> queries;
    std::vector<HeaderCond> headers;
    std::vector<std::function<bool(const Request&)>> custom;
    bool decodedPath = false;
    // Conditions of the parent route, already checked when a child is tried.
    size_t inheritedMethods = 0, inheritedQueries = 0, inheritedHeaders = 0, inheritedCustom = 0;
};

// Filled once per request by Router::find. Route::match dereferences it unchecked, so it must be
// set before matching starts.
struct RouteMatch::Cache {
    std::string host;
    std::string path;  // escaped
    std::string decodedPath;
};

Route::Route(std::shared_ptr<const Conf> inherited) {
    // A copy, so that conditions added to the child do not reach its parent or siblings. The
    // compiled templates themselves are shared.
    conf_ = inherited ? std::make_shared<Conf>(*inherited) : std::make_shared<Conf>();
    if (inherited) {
        Conf& c = *conf_;
        c.hostInherited = c.host != nullptr;
        c.pathInherited = c.path != nullptr;
        c.parentPathTpl = c.path ? c.path->text : "";
        // The counts mark where the child's own conditions begin: with two inherited queries,
        // match starts at index 2.
        c.inheritedMethods = c.methods.size();
        c.inheritedQueries = c.queries.size();
        c.inheritedHeaders = c.headers.size();
        c.inheritedCustom = c.custom.size();
    }
}

Route::~Route() = default;

Route::Conf& Route::conf() {
    return *conf_;
}

Route& Route::Host(std::string_view tpl) {
    auto t = compileTemplate(tpl, TplKind::kHost);
    if (!t.ok()) {
        setErr(t.err());
        return *this;
    }
    conf().host = *t;
    // The new template replaces the parent's in this copy only. The parent route still checks its
    // own first, so both must hold, but host variables are captured from this one alone.
    conf().hostInherited = false;
    return *this;
}

Route& Route::Path(std::string_view tpl) {
    return setPath(tpl, false);
}

Route& Route::PathPrefix(std::string_view tpl) {
    return setPath(tpl, true);
}

Route& Route::setPath(std::string_view tpl, bool prefix) {
    // An empty template is allowed: under the prefix "/api", Path("") matches exactly "/api".
    if (!tpl.empty() && tpl[0] != '/') {
        setErr(Error::New("router: path must start with a slash, got " + quote(tpl)));
        return *this;
    }
    // Trimming avoids a double slash at the joint: "/api/" and "/v1" give "/api/v1".
    std::string full = std::string(TrimRight(conf().parentPathTpl, "/")) + std::string(tpl);
    auto t = compileTemplate(full, prefix ? TplKind::kPrefix : TplKind::kPath);
    if (!t.ok()) {
        setErr(t.err());
        return *this;
    }
    conf().path = *t;
    conf().pathInherited = false;
    return *this;
}

Route& Route::Methods(std::initializer_list<std::string_view> methods) {
    std::vector<std::string> m;
    // Only the configured name is raised to upper case, so Methods({"get"}) accepts a "GET"
    // request but not a "get" one.
    for (auto s : methods) m.push_back(ToUpper(s));
    conf().methods.push_back(std::move(m));
    return *this;
}

Route& Route::Methods(const std::vector<std::string>& methods) {
    std::vector<std::string> m;
    for (const auto& s : methods) m.push_back(ToUpper(s));
    conf().methods.push_back(std::move(m));
    return *this;
}

Route& Route::Queries(std::initializer_list<std::string_view> pairs) {
    return Queries(std::vector<std::string>(pairs.begin(), pairs.end()));
}

Route& Route::Queries(const std::vector<std::string>& pairs) {
    if (pairs.size() % 2 != 0) {
        setErr(Error::New("router: number of query parameters must be even"));
        return *this;
    }
    for (size_t i = 0; i < pairs.size(); i += 2) {
        QueryCond q;
        q.key = pairs[i];
        q.value = pairs[i + 1];
        if (Contains(q.value, "{")) {
            auto t = compileTemplate(q.value, TplKind::kQuery);
            if (!t.ok()) {
                // Pairs added before the bad one stay in the list, which does no harm to matching
                // because a route with an error matches nothing.
                setErr(t.err());
                return *this;
            }
            q.tpl = *t;
        }
        conf().queries.push_back(std::move(q));
    }
    return *this;
}

Route& Route::Headers(std::initializer_list<std::string_view> pairs) {
    if (pairs.size() % 2 != 0) {
        setErr(Error::New("router: number of header parameters must be even"));
        return *this;
    }
    auto it = pairs.begin();
    while (it != pairs.end()) {
        HeaderCond h;
        h.key = std::string(*it++);
        h.value = std::string(*it++);
        conf().headers.push_back(std::move(h));
    }
    return *this;
}

Route& Route::HeadersRegexp(std::initializer_list<std::string_view> pairs) {
    if (pairs.size() % 2 != 0) {
        setErr(Error::New("router: number of header parameters must be even"));
        return *this;
    }
    auto it = pairs.begin();
    while (it != pairs.end()) {
        HeaderCond h;
        h.key = std::string(*it++);
        std::string_view pattern = *it++;
        RE2::Options opts;
        opts.set_log_errors(false);
        auto re = std::make_shared<RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
        if (!re->ok()) {
            setErr(Error::New("router: bad regular expression " + quote(pattern) + " (" + re->error() + ")"));
            return *this;
        }
        // Held by shared pointer, so child routes reuse the compiled expression when they copy the
        // conditions.
        h.re = std::move(re);
        conf().headers.push_back(std::move(h));
    }
    return *this;
}

Route& Route::MatcherFunc(std::function<bool(const Request&)> fn) {
    conf().custom.push_back(std::move(fn));
    return *this;
}

Route& Route::DecodedPath() {
    conf().decodedPath = true;
    return *this;
}

Route& Route::Handler(http::Handler h) {
    handler_ = std::move(h);
    return *this;
}

Route& Route::Name(std::string name) {
    name_ = std::move(name);
    return *this;
}

Router& Route::Subrouter() {
    // The sub-router shares this route's Conf, and the copy is made only in NewRoute. A condition
    // added here later therefore applies in full to child routes made afterwards; those made
    // earlier keep their old copy.
    if (!sub_) sub_.reset(new Router(conf_));
    return *sub_;
}

bool Route::match(const Request& r, RouteMatch& m) const {
    // Also cuts off the sub-router, so an error in a group disables all routes below it.
    if (err_) return false;
    const Conf& c = *conf_;
    RouteMatch::Cache& cache = *m.cache;
    const std::string& path = c.decodedPath ? cache.decodedPath : cache.path;
    if (c.host && !c.hostInherited && !templateMatches(*c.host, cache.host)) return false;
    if (c.path && !c.pathInherited && !templateMatches(*c.path, path)) return false;
    for (size_t i = c.inheritedQueries; i < c.queries.size(); ++i) {
        const QueryCond& q = c.queries[i];
        const Values& vals = r.Query();
        auto it = vals.find(q.key);
        if (it == vals.end() || it->second.empty()) return false;
        // Only the first value counts: for "?a=1&a=2", the condition a=2 fails.
        const std::string& first = it->second.front();
        if (q.tpl) {
            if (!templateMatches(*q.tpl, first)) return false;
        } else if (!q.value.empty() && first != q.value) {
            return false;
        }
    }
    for (size_t i = c.inheritedHeaders; i < c.headers.size(); ++i) {
        const HeaderCond& h = c.headers[i];
        const auto& values = r.Header.Values(h.key);
        if (values.empty()) return false;
        bool ok = false;
        // One matching value is enough when the field is repeated.
        for (const auto& v : values) {
            if (h.re) {
                ok = RE2::PartialMatch(v, *h.re);
            } else {
                ok = h.value.empty() || v == h.value;
            }
            if (ok) break;
        }
        if (!ok) return false;
    }
    for (size_t i = c.inheritedCustom; i < c.custom.size(); ++i) {
        if (!c.custom[i](r)) return false;
    }
    // Checked last, so that MethodMismatch is set only when the route's other own conditions hold.
    // Moving this up would turn 404 answers into 405.
    for (size_t i = c.inheritedMethods; i < c.methods.size(); ++i) {
        const auto& set = c.methods[i];
        if (std::find(set.begin(), set.end(), r.Method) == set.end()) {
            m.MethodMismatch = true;
            return false;
        }
    }
    // With a sub-router, this route's own handler is not used. If the sub-router's not-found
    // handler answers, the result is true and later routes of the outer router are not tried.
    if (sub_) return sub_->matchInto(r, m);

    m.MatchedRoute = this;
    // Points into the route, which must outlive the match. A route without a handler still wins
    // here, and ServeHTTP then answers 404.
    m.target = &handler_;
    // Clears what an earlier route left: for a POST, a GET-only route on the same path sets the
    // flag before the POST route wins.
    m.MethodMismatch = false;
    m.NotFound = false;
    // Variables are captured only once the route has won, so failed attempts leave none behind.
    // When a name occurs in several templates, the path's value replaces the host's and a query's
    // replaces both.
    if (c.host) captureVars(*c.host, cache.host, false, m.Vars, m.RawVars);
    if (c.path) captureVars(*c.path, path, !c.decodedPath, m.Vars, m.RawVars);
    // Starts at 0, unlike the check above, because variables of inherited query templates have not
    // been captured yet.
    for (const QueryCond& q : c.queries) {
        if (!q.tpl) continue;
        const Values& vals = r.Query();
        auto it = vals.find(q.key);
        if (it != vals.end() && !it->second.empty())
            captureVars(*q.tpl, it->second.front(), false, m.Vars, m.RawVars);
    }
    return true;
}

Router::Router() = default;
Router::Router(std::shared_ptr<const Route::Conf> inherited) : inherited_(std::move(inherited)) {}
Router::~Router() = default;

Route& Router::NewRoute() {
    routes_.push_back(std::unique_ptr<Route>(new Route(inherited_)));
    return *routes_.back();
}

bool Router::matchInto(const Request& r, RouteMatch& m) const {
    for (const auto& rt : routes_) {
        if (rt->match(r, m)) return true;
    }
    // Tested before the not-found handler, so a path known under another method gives 405. The
    // flag is shared by the whole walk and may come from a route tried earlier in an outer router.
    if (m.MethodMismatch) {
        if (methodNotAllowed_) {
            m.target = &methodNotAllowed_;
            return true;
        }
        // The flag stays set, so the outer router can go on to its next routes, and ServeHTTP can
        // still answer 405 if none wins.
        return false;
    }
    if (notFound_) {
        m.target = &notFound_;
        m.NotFound = true;
        return true;
    }
    return false;
}

// Expects a fresh RouteMatch: a MethodMismatch left from an earlier request would be taken for
// this one's.
bool Router::find(const Request& r, RouteMatch& m) const {
    m.cache = std::make_shared<RouteMatch::Cache>();
    m.cache->host = r.URL.Host.empty() ? r.Host : r.URL.Host;
    m.cache->path = r.URL.EscapedPath();
    m.cache->decodedPath = r.URL.Path;
    return matchInto(r, m);
}

bool Router::Match(const Request& r, RouteMatch& m) const {
    if (!find(r, m)) return false;
    // Copied for callers that keep the result; ServeHTTP calls find directly to avoid this copy.
    if (m.target) m.Handler = *m.target;
    return true;
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
    RouteMatch m;
    if (find(r, m) && m.target && *m.target) {
        // A not-found or 405 handler has no matched route, and the request's variables are then
        // left as they were.
        if (m.MatchedRoute) {
            r.Vars = std::move(m.Vars);
            r.RawVars = std::move(m.RawVars);
        }
        (*m.target)(w, r);
        return;
    }
    // Reached when no usable handler was found; the flag alone decides between 405 and 404.
    if (m.MethodMismatch) {
        w.WriteHeader(StatusMethodNotAllowed);
        return;
    }
    NotFound(w, r);
}

http::Handler Router::AsHandler() const {
    return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

// Goes depth first in registration order, and reports a route's own error before those of its
// sub-router.
Error Router::Err() const {
    for (const auto& rt : routes_) {
        if (rt->Err()) return rt->Err();
        if (rt->sub_) {
            if (Error e = rt->sub_->Err()) return e;
        }
    }
    return {};
}

}  // namespace vorex::http
