// SelectStatement: the compiled form of one S3 Select query, and its
// evaluation over the records of one request.
//
// ParseSelectStatement parses the text, checks the LIMIT and the table name,
// and analyses the WHERE clause and the select list: a select list with an
// aggregate function makes an aggregate statement (one output row after the
// last record), otherwise every record that passes WHERE makes one output
// row. The caller, per record: LimitReached, then EvalFrom, then AggregateRow
// (aggregate statements) or Eval; after the last record of an aggregate
// statement, AggregateResult once.
//
// Thread safety: a statement holds the running state of its request (the
// output count, the aggregate accumulators) and is used by one task only.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "pkg/s3select/sql/ast.h"
#include "pkg/s3select/sql/record.h"

namespace vorex::sql {

// The analysis of an expression: whether it calls an aggregate function,
// whether it reads the record (a path or "*"), and the first error found.
struct qProp {
    bool isAggregation = false;
    bool isRowFunc = false;
    Error err;

    // Adds the result of one more child.
    void combine(const qProp& q);
};

class fastWhere;

class SelectStatement {
public:
    SelectStatement();
    ~SelectStatement();

    bool IsAggregated() const { return selectQProp.isAggregation; }

    // Whether the FROM clause has a path after the table (EvalFrom does nothing otherwise).
    bool HasFromPath() const { return fromPath_; }
    // Applies the FROM path ("s3object[*].a..."): a JSON record's content is
    // replaced, in place, by what the path selects. Fails with
    // DataSourcePathUnsupported for other inputs, or with the path's error.
    Error EvalFrom(std::string_view inputFormat, Record& rec) const;

    // One output row for `input`: `input` itself for SELECT *, else `output`
    // with the selected fields set; null when the record does not pass WHERE.
    Result<Record*> Eval(Record& input, Record& output);

    // Feeds one record that passes WHERE to the aggregates.
    Error AggregateRow(Record& input);
    // Sets the final aggregate row on `output`. Call once: AVG divides in place.
    Error AggregateResult(Record& output);

    bool LimitReached() const { return limitValue != -1 && outputCount >= limitValue; }

private:
    friend Result<std::unique_ptr<SelectStatement>> ParseSelectStatement(std::string_view query);

    // Whether `rec` passes the WHERE clause (none passes everything).
    Result<bool> passesWhere(Record& rec);

    std::unique_ptr<Select> selectAST;
    qProp selectQProp;
    // The WHERE clause's fast form, when it has one.
    std::unique_ptr<fastWhere> fastWhere_;
    // The accumulators of the select list's aggregate calls, when all of
    // them are COUNT(*): a row that passes only counts.
    std::vector<aggVal*> countStars_;
    bool onlyCountStars_ = false;
    bool fromPath_ = false;
    int64_t limitValue = -1;
    int64_t outputCount = 0;
};

// Fails with an s3Error: ParseSelectFailure, InvalidQuery or BadTableName.
Result<std::unique_ptr<SelectStatement>> ParseSelectStatement(std::string_view query);

}  // namespace vorex::sql
