// TargetID: which configured (or listening) target receives events. For a
// configured target `ID` is the key of its settings entry ("1") and `Name`
// the target kind ("webhook", "amqp", ...).
//
// Thread safety: a value type.
#pragma once

#include <compare>
#include <string>

namespace vorex::event {

struct TargetID {
    std::string ID;
    std::string Name;

    // "ID:Name", for example "1:webhook".
    std::string String() const { return ID + ":" + Name; }
    friend auto operator<=>(const TargetID&, const TargetID&) = default;
};

}  // namespace vorex::event
