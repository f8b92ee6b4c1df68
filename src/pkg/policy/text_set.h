// TextSet: the ordered set behind the action and resource sets of both
// policy languages. Members print through their String(), so every text made
// from a set is sorted and never depends on insertion order.
//
// Thread safety: a set that is only read may be shared.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"

namespace vorex::policy {

template <class T>
class TextSet {
public:
    TextSet() = default;
    TextSet(std::initializer_list<T> items) : items_(items) {}
    explicit TextSet(const std::vector<T>& items) : items_(items.begin(), items.end()) {}

    void Add(T item) { items_.insert(std::move(item)); }
    bool Contains(const T& item) const { return items_.count(item) != 0; }
    size_t Size() const { return items_.size(); }
    bool IsEmpty() const { return items_.empty(); }

    // Members of both sets.
    TextSet Intersection(const TextSet& other) const {
        TextSet out;
        for (const T& item : items_) {
            if (other.Contains(item)) out.items_.insert(item);
        }
        return out;
    }

    std::vector<T> ToSlice() const { return std::vector<T>(items_.begin(), items_.end()); }

    // "[a b c]", the texts sorted.
    std::string String() const {
        std::vector<std::string> texts;
        texts.reserve(items_.size());
        for (const T& item : items_) texts.push_back(item.String());
        std::sort(texts.begin(), texts.end());
        return listText(texts);
    }

    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

    friend bool operator==(const TextSet&, const TextSet&) = default;

protected:
    std::set<T> items_;
};

}  // namespace vorex::policy
