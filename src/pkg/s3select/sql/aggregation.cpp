// The accumulators of AVG, COUNT, MAX, MIN and SUM.
#include "pkg/s3select/sql/evaluate.h"

namespace vorex::sql {

namespace {

// Built on first use and then shared, so callers get a reference to one immutable error.
const Error& errInvalidAggregation() {
    static const Error err = Error::New("Invalid aggregation seen");
    return err;
}

// The single argument of an aggregate call (COUNT's expression).
const Expression* aggregateArgument(const FuncExpr& f) {
    // Null for a call with no argument or with several; updateAggregate turns that into an error.
    if (f.Count) return f.Count->ExprArg.get();
    if (f.SFunc && f.SFunc->ArgsList.size() == 1) return f.SFunc->ArgsList[0].get();
    return nullptr;
}

}  // namespace

// Folds one record into the call's accumulator. The tree node is const, but the state behind its
// shared pointer changes.
Error updateAggregate(const FuncExpr& f, Record& rec) {
    aggVal* agg = f.aggregate.get();
    if (!agg) return errInvalidAggregation();
    // COUNT(*) counts the record itself, so it must return before the argument lookup and the null
    // test.
    if (f.Count && f.Count->StarArg) {
        ++agg->runningCount;
        return {};
    }
    const Expression* arg = aggregateArgument(f);
    if (!arg) return errInvalidAggregation();
    auto v = evalExpression(*arg, &rec);
    if (!v.ok()) return v.err();
    // Nulls leave the accumulator untouched: AVG over 4, null, 8 divides by 2, not 3.
    if (v->IsNull()) return {};
    std::string name = funcName(f);
    // COUNT takes a non-null value of whatever type. The others need a number, and trying the
    // integer reading first keeps whole numbers from becoming floats.
    if (name != "COUNT" && v->Type() != typeInt && v->Type() != typeFloat) {
        if (auto i = bytesToInt(*v)) {
            v->setInt(*i);
        } else if (auto x = bytesToFloat(*v)) {
            v->setFloat(*x);
        } else {
            return Error::New(name + "() requires a numeric argument");
        }
    }
    // Read before the flag is set, so that minmax learns whether an earlier value exists.
    bool isFirst = !agg->seen;
    agg->seen = true;
    if (name == "AVG") {
        ++agg->runningCount;
        return arithOp(agg->runningSum, "+", *v);
    }
    if (name == "SUM") return arithOp(agg->runningSum, "+", *v);
    if (name == "MAX") return minmax(agg->runningMax, *v, true, isFirst);
    if (name == "MIN") return minmax(agg->runningMin, *v, false, isFirst);
    if (name == "COUNT") {
        ++agg->runningCount;
        return {};
    }
    return errInvalidAggregation();
}

Result<Value> getAggregate(const FuncExpr& f) {
    aggVal* agg = f.aggregate.get();
    if (!agg) return errInvalidAggregation();
    std::string name = funcName(f);
    if (name == "AVG") {
        // With no non-null value there is nothing to divide by, and the average is null.
        if (agg->runningCount == 0) return Value::FromNull();
        Value count = Value::FromInt(agg->runningCount);
        // The division overwrites runningSum, so fetch an AVG result once per accumulator: a sum
        // of 12 with count 2 gives 6, and a second call would divide that 6 again.
        if (Error err = arithOp(agg->runningSum, "/", count)) return err;
        return agg->runningSum;
    }
    if (name == "SUM") return agg->runningSum;
    if (name == "MAX") return agg->seen ? agg->runningMax : Value::FromNull();
    if (name == "MIN") return agg->seen ? agg->runningMin : Value::FromNull();
    if (name == "COUNT") return Value::FromInt(agg->runningCount);
    return errInvalidAggregation();
}

}  // namespace vorex::sql
