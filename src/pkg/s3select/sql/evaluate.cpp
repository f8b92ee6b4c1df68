// Evaluation of expressions and paths on one record.
#include "pkg/s3select/sql/evaluate.h"

#include "base/strings.h"

namespace vorex::sql {

namespace {

const char* const kExpectedBool = "expected bool";

Error errInvalidNode() { return Error::New("invalid AST Node"); }

Result<Value> evalCondition(const Condition& c, Record* rec);

// OR and AND over several terms: every term is evaluated, each must be BOOL.
template <class Term, class Eval>
Result<Value> evalBoolList(const std::vector<std::unique_ptr<Term>>& terms, bool isOr, Eval eval) {
    // A single term is handed through unchanged, without the BOOL check. Function arguments and
    // CAST operands also come through evalExpression, so a lone column or number must keep its own
    // type here.
    if (terms.size() == 1) return eval(*terms[0]);
    // Starts from the neutral value: false for OR, true for AND. An empty list would give just
    // that.
    bool result = !isOr;
    for (const auto& t : terms) {
        // Terms are evaluated even when the result is already settled, so true OR a failing term
        // gives the failure, not true.
        auto v = eval(*t);
        if (!v.ok()) return v.err();
        auto b = v->ToBool();
        if (!b) return Error::New(kExpectedBool);
        result = isOr ? (result || *b) : (result && *b);
    }
    return Value::FromBool(result);
}

Result<Value> evalAndCondition(const AndCondition& a, Record* rec) {
    return evalBoolList(a.Condition, false, [rec](const Condition& c) { return evalCondition(c, rec); });
}

// Both bounds are inclusive and both are evaluated before the first comparison, so a failing upper
// bound is reported even for a value below the lower one. 5 BETWEEN 5 AND 9 checks 5 <= 5 and 5 <=
// 9 and gives true, or false with Not.
Result<Value> evalBetween(const Between& b, Record* rec, Value& v) {
    auto lo = evalOperand(*b.Start, rec);
    if (!lo.ok()) return lo.err();
    auto hi = evalOperand(*b.End, rec);
    if (!hi.ok()) return hi.err();
    auto above = compareOp(*lo, "<=", v);
    if (!above.ok()) return above.err();
    auto below = compareOp(v, "<=", *hi);
    if (!below.ok()) return below.err();
    bool in = *above && *below;
    return Value::FromBool(b.Not ? !in : in);
}

// Stops at the first match, so unlike AND and OR the items after it are not evaluated and cannot
// fail. Items are matched with samePayload rather than compareOp, and an empty list gives false.
Result<Value> evalIn(const In& in, Record* rec, const Value& v) {
    for (const auto& e : in.Expressions) {
        auto item = evalExpression(*e, rec);
        if (!item.ok()) return item.err();
        if (item->samePayload(v)) return Value::FromBool(true);
    }
    return Value::FromBool(false);
}

Result<Value> evalConditionOperand(const ConditionOperand& c, Record* rec) {
    auto left = evalOperand(*c.Operand, rec);
    // Without a right-hand side the operand's value goes out as it is, of whatever type; the
    // callers that need a BOOL check for it themselves.
    if (!left.ok() || !c.ConditionRHS) return left;
    const ConditionRHS& rhs = *c.ConditionRHS;
    if (rhs.Compare) {
        auto right = evalOperand(*rhs.Compare->Operand, rec);
        if (!right.ok()) return right.err();
        auto r = compareOp(*left, rhs.Compare->Operator, *right);
        if (!r.ok()) return r.err();
        return Value::FromBool(*r);
    }
    if (rhs.Between) return evalBetween(*rhs.Between, rec, *left);
    if (rhs.In) return evalIn(*rhs.In, rec, *left);
    if (rhs.Like) return evalLike(*rhs.Like, rec, *left);
    // Reached when the right-hand side exists but holds none of the four forms.
    return errInvalidNode();
}

Result<Value> evalCondition(const Condition& c, Record* rec) {
    if (c.Not) {
        auto v = evalCondition(*c.Not, rec);
        if (!v.ok()) return v;
        // NOT needs a real BOOL even where a lone condition would pass any type through.
        auto b = v->ToBool();
        if (!b) return Error::New(kExpectedBool);
        return Value::FromBool(!*b);
    }
    if (c.Operand) return evalConditionOperand(*c.Operand, rec);
    return errInvalidNode();
}

Result<Value> evalUnaryTerm(const UnaryTerm& u, Record* rec) {
    if (u.Primary) return evalPrimaryTerm(*u.Primary, rec);
    if (!u.Negated) return errInvalidNode();
    auto v = evalPrimaryTerm(*u.Negated->Term, rec);
    if (!v.ok()) return v;
    // A raw field that is no number stays raw and is refused below.
    ignoreError(inferTypeForArithOp(*v), "reported as mismatched types below");
    if (auto i = v->ToInt(); i && v->Type() == typeInt) {
        // Negated in unsigned arithmetic, because negating the smallest 64-bit integer as signed
        // would be undefined. 5 becomes 2^64 - 5 and converts back to -5; the smallest integer
        // wraps to itself.
        v->setInt(static_cast<int64_t>(uint64_t{0} - static_cast<uint64_t>(*i)));
    } else if (v->Type() == typeFloat) {
        v->setFloat(-*v->ToFloat());
    } else {
        return Error::New("cannot perform arithmetic on mismatched types");
    }
    return v;
}

// Folds "+"/"-" or "*"/"/"/"%" terms from the left into the first term's value.
template <class Term, class Rest, class Eval>
Result<Value> foldArith(const Term& first, const std::vector<std::unique_ptr<Rest>>& rest, Eval eval) {
    auto left = eval(first);
    if (!left.ok()) return left;
    // arithOp leaves its result in left, which makes the operators left-associative: 10 - 4 - 3
    // goes 10, 6, 3. With no further terms the first value is returned untouched, so a bare column
    // or literal sees no arithmetic conversion.
    for (const auto& r : rest) {
        auto right = eval(*r->Right);
        if (!right.ok()) return right;
        if (Error err = arithOp(*left, r->Op, *right)) return err;
    }
    return left;
}

Result<Value> evalMultOp(const MultOp& m, Record* rec) {
    return foldArith(*m.Left, m.Right, [rec](const UnaryTerm& u) { return evalUnaryTerm(u, rec); });
}

Value evalLitValue(const LitValue& v) {
    if (v.Number) return floatToValue(*v.Number);
    if (v.String) return Value::FromString(*v.String);
    if (v.Boolean) return Value::FromBool(*v.Boolean);
    // A literal with none of the three forms set is NULL.
    return Value::FromNull();
}

// Lit is preferred; without it ID is dereferenced unchecked, so a key must carry one of the two.
std::string stepKey(const ObjectKey& k) { return k.Lit ? *k.Lit : k.ID->String(); }

// walkValue, walkObject and walkArray call one another. A call that goes deeper drops the first
// step with subspan(1), so the recursion ends at the latest when the steps run out.
Result<JSONValue> walkValue(const JSONValue& cur, std::span<const std::unique_ptr<JSONPathElement>> steps);

// One step on an object (the record's own list or a nested one).
Result<JSONValue> walkObject(const KVS& obj, std::span<const std::unique_ptr<JSONPathElement>> steps) {
    if (steps.empty()) return JSONValue{obj};
    const JSONPathElement& step = *steps.front();
    if (step.Key) {
        std::string key = stepKey(*step.Key);
        // A linear search in stored order, so the first of several equal keys wins.
        for (const auto& kv : obj) {
            if (kv.Key == key) return walkValue(kv.Value, steps.subspan(1));
        }
        // A missing key is an absent value, not an error, and the steps after it are not looked
        // at. jsonToValue later makes it NULL.
        return JSONValue{};
    }
    if (step.Index) return Error::New("Cannot look up array index in non-array value");
    if (step.ObjectWildcard) {
        // The object wildcard returns the whole object, so it must be the last step.
        if (steps.size() > 1) return Error::New("Invalid usage of object wildcard");
        return JSONValue{obj};
    }
    if (step.ArrayWildcard) return Error::New("Array wildcard used on non-array value");
    return errInvalidNode();
}

Result<JSONValue> walkArray(const JSONValue::Array& arr, std::span<const std::unique_ptr<JSONPathElement>> steps) {
    if (steps.empty()) return JSONValue{arr};
    const JSONPathElement& step = *steps.front();
    if (step.Index) {
        // The sign is tested before the cast, since a negative index would turn into a huge
        // unsigned one. In an array of 3, index 2 is the last element, while 3 and -1 both give an
        // absent value.
        if (*step.Index >= 0 && static_cast<uint64_t>(*step.Index) < arr.size()) {
            return walkValue(arr[static_cast<size_t>(*step.Index)], steps.subspan(1));
        }
        return JSONValue{};
    }
    if (step.ArrayWildcard) {
        JSONValue::Array out;
        out.reserve(arr.size());
        // The remaining steps are applied to every element and the results keep their places. On
        // [{"a":1},{"b":2}] the steps [*].a give an array of 1 and an absent value. One failing
        // element fails the whole lookup.
        for (const auto& el : arr) {
            auto r = walkValue(el, steps.subspan(1));
            if (!r.ok()) return r.err();
            out.push_back(std::move(*r));
        }
        return JSONValue{std::move(out)};
    }
    if (step.Key) return Error::New("Cannot look up key in non-object value");
    if (step.ObjectWildcard) return Error::New("Object wildcard used on non-object value");
    return errInvalidNode();
}

Result<JSONValue> walkValue(const JSONValue& cur, std::span<const std::unique_ptr<JSONPathElement>> steps) {
    // A null or absent value ends the walk quietly whatever steps remain, whereas a scalar with
    // steps left runs into the errors below.
    if (steps.empty() || std::holds_alternative<std::monostate>(cur.V)) return cur;
    if (const auto* obj = std::get_if<KVS>(&cur.V)) return walkObject(*obj, steps);
    if (const auto* arr = std::get_if<JSONValue::Array>(&cur.V)) return walkArray(*arr, steps);
    const JSONPathElement& step = *steps.front();
    if (step.Key) return Error::New("Cannot look up key in non-object value");
    if (step.Index) return Error::New("Cannot look up array index in non-array value");
    if (step.ObjectWildcard) return Error::New("Object wildcard used on non-object value");
    return Error::New("Array wildcard used on non-array value");
}

Result<Value> jsonToValue(const JSONValue& v) {
    struct Visitor {
        Result<Value> operator()(std::monostate) const { return Value::FromNull(); }
        Result<Value> operator()(bool b) const { return Value::FromBool(b); }
        Result<Value> operator()(int64_t i) const { return Value::FromInt(i); }
        Result<Value> operator()(double f) const { return Value::FromFloat(f); }
        Result<Value> operator()(const std::string& s) const { return Value::FromString(s); }
        Result<Value> operator()(const RawJSON&) const { return Error::New("Unhandled value type"); }
        Result<Value> operator()(const KVS&) const { return nested(); }
        Result<Value> operator()(const JSONValue::Array&) const { return nested(); }
        // Objects and arrays become their JSON text as BYTES. The visitor receives just the
        // alternative, so it needs the pointer to the whole value for JSONText.
        Result<Value> nested() const {
            auto text = JSONText(*whole);
            if (!text.ok()) return text.err();
            return Value::FromBytes(std::move(*text));
        }
        const JSONValue* whole;
    };
    return std::visit(Visitor{&v}, v.V);
}

}  // namespace

// The top level is an OR of ANDs, which gives AND the tighter binding: a OR b AND c is two terms,
// a and (b AND c).
Result<Value> evalExpression(const Expression& e, Record* rec) {
    return evalBoolList(e.And, true, [rec](const AndCondition& a) { return evalAndCondition(a, rec); });
}

Result<Value> evalOperand(const Operand& o, Record* rec) {
    // Sums are folded over finished products, which gives the precedence: for 2 + 3 * 4,
    // evalMultOp returns 12 before it is added to 2.
    return foldArith(*o.Left, o.Right, [rec](const MultOp& m) { return evalMultOp(m, rec); });
}

Result<Value> evalPrimaryTerm(const PrimaryTerm& p, Record* rec) {
    if (p.Value) return evalLitValue(*p.Value);
    if (p.JPathExpr) return evalPath(*p.JPathExpr, rec);
    if (p.SubExpression) return evalExpression(*p.SubExpression, rec);
    // An aggregate call does not look at rec here. It reads what updateAggregate has gathered so
    // far, so the records must be fed before this value means anything.
    if (p.FuncCall) {
        // The analysis gave every aggregate call its accumulator.
        if (p.FuncCall->aggregate) return getAggregate(*p.FuncCall);
        return evalFunction(*p.FuncCall, rec);
    }
    return errInvalidNode();
}

Result<JSONValue> walkPath(const KVS& pairs, std::span<const std::unique_ptr<JSONPathElement>> steps) {
    return walkObject(pairs, steps);
}

Result<Value> evalPath(const JSONPath& p, Record* rec) {
    if (!rec) return errInvalidNode();
    Record::RawData raw = rec->Raw();
    // Records of other formats, or without a pair list, are looked up by column name through the
    // record itself.
    if ((raw.Format != SelectObjectFormat::JSON && raw.Format != SelectObjectFormat::Parquet) || !raw.Pairs) {
        return rec->Get(p.CSVColumn());
    }
    if (p.PathExpr.empty()) {
        // A bare name is one key step with the name itself.
        std::string key = p.BaseKey->String();
        for (const auto& kv : *raw.Pairs) {
            if (kv.Key == key) return jsonToValue(kv.Value);
        }
        // A missing name gives NULL, as a missing key does in walkObject.
        return Value::FromNull();
    }
    // The walk starts at the record's own list and uses the path steps alone; BaseKey plays no
    // part once there are steps.
    auto found = walkPath(*raw.Pairs, p.PathExpr);
    if (!found.ok()) return found.err();
    return jsonToValue(*found);
}

bool takeAsText(Value& v) {
    // The bytes are copied into a string of their own before setString replaces the payload they
    // come from. Numbers, NULL and other kinds are left unchanged, so callers can still name the
    // original type in an error.
    if (v.Type() == typeBytes) v.setString(std::string(*v.ToBytes()));
    return v.Type() == typeString;
}

}  // namespace vorex::sql
