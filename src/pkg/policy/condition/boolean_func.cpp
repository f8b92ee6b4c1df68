// Bool: whether the request came over TLS.

#include "base/strings.h"
#include "pkg/policy/condition/func.h"
#include "pkg/policy/condition/func_internal.h"

namespace vorex::condition {
namespace {

// Keeps the value's text as written: "TRUE" stays TRUE and so never equals
// the "true" the server files.
class booleanFunc : public Function {
public:
    booleanFunc(Key k, std::string value) : k_(std::move(k)), value_(std::move(value)) {}

    // A map without the key (the gatherer always files one) does not hold.
    bool evaluate(const ConditionValues& values) const override {
        std::span<const std::string> v = lookupValues(k_, values);
        return !v.empty() && v.front() == value_;
    }
    Key key() const override { return k_; }
    condition::name name() const override { return boolean; }
    std::string String() const override { return name().String() + ":" + k_.String() + ":" + value_; }
    std::map<Key, ValueSet> toMap() const override {
        std::map<Key, ValueSet> m;
        if (k_.IsValid()) m.emplace(k_, ValueSet{Value::NewString(value_)});
        return m;
    }

private:
    const Key k_;
    const std::string value_;
};

}  // namespace

Result<FunctionPtr> newBooleanFunc(const Key& key, const ValueSet& values) {
    if (key != AWSSecureTransport) {
        return Error::New("only " + AWSSecureTransport.String() + " key is allowed for " + boolean.String() +
                          " condition");
    }
    if (values.Size() != 1) return Error::New("only one value is allowed for boolean condition");
    const Value& v = *values.begin();
    switch (v.GetType()) {
        case ValueKind::Bool: break;
        case ValueKind::String:
            if (!ParseBool(*v.GetString()).ok()) return Error::New("value must be a boolean string for boolean condition");
            break;
        default: return Error::New("value must be a boolean for boolean condition");
    }
    return FunctionPtr(std::make_shared<const booleanFunc>(key, v.String()));
}

}  // namespace vorex::condition
