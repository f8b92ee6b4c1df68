// Condition values: one typed value (boolean, integer or string) and sets of
// them, with the JSON forms policies are written in.
//
// Two values are equal only when kind and content are equal: the string 1
// and the integer 1 differ, and so do the string true and the boolean true.
//
// Thread safety: value types; a set that is only read may be shared.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace vorex::condition {

enum class ValueKind { None, Bool, Int, String };

// "bool", "int", "string"; "invalid" for a value without a kind.
std::string_view kindName(ValueKind k);

class Value {
public:
    Value() = default;
    static Value NewBool(bool b);
    static Value NewInt(int64_t i);
    static Value NewString(std::string s);

    // The value of the kind, or "not a bool Value" (int, string) when the kind differs.
    Result<bool> GetBool() const;
    Result<int64_t> GetInt() const;
    Result<std::string> GetString() const;
    ValueKind GetType() const { return t_; }

    // Set the kind and its field; the other fields become zero.
    void StoreBool(bool b);
    void StoreInt(int64_t i);
    void StoreString(std::string s);

    // "true"/"false", the decimal integer, the string itself; "" without a kind.
    std::string String() const;

    // The JSON text; "unknown value kind %v" for a value without a kind.
    Result<std::string> MarshalJSON() const;
    // true/false, null (false), an integer in 64 signed bits, or a string;
    // anything else is "unknown json data '%v'" with the raw bytes. On error
    // the value is left unchanged.
    [[nodiscard]] Error UnmarshalJSON(std::string_view text);

    // The same over parsed JSON.
    static Result<Value> FromJSON(const nlohmann::json& j);
    Result<nlohmann::json> ToJSON() const;

    friend bool operator==(const Value&, const Value&) = default;

private:
    ValueKind t_ = ValueKind::None;
    std::string s_;
    int64_t i_ = 0;
    bool b_ = false;

    friend struct ValueHash;
};

struct ValueHash {
    size_t operator()(const Value& v) const;
};

class ValueSet {
public:
    ValueSet() = default;
    ValueSet(std::initializer_list<Value> values) : values_(values) {}

    void Add(Value v) { values_.insert(std::move(v)); }
    size_t Size() const { return values_.size(); }
    bool IsEmpty() const { return values_.empty(); }
    bool Contains(const Value& v) const { return values_.count(v) != 0; }

    // Always a JSON array; "invalid value set map[]" for an empty set.
    Result<std::string> MarshalJSON() const;
    // One value, or an array of distinct values (see Value::UnmarshalJSON):
    // "invalid value" for an empty array, "duplicate value found '%v'" for a
    // repeated one. On error the set is left unchanged.
    [[nodiscard]] Error UnmarshalJSON(std::string_view text);

    static Result<ValueSet> FromJSON(const nlohmann::json& j);
    Result<nlohmann::json> ToJSON() const;

    // The values in a stable order (kind, then content), for output.
    std::vector<Value> Sorted() const;

    auto begin() const { return values_.begin(); }
    auto end() const { return values_.end(); }

    friend bool operator==(const ValueSet&, const ValueSet&) = default;

private:
    std::unordered_set<Value, ValueHash> values_;
};

inline ValueSet NewValueSet(std::initializer_list<Value> values) {
    return ValueSet(values);
}

}  // namespace vorex::condition
