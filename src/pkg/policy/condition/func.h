// Condition operators and the condition block of a policy statement.
//
// A `Function` compares the request values of one condition key with the
// values written in the policy; a `Functions` block holds when every one of
// its operators holds. Operators are immutable once built, so one parsed
// policy is evaluated by any number of request tasks at once.
//
// Construction validates the policy values and either builds the whole
// operator or returns the error; nothing is half-built. Evaluation has no
// error result: a key the request lacks simply has no values.
//
// Thread safety: operators and blocks are immutable values; share freely.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "pkg/net/ip_net.h"
#include "pkg/policy/condition/condition_values.h"
#include "pkg/policy/condition/key.h"
#include "pkg/policy/condition/name.h"
#include "pkg/policy/condition/value.h"

namespace vorex::condition {

class Function {
public:
    virtual ~Function() = default;

    // name:key:values, with the values sorted ("StringEquals:s3:prefix:[a b]").
    virtual std::string String() const = 0;
    // Whether the operator holds for the request's condition values.
    virtual bool evaluate(const ConditionValues& values) const = 0;
    // Whether the request's values cannot be judged at all (an address
    // condition meeting a value that is no address): evaluate then holds for
    // no operator, and a denying statement must still apply.
    virtual bool undecided(const ConditionValues& /*values*/) const { return false; }
    virtual Key key() const = 0;
    virtual condition::name name() const = 0;
    // Key to values as written to JSON; empty when the key is not valid.
    virtual std::map<Key, ValueSet> toMap() const = 0;
};

using FunctionPtr = std::shared_ptr<const Function>;

// The table constructors: an operator from a key and the value set read from JSON.
Result<FunctionPtr> newStringEqualsFunc(const Key& key, const ValueSet& values);
Result<FunctionPtr> newStringNotEqualsFunc(const Key& key, const ValueSet& values);
Result<FunctionPtr> newStringEqualsIgnoreCaseFunc(const Key& key, const ValueSet& values);
Result<FunctionPtr> newStringNotEqualsIgnoreCaseFunc(const Key& key, const ValueSet& values);
Result<FunctionPtr> newBinaryEqualsFunc(const Key& key, const ValueSet& values);
Result<FunctionPtr> newStringLikeFunc(const Key& key, const ValueSet& values);
Result<FunctionPtr> newStringNotLikeFunc(const Key& key, const ValueSet& values);
Result<FunctionPtr> newIPAddressFunc(const Key& key, const ValueSet& values);
Result<FunctionPtr> newNotIPAddressFunc(const Key& key, const ValueSet& values);
Result<FunctionPtr> newNullFunc(const Key& key, const ValueSet& values);
Result<FunctionPtr> newBooleanFunc(const Key& key, const ValueSet& values);

// The exported forms over plain values; they validate as the table forms do.
Result<FunctionPtr> NewStringEqualsFunc(const Key& key, const std::vector<std::string>& values);
Result<FunctionPtr> NewStringNotEqualsFunc(const Key& key, const std::vector<std::string>& values);
Result<FunctionPtr> NewStringEqualsIgnoreCaseFunc(const Key& key, const std::vector<std::string>& values);
Result<FunctionPtr> NewStringNotEqualsIgnoreCaseFunc(const Key& key, const std::vector<std::string>& values);
Result<FunctionPtr> NewStringLikeFunc(const Key& key, const std::vector<std::string>& values);
Result<FunctionPtr> NewStringNotLikeFunc(const Key& key, const std::vector<std::string>& values);
// `values` are base64 texts (standard alphabet, padded).
Result<FunctionPtr> NewBinaryEqualsFunc(const Key& key, const std::vector<std::string>& values);
Result<FunctionPtr> NewIPAddressFunc(const Key& key, const std::vector<net::IPNet>& values);
Result<FunctionPtr> NewNotIPAddressFunc(const Key& key, const std::vector<net::IPNet>& values);

using Constructor = Result<FunctionPtr> (*)(const Key&, const ValueSet&);

// The constructor of a valid operator name; null for any other name.
Constructor operatorConstructor(const name& n);

// A statement's condition block: an ordered list of operators.
class Functions {
public:
    Functions() = default;
    explicit Functions(std::vector<FunctionPtr> fns) : fns_(std::move(fns)) {}

    // Every operator holds, asked in order; an empty block holds.
    bool Evaluate(const ConditionValues& values) const;
    // Evaluate for a statement that denies: an operator that cannot judge
    // the request's values holds too, so that the denial fails closed.
    bool EvaluateToDeny(const ConditionValues& values) const;
    KeySet Keys() const;

    // {"Name": {"key": [values]}}, members in ascending byte order at both
    // levels; the error of a name or value set that cannot be written.
    Result<std::string> MarshalJSON() const;
    Result<nlohmann::json> ToJSON() const;
    // Reads a block; "condition must not be empty" for {} or null. On error
    // the block is left unchanged.
    [[nodiscard]] Error UnmarshalJSON(std::string_view text);
    static Result<Functions> FromJSON(const nlohmann::json& j);

    // The sorted texts of the operators as a list: the same for any order.
    std::string String() const;

    // The node-to-node form: the JSON text; an empty block is no bytes and
    // no bytes read back as an empty block.
    Result<std::vector<uint8_t>> GobEncode() const;
    [[nodiscard]] Error GobDecode(std::span<const uint8_t> data);

    size_t size() const { return fns_.size(); }
    bool empty() const { return fns_.empty(); }
    auto begin() const { return fns_.begin(); }
    auto end() const { return fns_.end(); }
    const FunctionPtr& operator[](size_t i) const { return fns_[i]; }

private:
    std::vector<FunctionPtr> fns_;
};

}  // namespace vorex::condition
