/*
 * Adds host checking, path cleaning and default-port removal to the base URL type. UnmarshalJSON
 * and from_json both lead non-empty text to ParseURL, and both ways of writing JSON use String.
 */
#include "pkg/net/url.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "pkg/net/host.h"
#include "pkg/net/json_text.h"

namespace vorex::net {

Result<URL> ParseURL(std::string_view s) {
    // The leading "::" selects the base reader; the plain name would call this function again.
    Result<::vorex::URL> parsed = ::vorex::ParseURL(s);
    if (!parsed.ok()) return parsed.err();
    URL u(std::move(*parsed));

    // Comes before ParseHost so that a scheme without a host name gets this message instead of a
    // host error.
    if (u.Hostname().empty() && !u.Scheme.empty()) return Error::New("scheme appears with empty host");
    if (!u.Host.empty()) {
        Result<Host> h = ParseHost(u.Host);
        if (!h.ok()) return h.err();
    }
    if (!u.Path.empty()) u.Path = PathClean(u.Path);
    return u;
}

std::string URL::String() const {
    ::vorex::URL u = *this;
    if (!u.Host.empty()) {
        Result<net::Host> h = ParseHost(u.Host);
        // Scheme and port must match as a pair: http with 443 keeps its port. A host that does not
        // parse is printed as it stands.
        if (h.ok() && ((u.Scheme == "http" && h->Port == 80) || (u.Scheme == "https" && h->Port == 443))) {
            // Name holds no brackets, so an IPv6 host needs them back: [::1]:80 under http becomes
            // [::1].
            u.Host = Contains(h->Name, ":") ? "[" + h->Name + "]" : h->Name;
        }
    }
    // u has the base type, so this runs the base String and does not recurse.
    return u.String();
}

std::string URL::MarshalJSON() const {
    return DumpJSON(nlohmann::json(String()));
}

Error URL::UnmarshalJSON(std::string_view json) {
    Result<std::string> text = jsonText(json, "URL");
    if (!text.ok()) return text.err();
    if (text->empty()) {
        *this = URL{};
        return Error{};
    }
    Result<URL> u = ParseURL(*text);
    if (!u.ok()) return u.err();
    *this = std::move(*u);
    return Error{};
}

namespace {

// Shared by json and ordered_json, which are separate types. u is assigned after parsing succeeds,
// so a throw for bad input leaves it unchanged.
template <class J>
void urlFromJSON(const J& j, URL& u) {
    if (j.is_null()) {
        u = URL{};
        return;
    }
    if (!j.is_string()) throw J::type_error::create(302, "a URL must be a JSON string", &j);
    const auto& s = j.template get_ref<const std::string&>();
    if (s.empty()) {
        u = URL{};
        return;
    }
    Result<URL> parsed = ParseURL(s);
    if (!parsed.ok()) throw J::type_error::create(302, parsed.err().Message(), &j);
    u = std::move(*parsed);
}

}  // namespace

void to_json(nlohmann::json& j, const URL& u) {
    j = u.String();
}
void to_json(nlohmann::ordered_json& j, const URL& u) {
    j = u.String();
}
void from_json(const nlohmann::json& j, URL& u) {
    urlFromJSON(j, u);
}
void from_json(const nlohmann::ordered_json& j, URL& u) {
    urlFromJSON(j, u);
}

}  // namespace vorex::net
