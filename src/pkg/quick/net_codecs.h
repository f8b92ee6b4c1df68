// Codecs of the network address values that configuration records carry: a
// URL and a host are written as their text form (the empty text when unset)
// and read back through their own parsers, so a record never holds an
// address that does not parse.
//
// Thread safety: stateless.
#pragma once

#include <string>
#include <string_view>

#include "pkg/net/host.h"
#include "pkg/net/url.h"
#include "pkg/quick/record.h"

namespace vorex::quick {

// `raw` with the password of its user information masked ("u:*****@h").
std::string redactURLText(std::string_view raw);
// A URL parse error whose text no longer carries the password of `raw`:
// the parser quotes its input, and configuration URLs may hold credentials.
Error redactURLError(const Error& err, std::string_view raw);

template <>
struct Codec<net::URL> {
    static void Encode(const net::URL& u, Value& out, Naming n);
    // A text (empty: the empty URL) or null (the value is kept); a text that
    // does not parse is the parser's error, its password masked.
    static Error Decode(const Value& v, net::URL& out, Naming n, std::string_view where);
    static bool Equal(const net::URL& a, const net::URL& b) { return a.String() == b.String(); }
    static std::string TypeName() { return "net.URL"; }
};

template <>
struct Codec<net::Host> {
    static void Encode(const net::Host& h, Value& out, Naming n);
    static Error Decode(const Value& v, net::Host& out, Naming n, std::string_view where);
    static bool Equal(const net::Host& a, const net::Host& b) { return a.Equal(b); }
    static std::string TypeName() { return "net.Host"; }
};

}  // namespace vorex::quick
