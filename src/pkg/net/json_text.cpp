#include "pkg/net/json_text.h"

#include <nlohmann/json.hpp>

namespace vorex::net {

Result<std::string> jsonText(std::string_view json, std::string_view what) {
    nlohmann::json j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return Error::New("invalid JSON for " + std::string(what));
    if (j.is_null()) return std::string();
    if (!j.is_string()) {
        return Error::New("cannot read " + std::string(what) + " from JSON " + std::string(j.type_name()));
    }
    return j.get<std::string>();
}

}  // namespace vorex::net
