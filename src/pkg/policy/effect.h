// The small texts both policy languages share: the version, `ID` (the free
// name of a document or statement) and `Effect` (what a matching statement
// decides).
//
// Thread safety: value types.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <compare>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace vorex::policy {

// The one version of the policy languages; a document may also leave it empty.
inline constexpr std::string_view DefaultVersion = "2012-10-17";

class ID {
public:
    ID() = default;
    ID(std::string s) : s_(std::move(s)) {}  // NOLINT(google-explicit-constructor)

    // Well-formed UTF-8.
    bool IsValid() const;
    const std::string& String() const { return s_; }
    bool empty() const { return s_.empty(); }

    // The text; "invalid ID %v" when it is not valid.
    Result<nlohmann::ordered_json> ToJSON() const;
    static Result<ID> FromJSON(const nlohmann::ordered_json& j);

    friend bool operator==(const ID&, const ID&) = default;

private:
    std::string s_;
};

class Effect {
public:
    Effect() = default;
    explicit Effect(std::string s) : s_(std::move(s)) {}

    // Exactly "Allow" or "Deny".
    bool IsValid() const;
    // `b` unchanged for "Allow", negated for anything else.
    bool IsAllowed(bool b) const;
    const std::string& String() const { return s_; }

    // The text; "invalid effect '%v'" for any other.
    Result<nlohmann::ordered_json> ToJSON() const;
    static Result<Effect> FromJSON(const nlohmann::ordered_json& j);

    friend bool operator==(const Effect&, const Effect&) = default;

private:
    std::string s_;
};

inline const Effect Allow{"Allow"};
inline const Effect Deny{"Deny"};

// "invalid effect '%v'" unless `s` is "Allow" or "Deny".
Result<Effect> parseEffect(const std::string& s);

}  // namespace vorex::policy
