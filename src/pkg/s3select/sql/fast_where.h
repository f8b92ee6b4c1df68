// fastWhere: a WHERE clause that consists of comparisons of one column with
// a constant (a number or a text, possibly negated), joined by AND, OR, NOT
// and parentheses, evaluated on the raw text of the fields of records that
// name their fields by a column list (CSV input), with each column's position
// resolved once per list instead of once per row and no value made per field.
//
// It gives the general evaluator's answer or none: a record without a column
// list, a column the list lacks or the record does not reach, and a field
// that does not read as the constant's kind go to the general evaluator, which
// then gives its NULL, its conversion error or its "not found" failure. Every
// comparison of the clause is decided before the answer is given, as the
// general evaluator evaluates every term.
//
// Thread safety: used by the statement's task only (it caches positions).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/s3select/sql/ast.h"
#include "pkg/s3select/sql/record.h"
#include "pkg/s3select/sql/value.h"

namespace vorex::sql {

class fastWhere {
public:
    // The clause's fast form, or null when it has another shape.
    static std::unique_ptr<fastWhere> Compile(const Expression& where);

    // Whether `rec` passes, or none when only the general evaluator can tell.
    std::optional<bool> Passes(const Record& rec);

private:
    // A column compared with a constant: `column op constant`, or
    // `constant op column` when columnLeft is false.
    struct comparison {
        std::string column;
        CmpOp op = CmpOp::Eq;
        bool columnLeft = true;
        // The constant: its kind (INT, FLOAT or STRING) and payload; an INT
        // is also held as a double.
        int kind = typeInt;
        int64_t intValue = 0;
        double floatValue = 0;
        std::string text;
        size_t position = 0;
        bool known = false;  // the column list has the column
    };
    // A node gives a boolean: OR of its children, AND of them, NOT of its
    // only child, or the comparison at `index`.
    struct node {
        enum Kind { anyOf, allOf, negation, leaf } kind;
        std::vector<node> children;
        size_t index = 0;  // of the comparison
    };
    enum class outcome { no, yes, undecided };

    template <class Term, class CompileTerm>
    bool compileList(const std::vector<std::unique_ptr<Term>>& terms, node::Kind kind, node& out,
                     CompileTerm compileTerm);
    bool compileExpression(const Expression& e, node& out);
    bool compileCondition(const Condition& c, node& out);
    bool compileComparison(const ConditionOperand& c, node& out);
    outcome eval(const node& n, const Record& rec) const;
    outcome compare(const comparison& c, const Record& rec) const;
    // Resolves the positions for the record's column list.
    void resolve(const Record& rec);

    node root_;
    std::vector<comparison> comparisons_;
    std::shared_ptr<const void> columns_;  // the list the positions are for, held
};

}  // namespace vorex::sql
