// Name: what happened to an object, as bucket notification names it.
//
// Ten valid values (1 to 10), three of them wildcards that stand for the
// concrete names listed in their `Expand`. The text forms are the ones
// configurations, listen requests and event records carry; any other value
// has the empty text form.
//
// Thread safety: a value type.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <compare>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace vorex::event {

class Name {
public:
    constexpr Name() = default;  // 0: not a valid name
    constexpr explicit Name(int v) : v_(v) {}

    constexpr int value() const { return v_; }
    // The text form; empty for a value that is not a valid name.
    std::string String() const;
    // A wildcard's concrete names in table order; any other value alone.
    std::vector<Name> Expand() const;

    friend constexpr auto operator<=>(Name, Name) = default;

private:
    int v_ = 0;
};

inline constexpr Name ObjectAccessedAll{1};
inline constexpr Name ObjectAccessedGet{2};
inline constexpr Name ObjectAccessedHead{3};
inline constexpr Name ObjectCreatedAll{4};
inline constexpr Name ObjectCreatedCompleteMultipartUpload{5};
inline constexpr Name ObjectCreatedCopy{6};
inline constexpr Name ObjectCreatedPost{7};
inline constexpr Name ObjectCreatedPut{8};
inline constexpr Name ObjectRemovedAll{9};
inline constexpr Name ObjectRemovedDelete{10};

// "invalid event name '<Name>'"; a configuration error (IsEventError).
class ErrInvalidEventName : public ErrorBase {
public:
    std::string_view Kind() const override { return "ErrInvalidEventName"; }
    explicit ErrInvalidEventName(std::string name) : Name(std::move(name)) {}
    std::string Message() const override { return "invalid event name '" + Name + "'"; }

    const std::string Name;
};

// Exact, case-sensitive match against the ten text forms; anything else
// (the empty text, surrounding blanks) is ErrInvalidEventName.
Result<Name> ParseName(std::string_view s);

// JSON: a string holding the text form. to_json writes the (possibly empty)
// text; NameFromJSON refuses a non-string with the JSON reader's kind of
// message and an unknown text with ErrInvalidEventName.
void to_json(nlohmann::json& j, const Name& n);
void to_json(nlohmann::ordered_json& j, const Name& n);
Result<Name> NameFromJSON(const nlohmann::json& j);

}  // namespace vorex::event
