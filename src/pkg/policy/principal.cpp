/*
 * Matches account names against a statement's principal patterns and converts those patterns to
 * and from JSON. An empty set can be read without error but matches nobody. Statement::isValid
 * later refuses it, and ToJSON will not write it.
 */
#include "pkg/policy/principal.h"

#include <nlohmann/json.hpp>

#include "pkg/policy/json_reader.h"
#include "pkg/wildcard/wildcard.h"

namespace vorex::policy {

Principal NewPrincipal(std::initializer_list<std::string> patterns) {
    Principal p;
    for (const std::string& s : patterns) p.AWS.Add(s);
    return p;
}

bool Principal::Match(std::string_view accountName) const {
    for (const std::string& pattern : AWS) {
        if (wildcard::MatchSimple(pattern, accountName)) return true;
    }
    return false;
}

Result<JSON> Principal::ToJSON() const {
    if (!IsValid()) return Error::New("invalid principal " + String());
    JSON aws = JSON::array();
    for (std::string& s : AWS.ToSlice()) aws.push_back(std::move(s));
    JSON out = JSON::object();
    out["AWS"] = std::move(aws);
    return out;
}

Result<Principal> Principal::FromJSON(const JSON& j, bool strict) {
    Principal p;
    if (j.is_string()) {
        const std::string& s = j.get_ref<const std::string&>();
        // As a bare text only "*" is accepted; an account name has to stand inside the "AWS"
        // member.
        if (s != "*") return Error::New("invalid principal '" + s + "'");
        p.AWS.Add("*");
        return p;
    }
    Error err = readObject(j, "Principal", {"AWS"}, strict, [&](std::string_view, const JSON& v) -> Error {
        Result<std::set<std::string>> patterns = readTextSet(v, "Principal.AWS");
        if (!patterns.ok()) return patterns.err();
        // Starts afresh on each call, so members differing in case do not add up:
        // {"AWS":"a","aws":"b"} leaves only "b".
        p.AWS = set::StringSet();
        for (const std::string& s : *patterns) p.AWS.Add(s);
        return {};
    });
    if (err) return err;
    return p;
}

}  // namespace vorex::policy
