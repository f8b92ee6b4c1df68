/*
 * Validates condition keys against the fixed lists, derives their short and variable forms, and
 * converts them to and from JSON. The Key constructor accepts any text, so outside input goes
 * through parseKey, which refuses what IsValid does not find.
 */
#include "pkg/policy/condition/key.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "pkg/policy/condition/func_internal.h"

namespace vorex::condition {

bool Key::IsValid() const {
    return std::find(conditionKeyList.begin(), conditionKeyList.end(), *this) != conditionKeyList.end();
}

// Gives the name under which request values are filed: "s3:prefix" becomes "prefix". Text with
// neither prefix comes back whole.
std::string Key::Name() const {
    if (HasPrefix(k_, "aws:")) return k_.substr(4);
    if (HasPrefix(k_, "s3:")) return k_.substr(3);
    return k_;
}

std::string Key::VarName() const {
    return "${" + k_ + "}";
}

Result<std::string> Key::MarshalJSON() const {
    if (!IsValid()) return Error::New("unknown key " + k_);
    return nlohmann::json(k_).dump();
}

// Assigns only after both the JSON and the key check succeed, which keeps the old key on failure.
Error Key::UnmarshalJSON(std::string_view text) {
    Result<std::string> str = parseJSONString(text, "a condition key");
    if (!str.ok()) return str.err();
    Result<Key> v = parseKey(*str);
    if (!v.ok()) return v.err();
    *this = *v;
    return {};
}

Result<Key> parseKey(std::string_view s) {
    Key k{std::string(s)};
    if (!k.IsValid()) return Error::New("invalid condition key '" + std::string(s) + "'");
    return k;
}

bool isCommonKey(const Key& k) {
    return std::find(commonKeyList.begin(), commonKeyList.end(), k) != commonKeyList.end();
}

KeySet KeySet::Difference(const KeySet& other) const {
    KeySet out;
    for (const Key& k : keys_) {
        if (!other.Contains(k)) out.Add(k);
    }
    return out;
}

std::vector<Key> KeySet::ToSlice() const {
    return {keys_.begin(), keys_.end()};
}

// The set is ordered, so equal sets print the same text whatever the order of insertion.
std::string KeySet::String() const {
    std::vector<std::string> items;
    items.reserve(keys_.size());
    for (const Key& k : keys_) items.push_back(k.String());
    return listText(items);
}

}  // namespace vorex::condition
