// The string operators: StringEquals, StringEqualsIgnoreCase, StringLike,
// their negations, and BinaryEquals.

#include <algorithm>

#include <unicode/uchar.h>

#include "base/encoding.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "pkg/policy/condition/func.h"
#include "pkg/policy/condition/func_internal.h"
#include "pkg/wildcard/wildcard.h"
#include "s3client/pkg/s3utils/utils.h"

namespace vorex::condition {
namespace {

// Equal under Unicode simple case folding, code point by code point; an
// invalid byte stands alone as U+FFFD.
bool equalFold(std::string_view a, std::string_view b) {
    // Each side advances by its own width, since code points that fold alike can differ in length:
    // "K" takes one byte and the Kelvin sign U+212A three, yet both fold to "k".
    while (!a.empty() && !b.empty()) {
        const Rune ra = DecodeRune(a), rb = DecodeRune(b);
        a.remove_prefix(ra.width);
        b.remove_prefix(rb.width);
        if (ra.r == rb.r) continue;
        if (u_foldCase(static_cast<UChar32>(ra.r), U_FOLD_CASE_DEFAULT) !=
            u_foldCase(static_cast<UChar32>(rb.r), U_FOLD_CASE_DEFAULT)) {
            return false;
        }
    }
    // Both sides must be used up together; "ab" against "abc" leaves "c" over and is unequal.
    return a.empty() && b.empty();
}

// Policy values with their variables filled in, against the request values
// in order; the first hit ends it.
template <class Pred>
bool anyMatch(const Key& k, const set::StringSet& policy, const ConditionValues& values, Pred pred) {
    std::span<const std::string> requestValues = lookupValues(k, values);
    // A key without request values is a miss whatever the policy holds. The negated operators
    // invert this result, so they hold for a request that lacks the key.
    if (requestValues.empty()) return false;
    for (const std::string& p : policy) {
        // The filling depends on the request, so it is done at each evaluation and not stored. It
        // sits outside the inner loop so that one policy string is filled once for all request
        // values.
        const std::string filled = substitute(p, values);
        for (const std::string& v : requestValues) {
            // The request value goes first and the policy text second. The order matters to
            // predicates that are not symmetric, such as the wildcard match.
            if (pred(v, filled)) return true;
        }
    }
    return false;
}

// Key and stored strings of every string operator.
class stringSetFunc : public Function {
public:
    stringSetFunc(Key k, set::StringSet values) : k_(std::move(k)), values_(std::move(values)) {}

    // Prints the strings as stored, without writtenForm, so BinaryEquals shows its decoded texts
    // here but base64 in toMap. The virtual name() supplies the operator of the concrete class.
    std::string String() const override {
        return name().String() + ":" + k_.String() + ":" + values_.String();
    }
    Key key() const override { return k_; }
    // Gives one entry from the key to its values as string Values, or an empty map when the key is
    // not valid.
    std::map<Key, ValueSet> toMap() const override {
        std::map<Key, ValueSet> m;
        if (!k_.IsValid()) return m;
        ValueSet vs;
        for (const std::string& s : values_) vs.Add(Value::NewString(writtenForm(s)));
        m.emplace(k_, std::move(vs));
        return m;
    }

protected:
    // Hook for subclasses whose stored text differs from the text written in a policy; toMap
    // passes each stored string through it.
    virtual std::string writtenForm(const std::string& stored) const { return stored; }

