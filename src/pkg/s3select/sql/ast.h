// The parse tree of an S3 Select query: one record per grammar rule.
//
// A field of an alternative that was not taken is null (or an empty
// optional), a list that matched nothing is empty, a text that matched
// nothing is empty. Keywords captured into the tree (function names, cast
// types, time words, TRIM positions) keep the letter case of the query; the
// evaluator upper-cases them. The root is `Select`, made by `Parse`
// (parser.h).
//
// Thread safety: a tree is owned by one statement; the parser fills it and
// the analysis sets the aggregate accumulators once, before any evaluation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorex::sql {

struct Expression;
struct PrimaryTerm;
struct Operand;
// The running state of one aggregate function call (see the aggregation).
struct aggVal;

// A name: exactly one of the two is set; Quoted holds the text after unquoting.
struct Identifier {
    std::optional<std::string> Unquoted;
    std::optional<std::string> Quoted;

    // The name's text.
    std::string String() const;
};

// A key step: a string literal in brackets (['a b']) or a name after a dot (.a).
struct ObjectKey {
    std::optional<std::string> Lit;
    std::unique_ptr<Identifier> ID;

    // "['<key>']" or ".<key>".
    std::string String() const;
};

struct JSONPathElement {
    std::unique_ptr<ObjectKey> Key;
    std::optional<int64_t> Index;
    bool ObjectWildcard = false;  // ".*"
    bool ArrayWildcard = false;   // "[*]"

    // The key's form, "[<index>]", ".*" or "[*]".
    std::string String() const;
};

struct JSONPath {
    std::unique_ptr<Identifier> BaseKey;
    std::vector<std::unique_ptr<JSONPathElement>> PathExpr;

    // The base key's text followed by the elements' forms, with no separator.
    std::string String() const;

    // The column a CSV record is asked for: the text after the first ".",
    // or all of it. Kept after the first use, since every record asks again.
    const std::string& CSVColumn() const;

private:
    mutable std::optional<std::string> csvColumn_;
};

struct LitValue {
    std::optional<double> Number;
    std::optional<std::string> String;  // after unquoting
    std::optional<bool> Boolean;
    bool Null = false;
};

struct SimpleArgFunc {
    std::string FunctionName;
    std::vector<std::unique_ptr<Expression>> ArgsList;
};

struct CountFunc {
    bool StarArg = false;
    std::unique_ptr<Expression> ExprArg;
};

struct CastFunc {
    std::unique_ptr<Expression> Expr;
    std::string CastType;
};

// SUBSTRING(s FROM a [FOR b]) fills From and For; SUBSTRING(s, a [, b]) fills Arg2 and Arg3.
struct SubstringFunc {
    std::unique_ptr<PrimaryTerm> Expr;
    std::unique_ptr<Operand> From;
    std::unique_ptr<Operand> For;
    std::unique_ptr<Operand> Arg2;
    std::unique_ptr<Operand> Arg3;
};

struct ExtractFunc {
    std::string Timeword;
    std::unique_ptr<PrimaryTerm> From;
};

struct TrimFunc {
    std::string TrimWhere;  // LEADING, TRAILING, BOTH or empty
    std::unique_ptr<PrimaryTerm> TrimChars;
    std::unique_ptr<PrimaryTerm> TrimFrom;
};

struct DateAddFunc {
    std::string DatePart;
    std::unique_ptr<Operand> Quantity;
    std::unique_ptr<PrimaryTerm> Timestamp;
};

struct DateDiffFunc {
    std::string DatePart;
    std::unique_ptr<PrimaryTerm> Timestamp1;
    std::unique_ptr<PrimaryTerm> Timestamp2;
};

struct FuncExpr {
    std::unique_ptr<SimpleArgFunc> SFunc;
    std::unique_ptr<CountFunc> Count;
    std::unique_ptr<CastFunc> Cast;
    std::unique_ptr<SubstringFunc> Substring;
    std::unique_ptr<ExtractFunc> Extract;
    std::unique_ptr<TrimFunc> Trim;
    std::unique_ptr<DateAddFunc> DateAdd;
    std::unique_ptr<DateDiffFunc> DateDiff;

    // Never filled by the parser: the analysis gives each aggregate call its own.
    std::shared_ptr<aggVal> aggregate;
};

struct PrimaryTerm {
    std::unique_ptr<LitValue> Value;
    std::unique_ptr<JSONPath> JPathExpr;
    std::unique_ptr<Expression> SubExpression;
    std::unique_ptr<FuncExpr> FuncCall;
};

struct NegatedTerm {
    std::unique_ptr<PrimaryTerm> Term;
};

struct UnaryTerm {
    std::unique_ptr<NegatedTerm> Negated;
    std::unique_ptr<PrimaryTerm> Primary;
};

struct OpUnaryTerm {
    std::string Op;  // "*", "/" or "%"
    std::unique_ptr<UnaryTerm> Right;
};

struct MultOp {
    std::unique_ptr<UnaryTerm> Left;
    std::vector<std::unique_ptr<OpUnaryTerm>> Right;
};

struct OpFactor {
    std::string Op;  // "+" or "-"
    std::unique_ptr<MultOp> Right;
};

struct Operand {
    std::unique_ptr<MultOp> Left;
    std::vector<std::unique_ptr<OpFactor>> Right;
};

struct Compare {
    std::string Operator;  // as written: "<>", "<=", ">=", "=", "<", ">", "!="
    std::unique_ptr<sql::Operand> Operand;
};

struct Between {
    bool Not = false;
    std::unique_ptr<Operand> Start;
    std::unique_ptr<Operand> End;
};

struct In {
    std::vector<std::unique_ptr<Expression>> Expressions;
};

struct Like {
    bool Not = false;
    std::unique_ptr<Operand> Pattern;
    std::unique_ptr<Operand> EscapeChar;
};

struct ConditionRHS {
    std::unique_ptr<sql::Compare> Compare;
    std::unique_ptr<sql::Between> Between;
    std::unique_ptr<sql::In> In;
    std::unique_ptr<sql::Like> Like;
};

struct ConditionOperand {
    std::unique_ptr<sql::Operand> Operand;
    std::unique_ptr<sql::ConditionRHS> ConditionRHS;
};

struct Condition {
    std::unique_ptr<ConditionOperand> Operand;
    std::unique_ptr<Condition> Not;
};

// Conditions joined by AND.
struct AndCondition {
    std::vector<std::unique_ptr<sql::Condition>> Condition;
};

// AND conditions joined by OR.
struct Expression {
    std::vector<std::unique_ptr<AndCondition>> And;
};

struct AliasedExpression {
    std::unique_ptr<sql::Expression> Expression;
    std::string As;
};

struct SelectExpression {
    bool All = false;  // the select list is "*"
    std::vector<std::unique_ptr<AliasedExpression>> Expressions;
};

struct TableExpression {
    std::unique_ptr<JSONPath> Table;
    std::string As;

    // Whether the table path has more than one element after its base key
    // (s3object[*].a has two, s3object[*] one).
    bool HasKeypath() const;
};

struct Select {
    std::unique_ptr<SelectExpression> Expression;
    std::unique_ptr<TableExpression> From;
    std::unique_ptr<sql::Expression> Where;
    std::unique_ptr<LitValue> Limit;
};

}  // namespace vorex::sql
