/*
 * Reads a statement's condition block from JSON into a list of operators, evaluates that list
 * against a request's values, and writes it back as JSON or bytes. Incoming text passes the depth
 * check in parseJSONText, then FromJSON checks its shape, resolves each operator name and key, and
 * calls the constructor found in the operator table. Both evaluation methods and the writers only
 * read the finished list. The byte form wraps the JSON text, so both formats share one parser and
 * one set of checks.
 */
#include "pkg/policy/condition/func.h"

#include <algorithm>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "pkg/policy/condition/func_internal.h"

namespace vorex::condition {
namespace {

// A condition block nests three levels (operators, keys, value arrays);
// anything much deeper is refused before it is parsed or printed.
constexpr size_t kMaxConditionDepth = 32;

struct Constructors {
    name n;
    Constructor make;
};

// Built on the first call and shared afterwards. A new operator needs a row here and a larger
// array count; without a row, FromJSON refuses its name as not handled.
const std::array<Constructors, 11>& operatorConstructors() {
    static const std::array<Constructors, 11> table{{
        {stringEquals, newStringEqualsFunc},
        {stringNotEquals, newStringNotEqualsFunc},
        {stringEqualsIgnoreCase, newStringEqualsIgnoreCaseFunc},
        {stringNotEqualsIgnoreCase, newStringNotEqualsIgnoreCaseFunc},
        {binaryEquals, newBinaryEqualsFunc},
        {stringLike, newStringLikeFunc},
        {stringNotLike, newStringNotLikeFunc},
        {ipAddress, newIPAddressFunc},
        {notIPAddress, newNotIPAddressFunc},
        {null, newNullFunc},
        {boolean, newBooleanFunc},
    }};
    return table;
}

// Names the JSON type that was found: an array in place of the block gives "json: cannot read
// array as a condition block".
Error shapeError(const nlohmann::json& j, std::string_view what) {
    return Error::New("json: cannot read " + std::string(j.type_name()) + " as " + std::string(what));
}

}  // namespace

Result<nlohmann::json> parseJSONText(std::string_view text) {
    if (JSONTooDeep(text, kMaxConditionDepth)) return Error::New("json: nesting too deep for a condition");
    // The parser reports failure by throwing; catching here lets callers deal with a Result alone.
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {  // syntax, and numbers out of every range (1E400)
        return Error::New(std::string("json: ") + e.what());
    }
}

Result<std::string> parseJSONString(std::string_view text, std::string_view what) {
    Result<nlohmann::json> j = parseJSONText(text);
    if (!j.ok()) return j.err();
    if (!j->is_string()) return shapeError(*j, what);
    return j->get<std::string>();
}

Constructor operatorConstructor(const name& n) {
    for (const Constructors& c : operatorConstructors()) {
        if (c.n == n) return c.make;
    }
    return nullptr;
}

bool Functions::Evaluate(const ConditionValues& values) const {
    return std::all_of(fns_.begin(), fns_.end(), [&](const FunctionPtr& f) { return f->evaluate(values); });
}

// Differs from Evaluate only for operators that override undecided. If an IpAddress operator meets
// a request value that is no address, Evaluate gives false while this treats that operator as
// holding. Another operator that plainly fails still makes the whole block false.
bool Functions::EvaluateToDeny(const ConditionValues& values) const {
    return std::all_of(fns_.begin(), fns_.end(),
                       [&](const FunctionPtr& f) { return f->undecided(values) || f->evaluate(values); });
}

KeySet Functions::Keys() const {
    KeySet keys;
    for (const FunctionPtr& f : fns_) keys.Add(f->key());
    return keys;
}

// Operators sharing a name are merged under one member: StringEquals on s3:prefix and StringEquals
// on s3:delimiter become a single "StringEquals" object with two keys.
Result<nlohmann::json> Functions::ToJSON() const {
    nlohmann::json out = nlohmann::json::object();
    for (const FunctionPtr& f : fns_) {
        const condition::name n = f->name();
        if (!n.IsValid()) return Error::New("invalid name " + n.String());
        std::map<Key, ValueSet> m = f->toMap();
        auto it = out.find(n.String());
        if (m.empty()) {
            // Null is written only when the name has no member yet, so values already added by an
            // earlier operator of that name survive.
            if (it == out.end()) out[n.String()] = nullptr;
            continue;
        }
        // A member left null by an operator without a map becomes an object
        // once a later operator of the same name has values to add.
        nlohmann::json& member = out[n.String()];
        if (member.is_null()) member = nlohmann::json::object();
        for (const auto& [k, vs] : m) {
            Result<nlohmann::json> j = vs.ToJSON();
            if (!j.ok()) return j.err();
            member[k.String()] = std::move(*j);
        }
    }
    return out;
}

Result<std::string> Functions::MarshalJSON() const {
    Result<nlohmann::json> j = ToJSON();
    if (!j.ok()) return j.err();
    // With the replace handler, bytes that are not valid UTF-8 are written as the replacement
    // character; the default handler would throw from here.
    return j->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Functions> Functions::FromJSON(const nlohmann::json& j) {
    if (!j.is_null() && !j.is_object()) return shapeError(j, "a condition block");
    // The whole shape, value sets included, is read before any name or key
    // is looked at, so value-set errors come first.
    struct Member {
        std::string op;
        std::vector<std::pair<std::string, ValueSet>> keys;
    };
    std::vector<Member> members;
    if (j.is_object()) {
        for (const auto& [op, keysJSON] : j.items()) {
            Member m{op, {}};
            // Null is accepted as "no keys", matching the null that ToJSON writes for an operator
            // without a map.
            if (!keysJSON.is_null() && !keysJSON.is_object()) return shapeError(keysJSON, "condition keys");
            if (keysJSON.is_object()) {
                for (const auto& [k, vsJSON] : keysJSON.items()) {
                    Result<ValueSet> vs = ValueSet::FromJSON(vsJSON);
                    if (!vs.ok()) return vs.err();
                    m.keys.emplace_back(k, std::move(*vs));
                }
            }
            members.push_back(std::move(m));
        }
    }
    // Counts operator names, not built operators: {"StringEquals": {}} passes this check and
    // yields a block of size 0, though its name is still validated below.
    if (members.empty()) return Error::New("condition must not be empty");

    std::vector<FunctionPtr> fns;
    // A JSON object iterates in ascending key order, so operators are built, and later asked, by
    // name and then key, whatever order the policy text used.
    for (const Member& m : members) {
        Result<condition::name> n = parseName(m.op);
        if (!n.ok()) return n.err();
        for (const auto& [k, vs] : m.keys) {
            Result<Key> key = parseKey(k);
            if (!key.ok()) return key.err();
            Constructor make = operatorConstructor(*n);
            // Guards against a name that parseName accepts but the table lacks; calling the null
            // pointer would crash.
            if (!make) return Error::New("condition " + n->String() + " is not handled");
            Result<FunctionPtr> f = make(*key, vs);
            if (!f.ok()) return f.err();
            fns.push_back(std::move(*f));
        }
    }
    return Functions(std::move(fns));
}

Error Functions::UnmarshalJSON(std::string_view text) {
    Result<nlohmann::json> j = parseJSONText(text);
    if (!j.ok()) return j.err();
    // Built in a local and moved in only on success, so a failed read cannot disturb the current
    // operators.
    Result<Functions> fns = FromJSON(*j);
    if (!fns.ok()) return fns.err();
    *this = std::move(*fns);
    return {};
}

std::string Functions::String() const {
    std::vector<std::string> texts;
    texts.reserve(fns_.size());
    for (const FunctionPtr& f : fns_) texts.push_back(f->String());
    std::sort(texts.begin(), texts.end());
    return listText(texts);
}

Result<std::vector<uint8_t>> Functions::GobEncode() const {
    // An empty block would marshal to {}, which FromJSON refuses as empty; sending no bytes is
    // what lets it make the round trip.
    if (fns_.empty()) return std::vector<uint8_t>{};
    Result<std::string> text = MarshalJSON();
    if (!text.ok()) return text.err();
    return std::vector<uint8_t>(text->begin(), text->end());
}

Error Functions::GobDecode(std::span<const uint8_t> data) {
    if (data.empty()) {
        fns_.clear();
        return {};
    }
    // The view borrows the caller's bytes without copying, so they must stay valid until parsing
    // returns.
    return UnmarshalJSON(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

}  // namespace vorex::condition
