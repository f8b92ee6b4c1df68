// URLs and query strings: parsing into parts, the canonical text form, and
// the percent-encodings of RFC 3986 for paths, path segments and queries.
//
// `ParseURL` reads the generic syntax scheme:[//[userinfo@]host][/path][?query][#fragment]
// and the opaque form scheme:opaque ("mailto:x"). Parts are kept decoded
// (`Path`, `Fragment`) with the escaped form beside them only when it differs
// from the default encoding (`RawPath`, `RawFragment`), so that `String()`
// gives back what was read. Errors read `parse "<input>": <reason>`.
//
// Thread safety: values; safe to share when not modified.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vorex {

// The user information of an authority: a name and an optional password.
struct Userinfo {
    std::string Username{};
    std::string Password{};
    bool PasswordSet = false;

    // "name" or "name:password", each escaped for the userinfo part.
    std::string String() const;

    friend bool operator==(const Userinfo&, const Userinfo&) = default;
};

// A query's values: keys in sorted order, each with its values in the order given.
class Values : public std::map<std::string, std::vector<std::string>, std::less<>> {
public:
    using map::map;

    // The first value of key, or "" when there is none.
    std::string Get(std::string_view key) const;
    // Replaces the key's values with this one.
    void Set(std::string_view key, std::string value);
    // Appends a value to the key's values.
    void Add(std::string_view key, std::string value);
    void Del(std::string_view key);
    bool Has(std::string_view key) const;
    // "k=v&k2=v2" in key order, query-escaped (spaces as "+"); "" when empty.
    std::string Encode() const;
};

struct URL {
    std::string Scheme{};            // lower case
    std::string Opaque{};            // the part after "scheme:" when it does not start with "/"
    std::optional<Userinfo> User{};  // present when the authority had "userinfo@"
    std::string Host{};              // host or host:port as written ("[::1]:9000" keeps its brackets)
    std::string Path{};              // decoded
    std::string RawPath{};           // escaped path, only when it differs from EscapedPath's default
    bool OmitHost = false;           // "scheme:/path" without "//": keep it that way in String()
    bool ForceQuery = false;         // a "?" with nothing after it
    std::string RawQuery{};          // without the "?", still encoded
    std::string Fragment{};          // decoded, without the "#"
    std::string RawFragment{};       // escaped fragment, only when it differs from the default

    // Host without its port and without the brackets of an IPv6 literal.
    std::string Hostname() const;
    // The port of Host without the ":", or "" when none.
    std::string Port() const;
    // The text form of the URL.
    std::string String() const;
    // String() with the password, if any, shown as "xxxxx": for logs and errors.
    std::string Redacted() const;
    // The path in escaped form: RawPath when it is a valid encoding of Path, else the default encoding.
    std::string EscapedPath() const;
    std::string EscapedFragment() const;
    // The query parsed; malformed pairs are left out.
    Values Query() const;
    // The path and query as sent in an HTTP request line ("/" when the path is empty).
    std::string RequestURI() const;
    // Has a scheme.
    bool IsAbs() const { return !Scheme.empty(); }

    friend bool operator==(const URL&, const URL&) = default;
};

// A failed URL operation: `<Op> "<URL>": <Err>`.
class URLError : public ErrorBase {
public:
    URLError(std::string op, std::string url, Error err)
        : Op(std::move(op)), Url(std::move(url)), Err(std::move(err)) {}
    std::string Message() const override;
    Error Unwrap() const override { return Err; }

    const std::string Op;
    const std::string Url;
    const Error Err;
};

// A URL or a relative reference. Control characters, a scheme-less first
// segment with ":", bad escapes, a bad port and bad user information are errors.
Result<URL> ParseURL(std::string_view raw);
// The target of an HTTP request line: an absolute URL or an absolute path
// ("*" included); no fragment is recognised.
Result<URL> ParseRequestURI(std::string_view raw);

// "a=1&b=2&a=3"; pairs without "=" have the empty value. The first malformed
// pair (a bad escape, a ";") makes the result an error.
Result<Values> ParseQuery(std::string_view query);

// Escaping for a query component: everything but letters, digits and "-_.~"
// is %XX-encoded, spaces become "+".
std::string QueryEscape(std::string_view s);
// The inverse of QueryEscape; "+" reads as a space. Error: `invalid URL escape "%zz"`.
Result<std::string> QueryUnescape(std::string_view s);
// Escaping for one path segment ("/" is encoded; spaces are "%20").
std::string PathEscape(std::string_view s);
// The inverse of PathEscape; "+" stays "+". Error: `invalid URL escape "%zz"`.
Result<std::string> PathUnescape(std::string_view s);

}  // namespace vorex
