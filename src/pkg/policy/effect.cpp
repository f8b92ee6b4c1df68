/*
 * Moves the ID and effect texts between JSON and their value types, checking them in both
 * directions. Reading goes through readText, so JSON null arrives as the empty text: an ID accepts
 * it, an effect does not.
 */
#include "pkg/policy/effect.h"

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "pkg/policy/json_reader.h"

namespace vorex::policy {

bool ID::IsValid() const {
    return ValidUTF8(s_);
}

Result<JSON> ID::ToJSON() const {
    if (!IsValid()) return Error::New("invalid ID " + s_);
    return JSON(s_);
}

Result<ID> ID::FromJSON(const JSON& j) {
    Result<std::string> s = readText(j, "ID");
    if (!s.ok()) return s.err();
    ID id(std::move(*s));
    if (!id.IsValid()) return Error::New("invalid ID " + id.String());
    return id;
}

bool Effect::IsValid() const {
    return *this == Allow || *this == Deny;
}

bool Effect::IsAllowed(bool b) const {
    // For "Deny", a match (`b` true) gives false and a miss gives true, so true from a Deny means
    // only that it does not refuse.
    return *this == Allow ? b : !b;
}

Result<Effect> parseEffect(const std::string& s) {
    Effect e(s);
    if (!e.IsValid()) return Error::New("invalid effect '" + s + "'");
    return e;
}

Result<JSON> Effect::ToJSON() const {
    if (!IsValid()) return Error::New("invalid effect '" + s_ + "'");
    return JSON(s_);
}

Result<Effect> Effect::FromJSON(const JSON& j) {
    Result<std::string> s = readText(j, "Effect");
    if (!s.ok()) return s.err();
    return parseEffect(*s);
}

}  // namespace vorex::policy
