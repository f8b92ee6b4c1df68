// StringSet: a set of distinct texts with sorted output.
//
// Membership, insertion and removal are hash lookups; every ordered output
// (ToSlice, MarshalJSON, String) is sorted byte-wise on each call, so texts
// built from a set never depend on insertion order.
//
// Thread safety: none inside. A set that is only read may be shared by many
// threads; a set that is being changed belongs to one.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"

namespace vorex::set {

class StringSet {
public:
    StringSet() = default;
    StringSet(std::initializer_list<std::string> items) : items_(items) {}

    std::vector<std::string> ToSlice() const;
    bool IsEmpty() const { return items_.empty(); }
    size_t Size() const { return items_.size(); }
    void Add(std::string s) { items_.insert(std::move(s)); }
    void Remove(const std::string& s) { items_.erase(s); }
    bool Contains(const std::string& s) const { return items_.count(s) != 0; }

    // The members for which match(member, pattern) is true.
    StringSet FuncMatch(const std::function<bool(const std::string&, const std::string&)>& match,
                        const std::string& pattern) const;
    // The results of fn over all members (equal results collapse).
    StringSet ApplyFunc(const std::function<std::string(const std::string&)>& fn) const;

    bool Equals(const StringSet& other) const;
    StringSet Intersection(const StringSet& other) const;
    StringSet Difference(const StringSet& other) const;
    StringSet Union(const StringSet& other) const;

    // The JSON array of the sorted members; an empty set gives [].
    std::string MarshalJSON() const;
    // Accepts an array of strings (null counts as empty) or one string. On any
    // other input the set is left unchanged and the error is returned.
    [[nodiscard]] Error UnmarshalJSON(std::string_view text);

    // "[a b c]"; "[]" when empty.
    std::string String() const;

    // Unordered access, for callers that only iterate.
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

private:
    std::unordered_set<std::string> items_;
};

inline StringSet NewStringSet() {
    return StringSet();
}

template <class... Texts>
StringSet CreateStringSet(Texts&&... texts) {
    StringSet s;
    (s.Add(std::string(std::forward<Texts>(texts))), ...);
    return s;
}
StringSet CreateStringSet(const std::vector<std::string>& texts);

inline StringSet CopyStringSet(const StringSet& s) {
    return s;
}

}  // namespace vorex::set
