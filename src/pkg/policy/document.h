// The rules both policy languages share, written once over their record
// types: the evaluation order of statements, the document and statement
// JSON forms, and the version rule. Only .cpp files of the policy packages
// include this header.
//
// A policy type P has `ID`, `Version` and `Statements` and `isValid()`; a
// statement type S has `SID`, `Effect`, `Actions`, `Resources`,
// `Conditions`, `isValid()`, `IsAllowed(args)` and `FromJSON(j, strict)`.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "pkg/policy/effect.h"
#include "pkg/policy/json_reader.h"

namespace vorex::policy {

// "invalid version '%v'" unless "2012-10-17" or empty.
inline Error checkVersion(const std::string& version) {
    if (!version.empty() && version != DefaultVersion) return Error::New("invalid version '" + version + "'");
    return {};
}

// "unsupported condition keys '%v' used for action '%v'" when the block uses
// keys that `allowed` lacks.
inline Error checkConditionKeys(const condition::KeySet& used, const condition::KeySet& allowed,
                                const std::string& action) {
    condition::KeySet unsupported = used.Difference(allowed);
    if (unsupported.IsEmpty()) return {};
    return Error::New("unsupported condition keys '" + unsupported.String() + "' used for action '" + action + "'");
}

// The six members of an authorisation question both languages share.
template <class A>
JSON writeArgs(const A& args) {
    JSON conditions = JSON::object();
    for (const auto& [name, values] : args.ConditionValues) conditions[name] = values;
    JSON out = JSON::object();
    out["account"] = args.AccountName;
    out["action"] = args.Action.String();
    out["bucket"] = args.BucketName;
    out["conditions"] = std::move(conditions);
    out["owner"] = args.IsOwner;
    out["object"] = args.ObjectName;
    return out;
}

// Deny statements first: one that matches refuses, even the owner. Then
// the owner is allowed; then any matching Allow statement allows.
template <class S, class A>
bool statementsAllow(const std::vector<S>& statements, const A& args) {
    for (const S& s : statements) {
        if (s.Effect == Deny && !s.IsAllowed(args)) return false;
    }
    if (args.IsOwner) return true;
    for (const S& s : statements) {
        if (s.Effect == Allow && s.IsAllowed(args)) return true;
    }
    return false;
}

// An action of either language: "invalid action '%v'" unless IsValid.
template <class A>
Result<A> parseActionText(const std::string& s) {
    A a(s);
    if (!a.IsValid()) return Error::New("invalid action '" + s + "'");
    return a;
}

template <class A>
Result<JSON> writeAction(const A& a) {
    if (!a.IsValid()) return Error::New("invalid action '" + a.String() + "'");
    return JSON(a.String());
}

template <class A>
Result<A> readAction(const JSON& j) {
    Result<std::string> s = readText(j, "Action");
    if (!s.ok()) return s.err();
    return parseActionText<A>(*s);
}

// An action or resource set as an array of its members' JSON forms;
// `emptyMessage` when it has none.
template <class Set>
Result<JSON> writeSet(const Set& set, std::string_view emptyMessage) {
    if (set.IsEmpty()) return Error::New(std::string(emptyMessage));
    JSON out = JSON::array();
    for (const auto& item : set) {
        Result<JSON> j = item.ToJSON();
        if (!j.ok()) return j.err();
        out.push_back(std::move(*j));
    }
    return out;
}

// An action set: one text or an array of texts, parsed in ascending order,
// each a valid action ("unsupported action '%v'"); "empty action set" for none.
template <class Set, class ActionType>
Result<Set> readActionSet(const JSON& j) {
    Result<std::set<std::string>> texts = readTextSet(j, "ActionSet");
    if (!texts.ok()) return texts.err();
    if (texts->empty()) return Error::New("empty action set");
    Set out;
    for (const std::string& s : *texts) {
        ActionType a(s);
        if (!a.IsValid()) return Error::New("unsupported action '" + s + "'");
        out.Add(std::move(a));
    }
    return out;
}

// A resource set: one text or an array of texts, parsed in ascending order
// by `parse`; none is accepted (statement validity refuses it).
template <class Set, class Parse>
Result<Set> readResourceSet(const JSON& j, Parse parse) {
    Result<std::set<std::string>> texts = readTextSet(j, "ResourceSet");
    if (!texts.ok()) return texts.err();
    Set out;
    for (const std::string& s : *texts) {
        auto r = parse(s);
        if (!r.ok()) return r.err();
        out.Add(std::move(*r));
    }
    return out;
}

// One of the members every statement has ("Sid", "Effect", "Action",
// "Resource", "Condition"), read into `s`.
template <class S>
Error readStatementMember(std::string_view name, const JSON& v, S& s) {
    if (name == "Sid") {
        Result<ID> sid = ID::FromJSON(v);
        if (!sid.ok()) return sid.err();
        s.SID = std::move(*sid);
    } else if (name == "Effect") {
        Result<Effect> e = Effect::FromJSON(v);
        if (!e.ok()) return e.err();
        s.Effect = std::move(*e);
    } else if (name == "Action") {
        auto a = decltype(s.Actions)::FromJSON(v);
        if (!a.ok()) return a.err();
        s.Actions = std::move(*a);
    } else if (name == "Resource") {
        auto r = decltype(s.Resources)::FromJSON(v);
        if (!r.ok()) return r.err();
        s.Resources = std::move(*r);
    } else if (name == "Condition") {
        Result<condition::Functions> c = readConditions(v);
        if (!c.ok()) return c.err();
        s.Conditions = std::move(*c);
    }
    return {};
}

// The statement's JSON form after isValid; `principal` writes the members
// that stand between "Effect" and "Action" (none in the identity language).
template <class S>
Result<JSON> writeStatement(const S& s, const std::function<Error(JSON&)>& principal) {
    if (Error err = s.isValid()) return err;
    JSON out = JSON::object();
    if (!s.SID.empty()) {
        Result<JSON> sid = s.SID.ToJSON();
        if (!sid.ok()) return sid.err();
        out["Sid"] = std::move(*sid);
    }
    Result<JSON> effect = s.Effect.ToJSON();
    if (!effect.ok()) return effect.err();
    out["Effect"] = std::move(*effect);
    if (principal) {
        if (Error err = principal(out)) return err;
    }
    Result<JSON> actions = s.Actions.ToJSON();
    if (!actions.ok()) return actions.err();
    out["Action"] = std::move(*actions);
    Result<JSON> resources = s.Resources.ToJSON();
    if (!resources.ok()) return resources.err();
    out["Resource"] = std::move(*resources);
    if (!s.Conditions.empty()) {
        Result<JSON> conditions = writeConditions(s.Conditions);
        if (!conditions.ok()) return conditions.err();
        out["Condition"] = std::move(*conditions);
    }
    return out;
}

// A document: "ID", "Version" and "Statement" read in document order, each
// statement checked as it is read, then the document's isValid.
template <class P, class S>
Result<P> readDocument(const JSON& j, bool strict) {
    P p;
    Error err = readObject(j, "Policy", {"ID", "Version", "Statement"}, strict,
                           [&](std::string_view name, const JSON& v) -> Error {
                               if (name == "ID") {
                                   Result<ID> id = ID::FromJSON(v);
                                   if (!id.ok()) return id.err();
                                   p.ID = std::move(*id);
                                   return {};
                               }
                               if (name == "Version") {
                                   Result<std::string> version = readText(v, "Policy.Version");
                                   if (!version.ok()) return version.err();
                                   p.Version = std::move(*version);
                                   return {};
                               }
                               if (!v.is_null() && !v.is_array()) return jsonTypeError(v, "Policy.Statement");
                               p.Statements.clear();
                               if (v.is_null()) return {};
                               for (const JSON& item : v) {
                                   Result<S> s = S::FromJSON(item, strict);
                                   if (!s.ok()) return s.err();
                                   p.Statements.push_back(std::move(*s));
                               }
                               return {};
                           });
    if (err) return err;
    if (Error invalid = p.isValid()) return invalid;
    return p;
}

// The document after isValid: "ID" left out when empty, "Version" always.
template <class P>
Result<JSON> writeDocument(const P& p) {
    if (Error err = p.isValid()) return err;
    JSON out = JSON::object();
    if (!p.ID.empty()) {
        Result<JSON> id = p.ID.ToJSON();
        if (!id.ok()) return id.err();
        out["ID"] = std::move(*id);
    }
    out["Version"] = p.Version;
    JSON statements = JSON::array();
    for (const auto& s : p.Statements) {
        Result<JSON> item = s.ToJSON();
        if (!item.ok()) return item.err();
        statements.push_back(std::move(*item));
    }
    out["Statement"] = std::move(statements);
    return out;
}

// The first JSON value of `text` read as a document.
template <class P, class S>
Result<P> parseDocument(std::string_view text, bool strict) {
    Result<JSON> j = parseFirstJSONValue(text);
    if (!j.ok()) return j.err();
    return readDocument<P, S>(*j, strict);
}

// The lenient reading into `p`, which is left unchanged on error.
template <class P, class S>
Error unmarshalDocument(std::string_view text, P& p) {
    Result<P> read = parseDocument<P, S>(text, /*strict=*/false);
    if (!read.ok()) return read.err();
    p = std::move(*read);
    return {};
}

template <class P>
Result<std::string> marshalDocument(const P& p) {
    Result<JSON> j = writeDocument(p);
    if (!j.ok()) return j.err();
    return DumpJSON(*j);
}

}  // namespace vorex::policy
