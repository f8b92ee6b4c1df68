/*
 * Checks the SELECT parser by turning its tree back into compact text and comparing that with the
 * expected shape. A family of render overloads follows the grammar from the whole expression down
 * to literals and function calls, and parentheses or arguments lead back up to the top. Other
 * tests cover refused queries, exact error positions and the nesting bound. The last two take a
 * successfully parsed statement and pass it to the separate checks for the table name and the
 * limit, which refuse things that the grammar itself lets through.
 */
#include "pkg/s3select/sql/parser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "pkg/s3select/sql/errors.h"

namespace vorex::sql {
namespace {

// A compact rendering of a tree, so that a case states the shape it expects:
// operators as prefix calls folded from the left, paths in their text form.
std::string render(const Expression& e);
// Declared ahead of the definitions because the overloads call each other in a circle: a function
// call renders its arguments, which lead down through the operators to primary terms and from
// there to function calls again.
std::string render(const PrimaryTerm& p);
std::string render(const Operand& o);

// Joins the rendered items with a comma and a blank, and returns an empty string for an empty
// list, so UTCNOW() shows nothing between its parentheses. Each pointer is dereferenced unchecked,
// so the list must not hold null.
template <class T, class F>
std::string joined(const std::vector<std::unique_ptr<T>>& items, F f) {
    std::string s;
    for (size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + f(*items[i]);
    return s;
}

// At most one of the three members is expected to be set; when none is, the literal is NULL. The
// text is printed as stored, without doubling quotes again, so 'It''s' comes out as 'It's'.
std::string render(const LitValue& v) {
    if (v.Number) {
        char buf[64];
        // Seventeen significant digits are enough to tell any two doubles apart, so a loss of
        // precision in the parser would show. The price is that 2.9 prints as 2.8999999999999999,
        // while 1e3 still prints as 1000.
        std::snprintf(buf, sizeof buf, "%.17g", *v.Number);
        return buf;
    }
    if (v.String) return "'" + *v.String + "'";
    if (v.Boolean) return *v.Boolean ? "true" : "false";
    return "null";
}

// The first member that is set decides the form. Built-in words are printed in lower case, whereas
// names, types and date parts are printed as the tree holds them, so a case such as Max(a) also
// checks that the spelling survives.
std::string render(const FuncExpr& f) {
    if (f.SFunc) {
        return f.SFunc->FunctionName + "(" +
               joined(f.SFunc->ArgsList, [](const Expression& e) { return render(e); }) + ")";
    }
    if (f.Count) {
        std::string s = "count(";
        if (f.Count->StarArg) s += "*";
        // The star and the expression are tested separately because the grammar accepts both at
        // once: COUNT(* s.a) renders as count(* s.a).
        if (f.Count->ExprArg) s += (f.Count->StarArg ? " " : "") + render(*f.Count->ExprArg);
        return s + ")";
    }
    if (f.Cast) return "cast(" + render(*f.Cast->Expr) + " as " + f.Cast->CastType + ")";
    if (f.Substring) {
        const auto& s = *f.Substring;
        std::string out = "substring(" + render(*s.Expr);
        // The two spellings stay apart in the output: FROM and FOR fill From and For, commas fill
        // Arg2 and Arg3. The optional last part is looked at only inside its own form, so
        // SUBSTRING(a FROM 2 FOR 3) and SUBSTRING(a, 2, 3) cannot render alike.
        if (s.From) out += " from " + render(*s.From) + (s.For ? " for " + render(*s.For) : "");
        if (s.Arg2) out += ", " + render(*s.Arg2) + (s.Arg3 ? ", " + render(*s.Arg3) : "");
        return out + ")";
    }
    if (f.Extract) return "extract(" + f.Extract->Timeword + " from " + render(*f.Extract->From) + ")";
    if (f.Trim) {
        std::string out = "trim(";
        // An empty TrimWhere marks the plain TRIM(a). Characters can be given only together with a
        // position, so they are printed inside this branch, and TRIM(BOTH FROM a) shows a position
        // without characters.
        if (!f.Trim->TrimWhere.empty()) {
            out += f.Trim->TrimWhere + " ";
            if (f.Trim->TrimChars) out += render(*f.Trim->TrimChars) + " ";
            out += "from ";
        }
        return out + render(*f.Trim->TrimFrom) + ")";
    }
    if (f.DateAdd) {
        return "date_add(" + f.DateAdd->DatePart + ", " + render(*f.DateAdd->Quantity) + ", " +
               render(*f.DateAdd->Timestamp) + ")";
    }
    if (f.DateDiff) {
        return "date_diff(" + f.DateDiff->DatePart + ", " + render(*f.DateDiff->Timestamp1) + ", " +
               render(*f.DateDiff->Timestamp2) + ")";
    }
    // A node with nothing set prints a question mark, so the case fails with a readable difference
    // instead of a crash.
    return "?";
}

std::string render(const PrimaryTerm& p) {
    if (p.Value) return render(*p.Value);
    if (p.JPathExpr) return p.JPathExpr->String();
    // The parentheses of the query are kept as their own pair, so a parenthesised term can be told
    // from a bare one: -(1 + 2) becomes neg((+(1, 2))), where the inner pair belongs to the
    // subexpression.
    if (p.SubExpression) return "(" + render(*p.SubExpression) + ")";
    if (p.FuncCall) return render(*p.FuncCall);
    return "?";
}

// Exactly one side is expected to be set; without Negated, Primary is dereferenced unchecked.
std::string render(const UnaryTerm& u) {
    if (u.Negated) return "neg(" + render(*u.Negated->Term) + ")";
    return render(*u.Primary);
}

// Folding from the left makes the grouping visible: 4 % 5 / 6 starts as 4, becomes %(4, 5), then
// /(%(4, 5), 6). With no right-hand parts the result is just the left term, so plain values gain
// no wrapper.
std::string render(const MultOp& m) {
    std::string acc = render(*m.Left);
    for (const auto& r : m.Right) acc = r->Op + "(" + acc + ", " + render(*r->Right) + ")";
    return acc;
}

// The same fold one level up, for + and -. Since each side is a finished product, 1 + 2 * 3 gives
// +(1, *(2, 3)), which shows that * binds tighter.
std::string render(const Operand& o) {
    std::string acc = render(*o.Left);
    for (const auto& r : o.Right) acc = r->Op + "(" + acc + ", " + render(*r->Right) + ")";
    return acc;
}

// A condition has at most one right-hand side, tried in the order comparison, BETWEEN, IN, LIKE.
// Without one, the operand stands alone, as in WHERE NOT NOT a.
std::string render(const ConditionOperand& c) {
    std::string left = render(*c.Operand);
    if (!c.ConditionRHS) return left;
    const auto& r = *c.ConditionRHS;
    if (r.Compare) return r.Compare->Operator + "(" + left + ", " + render(*r.Compare->Operand) + ")";
    if (r.Between) {
        return std::string(r.Between->Not ? "notbetween(" : "between(") + left + ", " +
               render(*r.Between->Start) + ", " + render(*r.Between->End) + ")";
    }
    if (r.In) return "in(" + left + ", [" + joined(r.In->Expressions, [](const Expression& e) { return render(e); }) + "])";
    // Whatever is left must be a LIKE, which is dereferenced without a check. A new kind of
    // right-hand side needs its own branch above this line.
    std::string out = std::string(r.Like->Not ? "notlike(" : "like(") + left + ", " + render(*r.Like->Pattern);
    if (r.Like->EscapeChar) out += ", " + render(*r.Like->EscapeChar);
    return out + ")";
}

// Not holds another condition, so repeated NOTs nest: NOT NOT a renders as not(not(a)).
std::string render(const Condition& c) {
    if (c.Not) return "not(" + render(*c.Not) + ")";
    return render(*c.Operand);
}

// A list of one is passed through without a wrapper, so "and" appears only where the query has a
// real AND. The expected trees stay short that way.
std::string render(const AndCondition& a) {
    if (a.Condition.size() == 1) return render(*a.Condition[0]);
    return "and(" + joined(a.Condition, [](const Condition& c) { return render(c); }) + ")";
}

// The member And holds the branches of an OR, each of them an AND list. For a = 1 OR b = 2 AND c =
// 3 there are two branches, and the second one renders as and(=(b, 2), =(c, 3)).
std::string render(const Expression& e) {
    if (e.And.size() == 1) return render(*e.And[0]);
    return "or(" + joined(e.And, [](const AndCondition& a) { return render(a); }) + ")";
}

std::string renderSelect(const Select& s) {
    std::string out = "select ";
    // All is set only for a bare star. A select item such as s.* is an ordinary path expression
    // and is rendered through the list.
    if (s.Expression->All) {
        out += "*";
    } else {
        out += joined(s.Expression->Expressions, [](const AliasedExpression& a) {
            return render(*a.Expression) + (a.As.empty() ? "" : " as " + a.As);
        });
    }
    out += " from " + s.From->Table->String();
    // An empty As means that no alias was given. The output has the word "as" even where the query
    // left it out, so s3object s and s3object AS s render the same.
    if (!s.From->As.empty()) out += " as " + s.From->As;
    if (s.Where) out += " where " + render(*s.Where);
    if (s.Limit) out += " limit " + render(*s.Limit);
    return out;
}

// The tree column is the text from renderSelect, not SQL: operators stand in front, and quotes
// around names are gone.
struct ParseCase {
    std::string query;
    std::string tree;
};

// The rows fix precedence and the less obvious forms. An index with a leading zero is octal, so
// s.a[010] becomes s.a[8]. LIMIT takes any literal at this stage, even 'x' or NULL; it is
// parseLimit that judges the value. Table and column names keep their letter case.
TEST(Parser, AcceptsTheGrammar) {
    const ParseCase cases[] = {
        {"select * from S3Object", "select * from S3Object"},
        {"SELECT s.a, s.b AS x FROM s3object s", "select s.a, s.b as x from s3object as s"},
        {"SELECT s.* FROM s3object AS s", "select s.* from s3object as s"},
        {"SELECT \"count\", \"a\"\"b\" FROM s3object", "select count, a\"b from s3object"},
        {"SELECT 'It''s', '' FROM s3object", "select 'It's', '' from s3object"},
        {"SELECT s.a[010], s.a[0], s.a['b c'], s.\"x y\"[2] FROM s3object[*].a.b s",
         "select s.a[8], s.a[0], s.a['b c'], s.x y[2] from s3object[*].a.b as s"},
        {"SELECT s[*].a.*, s[*][*] FROM s3object s", "select s[*].a.*, s[*][*] from s3object as s"},
        {"SELECT 1, 2.5, .5, 1e3, TRUE, false, NULL FROM s3object",
         "select 1, 2.5, 0.5, 1000, true, false, null from s3object"},
        // Precedence: OR, AND, NOT, one comparison, + -, * / %, unary minus.
        {"SELECT a FROM s3object WHERE NOT a = 1 AND b = 2",
         "select a from s3object where and(not(=(a, 1)), =(b, 2))"},
        {"SELECT a FROM s3object WHERE a = 1 OR b = 2 AND c = 3",
         "select a from s3object where or(=(a, 1), and(=(b, 2), =(c, 3)))"},
        {"SELECT a FROM s3object WHERE NOT NOT a", "select a from s3object where not(not(a))"},
        {"SELECT 1 + 2 * 3 - 4 % 5 / 6 FROM s3object", "select -(+(1, *(2, 3)), /(%(4, 5), 6)) from s3object"},
        {"SELECT -x * y, -(1 + 2), - 3 FROM s3object", "select *(neg(x), y), neg((+(1, 2))), neg(3) from s3object"},
        {"SELECT a FROM s3object WHERE a BETWEEN 1 AND 2 AND b",
         "select a from s3object where and(between(a, 1, 2), b)"},
        {"SELECT a FROM s3object WHERE a NOT BETWEEN b + 1 AND c * 2",
         "select a from s3object where notbetween(a, +(b, 1), *(c, 2))"},
        {"SELECT a FROM s3object WHERE a IN (1, 'x', b = c)", "select a from s3object where in(a, [1, 'x', =(b, c)])"},
        {"SELECT (a = 1) = TRUE FROM s3object", "select =((=(a, 1)), true) from s3object"},
        {"SELECT a <> b, a != b, a <= b, a >= b, a < b, a > b FROM s3object",
         "select <>(a, b), !=(a, b), <=(a, b), >=(a, b), <(a, b), >(a, b) from s3object"},
        // Functions.
        {"SELECT COUNT(*), count(s.a), COUNT(* s.a) FROM s3object s",
         "select count(*), count(s.a), count(* s.a) from s3object as s"},
        {"SELECT avg(a), Max(a), UTCNOW(), coalesce(a, b, 1), lower(a) FROM s3object",
         "select avg(a), Max(a), UTCNOW(), coalesce(a, b, 1), lower(a) from s3object"},
        {"SELECT CAST(a AS int), cast(a + 1 AS Timestamp) FROM s3object",
         "select cast(a as int), cast(+(a, 1) as Timestamp) from s3object"},
        {"SELECT SUBSTRING(a FROM 2 FOR 3), SUBSTRING(a FROM 2), substring('x', 1 + 1, 2), SUBSTRING(a, 1) FROM s3object",
         "select substring(a from 2 for 3), substring(a from 2), substring('x', +(1, 1), 2), substring(a, 1) from s3object"},
        {"SELECT EXTRACT(year FROM a), EXTRACT(TIMEZONE_MINUTE FROM UTCNOW()) FROM s3object",
         "select extract(year from a), extract(TIMEZONE_MINUTE from UTCNOW()) from s3object"},
        {"SELECT TRIM(a), TRIM(BOTH FROM a), trim(leading 'xy' FROM a), TRIM(TRAILING (b) FROM 'x') FROM s3object",
         "select trim(a), trim(BOTH from a), trim(leading 'xy' from a), trim(TRAILING (b) from 'x') from s3object"},
        {"SELECT DATE_ADD(day, -1 + 2, a), DATE_DIFF(Hour, a, '2019T') FROM s3object",
         "select date_add(day, +(neg(1), 2), a), date_diff(Hour, a, '2019T') from s3object"},
        {"SELECT SUBSTRING(SUBSTRING(a, 1), 2) FROM s3object", "select substring(substring(a, 1), 2) from s3object"},
        // LIMIT forms.
        {"SELECT * FROM s3object LIMIT 0", "select * from s3object limit 0"},
        {"SELECT * FROM s3object LIMIT 2.9", "select * from s3object limit 2.8999999999999999"},
        {"SELECT * FROM s3object LIMIT 'x'", "select * from s3object limit 'x'"},
        {"SELECT * FROM s3object WHERE TRUE LIMIT NULL", "select * from s3object where true limit null"},
        // Letter case, blanks and line breaks.
        {"sElEcT\n\t*\r\nfRoM s3object\fwHeRe a=1", "select * from s3object where =(a, 1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto sel = Parse(c.query);
        // The result is dereferenced on the next line, so a failed parse has to end the test here,
        // with the parser's message.
        ASSERT_TRUE(sel.ok()) << sel.err().Message();
        EXPECT_EQ(renderSelect(**sel), c.tree);
    }
}

// ESCAPE is optional, NOT is recorded on the LIKE node itself instead of as a surrounding
// not(...), and the pattern may be a calculation such as b + 1.
TEST(Parser, LikeForms) {
    auto sel = Parse("SELECT a FROM s3object WHERE a LIKE 'x%' ESCAPE '!' OR a NOT LIKE b + 1");
    ASSERT_TRUE(sel.ok()) << sel.err().Message();
    EXPECT_EQ(renderSelect(**sel), "select a from s3object where or(like(a, 'x%', '!'), notlike(a, +(b, 1)))");
}

// The parser stores these words as written, so code that reads CastType, Timeword or TrimWhere has
// to compare them without regard to case.
TEST(Parser, KeywordsKeepTheirCase) {
    auto sel = Parse("SELECT Cast(a AS InTeGeR), eXtract(Day FROM a), tRIM(Leading FROM a) FROM s3object");
    ASSERT_TRUE(sel.ok()) << sel.err().Message();
    const auto& list = (*sel)->Expression->Expressions;
    // Walks down to the function call of one select item. The path holds only for an item that is
    // a single call without operators, since it takes the first element at each level and never
    // checks Primary or FuncCall for null. The explicit return type is needed as well: without it
    // the lambda would return a copy instead of a reference.
    auto func = [&](size_t i) -> const FuncExpr& {
        return *list[i]->Expression->And[0]->Condition[0]->Operand->Operand->Left->Left->Primary->FuncCall;
    };
    EXPECT_EQ(func(0).Cast->CastType, "InTeGeR");
    EXPECT_EQ(func(1).Extract->Timeword, "Day");
    EXPECT_EQ(func(2).Trim->TrimWhere, "Leading");
    // Parsing alone leaves aggregate null for a CAST.
    EXPECT_EQ(func(0).aggregate, nullptr);
}

// The rows sit close to valid queries, so most of them mark an edge of the grammar: s.a[08] is
// refused as bad octal while s.a[010] is accepted, and BETWEEN and LIKE may take NOT but IN may
// not.
TEST(Parser, RefusesWhatTheGrammarDoesNot) {
    const char* const cases[] = {
        "",
        "SELECT",
        "SELECT * FROM",
        "SELECT * , a FROM s3object",
        "SELECT count FROM s3object",                  // a keyword, not a column
        "SELECT year FROM s3object",                   // a time word
        "SELECT s.a x FROM s3object s",                // a column alias needs AS
        "SELECT a AS \"x\" FROM s3object",             // an alias is an unquoted name
        "SELECT a FROM s3object AS",                   // AS without alias
        "SELECT a FROM s3object s t",
        "SELECT COUNT() FROM s3object",
        "SELECT TRIM('x' FROM s.a) FROM s3object s",   // characters need a position
        "SELECT s.a[08] FROM s3object s",              // not octal
        "SELECT s.a[1.5] FROM s3object s",
        "SELECT s.a[1e2] FROM s3object s",
        "SELECT s.a[99999999999999999999] FROM s3object s",
        "SELECT s.a[ * ] FROM s3object s",
        "SELECT s.a[b] FROM s3object s",
        "SELECT s.a. FROM s3object s",
        "SELECT * FROM s3object LIMIT -1",             // no signed numbers
        "SELECT * FROM s3object LIMIT a",
        "SELECT * FROM s3object LIMIT 1 2",
        "SELECT a FROM s3object WHERE a = b = c",      // one comparison per condition
        "SELECT a FROM s3object WHERE a BETWEEN 1",
        "SELECT a FROM s3object WHERE a NOT = 1",
        "SELECT a FROM s3object WHERE a NOT IN (1)",
        "SELECT a FROM s3object WHERE a IN ()",
        "SELECT a FROM s3object WHERE a IN 1",
        "SELECT - -x FROM s3object",                   // unary minus takes a primary only
        "SELECT -NOT a FROM s3object",
        "SELECT a * FROM s3object",
        "SELECT UTCNOW FROM s3object",                 // a function name is no column
        "SELECT UTCNOW( FROM s3object",
        "SELECT CAST(a AS DATE) FROM s3object",
        "SELECT CAST(a) FROM s3object",
        "SELECT EXTRACT(a FROM b) FROM s3object",
        "SELECT DATE_ADD(TIMEZONE_HOUR, 1, a) FROM s3object",
        "SELECT DATE_DIFF(day, a) FROM s3object",
        "SELECT SUBSTRING(a) FROM s3object",
        "SELECT SUBSTRING(a FROM 1, 2) FROM s3object",
        "SELECT a FROM s3object; SELECT b FROM s3object",
        "SELECT a FROM s3object)",
        "SELECT (a FROM s3object",
        "SELECT 'open FROM s3object",
        "SELECT 1e999 FROM s3object",
        "SELECT a FROM s3object WHERE a LIKE",
    };
    for (const char* q : cases) {
        SCOPED_TRACE(q);
        auto sel = Parse(q);
        ASSERT_FALSE(sel.ok());
        // Here any non-empty message will do; the exact wording is checked for a few queries in
        // ErrorsNamePositionAndToken.
        EXPECT_FALSE(sel.err().Message().empty());
    }
}

// Words the engine gives no meaning to are still reserved. Otherwise SELECT a FROM s3object ORDER
// would quietly take ORDER as a table alias, just as it takes the s in s3object s.
TEST(Parser, ReservedWordsAreRefusedAnywhere) {
    const char* const words[] = {"TOP", "DISTINCT", "ALL", "GROUP", "BY", "HAVING", "UNION", "MINUS",
                                 "EXCEPT", "INTERSECT", "ORDER", "OFFSET", "IS", "ANY", "SOME"};
    for (std::string w : words) {
        for (std::string word : {w, ToLower(w)}) {
            // Five places where a plain name could be tried: before a column, as table alias, on
            // either side of a comparison and as a function name. With 15 words in two letter
            // cases this makes 150 queries.
            const std::string queries[] = {
                "SELECT " + word + " a FROM s3object",
                "SELECT a FROM s3object " + word,
                "SELECT a FROM s3object WHERE " + word + " = 1",
                "SELECT a FROM s3object WHERE a = " + word,
                "SELECT " + word + "(a) FROM s3object",
            };
            for (const auto& q : queries) {
                SCOPED_TRACE(q);
                EXPECT_FALSE(Parse(q).ok());
            }
        }
    }
    // The same words in the clauses people really write, so that each of these is refused outright
    // and not half understood.
    for (std::string q : {"SELECT DISTINCT a FROM s3object", "SELECT a FROM s3object GROUP BY a",
                          "SELECT a FROM s3object ORDER BY a", "select a from s3object where a is null",
                          "SELECT TOP 1 a FROM s3object", "SELECT a FROM s3object LIMIT 1 OFFSET 1"}) {
        SCOPED_TRACE(q);
        EXPECT_FALSE(Parse(q).ok());
    }
}

TEST(Parser, ErrorsNamePositionAndToken) {
    const struct {
        std::string query;
        std::string message;
    } cases[] = {
        {"SELECT FROM s3object", "1:8: unexpected token \"FROM\" (expected an expression)"},
        {"SELECT a\nFROM s3object s t", "2:17: unexpected token \"t\" (expected the end of the query)"},
        {"SELECT a FROM", "1:14: unexpected end of query (expected an identifier)"},
        {"SELECT s.a[08] FROM s3object s", "1:12: invalid array index \"08\""},
        {"SELECT 1e999 FROM s3object", "1:8: number \"1e999\" is out of range"},
        {"SELECT a ! b", "1:10: invalid input text \"! b\""},
        {"SELECT COUNT() FROM s3object", "1:14: unexpected token \")\" (expected \"*\" or an expression)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto sel = Parse(c.query);
        ASSERT_FALSE(sel.ok());
        EXPECT_EQ(sel.err().Message(), c.message);
    }
}

// The parser calls itself for nested input, so without a bound a long run of brackets would use up
// the stack.
TEST(Parser, NestingIsBounded) {
    // Puts n openings before a 1 and n closings after it: with n = 2 and brackets the select item
    // is ((1)). An empty closing suits prefixes such as NOT.
    auto nested = [](int n, const std::string& open, const std::string& close) {
        std::string q = "SELECT ";
        for (int i = 0; i < n; ++i) q += open;
        q += "1";
        for (int i = 0; i < n; ++i) q += close;
        return q + " FROM s3object";
    };
    // The accepted depths stay well below the bound, at a half for parentheses and a quarter for
    // calls, so the test does not fix how much depth one written level uses.
    EXPECT_TRUE(Parse(nested(kMaxParseDepth / 2, "(", ")")).ok());
    EXPECT_TRUE(Parse(nested(kMaxParseDepth / 4, "lower(", ")")).ok());
    // Far past the bound: refused with a syntax error, not a stack overflow.
    for (auto [open, close] : {std::pair<std::string, std::string>{"(", ")"}, {"NOT ", ""}, {"trim(", ")"},
                               {"substring(", ", 1)"}, {"-(", ")"}, {"a IN (", ")"}}) {
        SCOPED_TRACE(open);
        auto sel = Parse(nested(100000, open, close));
        ASSERT_FALSE(sel.ok());
        // Any syntax error would satisfy the check above; looking for this phrase proves that the
        // depth bound was what stopped the parser.
        EXPECT_NE(sel.err().Message().find("nested too deeply"), std::string::npos) << sel.err().Message();
    }
    // Long flat lists are no nesting.
    std::string flat = "SELECT a FROM s3object WHERE a = 0";
    // This adds 20000 comparisons to the first one. They become neighbours in one OR list, so the
    // query is long but no deeper than a single comparison.
    for (int i = 0; i < 20000; ++i) flat += " OR a = " + std::to_string(i);
    EXPECT_TRUE(Parse(flat).ok());
}

// The first name is the base and is not counted in PathExpr, so s has 0 elements and s[*].a[0] has
// 3: [*], .a and [0]. The text form drops the double quotes around names but keeps them around
// bracketed keys, so the quoted name a.b prints like a path of two steps; only the element count
// of 0 tells them apart.
TEST(Parser, PathTextForms) {
    const struct {
        std::string path;
        std::string text;
        size_t elements;
    } cases[] = {
        {"s", "s", 0},
        {"\"a.b\"", "a.b", 0},
        {"s.\"a b\"[2]", "s.a b[2]", 2},
        {"s['x y'].z", "s['x y'].z", 2},
        {"s.*", "s.*", 1},
        {"s[*].a[0]", "s[*].a[0]", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto sel = Parse("SELECT " + c.path + " FROM s3object");
        ASSERT_TRUE(sel.ok()) << sel.err().Message();
        const auto& p = (*sel)->Expression->Expressions[0]->Expression->And[0]->Condition[0]->Operand->Operand->Left
                            ->Left->Primary->JPathExpr;
        // The path is null when the item was parsed as something other than a plain column path,
        // and the next two lines dereference it.
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->String(), c.text);
        EXPECT_EQ(p->PathExpr.size(), c.elements);
    }
}

// The grammar accepts any name or path after FROM, so every row here has to parse; checkTableName
// then decides. The name is compared without regard to case, even when quoted, and a path must
// begin with [*]: s3object[*].a.b passes, s3object[0] and s3object.a do not.
TEST(Parser, TableNameCheck) {
    const struct {
        std::string from;
        std::string message;  // empty: the check passes
        bool keypath;
    } cases[] = {
        {"S3Object", "", false},
        {"s3object s", "", false},
        {"\"S3OBJECT\"", "", false},
        {"s3object[*]", "", false},
        {"s3object[*].a.b s", "", true},
        {"s3object[*][0]", "", true},
        {"table1", "The table name is not supported: table name must be `s3object`", false},
        {"s3objects", "The table name is not supported: table name must be `s3object`", false},
        {"s3object[0]",
         "The table name is not supported: keypath table name is invalid - please check the service documentation",
         false},
        {"s3object.a",
         "The table name is not supported: keypath table name is invalid - please check the service documentation",
         false},
        {"s3object.*[*]",
         "The table name is not supported: keypath table name is invalid - please check the service documentation",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        auto sel = Parse("SELECT * FROM " + c.from);
        ASSERT_TRUE(sel.ok()) << sel.err().Message();
        // HasKeypath is checked before the verdict because the two are independent: s3object.*[*]
        // reports a key path and is still refused, while s3object[*] passes and reports none.
        EXPECT_EQ((*sel)->From->HasKeypath(), c.keypath);
        Error err = checkTableName(*(*sel)->From);
        if (c.message.empty()) {
            EXPECT_FALSE(err) << err.Message();
            // Rows that pass have no error to inspect, so the checks of code, status and cause
            // below are skipped.
            continue;
        }
        ASSERT_TRUE(err);
        EXPECT_EQ(err.Message(), c.message);
        const auto* se = err.As<s3Error>();
        ASSERT_NE(se, nullptr);
        EXPECT_EQ(se->ErrorCode(), "BadTableName");
        EXPECT_EQ(se->HTTPStatusCode(), 400);
        ASSERT_TRUE(se->Cause());
        // The full message is a fixed introduction followed by the message of the cause, so the
        // cause must hold the specific part alone.
        EXPECT_EQ("The table name is not supported: " + se->Cause().Message(), c.message);
        // The same error must also be reachable as a SelectError, not only as the concrete
        // s3Error.
        EXPECT_NE(err.As<s3select::SelectError>(), nullptr);
    }
}

// The limit arrives as a double and its fraction is dropped, so 2.9 gives 2 and 0.5 gives 0. The
// range check has to work on the double: 9223372036854775807 rounds up to 2^63, one more than
// int64_t can hold, and is refused. 9223372036854774784 is 2^63 - 1024, the largest double below
// that, and passes unchanged. Text is refused even when it looks like a number.
TEST(Parser, LimitCheck) {
    const struct {
        std::string clause;
        // In the rows, -1 is what parseLimit returns for a query without LIMIT. The -2 belongs to
        // this test alone and never comes out of parseLimit.
        int64_t limit;  // -2: refused
    } cases[] = {
        {"", -1},
        {"LIMIT 0", 0},
        {"LIMIT 5", 5},
        {"limit 2.9", 2},
        {"LIMIT 0.5", 0},
        {"LIMIT 1e3", 1000},
        {"LIMIT 9223372036854775807", -2},  // rounds to 2^63 as a double
        {"LIMIT 9223372036854774784", 9223372036854774784},
        {"LIMIT 1e30", -2},
        {"LIMIT 'x'", -2},
        {"LIMIT '5'", -2},
        {"LIMIT TRUE", -2},
        {"LIMIT NULL", -2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clause);
        auto sel = Parse("SELECT * FROM s3object " + c.clause);
        // The refused rows must get through Parse as well, which shows that the error comes from
        // parseLimit and not from the grammar.
        ASSERT_TRUE(sel.ok()) << sel.err().Message();
        auto limit = parseLimit(**sel);
        if (c.limit == -2) {
            ASSERT_FALSE(limit.ok());
            EXPECT_EQ(limit.err().Message(), "Limit value must be a positive integer");
        } else {
            ASSERT_TRUE(limit.ok());
            EXPECT_EQ(*limit, c.limit);
        }
    }
}

}  // namespace
}  // namespace vorex::sql
