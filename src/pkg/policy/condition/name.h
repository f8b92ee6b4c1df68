// Condition operator names: the eleven valid ones and their JSON forms.
//
// Thread safety: value types; the list is immutable and shared.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace vorex::condition {

class name {
public:
    name() = default;
    explicit name(std::string n) : n_(std::move(n)) {}

    // One of the eleven names (exact, case-sensitive).
    bool IsValid() const;
    // A JSON string; "invalid name %v" for a name that is not valid.
    Result<std::string> MarshalJSON() const;
    // A JSON string naming a valid operator; on error the name is unchanged.
    [[nodiscard]] Error UnmarshalJSON(std::string_view text);

    const std::string& String() const { return n_; }

    friend bool operator==(const name&, const name&) = default;
    friend auto operator<=>(const name&, const name&) = default;

private:
    std::string n_;
};

// A valid name, or "invalid condition name '%v'".
Result<name> parseName(std::string_view s);

inline const name stringEquals{"StringEquals"};
inline const name stringNotEquals{"StringNotEquals"};
inline const name stringEqualsIgnoreCase{"StringEqualsIgnoreCase"};
inline const name stringNotEqualsIgnoreCase{"StringNotEqualsIgnoreCase"};
inline const name binaryEquals{"BinaryEquals"};
inline const name stringLike{"StringLike"};
inline const name stringNotLike{"StringNotLike"};
inline const name ipAddress{"IpAddress"};
inline const name notIPAddress{"NotIpAddress"};
inline const name null{"Null"};
inline const name boolean{"Bool"};

inline const std::array<name, 11> operatorNameList{
    stringEquals, stringNotEquals, stringEqualsIgnoreCase, stringNotEqualsIgnoreCase,
    binaryEquals, stringLike, stringNotLike, ipAddress, notIPAddress, null, boolean,
};

}  // namespace vorex::condition
