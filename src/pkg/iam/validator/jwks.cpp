/*
 * Turns a published key set into verification keys and keeps them with the setting that names its
 * URL. Decoding the setting picks the URL, then PopulatePublicKey calls fetchJWKS, which reads a
 * bounded document and hands it to decodeJWKS; that parses the text into records and decodes them
 * in order into a map by key id. A map can come back together with an error. Reading the setting
 * can therefore block on the network.
 */
#include "pkg/iam/validator/jwks.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/encoding.h"
#include "base/http/client.h"
#include "base/io.h"
#include "base/json_detail.h"

namespace vorex::validator {

namespace {

// A text member; absent and null leave it empty, any other kind is a
// decoding error, as the record's text fields require.
Error jwksTextMember(const nlohmann::json& j, const char* name, std::string& out) {
    auto it = j.find(name);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) {
        return Error::New(std::string("key set: member \"") + name + "\" is " + it->type_name() + ", not text");
    }
    out = it->get<std::string>();
    return {};
}

// Serves the document itself and each key in it. The first member of a wrong kind fails the whole
// parse, even one such as "use" that key decoding does not consult.
Error jwksKeyFields(const nlohmann::json& j, JWKS& k) {
    struct Member {
        const char* name;
        std::string JWKS::*field;
    };
    static constexpr Member members[] = {
        {"kty", &JWKS::Kty}, {"use", &JWKS::Use}, {"kid", &JWKS::Kid}, {"alg", &JWKS::Alg},
        {"crv", &JWKS::Crv}, {"x", &JWKS::X},     {"y", &JWKS::Y},     {"d", &JWKS::D},
        {"n", &JWKS::N},     {"e", &JWKS::E},     {"k", &JWKS::K},
    };
    for (const Member& m : members) {
        if (Error err = jwksTextMember(j, m.name, k.*(m.field))) return err;
    }
    return {};
}

}  // namespace

Result<std::vector<uint8_t>> safeDecode(std::string_view s) {
    std::string padded(s);
    // Restores stripped padding to a multiple of four: 6 characters gain two "=", 8 gain none, so
    // text already padded passes unchanged.
    if (padded.size() % 4 != 0) padded.append(4 - padded.size() % 4, '=');
    return Base64URLDecode(padded);
}

Result<PublicKey> JWKS::DecodePublicKey() const {
    PublicKey out;
    if (Kty == "EC") {
        // Tested before the curve name, so a missing "crv" reports a malformed key and not an
        // unknown curve.
        if (Crv.empty() || X.empty() || Y.empty()) return errMalformedJWKECKey;
        if (Crv != "P-224" && Crv != "P-256" && Crv != "P-384" && Crv != "P-521") {
            return Error::New("Unknown curve type: " + Crv);
        }
        auto x = safeDecode(X);
        if (!x.ok()) return errMalformedJWKECKey;
        auto y = safeDecode(Y);
        if (!y.ok()) return errMalformedJWKECKey;
        out.Curve = Crv;
        out.X = std::move(*x);
        out.Y = std::move(*y);
        out.key = JWTPublicKey::NewEC(out.Curve, out.X, out.Y);
        return out;
    }
    if (Kty == "RSA") {
        if (N.empty() || E.empty()) return errMalformedJWKRSAKey;
        auto e = safeDecode(E);
        if (!e.ok()) return errMalformedJWKRSAKey;
        // A 32-bit big-endian exponent: short ones are right-aligned, longer
        // ones give their first four bytes.
        uint8_t buf[4] = {0, 0, 0, 0};
        if (e->size() < 4) {
            // The exponent text "AQAB" decodes to 01 00 01; placed at offset 1 it gives 00 01 00
            // 01, which is 65537.
            std::copy(e->begin(), e->end(), buf + (4 - e->size()));
        } else {
            std::copy(e->begin(), e->begin() + 4, buf);
        }
        // Widening before the shift keeps a high first byte out of the sign bit of int.
        out.E = (uint32_t{buf[0]} << 24) | (uint32_t{buf[1]} << 16) | (uint32_t{buf[2]} << 8) | uint32_t{buf[3]};
        auto n = safeDecode(N);
        if (!n.ok()) return errMalformedJWKRSAKey;
        out.N = std::move(*n);
        out.key = JWTPublicKey::NewRSA(out.N, out.E);
        return out;
    }
    return Error::New("Unknown JWK key type " + Kty);
}

