// Null: whether the request carries the key at all.

#include "base/strings.h"
#include "pkg/policy/condition/func.h"
#include "pkg/policy/condition/func_internal.h"

namespace vorex::condition {
namespace {

class nullFunc : public Function {
public:
    nullFunc(Key k, bool value) : k_(std::move(k)), value_(value) {}

    // Absence is judged by the number of values, so an entry holding none counts as absent too.
    // With value_ true and no values found the result is true; with one value found it is false.
    bool evaluate(const ConditionValues& values) const override {
        const bool absent = lookupValues(k_, values).empty();
        return value_ ? absent : !absent;
    }
    Key key() const override { return k_; }
    condition::name name() const override { return null; }
    std::string String() const override {
        return name().String() + ":" + k_.String() + ":" + (value_ ? "true" : "false");
    }
    std::map<Key, ValueSet> toMap() const override {
        std::map<Key, ValueSet> m;
        if (k_.IsValid()) m.emplace(k_, ValueSet{Value::NewBool(value_)});
        return m;
    }

private:
    const Key k_;
    const bool value_;
};

}  // namespace

// The size check must come first, because reading *values.begin() from an empty set is undefined.
// A string is accepted when ParseBool can read it, and its boolean is what gets stored.
Result<FunctionPtr> newNullFunc(const Key& key, const ValueSet& values) {
    if (values.Size() != 1) return Error::New("only one value is allowed for Null condition");
    const Value& v = *values.begin();
    bool value = false;
    switch (v.GetType()) {
        case ValueKind::Bool: value = *v.GetBool(); break;
        case ValueKind::String: {
            Result<bool> b = ParseBool(*v.GetString());
            if (!b.ok()) return Error::New("value must be a boolean string for Null condition");
            value = *b;
            break;
        }
        // Integers end up here, so the number 1 is refused even though it could be read as a
        // boolean.
        default: return Error::New("value must be a boolean for Null condition");
    }
    return FunctionPtr(std::make_shared<const nullFunc>(key, value));
}

}  // namespace vorex::condition
