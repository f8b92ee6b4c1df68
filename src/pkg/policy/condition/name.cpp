/*
 * Checks names against the fixed operator list and converts them to and from JSON text, with
 * reading handed to parseName so that an unlisted name is refused there.
 */
#include "pkg/policy/condition/name.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "pkg/policy/condition/func_internal.h"

namespace vorex::condition {

// Linear search by exact text, so a default-constructed, empty name is not valid.
bool name::IsValid() const {
    return std::find(operatorNameList.begin(), operatorNameList.end(), *this) != operatorNameList.end();
}

Result<std::string> name::MarshalJSON() const {
    if (!IsValid()) return Error::New("invalid name " + n_);
    return nlohmann::json(n_).dump();
}

Error name::UnmarshalJSON(std::string_view text) {
    Result<std::string> str = parseJSONString(text, "a condition name");
    if (!str.ok()) return str.err();
    Result<name> v = parseName(*str);
    if (!v.ok()) return v.err();
    *this = *v;
    return {};
}

Result<name> parseName(std::string_view s) {
    name n{std::string(s)};
    if (!n.IsValid()) return Error::New("invalid condition name '" + std::string(s) + "'");
    return n;
}

}  // namespace vorex::condition
