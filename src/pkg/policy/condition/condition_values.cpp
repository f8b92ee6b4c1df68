#include "pkg/policy/condition/condition_values.h"

#include <array>

#include "base/http/header.h"
#include "base/strings.h"

namespace vorex::condition {
namespace {

// Where each key is looked up, worked out once: the canonical header form
// first (empty for the common keys), then the plain name.
struct LookupNames {
    Key key;
    std::string header;
    std::string name;
};

const std::array<LookupNames, 18>& lookupTable() {
    static const std::array<LookupNames, 18> table = [] {
        std::array<LookupNames, 18> t;
        for (size_t i = 0; i < conditionKeyList.size(); i++) {
            const Key& k = conditionKeyList[i];
            t[i].key = k;
            t[i].name = k.Name();
            if (!isCommonKey(k)) t[i].header = http::CanonicalHeaderKey(t[i].name);
        }
        return t;
    }();
    return table;
}

std::span<const std::string> entry(const ConditionValues& values, std::string_view name) {
    auto it = values.find(name);
    if (it == values.end()) return {};
    return it->second;
}

}  // namespace

std::span<const std::string> lookupValues(const Key& key, const ConditionValues& values) {
    for (const LookupNames& n : lookupTable()) {
        if (n.key != key) continue;
        if (!n.header.empty()) {
            if (auto it = values.find(n.header); it != values.end()) return it->second;
        }
        return entry(values, n.name);
    }
    // Not one of the 18 keys: the "s3:" rule on the fly.
    const std::string name = key.Name();
    if (auto it = values.find(http::CanonicalHeaderKey(name)); it != values.end()) return it->second;
    return entry(values, name);
}

std::string substitute(std::string_view policyValue, const ConditionValues& values) {
    std::string out(policyValue);
    // Only ${...} texts can change, so most values are returned as they are.
    if (!Contains(out, "${")) return out;
    static const std::array<std::pair<std::string, std::string>, 9> vars = [] {
        std::array<std::pair<std::string, std::string>, 9> v;
        for (size_t i = 0; i < commonKeyList.size(); i++) v[i] = {commonKeyList[i].Name(), commonKeyList[i].VarName()};
        return v;
    }();
    for (const auto& [name, var] : vars) {
        std::span<const std::string> v = entry(values, name);
        // An entry without strings is treated as absent.
        if (v.empty() || v.front().empty()) continue;
        if (Contains(out, var)) out = ReplaceAll(out, var, v.front());
    }
    return out;
}

std::function<std::string(const std::string&)> substFuncFromValues(const ConditionValues& values) {
    return [&values](const std::string& s) { return substitute(s, values); };
}

BucketAndObject path2BucketAndObject(std::string_view path) {
    if (HasPrefix(path, "/")) path.remove_prefix(1);
    CutResult c = Cut(path, "/");
    return {std::string(c.before), std::string(c.after)};
}

}  // namespace vorex::condition