Result<JWKS> parseJWKS(std::string_view doc) {
    auto j = ParseJSON(doc);
    if (j.is_discarded()) return Error::New("key set: the document is not JSON");
    JWKS out;
    // A JSON null counts as a document without keys; decodeJWKS then returns an empty map, not a
    // null one, and that replaces the keys in use.
    if (j.is_null()) return out;
    if (!j.is_object()) {
        return Error::New(std::string("key set: the document is ") + j.type_name() + ", not an object");
    }
    if (Error err = jwksKeyFields(j, out)) return err;
    if (auto keys = j.find("keys"); keys != j.end() && !keys->is_null()) {
        if (!keys->is_array()) return Error::New("key set: \"keys\" is not a list");
        for (const auto& k : *keys) {
            JWKS key;
            if (k.is_null()) {
                // The blank record keeps its place; its empty Kty makes decodeJWKS stop at this
                // key with an unknown key type error.
                out.Keys.push_back(std::move(key));
                continue;
            }
            if (!k.is_object()) return Error::New("key set: a key is not an object");
            if (Error err = jwksKeyFields(k, key)) return err;
            out.Keys.push_back(std::move(key));
        }
    }
    return out;
}

jwksResult decodeJWKS(std::string_view doc) {
    auto set = parseJWKS(doc);
    if (!set.ok()) return {nullptr, set.err()};
    auto keys = std::make_shared<PublicKeyMap>();
    for (const JWKS& k : set->Keys) {
        auto pk = k.DecodePublicKey();
        // With keys a, b and c where b is malformed, the map returned holds a, the error is b's,
        // and c is not looked at.
        if (!pk.ok()) return {std::move(keys), pk.err()};
        keys->insert_or_assign(k.Kid, std::move(*pk));
    }
    return {std::move(keys), {}};
}

jwksResult fetchJWKS(const net::URL& url, const jwksFetchOptions& opts) {
    // A new client per fetch, with the connection bounds of the provider's
    // transport; the context bounds the whole exchange.
    http::ClientOptions co;
    co.ConnectTimeout = std::chrono::seconds(30);
    co.KeepAlive = std::chrono::seconds(30);
    co.MaxIdleConnsPerHost = 1024;
    co.IdleConnTimeout = std::chrono::seconds(30);
    co.TLSHandshakeTimeout = std::chrono::seconds(10);
    co.ExpectContinueTimeout = std::chrono::seconds(1);
    co.ProxyFromEnvironment = true;
    http::Client client(co);

    // The deadline also covers reading the body, so cancel waits until ReadAll has finished; each
    // earlier return calls it itself.
    auto [ctx, cancel] = WithTimeout(Context::Background(), opts.timeout);
    http::ClientRequest req;
    req.Method = "GET";
    req.URL = url.String();
    auto resp = client.Do(ctx, std::move(req));
    if (!resp.ok()) {
        cancel();
        return {nullptr, resp.err()};
    }
    // Closes the body on each return below. It is declared after resp, so it is destroyed while
    // the response still exists.
    struct closer {
        io::ReadCloser* body;
        ~closer() { ignoreError(body->Close(), "the key set answer is done with"); }
    } close{resp->Body.get()};
    if (resp->StatusCode != 200) {
        cancel();
        return {nullptr, Error::New(resp->Status)};
    }
    // One byte beyond the limit lets the size test tell a full document from an oversized one:
    // with a limit of 1048576, a longer body reads as 1048577 bytes and is refused.
    io::LimitedReader limited(*resp->Body, opts.maxBytes + 1);
    auto body = io::ReadAll(limited);
    cancel();
    if (!body.ok()) return {nullptr, body.err()};
    if (static_cast<int64_t>(body->size()) > opts.maxBytes) return {nullptr, errJWKSTooLarge};
    return decodeJWKS(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
}

Error JWKSArgs::PopulatePublicKey() {
    if (!URL) return {};
    jwksResult r = fetchJWKS(*URL);
    if (r.keys) publicKeys = std::move(r.keys);
    return r.err;
}

}  // namespace vorex::validator

namespace vorex::quick {

void Codec<validator::JWKSArgs>::Encode(const validator::JWKSArgs& a, Value& out, Naming n) {
    out = Value::Object();
    out.members.push_back({"url", Value()});
    Codec<std::optional<net::URL>>::Encode(a.URL, out.members.back().value, n);
}

Error Codec<validator::JWKSArgs>::Decode(const Value& v, validator::JWKSArgs& out, Naming n, std::string_view where) {
    // Works on a copy so that a failure leaves out untouched. That includes a partly decoded key
    // set: PopulatePublicKey stores it in the copy, which is dropped with the error.
    validator::JWKSArgs a = out;
    // When the variable is set, v is not examined at all, not even its kind.
    if (const char* env = std::getenv(std::string(validator::envIAMJWKSURL).c_str())) {
        auto u = net::ParseURL(env);
        if (!u.ok()) return redactURLError(u.err(), env);
        a.URL = std::move(*u);
    } else {
        // Null leaves out as it was and starts no fetch.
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
