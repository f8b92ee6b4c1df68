/*
 * Stores typed condition values and sets of them, and converts both to and from JSON. Text is
 * parsed first and then handed to the FromJSON functions, where a set reads its elements through
 * Value. Writing runs the other way, through ToJSON and then a dump, with sets sorted first so
 * that the output does not depend on hash order. The Store functions keep the fields of unused
 * kinds at zero, which equality relies on.
 */
#include "pkg/policy/condition/value.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "pkg/policy/condition/func_internal.h"

namespace vorex::condition {
namespace {

// The raw text as its byte values: "[49 46 53]" for 1.5.
std::string bytesText(std::string_view raw) {
    std::vector<std::string> items;
    items.reserve(raw.size());
    // The unsigned type matters: where char is signed, bytes above 127 would print as negative
    // numbers.
    for (unsigned char c : raw) items.push_back(std::to_string(c));
    return listText(items);
}

// The bytes come from the value written out again in compact form, so spacing in the input is not
// shown. The replace handler keeps dump from throwing on invalid UTF-8.
Error unknownJSONData(const nlohmann::json& j) {
    return Error::New("unknown json data '" +
                      bytesText(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) + "'");
}

}  // namespace

std::string_view kindName(ValueKind k) {
    switch (k) {
        case ValueKind::Bool: return "bool";
        case ValueKind::Int: return "int";
        case ValueKind::String: return "string";
        case ValueKind::None: break;
    }
    return "invalid";
}

Value Value::NewBool(bool b) {
    Value v;
    v.StoreBool(b);
    return v;
}

Value Value::NewInt(int64_t i) {
    Value v;
    v.StoreInt(i);
    return v;
}

Value Value::NewString(std::string s) {
    Value v;
    v.StoreString(std::move(s));
    return v;
}

Result<bool> Value::GetBool() const {
    if (t_ != ValueKind::Bool) return Error::New("not a bool Value");
    return b_;
}

Result<int64_t> Value::GetInt() const {
    if (t_ != ValueKind::Int) return Error::New("not a int Value");
    return i_;
}

Result<std::string> Value::GetString() const {
    if (t_ != ValueKind::String) return Error::New("not a string Value");
    return s_;
}

// The reset comes first because equality compares all fields. Without it, a value that held 5 and
// then true would differ from NewBool(true).
void Value::StoreBool(bool b) {
    *this = Value();
    t_ = ValueKind::Bool;
    b_ = b;
}

void Value::StoreInt(int64_t i) {
    *this = Value();
    t_ = ValueKind::Int;
    i_ = i;
}

void Value::StoreString(std::string s) {
    *this = Value();
    t_ = ValueKind::String;
    s_ = std::move(s);
}

std::string Value::String() const {
    switch (t_) {
        case ValueKind::Bool: return b_ ? "true" : "false";
        case ValueKind::Int: return std::to_string(i_);
        case ValueKind::String: return s_;
        case ValueKind::None: break;
    }
    return "";
}

Result<nlohmann::json> Value::ToJSON() const {
    switch (t_) {
        case ValueKind::Bool: return nlohmann::json(b_);
        case ValueKind::Int: return nlohmann::json(i_);
        case ValueKind::String: return nlohmann::json(s_);
        case ValueKind::None: break;
    }
    // Only a value without a kind gets here, as the other kinds return above.
    return Error::New("unknown value kind " + std::string(kindName(t_)));
}

Result<std::string> Value::MarshalJSON() const {
    Result<nlohmann::json> j = ToJSON();
    if (!j.ok()) return j.err();
    return j->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Boolean first, then integer, then string: the first kind that fits wins.
Result<Value> Value::FromJSON(const nlohmann::json& j) {
    if (j.is_boolean()) return NewBool(j.get<bool>());
    // Null is stored as a plain false, so it is written back as false and equals one.
    if (j.is_null()) return NewBool(false);
    // The library counts unsigned numbers as integers too, so they are excluded here and get their
    // own range check below.
    if (j.is_number_integer() && !j.is_number_unsigned()) return NewInt(j.get<int64_t>());
    if (j.is_number_unsigned()) {
        const uint64_t u = j.get<uint64_t>();
        // 9223372036854775807 still fits; one more would not survive the cast and is refused.
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return NewInt(static_cast<int64_t>(u));
        return unknownJSONData(j);
    }
    if (j.is_string()) return NewString(j.get<std::string>());
    // Fractions, arrays and objects are refused, and so is 1.0, which the library holds as a
    // floating-point number.
    return unknownJSONData(j);
}

Error Value::UnmarshalJSON(std::string_view text) {
    Result<nlohmann::json> j = parseJSONText(text);
    if (!j.ok()) return j.err();
    Result<Value> v = FromJSON(*j);
    if (!v.ok()) return v.err();
    *this = std::move(*v);
    return {};
}

// Hashes the kind and the field in use only. Equal values therefore hash alike, as the unordered
// set requires, and the kind helps to separate 1 from "1".
size_t ValueHash::operator()(const Value& v) const {
    size_t h = std::hash<int>()(static_cast<int>(v.t_));
    switch (v.t_) {
        case ValueKind::Bool: return h ^ (v.b_ ? 0x9e3779b9u : 0);
        case ValueKind::Int: return h ^ (std::hash<int64_t>()(v.i_) << 1);
        case ValueKind::String: return h ^ (std::hash<std::string>()(v.s_) << 1);
        case ValueKind::None: break;
    }
    return h;
}

// Kinds follow their enum order: booleans, integers, strings. Integers compare as numbers, so 9
// precedes 10, which a text comparison would reverse; false precedes true by its text.
std::vector<Value> ValueSet::Sorted() const {
    std::vector<Value> out(values_.begin(), values_.end());
    std::sort(out.begin(), out.end(), [](const Value& a, const Value& b) {
        if (a.GetType() != b.GetType()) return a.GetType() < b.GetType();
        if (a.GetType() == ValueKind::Int) return *a.GetInt() < *b.GetInt();
        return a.String() < b.String();
    });
    return out;
}

Result<nlohmann::json> ValueSet::ToJSON() const {
    if (values_.empty()) return Error::New("invalid value set map[]");
    nlohmann::json arr = nlohmann::json::array();
    for (const Value& v : Sorted()) {
        Result<nlohmann::json> j = v.ToJSON();
        if (!j.ok()) return j.err();
        arr.push_back(std::move(*j));
    }
    return arr;
}

Result<std::string> ValueSet::MarshalJSON() const {
    Result<nlohmann::json> j = ToJSON();
    if (!j.ok()) return j.err();
    return j->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<ValueSet> ValueSet::FromJSON(const nlohmann::json& j) {
    // A single value is tried first. An array fails that attempt and goes on to the element loop,
    // while a fraction or an object ends in the error below.
    if (Result<Value> one = Value::FromJSON(j); one.ok()) return ValueSet{std::move(*one)};
    if (!j.is_array()) {
        return Error::New("json: cannot read " + std::string(j.type_name()) + " as a condition value set");
    }
    if (j.empty()) return Error::New("invalid value");
    ValueSet set;
    for (const nlohmann::json& e : j) {
        Result<Value> v = Value::FromJSON(e);
        if (!v.ok()) return v.err();
        // Tested before Add, which would silently drop a repeat. Equality goes by kind and
        // content, so [1, "1"] is accepted but [null, false] is a duplicate.
        if (set.Contains(*v)) return Error::New("duplicate value found '" + v->String() + "'");
        set.Add(std::move(*v));
    }
    return set;
}

Error ValueSet::UnmarshalJSON(std::string_view text) {
    Result<nlohmann::json> j = parseJSONText(text);
    if (!j.ok()) return j.err();
    Result<ValueSet> s = FromJSON(*j);
    if (!s.ok()) return s.err();
    *this = std::move(*s);
    return {};
}

}  // namespace vorex::condition
