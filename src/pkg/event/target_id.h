// TargetID: which configured (or listening) target receives events, and
// TargetIDSet, a set of them. For a configured target `ID` is the key of its
// settings entry ("1") and `Name` the target kind ("webhook", "amqp", ...).
//
// Thread safety: value types.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <compare>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vorex::event {

struct ARN;

struct TargetID {
    std::string ID;
    std::string Name;

    // "ID:Name", for example "1:webhook".
    std::string String() const { return ID + ":" + Name; }
    // This target named in `region`.
    ARN ToARN(std::string region) const;

    friend auto operator<=>(const TargetID&, const TargetID&) = default;
};

// Splits at every colon and needs exactly two pieces (either may be empty);
// otherwise "invalid TargetID format '<s>'".
Result<TargetID> parseTargetID(std::string_view s);

// JSON: a string holding the text form. TargetIDFromJSON refuses a
// non-string with the JSON reader's kind of message and a bad text as
// parseTargetID does.
void to_json(nlohmann::json& j, const TargetID& id);
void to_json(nlohmann::ordered_json& j, const TargetID& id);
Result<TargetID> TargetIDFromJSON(const nlohmann::json& j);

// A set of identities. Operations other than `add` leave their operands
// alone; an absent set is an empty one.
class TargetIDSet {
public:
    TargetIDSet() = default;
    TargetIDSet(std::initializer_list<TargetID> ids) : ids_(ids) {}

    void add(const TargetID& id) { ids_.insert(id); }
    bool contains(const TargetID& id) const { return ids_.contains(id); }
    bool empty() const { return ids_.empty(); }
    size_t size() const { return ids_.size(); }

    TargetIDSet Clone() const { return *this; }
    // A clone of this set with every member of `other` added.
    TargetIDSet Union(const TargetIDSet& other) const;
    // The members of this set that are not in `other`.
    TargetIDSet Difference(const TargetIDSet& other) const;
    // The members, in no promised order.
    std::vector<TargetID> ToSlice() const;
    // "[1:webhook 2:amqp]"; "[]" when empty.
    std::string String() const;

    friend bool operator==(const TargetIDSet&, const TargetIDSet&) = default;

private:
    std::set<TargetID> ids_;
};

// A new set holding `ids`.
TargetIDSet NewTargetIDSet(std::initializer_list<TargetID> ids = {});

}  // namespace vorex::event
