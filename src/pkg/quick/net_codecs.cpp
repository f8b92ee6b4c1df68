#include "pkg/quick/net_codecs.h"

namespace vorex::quick {

void Codec<net::URL>::Encode(const net::URL& u, Value& out, Naming) { out = Value::String(u.String()); }

Error Codec<net::URL>::Decode(const Value& v, net::URL& out, Naming n, std::string_view where) {
    if (v.kind == Value::Kind::Null) return {};
    std::string text;
    if (Error err = decodeString(v, text, n, where)) return err;
    if (text.empty()) {
        out = net::URL();
        return {};
    }
    auto u = net::ParseURL(text);
    if (!u.ok()) return u.err();
    out = std::move(*u);
    return {};
}

void Codec<net::Host>::Encode(const net::Host& h, Value& out, Naming) { out = Value::String(h.String()); }

Error Codec<net::Host>::Decode(const Value& v, net::Host& out, Naming n, std::string_view where) {
    if (v.kind == Value::Kind::Null) return {};
    std::string text;
    if (Error err = decodeString(v, text, n, where)) return err;
    if (text.empty()) {
        out = net::Host();
        return {};
    }
    auto h = net::ParseHost(text);
    if (!h.ok()) return h.err();
    out = std::move(*h);
    return {};
}

}  // namespace vorex::quick