    const Key k_;
    const set::StringSet values_;
};

// Compares byte for byte, so case counts. One equal pair among the request values and policy
// strings is enough.
class stringEqualsFunc : public stringSetFunc {
public:
    using stringSetFunc::stringSetFunc;
    bool evaluate(const ConditionValues& values) const override {
        return anyMatch(k_, values_, values, [](const std::string& v, const std::string& p) { return v == p; });
    }
    condition::name name() const override { return stringEquals; }
};

// Negates the whole search, not each comparison: with policy {a} and request values {a, b} the
// result is false, although b differs from a. It is true only when no request value equals a
// policy string.
class stringNotEqualsFunc : public stringEqualsFunc {
public:
    using stringEqualsFunc::stringEqualsFunc;
    // The qualified call names the base version directly. A plain evaluate(values) would dispatch
    // back to this override and recurse without end.
    bool evaluate(const ConditionValues& values) const override { return !stringEqualsFunc::evaluate(values); }
    condition::name name() const override { return stringNotEquals; }
};

// Same search as stringEqualsFunc, but with equalFold, so "ABC" matches "abc".
class stringEqualsIgnoreCaseFunc : public stringSetFunc {
public:
    using stringSetFunc::stringSetFunc;
    bool evaluate(const ConditionValues& values) const override {
        return anyMatch(k_, values_, values, [](const std::string& v, const std::string& p) { return equalFold(v, p); });
    }
    condition::name name() const override { return stringEqualsIgnoreCase; }
};

// True when no request value equals a policy string under case folding, which includes a request
// without the key.
class stringNotEqualsIgnoreCaseFunc : public stringEqualsIgnoreCaseFunc {
public:
    using stringEqualsIgnoreCaseFunc::stringEqualsIgnoreCaseFunc;
    bool evaluate(const ConditionValues& values) const override {
        return !stringEqualsIgnoreCaseFunc::evaluate(values);
    }
    condition::name name() const override { return stringNotEqualsIgnoreCase; }
};

// The policy string is the pattern and the request value the text. The lambda therefore swaps its
// arguments for wildcard::Match, and a wildcard inside a request value is not treated as a
// pattern.
class stringLikeFunc : public stringSetFunc {
public:
    using stringSetFunc::stringSetFunc;
    bool evaluate(const ConditionValues& values) const override {
        return anyMatch(k_, values_, values,
                        [](const std::string& v, const std::string& p) { return wildcard::Match(p, v); });
    }
    condition::name name() const override { return stringLike; }
};

// True when no pattern matches a request value; a single match makes it false.
class stringNotLikeFunc : public stringLikeFunc {
public:
    using stringLikeFunc::stringLikeFunc;
    bool evaluate(const ConditionValues& values) const override { return !stringLikeFunc::evaluate(values); }
    condition::name name() const override { return stringNotLike; }
};

// Holds the decoded texts; JSON gets them base64-encoded again.
class binaryEqualsFunc : public stringEqualsFunc {
public:
    using stringEqualsFunc::stringEqualsFunc;
    condition::name name() const override { return binaryEquals; }

protected:
    // With "abc" stored, toMap writes "YWJj", which newBinaryEqualsFunc can decode again.
    std::string writtenForm(const std::string& stored) const override { return Base64Encode(stored); }
};

// Builds F only after each distinct value has passed the check; the first failure is returned and
// nothing is built. An empty list passes, and the resulting condition finds no match: false for
// the plain operators, true for the negated ones. The name n serves the error texts only.
template <class F>
Result<FunctionPtr> makeStringEqualsFamily(const Key& key, const std::vector<std::string>& values, const name& n) {
    set::StringSet set = set::CreateStringSet(values);
    for (const std::string& v : set.ToSlice()) {
        if (Error err = validateStringEqualsValue(key, v, n)) return err;
    }
    return FunctionPtr(std::make_shared<const F>(key, std::move(set)));
}

// Checks copy sources only. The fixed words for the metadata directive and encryption keys are not
// enforced here, so a pattern such as "AES*" is accepted for them.
template <class F>
Result<FunctionPtr> makeStringLikeFamily(const Key& key, const std::vector<std::string>& values, const name& n) {
    set::StringSet set = set::CreateStringSet(values);
    for (const std::string& v : set.ToSlice()) {
        if (Error err = validateCopySource(key, v, n)) return err;
    }
    return FunctionPtr(std::make_shared<const F>(key, std::move(set)));
}

// Converts typed values to strings and passes them to the constructor given as template argument,
// which does the checking of their content. One wrapper thus serves all seven string operators.
template <Result<FunctionPtr> (*Exported)(const Key&, const std::vector<std::string>&)>
Result<FunctionPtr> fromValueSet(const Key& key, const ValueSet& values, const name& n) {
    Result<std::vector<std::string>> strings = valuesToStrings(values, n);
    if (!strings.ok()) return strings.err();
    return Exported(key, *strings);
}

}  // namespace

Error invalidValueError(const std::string& value, const Key& key, const name& n) {
    return Error::New("invalid value '" + value + "' for '" + key.String() + "' for " + n.String() + " condition");
}

// A single value of another kind fails the whole conversion: the integer 1 is refused, not turned
// into "1". The output follows the iteration order of an unordered set, so callers must not rely
// on it.
Result<std::vector<std::string>> valuesToStrings(const ValueSet& values, const name& n) {
    std::vector<std::string> out;
    out.reserve(values.Size());
    for (const Value& v : values) {
        Result<std::string> s = v.GetString();
        if (!s.ok()) return Error::New("value must be a string for " + n.String() + " condition");
        out.push_back(std::move(*s));
    }
    return out;
}

// Keys other than the copy source pass unchecked. For the copy source the object part must be
// non-empty, and then the bucket name check decides the result.
Error validateCopySource(const Key& key, const std::string& value, const name& n) {
    if (key != S3XAmzCopySource) return {};
    BucketAndObject bo = path2BucketAndObject(value);
    if (bo.object.empty()) return invalidValueError(value, S3XAmzCopySource, n);
    return s3utils::CheckValidBucketName(bo.bucket);
}

// Works on the policy text before any variable is filled in, so a variable cannot stand for one of
// the fixed words. The comparison is exact for the IgnoreCase operators too: "aes256" is refused
// where "AES256" passes.
Error validateStringEqualsValue(const Key& key, const std::string& value, const name& n) {
    if (key == S3XAmzCopySource) return validateCopySource(key, value, n);
    if (key == S3XAmzMetadataDirective) {
        if (value != "COPY" && value != "REPLACE") return invalidValueError(value, S3XAmzMetadataDirective, n);
        return {};
    }
    if (key == S3XAmzServerSideEncryption || key == S3XAmzServerSideEncryptionCustomerAlgorithm) {
        if (value != "AES256") return invalidValueError(value, S3XAmzServerSideEncryption, n);
    }
    return {};
}

// This and the next five constructors differ only in the class they build, the name used in errors
// and the family, which decides how strictly values are checked.
Result<FunctionPtr> NewStringEqualsFunc(const Key& key, const std::vector<std::string>& values) {
    return makeStringEqualsFamily<stringEqualsFunc>(key, values, stringEquals);
}
Result<FunctionPtr> NewStringNotEqualsFunc(const Key& key, const std::vector<std::string>& values) {
    return makeStringEqualsFamily<stringNotEqualsFunc>(key, values, stringNotEquals);
}
Result<FunctionPtr> NewStringEqualsIgnoreCaseFunc(const Key& key, const std::vector<std::string>& values) {
    return makeStringEqualsFamily<stringEqualsIgnoreCaseFunc>(key, values, stringEqualsIgnoreCase);
}
Result<FunctionPtr> NewStringNotEqualsIgnoreCaseFunc(const Key& key, const std::vector<std::string>& values) {
    return makeStringEqualsFamily<stringNotEqualsIgnoreCaseFunc>(key, values, stringNotEqualsIgnoreCase);
}
Result<FunctionPtr> NewStringLikeFunc(const Key& key, const std::vector<std::string>& values) {
    return makeStringLikeFamily<stringLikeFunc>(key, values, stringLike);
}
Result<FunctionPtr> NewStringNotLikeFunc(const Key& key, const std::vector<std::string>& values) {
    return makeStringLikeFamily<stringNotLikeFunc>(key, values, stringNotLike);
}

// The check runs on the decoded text, since that is what requests are compared with. For an
// encryption key "QUVTMjU2" decodes to "AES256" and passes, while a plain "AES256" is decoded
// first and does not yield that word. A decoding error ends the construction.
Result<FunctionPtr> NewBinaryEqualsFunc(const Key& key, const std::vector<std::string>& values) {
    set::StringSet decoded;
    for (const std::string& v : set::CreateStringSet(values).ToSlice()) {
        Result<std::vector<uint8_t>> d = Base64Decode(v);
        if (!d.ok()) return d.err();
        // A std::string can hold any bytes, zero bytes included, so the decoded data is kept in
        // full.
        std::string text(d->begin(), d->end());
        if (Error err = validateStringEqualsValue(key, text, binaryEquals)) return err;
        decoded.Add(std::move(text));
    }
    return FunctionPtr(std::make_shared<const binaryEqualsFunc>(key, std::move(decoded)));
}

// From here on the constructors take typed values. Each pairs its operator name with the matching
// string constructor, and the two must agree or errors would name the wrong operator.
Result<FunctionPtr> newStringEqualsFunc(const Key& key, const ValueSet& values) {
    return fromValueSet<NewStringEqualsFunc>(key, values, stringEquals);
}
Result<FunctionPtr> newStringNotEqualsFunc(const Key& key, const ValueSet& values) {
    return fromValueSet<NewStringNotEqualsFunc>(key, values, stringNotEquals);
}
Result<FunctionPtr> newStringEqualsIgnoreCaseFunc(const Key& key, const ValueSet& values) {
    return fromValueSet<NewStringEqualsIgnoreCaseFunc>(key, values, stringEqualsIgnoreCase);
}
Result<FunctionPtr> newStringNotEqualsIgnoreCaseFunc(const Key& key, const ValueSet& values) {
    return fromValueSet<NewStringNotEqualsIgnoreCaseFunc>(key, values, stringNotEqualsIgnoreCase);
}
Result<FunctionPtr> newStringLikeFunc(const Key& key, const ValueSet& values) {
    return fromValueSet<NewStringLikeFunc>(key, values, stringLike);
}
Result<FunctionPtr> newStringNotLikeFunc(const Key& key, const ValueSet& values) {
    return fromValueSet<NewStringNotLikeFunc>(key, values, stringNotLike);
}
// The values must be strings in base64 form; decoding happens in NewBinaryEqualsFunc, after the
// conversion.
Result<FunctionPtr> newBinaryEqualsFunc(const Key& key, const ValueSet& values) {
    return fromValueSet<NewBinaryEqualsFunc>(key, values, binaryEquals);
}

}  // namespace vorex::condition
