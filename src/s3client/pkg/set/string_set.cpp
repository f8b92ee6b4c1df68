/*
 * Builds, combines and serialises sets held as one hash set of distinct strings. The combining
 * methods are const and fill a separate result through Add, which collapses duplicates, so both
 * operands keep their members. Text output goes through ToSlice for its order, while UnmarshalJSON
 * is the one method here that replaces the members of an existing set.
 */
#include "s3client/pkg/set/string_set.h"

#include "base/json_detail.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace vorex::set {

StringSet CreateStringSet(const std::vector<std::string>& texts) {
    StringSet s;
    for (const auto& t : texts) s.Add(t);
    return s;
}

// Sorts a copy, so the hash set and iterators into it are untouched; each call costs a full copy
// and sort.
std::vector<std::string> StringSet::ToSlice() const {
    std::vector<std::string> out(items_.begin(), items_.end());
    std::sort(out.begin(), out.end());
    return out;
}

StringSet StringSet::FuncMatch(const std::function<bool(const std::string&, const std::string&)>& match,
                               const std::string& pattern) const {
    StringSet out;
    for (const auto& m : items_) {
        if (match(m, pattern)) out.Add(m);
    }
    return out;
}

StringSet StringSet::ApplyFunc(const std::function<std::string(const std::string&)>& fn) const {
    StringSet out;
    for (const auto& m : items_) out.Add(fn(m));
    return out;
}

bool StringSet::Equals(const StringSet& other) const {
    // Members are distinct, so equal sizes plus one-way containment prove equality: {a,b} and
    // {b,c} pass the size test, then fail on a.
    if (items_.size() != other.items_.size()) return false;
    return std::all_of(items_.begin(), items_.end(), [&](const std::string& m) { return other.Contains(m); });
}

StringSet StringSet::Intersection(const StringSet& other) const {
    StringSet out;
    for (const auto& m : items_) {
        if (other.Contains(m)) out.Add(m);
    }
    return out;
}

// Not symmetric: {a,b} minus {b,c} gives {a}, the reverse gives {c}.
StringSet StringSet::Difference(const StringSet& other) const {
    StringSet out;
    for (const auto& m : items_) {
        if (!other.Contains(m)) out.Add(m);
    }
    return out;
}

StringSet StringSet::Union(const StringSet& other) const {
    StringSet out = *this;
    for (const auto& m : other.items_) out.Add(m);
    return out;
}

std::string StringSet::MarshalJSON() const {
    nlohmann::json arr = nlohmann::json::array();
    for (auto& m : ToSlice()) arr.push_back(std::move(m));
    return arr.dump();
}

Error StringSet::UnmarshalJSON(std::string_view text) {
    nlohmann::json j = ParseJSON(text);
    if (j.is_discarded()) return Error::New("invalid JSON text for a set of strings");
    if (j.is_null()) {
        items_.clear();
        return Error();
    }
    if (j.is_array()) {
        // An empty array passes all_of and gives an empty set; [1,"a"] fails it and falls through
        // to the final error, which names the type "array".
        bool allStrings =
            std::all_of(j.begin(), j.end(), [](const nlohmann::json& e) { return e.is_string(); });
        if (allStrings) {
            // Filled aside and moved in only when complete, so the old members stay until the new
            // ones are ready.
            std::unordered_set<std::string> next;
            for (const auto& e : j) next.insert(e.get<std::string>());
            items_ = std::move(next);
            return Error();
        }
    }
    if (j.is_string()) {
        items_ = {j.get<std::string>()};
        return Error();
    }
    return Error::New("cannot unmarshal " + std::string(j.type_name()) + " into a set of strings");
}

std::string StringSet::String() const {
    std::string out = "[";
    bool first = true;
    // Members are not quoted, so {"a b"} and {"a","b"} both print as [a b]; the text cannot be
    // parsed back.
    for (const auto& m : ToSlice()) {
        if (!first) out += ' ';
        out += m;
        first = false;
    }
    out += ']';
    return out;
}

}  // namespace vorex::set
