/*
 * Converts target identities to and from their "ID:Name" text and does set arithmetic on them.
 * JSON is written as that text and read through parseTargetID, so both share one format.
 */
#include "pkg/event/target_id.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "pkg/event/arn.h"

namespace vorex::event {

ARN TargetID::ToARN(std::string region) const { return ARN(*this, std::move(region)); }

Result<TargetID> parseTargetID(std::string_view s) {
    // Exactly one colon is accepted: "1:webhook" gives ID "1" and Name "webhook", while "a:b:c"
    // splits into three parts and fails.
    auto tokens = Split(s, ":");
    if (tokens.size() != 2) return Error::New("invalid TargetID format '" + std::string(s) + "'");
    return TargetID{std::move(tokens[0]), std::move(tokens[1])};
}

void to_json(nlohmann::json& j, const TargetID& id) { j = id.String(); }
void to_json(nlohmann::ordered_json& j, const TargetID& id) { j = id.String(); }

Result<TargetID> TargetIDFromJSON(const nlohmann::json& j) {
    // get_ref throws on a non-string, so this check turns that case into an Error.
    if (!j.is_string()) return Error::New(std::string("cannot unmarshal ") + j.type_name() + " into a target ID");
    return parseTargetID(j.get_ref<const std::string&>());
}

TargetIDSet TargetIDSet::Union(const TargetIDSet& other) const {
    TargetIDSet out = *this;
    out.ids_.insert(other.ids_.begin(), other.ids_.end());
    return out;
}

TargetIDSet TargetIDSet::Difference(const TargetIDSet& other) const {
    TargetIDSet out;
    for (const auto& id : ids_) {
        if (!other.contains(id)) out.ids_.insert(id);
    }
    return out;
}

std::vector<TargetID> TargetIDSet::ToSlice() const { return {ids_.begin(), ids_.end()}; }

std::string TargetIDSet::String() const {
    std::string out = "[";
    for (const auto& id : ids_) {
        // The opening bracket is one character, so no blank precedes the first identity:
        // "[1:webhook 2:amqp]".
        if (out.size() > 1) out += ' ';
        out += id.String();
    }
    return out + "]";
}

TargetIDSet NewTargetIDSet(std::initializer_list<TargetID> ids) { return TargetIDSet(ids); }

}  // namespace vorex::event
