/*
 * Converts between the configuration tree of Value nodes and the JSON forms that two other record
 * types define for themselves. Encoding a credential lets auth::to_json fill an ordered JSON
 * object and turns that into a tree, while decoding picks the known members out of the tree and
 * hands them to auth::from_json. The OPA settings are written straight into the tree and are read
 * back by turning the tree into JSON text for OpaArgsFromJSON. Nothing is kept between calls.
 */
#include "cmd/config/config_codecs.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "pkg/quick/encoding.h"
#include "pkg/quick/net_codecs.h"

namespace vorex::quick {
namespace {

using ojson = nlohmann::ordered_json;

ojson toJSON(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Null: return nullptr;
        case Value::Kind::Bool: return v.boolean;
        // The number's text is parsed rather than copied as a string, so "10" becomes an integer
        // and "1.5" a float; exceptions are switched off for this parse.
        case Value::Kind::Number: return ojson::parse(v.text, nullptr, false);
        case Value::Kind::String: return v.text;
        case Value::Kind::Array: {
            ojson a = ojson::array();
            for (const auto& x : v.items) a.push_back(toJSON(x));
            return a;
        }
        case Value::Kind::Object: {
            ojson o = ojson::object();
            // Assigning by key means a repeated member keeps its first position but takes the last
            // value.
            for (const auto& m : v.members) o[m.key] = toJSON(m.value);
            return o;
        }
    }
    return nullptr;
}

Value fromJSON(const ojson& j) {
    switch (j.type()) {
        case ojson::value_t::boolean: return Value::Bool(j.get<bool>());
        case ojson::value_t::number_integer:
        case ojson::value_t::number_unsigned:
        // Numbers are held as text in the tree, so an integer 10 is stored as "10" and not turned
        // into a floating-point value.
        case ojson::value_t::number_float: return Value::Number(j.dump());
        case ojson::value_t::string: return Value::String(j.get<std::string>());
        case ojson::value_t::array: {
            Value a = Value::Array();
            for (const auto& x : j) a.items.push_back(fromJSON(x));
            return a;
        }
        case ojson::value_t::object: {
            Value o = Value::Object();
            for (const auto& [k, x] : j.items()) o.members.push_back({k, fromJSON(x)});
            return o;
        }
        default: return Value::Null();
    }
}

// The member of `v` named `key` exactly, else in any letter case.
const Value* member(const Value& v, std::string_view key) {
    const Value* folded = nullptr;
    for (const auto& m : v.members) {
        if (m.key == key) return &m.value;
        if (!folded && EqualFold(m.key, key)) folded = &m.value;
    }
    return folded;
}

}  // namespace

void Codec<auth::Credentials>::Encode(const auth::Credentials& c, Value& out, Naming) {
    ojson j;
    auth::to_json(j, c);
    out = fromJSON(j);
}

Error Codec<auth::Credentials>::Decode(const Value& v, auth::Credentials& out, Naming n, std::string_view where) {
    // A null section leaves `out` exactly as the caller passed it.
    if (v.kind == Value::Kind::Null) return {};
    if (v.kind != Value::Kind::Object) return typeMismatch(v, n, where, TypeName());
    // The owner's form matches member names exactly; the record's reader also
    // takes them in any letter case, as for every other section.
    ojson j = ojson::object();
    for (const char* key : {"accessKey", "secretKey", "expiration", "sessionToken", "status"}) {
        if (const Value* m = member(v, key); m && m->kind != Value::Kind::Null) {
            if (m->kind != Value::Kind::String) return typeMismatch(*m, n, childPath(where, key), "string");
            j[key] = m->text;
        }
    }
    try {
        // Filled apart from `out`, so a credential that from_json rejects by throwing leaves the
        // caller's value unchanged.
        auth::Credentials c;
        auth::from_json(j, c);
        out = std::move(c);
    } catch (const std::exception&) {
        // The library's text would quote the value, which may be a secret.
        return Error::New("invalid credential in " + std::string(where.empty() ? "config" : where));
    }
    return {};
}

void Codec<OpaArgs>::Encode(const OpaArgs& a, Value& out, Naming) {
    out = Value::Object();
    out.members.push_back({"url", a.URL.String().empty() ? Value::Null() : Value::String(a.URL.String())});
    out.members.push_back({"authToken", Value::String(a.AuthToken)});
}

Error Codec<OpaArgs>::Decode(const Value& v, OpaArgs& out, Naming, std::string_view) {
    auto parsed = OpaArgsFromJSON(nlohmann::json::parse(toJSON(v).dump()));
    if (!parsed.ok()) {
        // The URL that failed is the environment's or the document's.
        Error err = parsed.err();
        // The environment is tried first because its URL replaces the document's when set, so it
        // is the text the error may quote.
        if (const char* env = std::getenv(std::string(envIAMOpaURL).c_str())) return redactURLError(err, env);
        if (const Value* u = member(v, "url"); u && u->kind == Value::Kind::String) return redactURLError(err, u->text);
        return err;
    }
    out.URL = std::move(parsed->URL);
    out.AuthToken = std::move(parsed->AuthToken);
    return {};
}

}  // namespace vorex::quick
