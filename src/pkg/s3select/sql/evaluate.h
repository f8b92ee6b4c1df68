// The evaluator's internal interface, shared by the files of the statement,
// the scalar functions, LIKE, the path lookup and the aggregates. Not for
// use outside this package.
//
// Evaluation recurses over the tree; the parser bounds its nesting, and with
// it the evaluation's depth. `rec` is null where there is no record (the
// final aggregate row); a path met there fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "pkg/s3select/sql/ast.h"
#include "pkg/s3select/sql/record.h"
#include "pkg/s3select/sql/value.h"

namespace vorex::sql {

// The running state of one aggregate function call.
struct aggVal {
    Value runningSum = Value::FromInt(0);
    int64_t runningCount = 0;
    Value runningMax = Value::FromInt(0);
    Value runningMin = Value::FromInt(0);
    bool seen = false;
};

// The upper-cased name of a function call.
std::string funcName(const FuncExpr& f);
bool isAggregateName(std::string_view upperName);

Result<Value> evalExpression(const Expression& e, Record* rec);
Result<Value> evalOperand(const Operand& o, Record* rec);
Result<Value> evalPrimaryTerm(const PrimaryTerm& p, Record* rec);

// A non-aggregate function call (scalar functions).
Result<Value> evalFunction(const FuncExpr& f, Record* rec);
// `left` [NOT] LIKE pattern [ESCAPE e].
Result<Value> evalLike(const Like& l, Record* rec, Value& left);
// Whether `text` matches the LIKE `pattern`, with `escape` as escape character when given.
Result<bool> evalSQLLike(std::string_view text, std::string_view pattern, std::optional<char32_t> escape);

// The value of a path on a record.
Result<Value> evalPath(const JSONPath& p, Record* rec);
// The value `steps` select in `pairs` (the record's content); absent when nothing.
Result<JSONValue> walkPath(const KVS& pairs, std::span<const std::unique_ptr<JSONPathElement>> steps);

// Feeds one record to an aggregate call's accumulator.
Error updateAggregate(const FuncExpr& f, Record& rec);
// The final value of an aggregate call.
Result<Value> getAggregate(const FuncExpr& f);

// A value taken as text: BYTES become STRING in place; false for other kinds.
bool takeAsText(Value& v);

}  // namespace vorex::sql
