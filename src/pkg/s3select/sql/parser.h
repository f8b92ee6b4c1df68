// The parser of the S3 Select SQL dialect and the two syntactic checks made
// on its tree (the table name and the LIMIT value).
//
// A recursive-descent parser with one token of look-ahead over the tokens of
// lexer.h. Nesting (parentheses, function calls, NOT) is bounded by
// kMaxParseDepth, so a hostile query fails with a syntax error instead of
// exhausting the stack (the deepest accepted query parses and evaluates in
// under 512 KiB of stack); everything else is linear in the query's length.
//
// Thread safety: pure functions; each parse has its own state.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "pkg/s3select/sql/ast.h"

namespace vorex::sql {

// The deepest nesting of expressions, function calls and NOTs a query may have.
inline constexpr int kMaxParseDepth = 200;

// The tree of `query`, which must be one whole SELECT statement. Fails with a
// plain error "<line>:<column>: <what>", naming the unexpected token.
Result<std::unique_ptr<Select>> Parse(std::string_view query);

// The table path must name s3object (any letter case) and, when it has
// steps, begin with "[*]". Fails with BadTableName.
Error checkTableName(const TableExpression& from);

// The LIMIT of the statement, -1 without one. Fails with the plain error
// "Limit value must be a positive integer" when the literal is no number or
// is negative (or beyond the 64-bit range).
Result<int64_t> parseLimit(const Select& sel);

}  // namespace vorex::sql
