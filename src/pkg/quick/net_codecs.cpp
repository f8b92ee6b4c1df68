/*
 * Converts URLs and hosts between configuration values and their typed forms. Both decoders go
 * through one helper that settles null and empty text itself and hands other text to the type's
 * parser. The URL decoder also passes a parse failure through the redaction functions, which blank
 * the password in the message before the error travels up.
 */
#include "pkg/quick/net_codecs.h"

namespace vorex::quick {
namespace {

// A text read through `parse`; the empty text is the empty value and null
// keeps the value as it was.
template <class T, class Parse>
Error decodeParsed(const Value& v, T& out, Naming n, std::string_view where, Parse parse) {
    if (v.kind == Value::Kind::Null) return {};
    std::string text;
    if (Error err = decodeString(v, text, n, where)) return err;
    if (text.empty()) {
        out = T();
        return {};
    }
    // The result reaches `out` only after a successful parse, so a failed one leaves the old value
    // in place.
    auto parsed = parse(text);
    if (!parsed.ok()) return parsed.err();
    out = std::move(*parsed);
    return {};
}

}  // namespace

std::string redactURLText(std::string_view raw) {
    size_t scheme = raw.find("://");
    size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    size_t at = raw.find('@', start);
    if (at == std::string_view::npos) return std::string(raw);
    size_t colon = raw.find(':', start);
    if (colon == std::string_view::npos || colon > at) return std::string(raw);
    return std::string(raw.substr(0, colon + 1)) + "*****" + std::string(raw.substr(at));
}

Error redactURLError(const Error& err, std::string_view raw) {
    if (!err) return err;
    std::string msg = err.Message();
    std::string masked = redactURLText(raw);
    if (masked == raw) return err;
    bool changed = false;
    for (size_t i = msg.find(raw); i != std::string::npos; i = msg.find(raw, i + masked.size())) {
        msg.replace(i, raw.size(), masked);
        changed = true;
    }
    // The parser may also quote a piece of the text; the password itself
    // must not survive in any form.
    size_t scheme = raw.find("://");
    size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    size_t colon = raw.find(':', start), at = raw.find('@', start);
    // The last test rules out an empty password, which `find` would match at every position.
    if (colon != std::string_view::npos && at != std::string_view::npos && colon < at && at > colon + 1) {
        std::string_view password = raw.substr(colon + 1, at - colon - 1);
        // Stepping 5 skips the mask just written; otherwise a password such as "*" would match
        // inside it forever.
        for (size_t i = msg.find(password); i != std::string::npos; i = msg.find(password, i + 5)) {
            msg.replace(i, password.size(), "*****");
            changed = true;
        }
    }
    return changed ? Error::New(msg) : err;
}

void Codec<net::URL>::Encode(const net::URL& u, Value& out, Naming) { out = Value::String(u.String()); }

Error Codec<net::URL>::Decode(const Value& v, net::URL& out, Naming n, std::string_view where) {
    return decodeParsed(v, out, n, where, [](const std::string& s) -> Result<net::URL> {
        auto u = net::ParseURL(s);
        if (!u.ok()) return redactURLError(u.err(), s);
        return u;
    });
}

void Codec<net::Host>::Encode(const net::Host& h, Value& out, Naming) { out = Value::String(h.String()); }

Error Codec<net::Host>::Decode(const Value& v, net::Host& out, Naming n, std::string_view where) {
    return decodeParsed(v, out, n, where, [](const std::string& s) { return net::ParseHost(s); });
}

}  // namespace vorex::quick
