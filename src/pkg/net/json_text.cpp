/*
 * Parses the text and sorts the result into a string, "" for null, or an error; a failed parse
 * shows as a discarded value, tested before the type.
 */
#include "pkg/net/json_text.h"

#include "base/json_detail.h"

#include <nlohmann/json.hpp>

namespace vorex::net {

Result<std::string> jsonText(std::string_view json, std::string_view what) {
    nlohmann::json j = ParseJSON(json);
    if (j.is_discarded()) return Error::New("invalid JSON for " + std::string(what));
    if (j.is_null()) return std::string();
    if (!j.is_string()) {
        return Error::New("cannot read " + std::string(what) + " from JSON " + std::string(j.type_name()));
    }
    return j.get<std::string>();
}

}  // namespace vorex::net
