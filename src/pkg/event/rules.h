// Rules and RulesMap: which targets an event on an object name reaches.
//
// `Rules` maps an object-name pattern ("*" for any run of characters, as
// wildcard::MatchSimple reads it) to the targets it reaches; `RulesMap` maps
// a concrete event name to its `Rules`. Wildcard names are expanded when
// rules are added, so a RulesMap never holds a wildcard key and events are
// matched under their concrete name.
//
// Every operation that returns a Rules or RulesMap returns maps and sets of
// its own that share nothing with the operands.
//
// Thread safety: none inside; the owner (the notification system)
// serialises access.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/event/name.h"
#include "pkg/event/target_id.h"

namespace vorex::event {

// The pattern of a filter: the prefix followed by "*" (unless it ends in
// one), then the suffix behind a "*" (unless it begins with one), with
// every "**" (scanned once from the left) made "*". Neither gives "".
std::string NewPattern(std::string_view prefix, std::string_view suffix);

class Rules {
public:
    // The pattern's set becomes its union with {id}.
    void Add(const std::string& pattern, const TargetID& id);
    // The union of the sets of every pattern that matches `objectName`.
    TargetIDSet Match(std::string_view objectName) const;
    Rules Clone() const { return *this; }
    // A clone in which each pattern of `other` maps to the union of both sets.
    Rules Union(const Rules& other) const;
    // Each pattern's set minus the other's set of that pattern; empty
    // results are left out.
    Rules Difference(const Rules& other) const;

    bool empty() const { return rules_.empty(); }
    const std::map<std::string, TargetIDSet>& patterns() const { return rules_; }

    friend bool operator==(const Rules&, const Rules&) = default;

private:
    std::map<std::string, TargetIDSet> rules_;
};

class RulesMap {
public:
    // For every name and every concrete name of its expansion, that name's
    // entry becomes its union with {pattern -> {id}}.
    void add(const std::vector<Name>& names, const std::string& pattern, const TargetID& id);
    RulesMap Clone() const { return *this; }
    // Each name of `other` gets the union of both maps' Rules.
    void Add(const RulesMap& other);
    // Each name of this map keeps its Rules minus the other's; a name whose
    // result is empty is deleted.
    void Remove(const RulesMap& other);
    // The targets that an event `name` on `objectName` reaches.
    TargetIDSet Match(Name name, std::string_view objectName) const;

    bool empty() const { return rules_.empty(); }
    const std::map<Name, Rules>& names() const { return rules_; }

    friend bool operator==(const RulesMap&, const RulesMap&) = default;

private:
    std::map<Name, Rules> rules_;
};

// A new map filled by RulesMap::add.
RulesMap NewRulesMap(const std::vector<Name>& names, const std::string& pattern, const TargetID& id);

}  // namespace vorex::event
