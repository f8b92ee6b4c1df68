#include "pkg/iam/validator/jwks.h"

#include <cstdlib>

namespace vorex::validator {

Error JWKSArgs::PopulatePublicKey() { return errJWKSNotAvailable; }

}  // namespace vorex::validator

namespace vorex::quick {

void Codec<validator::JWKSArgs>::Encode(const validator::JWKSArgs& a, Value& out, Naming n) {
    out = Value::Object();
    out.members.push_back({"url", Value()});
    Codec<std::optional<net::URL>>::Encode(a.URL, out.members.back().value, n);
}

Error Codec<validator::JWKSArgs>::Decode(const Value& v, validator::JWKSArgs& out, Naming n, std::string_view where) {
    validator::JWKSArgs a = out;
    if (const char* env = std::getenv(std::string(validator::envIAMJWKSURL).c_str())) {
        auto u = net::ParseURL(env);
        if (!u.ok()) return redactURLError(u.err(), env);
        a.URL = std::move(*u);
    } else {
        if (v.kind == Value::Kind::Null) return {};
        if (v.kind != Value::Kind::Object) return typeMismatch(v, n, where, TypeName());
        for (const auto& m : v.members) {
            if (!EqualFold(m.key, "url")) continue;
            if (Error err = Codec<std::optional<net::URL>>::Decode(m.value, a.URL, n, childPath(where, "url"))) {
                return err;
            }
        }
    }
    if (a.URL && !a.URL->String().empty()) {
        if (Error err = a.PopulatePublicKey()) return err;
    }
    out = std::move(a);
    return {};
}

}  // namespace vorex::quick
