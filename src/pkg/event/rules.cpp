/*
 * Builds object-name patterns and keeps the two-level lookup from event name to pattern to target
 * set. RulesMap does its work by delegating to Rules for each name: adding merges sets, removing
 * subtracts them, and matching finds the name first and then tests its patterns in turn. Set union
 * makes repeated additions harmless, and emptied entries are dropped on removal.
 */
#include "pkg/event/rules.h"

#include "base/strings.h"
#include "pkg/wildcard/wildcard.h"

namespace vorex::event {

std::string NewPattern(std::string_view prefix, std::string_view suffix) {
    std::string pattern(prefix);
    if (!prefix.empty() && !HasSuffix(prefix, "*")) pattern += '*';
    if (!suffix.empty()) {
        if (!HasPrefix(suffix, "*")) pattern += '*';
        pattern += suffix;
    }
    return ReplaceAll(pattern, "**", "*");
}

void Rules::Add(const std::string& pattern, const TargetID& id) { rules_[pattern].add(id); }

TargetIDSet Rules::Match(std::string_view objectName) const {
    TargetIDSet out;
    for (const auto& [pattern, ids] : rules_) {
        if (wildcard::MatchSimple(pattern, objectName)) out = out.Union(ids);
    }
    return out;
}

Rules Rules::Union(const Rules& other) const {
    Rules out = *this;
    // Indexing creates an empty set for a pattern this side lacks, so the union then equals the
    // other's set.
    for (const auto& [pattern, ids] : other.rules_) out.rules_[pattern] = out.rules_[pattern].Union(ids);
    return out;
}

Rules Rules::Difference(const Rules& other) const {
    Rules out;
    for (const auto& [pattern, ids] : rules_) {
        auto it = other.rules_.find(pattern);
        TargetIDSet rest = it == other.rules_.end() ? ids : ids.Difference(it->second);
        // Leaving empty sets out lets RulesMap::Remove recognise a used-up name by empty().
        if (!rest.empty()) out.rules_.emplace(pattern, std::move(rest));
    }
    return out;
}

void RulesMap::add(const std::vector<Name>& names, const std::string& pattern, const TargetID& id) {
    Rules r;
    r.Add(pattern, id);
    for (Name n : names) {
        for (Name concrete : n.Expand()) rules_[concrete] = rules_[concrete].Union(r);
    }
}

void RulesMap::Add(const RulesMap& other) {
    for (const auto& [name, r] : other.rules_) rules_[name] = r.Union(rules_[name]);
}

void RulesMap::Remove(const RulesMap& other) {
    for (auto it = rules_.begin(); it != rules_.end();) {
        auto o = other.rules_.find(it->first);
        Rules rest = o == other.rules_.end() ? it->second : it->second.Difference(o->second);
        if (rest.empty()) {
            // erase returns the next entry, so only the other branch advances the iterator.
            it = rules_.erase(it);
        } else {
            it->second = std::move(rest);
            ++it;
        }
    }
}

TargetIDSet RulesMap::Match(Name name, std::string_view objectName) const {
    auto it = rules_.find(name);
    return it == rules_.end() ? TargetIDSet{} : it->second.Match(objectName);
}

RulesMap NewRulesMap(const std::vector<Name>& names, const std::string& pattern, const TargetID& id) {
    RulesMap m;
    m.add(names, pattern, id);
    return m;
}

}  // namespace vorex::event
