// The principal of a bucket-policy statement: the account-name patterns the
// statement applies to. "*" stands for every requester, also one without
// credentials.
//
// Thread safety: value type.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "base/result.h"
#include "s3client/pkg/set/string_set.h"

namespace vorex::policy {

struct Principal {
    set::StringSet AWS;

    // The set is not empty.
    bool IsValid() const { return !AWS.IsEmpty(); }
    // Some pattern matches `accountName` under MatchSimple.
    bool Match(std::string_view accountName) const;
    // The patterns both principals hold.
    set::StringSet Intersection(const Principal& other) const { return AWS.Intersection(other.AWS); }
    // "{[p1 p2]}".
    std::string String() const { return "{" + AWS.String() + "}"; }

    // {"AWS": [sorted patterns]}; "invalid principal %v" when empty.
    Result<nlohmann::ordered_json> ToJSON() const;
    // The text "*", or an object whose "AWS" is one text or an array of texts;
    // any other text gives "invalid principal '%v'". In strict mode a member
    // other than "AWS" is refused.
    static Result<Principal> FromJSON(const nlohmann::ordered_json& j, bool strict);

    friend bool operator==(const Principal& a, const Principal& b) { return a.AWS.Equals(b.AWS); }
};

Principal NewPrincipal(std::initializer_list<std::string> patterns);

}  // namespace vorex::policy
