/*
 * Turns path nodes of the parse tree back into text and checks the table name and the LIMIT value
 * of a statement. A path's text is joined from its base key and elements, and the CSV column name
 * is cut from that text.
 */
#include "pkg/s3select/sql/ast.h"

#include <cmath>

#include "base/strings.h"
#include "pkg/s3select/sql/errors.h"
#include "pkg/s3select/sql/parser.h"

namespace vorex::sql {

std::string Identifier::String() const {
    if (Quoted) return *Quoted;
    return Unquoted.value_or("");
}

std::string ObjectKey::String() const {
    if (Lit) return "['" + *Lit + "']";
    return "." + (ID ? ID->String() : std::string());
}

std::string JSONPathElement::String() const {
    if (Key) return Key->String();
    if (Index) return "[" + std::to_string(*Index) + "]";
    if (ObjectWildcard) return ".*";
    if (ArrayWildcard) return "[*]";
    return {};
}

// Drops everything up to the first dot: s3object.a.b gives "a.b", while a bare name is kept whole.
// The cached text is not refreshed, so the path must not change after the first call.
const std::string& JSONPath::CSVColumn() const {
    if (!csvColumn_) {
        std::string text = String();
        size_t dot = text.find('.');
        csvColumn_ = dot == std::string::npos ? text : text.substr(dot + 1);
    }
    return *csvColumn_;
}

std::string JSONPath::String() const {
    std::string s = BaseKey ? BaseKey->String() : std::string();
    for (const auto& e : PathExpr) s += e->String();
    return s;
}

bool TableExpression::HasKeypath() const { return Table && Table->PathExpr.size() > 1; }

// Letter case is ignored, and a path must begin with [*]: S3Object[*].a passes, s3object.a does
// not. Table and BaseKey must be set.
Error checkTableName(const TableExpression& from) {
    if (ToLower(from.Table->BaseKey->String()) != "s3object") {
        return errBadTableName(Error::New("table name must be `s3object`"));
    }
    if (!from.Table->PathExpr.empty() && !from.Table->PathExpr.front()->ArrayWildcard) {
        return errBadTableName(
            Error::New("keypath table name is invalid - please check the service documentation"));
    }
    return {};
}

Result<int64_t> parseLimit(const Select& sel) {
    if (!sel.Limit) return int64_t{-1};
    // 2^63: the first double that no longer converts to a signed 64-bit integer.
    constexpr double kBeyondInt64 = 9223372036854775808.0;
    const auto& n = sel.Limit->Number;
    // The negated comparison also rejects NaN, which a plain "less than zero" test would let
    // through. The upper bound is checked first because casting a double beyond the int64 range is
    // undefined.
    if (!n || !(*n >= 0) || std::trunc(*n) >= kBeyondInt64) {
        return Error::New("Limit value must be a positive integer");
    }
    // Fractions are cut, so LIMIT 2.9 becomes 2; zero is accepted, and -1 is left to mean no
    // limit.
    return static_cast<int64_t>(std::trunc(*n));
}

}  // namespace vorex::sql
