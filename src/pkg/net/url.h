// net::URL: a URL whose host, when present, is a valid Host, whose path is
// cleaned, and whose text form leaves out the scheme's default port.
//
// It has the parts of the base URL record (scheme, opaque part, user
// information, host with port, path, raw path, forced-query flag, raw query,
// fragment) and travels in JSON as its text. Both ways of making one
// (ParseURL and UnmarshalJSON) check the host.
//
// Thread safety: a value type.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/url.h"

namespace vorex::net {

struct URL : ::vorex::URL {
    URL() = default;
    explicit URL(::vorex::URL u) : ::vorex::URL(std::move(u)) {}

    // The text form, without ":80" for "http" and ":443" for "https". Hides
    // the base form, which keeps every port.
    std::string String() const;
    bool IsEmpty() const { return String().empty(); }

    // The JSON string of String().
    std::string MarshalJSON() const;
    // One JSON string (or null): the empty string and null give the empty
    // URL, anything else goes through ParseURL. On error the value is left
    // unchanged.
    [[nodiscard]] Error UnmarshalJSON(std::string_view json);

    friend bool operator==(const URL&, const URL&) = default;
};

// Errors: the URL reader's error; ParseHost's error for a bad host; "scheme
// appears with empty host". A text without scheme and host (a bare path) is
// valid. A non-empty path is cleaned.
Result<URL> ParseURL(std::string_view s);

// nlohmann conversions, found by argument-dependent lookup. from_json throws
// the library's type_error for a non-text value or an invalid URL.
void to_json(nlohmann::json& j, const URL& u);
void to_json(nlohmann::ordered_json& j, const URL& u);
void from_json(const nlohmann::json& j, URL& u);
void from_json(const nlohmann::ordered_json& j, URL& u);

}  // namespace vorex::net
