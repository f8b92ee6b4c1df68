/*
 * Turns query text into a syntax tree by recursive descent: the lexer's tokens are read left to
 * right through one shared position, with a method for each grammar rule. The rules call the next
 * tighter one, from OR through AND, NOT, comparisons, sums and products down to single terms, and
 * a parenthesis or function call can lead back up to the top. A rule that fails returns null, its
 * callers pass the null on at once, and the first error recorded is what Parse returns. Nothing is
 * undone after a failure, so a rule picks its branch from the coming tokens.
 */
#include "pkg/s3select/sql/parser.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "pkg/s3select/sql/lexer.h"

namespace vorex::sql {

namespace {

// Functions that take a plain comma-separated argument list. The parser doesn't check how many
// arguments a call has, so LOWER() parses as well as UTCNOW().
constexpr std::array<std::string_view, 13> kSimpleArgFuncs = {
    "AVG",    "MAX",         "MIN",         "SUM",              "COALESCE", "NULLIF", "TO_STRING",
    "TO_TIMESTAMP", "UTCNOW", "CHAR_LENGTH", "CHARACTER_LENGTH", "LOWER",    "UPPER",
};
constexpr std::array<std::string_view, 8> kCastTypes = {
    "BOOL", "INT", "INTEGER", "STRING", "FLOAT", "DECIMAL", "NUMERIC", "TIMESTAMP",
};
constexpr std::array<std::string_view, 8> kExtractParts = {
    "YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND", "TIMEZONE_HOUR", "TIMEZONE_MINUTE",
};
// Shorter than kExtractParts: the two TIMEZONE words can be extracted but not used as the unit of
// DATE_ADD or DATE_DIFF.
constexpr std::array<std::string_view, 6> kDateParts = {"YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND"};
constexpr std::array<std::string_view, 7> kCompareOps = {"<>", "<=", ">=", "=", "<", ">", "!="};

// The text between the quotes with every doubled quote made single.
std::string unquoteToken(std::string_view tok, char q) {
    std::string out;
    // tok must hold both quotes, or the size would wrap; the lexer yields no quoted token shorter
    // than two bytes.
    std::string_view in = tok.substr(1, tok.size() - 2);
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        out += in[i];
        // Skips the second quote of a pair, so 'it''s' gives it's and '''' gives a single quote.
        if (in[i] == q && i + 1 < in.size() && in[i + 1] == q) ++i;
    }
    return out;
}

std::string tokenPosition(const Token& t) { return std::to_string(t.line) + ":" + std::to_string(t.column); }

class Parser {
public:
    // toks must end with an End token, as the result of Lex does: peek falls back on the last
    // token, which an empty list would not have.
    explicit Parser(std::vector<Token> toks) : toks_(std::move(toks)) {}

    std::unique_ptr<Select> parseSelect();
    const Error& err() const { return err_; }

private:
    // Counts one level of nesting for as long as it lives.
    class Nesting {
    public:
        // The level is counted before ok() tests it and given back by the destructor on every way
        // out, a failed parse included.
        explicit Nesting(Parser& p) : p_(p) { ++p_.depth_; }
        ~Nesting() { --p_.depth_; }
        Nesting(const Nesting&) = delete;
        Nesting& operator=(const Nesting&) = delete;
        // False (with the error set) when the query nests too deeply.
        bool ok() {
            // Bounds the recursion, which could otherwise use up the call stack on input such as a
            // long run of "(". A depth equal to kMaxParseDepth still passes.
            if (p_.depth_ <= kMaxParseDepth) return true;
            p_.setError(tokenPosition(p_.peek()) + ": query nested too deeply");
            return false;
        }

    private:
        Parser& p_;
    };

    // Past the end this repeats the last token, so looking ahead needs no bounds check. The
    // reference stays valid when pos_ moves, because toks_ isn't changed after construction.
    const Token& peek(size_t ahead = 0) const {
        size_t i = pos_ + ahead;
        return i < toks_.size() ? toks_[i] : toks_.back();
    }
    // Identifiers never count as words, so a quoted "from" is a name and can't be taken for the
    // keyword.
    static bool isWord(const Token& t, std::string_view word) {
        return (t.type == TokenType::Keyword || t.type == TokenType::Timeword) && EqualFold(t.text, word);
    }
    template <size_t N>
    static bool isWordIn(const Token& t, const std::array<std::string_view, N>& words) {
        for (auto w : words) {
            if (isWord(t, w)) return true;
        }
        return false;
    }
    static bool isOp(const Token& t, std::string_view op) { return t.type == TokenType::Operators && t.text == op; }
    // The accept methods take a token only if it matches and record no error otherwise, which
    // suits optional parts; the expect methods build on them and record the error.
    bool acceptWord(std::string_view word) {
        if (!isWord(peek(), word)) return false;
        ++pos_;
        return true;
    }
    bool acceptOp(std::string_view op) {
        if (!isOp(peek(), op)) return false;
        ++pos_;
        return true;
    }
    bool expectWord(std::string_view word) { return acceptWord(word) || unexpected(quote(word)); }
    bool expectOp(std::string_view op) { return acceptOp(op) || unexpected(quote(op)); }
    // Takes the current token's text when it is a word of `words`.
    template <size_t N>
    bool expectWordIn(const std::array<std::string_view, N>& words, std::string& out, std::string_view what) {
        if (!isWordIn(peek(), words)) return unexpected(what);
        out = std::string(peek().text);
        ++pos_;
        return true;
    }

    // Only the first error is kept, so a later call can't overwrite the position where parsing
    // first went wrong.
    void setError(std::string msg) {
        if (!err_) err_ = Error::New(std::move(msg));
    }
    // Records "unexpected token" at the current token; always false.
    bool unexpected(std::string_view expected) {
        const Token& t = peek();
        if (t.type == TokenType::End) {
            setError(tokenPosition(t) + ": unexpected end of query (expected " + std::string(expected) + ")");
        } else {
            setError(tokenPosition(t) + ": unexpected token " + quote(t.text) + " (expected " +
                     std::string(expected) + ")");
        }
        return false;
    }

    // On failure these return null with err_ set and leave pos_ where it stopped; on success pos_
    // is at the first token they didn't take.
    std::unique_ptr<SelectExpression> parseSelectExpression();
    std::unique_ptr<AliasedExpression> parseAliasedExpression();
    std::unique_ptr<TableExpression> parseTableExpression();
    std::unique_ptr<Expression> parseExpression();
    std::unique_ptr<AndCondition> parseAndCondition();
    std::unique_ptr<Condition> parseCondition();
    std::unique_ptr<ConditionOperand> parseConditionOperand();
    std::unique_ptr<Operand> parseOperand();
    std::unique_ptr<MultOp> parseMultOp();
    std::unique_ptr<UnaryTerm> parseUnaryTerm();
    std::unique_ptr<PrimaryTerm> parsePrimaryTerm();
    std::unique_ptr<LitValue> parseLitValue();
    std::unique_ptr<JSONPath> parseJSONPath();
    std::unique_ptr<Identifier> parseIdentifier();
    bool parseIndex(JSONPathElement& el);
    std::unique_ptr<FuncExpr> parseFuncExpr();
    std::unique_ptr<SimpleArgFunc> parseSimpleArgFunc();
    std::unique_ptr<CountFunc> parseCountFunc();
    std::unique_ptr<CastFunc> parseCastFunc();
    std::unique_ptr<SubstringFunc> parseSubstringFunc();
    std::unique_ptr<ExtractFunc> parseExtractFunc();
    std::unique_ptr<TrimFunc> parseTrimFunc();
    std::unique_ptr<DateAddFunc> parseDateAddFunc();
    std::unique_ptr<DateDiffFunc> parseDateDiffFunc();

    std::vector<Token> toks_;
    size_t pos_ = 0;
    int depth_ = 0;
    Error err_;
};

std::unique_ptr<Select> Parser::parseSelect() {
    auto s = std::make_unique<Select>();
    if (!expectWord("SELECT")) return nullptr;
    if (!(s->Expression = parseSelectExpression())) return nullptr;
    if (!expectWord("FROM")) return nullptr;
    if (!(s->From = parseTableExpression())) return nullptr;
    // A missing WHERE or LIMIT leaves its field null; once the word is taken, what follows it must
    // parse.
    if (acceptWord("WHERE") && !(s->Where = parseExpression())) return nullptr;
    if (acceptWord("LIMIT") && !(s->Limit = parseLitValue())) return nullptr;
    // Without this test, leftover tokens would be ignored: "SELECT * FROM t LIMIT 5 6" must fail
    // at the 6.
    if (peek().type != TokenType::End) {
        unexpected("the end of the query");
        return nullptr;
    }
    return s;
}

std::unique_ptr<SelectExpression> Parser::parseSelectExpression() {
    auto s = std::make_unique<SelectExpression>();
    // "*" stands alone: in "SELECT *, a" the comma is left over and parseSelect fails on it,
    // expecting FROM.
    if (acceptOp("*")) {
        s->All = true;
        return s;
    }
    do {
        auto e = parseAliasedExpression();
        if (!e) return nullptr;
        s->Expressions.push_back(std::move(e));
    } while (acceptOp(","));
    return s;
}

std::unique_ptr<AliasedExpression> Parser::parseAliasedExpression() {
    auto a = std::make_unique<AliasedExpression>();
    if (!(a->Expression = parseExpression())) return nullptr;
    // The alias needs AS here, unlike in FROM, and must be an unquoted identifier: keywords and
    // quoted names are refused.
    if (acceptWord("AS")) {
        if (peek().type != TokenType::Ident) {
            unexpected("an alias");
            return nullptr;
        }
        a->As = std::string(peek().text);
        ++pos_;
    }
    return a;
}

std::unique_ptr<TableExpression> Parser::parseTableExpression() {
    auto t = std::make_unique<TableExpression>();
    if (!(t->Table = parseJSONPath())) return nullptr;
    // AS is optional before a table alias, but once given an alias must follow. Without it, WHERE
    // or LIMIT isn't mistaken for an alias because both are keywords, not identifiers.
    bool as = acceptWord("AS");
    if (peek().type == TokenType::Ident) {
        t->As = std::string(peek().text);
        ++pos_;
    } else if (as) {
        unexpected("an alias");
        return nullptr;
    }
    return t;
}

std::unique_ptr<Expression> Parser::parseExpression() {
    Nesting nest(*this);
    if (!nest.ok()) return nullptr;
    auto e = std::make_unique<Expression>();
    // OR binds loosest: "a OR b AND c" gives two entries in And, the first holding a and the
    // second holding b and c.
    do {
        auto a = parseAndCondition();
        if (!a) return nullptr;
        e->And.push_back(std::move(a));
    } while (acceptWord("OR"));
    return e;
}

std::unique_ptr<AndCondition> Parser::parseAndCondition() {
    auto a = std::make_unique<AndCondition>();
    do {
        auto c = parseCondition();
        if (!c) return nullptr;
        a->Condition.push_back(std::move(c));
    } while (acceptWord("AND"));
    return a;
}

std::unique_ptr<Condition> Parser::parseCondition() {
    auto c = std::make_unique<Condition>();
    // NOT covers a whole comparison, so "NOT a = 1" negates a = 1, but it stops before AND. "NOT
    // NOT a" recurses here without passing parseExpression, so it needs its own nesting count.
    if (acceptWord("NOT")) {
        Nesting nest(*this);
        if (!nest.ok()) return nullptr;
        if (!(c->Not = parseCondition())) return nullptr;
        return c;
    }
    if (!(c->Operand = parseConditionOperand())) return nullptr;
    return c;
}

std::unique_ptr<ConditionOperand> Parser::parseConditionOperand() {
    auto c = std::make_unique<ConditionOperand>();
    if (!(c->Operand = parseOperand())) return nullptr;
    const Token& t = peek();
    // A NOT after an operand belongs to BETWEEN or LIKE, so the deciding word is one token further
    // on, and neither is taken until that word is known. "a NOT LIKE 'x'" then moves pos_ by 2.
    bool negated = isWord(t, "NOT");
    const Token& word = negated ? peek(1) : t;
    for (auto op : kCompareOps) {
        if (!isOp(t, op)) continue;
        ++pos_;
        auto cmp = std::make_unique<Compare>();
        cmp->Operator = std::string(op);
        if (!(cmp->Operand = parseOperand())) return nullptr;
        c->ConditionRHS = std::make_unique<ConditionRHS>();
        c->ConditionRHS->Compare = std::move(cmp);
        // One comparison per condition: in "a = b = c" the second "=" is left to the callers and
        // ends as an error.
        return c;
    }
    if (isWord(word, "BETWEEN")) {
        pos_ += negated ? 2 : 1;
        auto b = std::make_unique<Between>();
        b->Not = negated;
        if (!(b->Start = parseOperand())) return nullptr;
        // The bounds are operands, which stop at AND, so this AND is the range's own: in "a
        // BETWEEN 1 AND 5 AND b" the second one goes to parseAndCondition.
        if (!expectWord("AND")) return nullptr;
        if (!(b->End = parseOperand())) return nullptr;
        c->ConditionRHS = std::make_unique<ConditionRHS>();
        c->ConditionRHS->Between = std::move(b);
        return c;
    }
    if (isWord(word, "LIKE")) {
        pos_ += negated ? 2 : 1;
        auto l = std::make_unique<Like>();
        l->Not = negated;
        if (!(l->Pattern = parseOperand())) return nullptr;
        if (acceptWord("ESCAPE") && !(l->EscapeChar = parseOperand())) return nullptr;
        c->ConditionRHS = std::make_unique<ConditionRHS>();
        c->ConditionRHS->Like = std::move(l);
        return c;
    }
    // Stepping over NOT makes the error point at the word after it: "a NOT IN (1)" is reported at
    // IN.
    if (negated) {
        // Nothing else may follow an operand with NOT.
        ++pos_;
        unexpected("BETWEEN or LIKE");
        return nullptr;
    }
    if (acceptWord("IN")) {
        if (!expectOp("(")) return nullptr;
        auto in = std::make_unique<In>();
        do {
            auto e = parseExpression();
            if (!e) return nullptr;
            in->Expressions.push_back(std::move(e));
        } while (acceptOp(","));
        if (!expectOp(")")) return nullptr;
        c->ConditionRHS = std::make_unique<ConditionRHS>();
        c->ConditionRHS->In = std::move(in);
    }
    return c;
}

std::unique_ptr<Operand> Parser::parseOperand() {
    auto o = std::make_unique<Operand>();
    if (!(o->Left = parseMultOp())) return nullptr;
    // Terms stay in query order in a flat list: "10 - 4 - 3" keeps 10 in Left, then 4 and 3 in
    // Right, each with "-" as its Op.
    while (isOp(peek(), "+") || isOp(peek(), "-")) {
        auto f = std::make_unique<OpFactor>();
        f->Op = std::string(peek().text);
        ++pos_;
        if (!(f->Right = parseMultOp())) return nullptr;
        o->Right.push_back(std::move(f));
    }
    return o;
}

std::unique_ptr<MultOp> Parser::parseMultOp() {
    auto m = std::make_unique<MultOp>();
    if (!(m->Left = parseUnaryTerm())) return nullptr;
    while (isOp(peek(), "*") || isOp(peek(), "/") || isOp(peek(), "%")) {
        auto f = std::make_unique<OpUnaryTerm>();
        f->Op = std::string(peek().text);
        ++pos_;
        if (!(f->Right = parseUnaryTerm())) return nullptr;
        m->Right.push_back(std::move(f));
    }
    return m;
}

std::unique_ptr<UnaryTerm> Parser::parseUnaryTerm() {
    auto u = std::make_unique<UnaryTerm>();
    // Takes a single minus: "- -1" fails because parsePrimaryTerm doesn't accept "-". The lexer
    // never puts a leading sign into a number, so -1 passes through here too.
    if (acceptOp("-")) {
        u->Negated = std::make_unique<NegatedTerm>();
        if (!(u->Negated->Term = parsePrimaryTerm())) return nullptr;
        return u;
    }
    if (!(u->Primary = parsePrimaryTerm())) return nullptr;
    return u;
}

std::unique_ptr<PrimaryTerm> Parser::parsePrimaryTerm() {
    auto p = std::make_unique<PrimaryTerm>();
    const Token& t = peek();
    // TRUE, FALSE and NULL are keywords as well, so they're tested before the branch that treats a
    // keyword as a function name. Time words fit no branch: a column called year must be quoted.
    if (t.type == TokenType::Number || t.type == TokenType::LitString || isWord(t, "TRUE") ||
        isWord(t, "FALSE") || isWord(t, "NULL")) {
        if (!(p->Value = parseLitValue())) return nullptr;
    } else if (t.type == TokenType::Ident || t.type == TokenType::QuotIdent) {
        if (!(p->JPathExpr = parseJSONPath())) return nullptr;
    } else if (acceptOp("(")) {
        if (!(p->SubExpression = parseExpression())) return nullptr;
        if (!expectOp(")")) return nullptr;
    } else if (t.type == TokenType::Keyword) {
        if (!(p->FuncCall = parseFuncExpr())) return nullptr;
    } else {
        unexpected("an expression");
        return nullptr;
    }
    return p;
}

std::unique_ptr<LitValue> Parser::parseLitValue() {
    auto v = std::make_unique<LitValue>();
    const Token& t = peek();
    if (t.type == TokenType::Number) {
        auto f = ParseFloat(t.text);
        if (!f.ok()) {
            setError(tokenPosition(t) + ": number " + quote(t.text) + " is out of range");
            return nullptr;
        }
        v->Number = *f;
    } else if (t.type == TokenType::LitString) {
        v->String = unquoteToken(t.text, '\'');
    } else if (isWord(t, "TRUE") || isWord(t, "FALSE")) {
        v->Boolean = ToLower(t.text) == "true";
    } else if (isWord(t, "NULL")) {
        v->Null = true;
    } else {
        unexpected("a literal value");
        return nullptr;
    }
    ++pos_;
    return v;
}

std::unique_ptr<Identifier> Parser::parseIdentifier() {
    auto id = std::make_unique<Identifier>();
    const Token& t = peek();
    if (t.type == TokenType::Ident) {
        id->Unquoted = std::string(t.text);
    } else if (t.type == TokenType::QuotIdent) {
        id->Quoted = unquoteToken(t.text, '"');
    } else {
        unexpected("an identifier");
        return nullptr;
    }
    ++pos_;
    return id;
}

std::unique_ptr<JSONPath> Parser::parseJSONPath() {
    auto p = std::make_unique<JSONPath>();
    if (!(p->BaseKey = parseIdentifier())) return nullptr;
    // Adds one element per step until no path token follows, when the spare el is dropped:
    // "s.a[0]" gives base key s, then key a, then index 0.
    while (true) {
        auto el = std::make_unique<JSONPathElement>();
        // The wildcards are single tokens from the lexer, so a blank inside breaks them: "a. *"
        // reaches the "." branch and fails for want of an identifier.
        if (acceptOp(".*")) {
            el->ObjectWildcard = true;
        } else if (acceptOp("[*]")) {
            el->ArrayWildcard = true;
        } else if (acceptOp(".")) {
            el->Key = std::make_unique<ObjectKey>();
            // A keyword can't follow the dot: a.max fails, while a."max" and a['max'] parse.
            if (!(el->Key->ID = parseIdentifier())) return nullptr;
        } else if (acceptOp("[")) {
            const Token& t = peek();
            if (t.type == TokenType::LitString) {
                el->Key = std::make_unique<ObjectKey>();
                el->Key->Lit = unquoteToken(t.text, '\'');
                ++pos_;
            } else if (t.type == TokenType::Number) {
                if (!parseIndex(*el)) return nullptr;
            } else {
                unexpected("a string or an array index");
                return nullptr;
            }
            if (!expectOp("]")) return nullptr;
        } else {
            return p;
        }
        p->PathExpr.push_back(std::move(el));
    }
}

// An index is read as C reads an integer constant: a leading 0 means octal.
bool Parser::parseIndex(JSONPathElement& el) {
    const Token& t = peek();
    // A Number token may hold a dot or an exponent, so 1.5 and 1e3 are refused here before
    // ParseInt sees them. The index 010 passes and means 1 * 8 + 0 = 8.
    bool digits = !t.text.empty();
    for (char c : t.text) digits = digits && c >= '0' && c <= '9';
    auto n = digits ? ParseInt(t.text, 0, 64) : Result<int64_t>(Error::New("not an integer"));
    if (!n.ok()) {
        setError(tokenPosition(t) + ": invalid array index " + quote(t.text));
        return false;
    }
    el.Index = *n;
    ++pos_;
    return true;
}

std::unique_ptr<FuncExpr> Parser::parseFuncExpr() {
    // TRIM, SUBSTRING, EXTRACT and the date functions parse their arguments as primary terms or
    // operands, so calls nested in them come back here without passing parseExpression and need
    // this count. Functions whose arguments go through parseExpression add two levels per call.
    Nesting nest(*this);
    if (!nest.ok()) return nullptr;
    auto f = std::make_unique<FuncExpr>();
    const Token& t = peek();
    bool ok;
    // The name token isn't taken here; the method for the function found steps over it.
    if (isWordIn(t, kSimpleArgFuncs)) {
        ok = (f->SFunc = parseSimpleArgFunc()) != nullptr;
    } else if (isWord(t, "COUNT")) {
        ok = (f->Count = parseCountFunc()) != nullptr;
    } else if (isWord(t, "CAST")) {
        ok = (f->Cast = parseCastFunc()) != nullptr;
    } else if (isWord(t, "SUBSTRING")) {
        ok = (f->Substring = parseSubstringFunc()) != nullptr;
    } else if (isWord(t, "EXTRACT")) {
        ok = (f->Extract = parseExtractFunc()) != nullptr;
    } else if (isWord(t, "TRIM")) {
        ok = (f->Trim = parseTrimFunc()) != nullptr;
    } else if (isWord(t, "DATE_ADD")) {
        ok = (f->DateAdd = parseDateAddFunc()) != nullptr;
    } else if (isWord(t, "DATE_DIFF")) {
        ok = (f->DateDiff = parseDateDiffFunc()) != nullptr;
    } else {
        ok = unexpected("an expression");
    }
    return ok ? std::move(f) : nullptr;
}

std::unique_ptr<SimpleArgFunc> Parser::parseSimpleArgFunc() {
    auto f = std::make_unique<SimpleArgFunc>();
    f->FunctionName = std::string(peek().text);
    ++pos_;
    if (!expectOp("(")) return nullptr;
    // An empty list must be caught before the loop, which needs an expression and would fail on
    // ")".
    if (acceptOp(")")) return f;
    do {
        auto e = parseExpression();
        if (!e) return nullptr;
        f->ArgsList.push_back(std::move(e));
    } while (acceptOp(","));
    if (!expectOp(")")) return nullptr;
    return f;
}

std::unique_ptr<CountFunc> Parser::parseCountFunc() {
    auto f = std::make_unique<CountFunc>();
    ++pos_;
    if (!expectOp("(")) return nullptr;
    f->StarArg = acceptOp("*");
    if (!isOp(peek(), ")")) {
        if (!(f->ExprArg = parseExpression())) return nullptr;
    } else if (!f->StarArg) {
        unexpected("\"*\" or an expression");
        return nullptr;
    }
    if (!expectOp(")")) return nullptr;
    return f;
}

std::unique_ptr<CastFunc> Parser::parseCastFunc() {
    auto f = std::make_unique<CastFunc>();
    ++pos_;
    if (!expectOp("(")) return nullptr;
    if (!(f->Expr = parseExpression())) return nullptr;
    // parseExpression stops at AS, since aliases are read only in parseAliasedExpression and
    // parseTableExpression, so the word is still here to be taken.
    if (!expectWord("AS")) return nullptr;
    if (!expectWordIn(kCastTypes, f->CastType, "a type")) return nullptr;
    if (!expectOp(")")) return nullptr;
    return f;
}

std::unique_ptr<SubstringFunc> Parser::parseSubstringFunc() {
    auto f = std::make_unique<SubstringFunc>();
    ++pos_;
    if (!expectOp("(")) return nullptr;
    // The source is a single term, so a sum needs its own parentheses: "SUBSTRING((a + b), 2)".
    // The two spellings fill different fields, From and For or Arg2 and Arg3, and the last part is
    // optional in both.
    if (!(f->Expr = parsePrimaryTerm())) return nullptr;
    if (acceptWord("FROM")) {
        if (!(f->From = parseOperand())) return nullptr;
        if (acceptWord("FOR") && !(f->For = parseOperand())) return nullptr;
    } else if (acceptOp(",")) {
        if (!(f->Arg2 = parseOperand())) return nullptr;
        if (acceptOp(",") && !(f->Arg3 = parseOperand())) return nullptr;
    } else {
        unexpected("FROM or \",\"");
        return nullptr;
    }
    if (!expectOp(")")) return nullptr;
    return f;
}

std::unique_ptr<ExtractFunc> Parser::parseExtractFunc() {
    auto f = std::make_unique<ExtractFunc>();
    ++pos_;
    if (!expectOp("(")) return nullptr;
    if (!expectWordIn(kExtractParts, f->Timeword, "a time word")) return nullptr;
    if (!expectWord("FROM")) return nullptr;
    if (!(f->From = parsePrimaryTerm())) return nullptr;
    if (!expectOp(")")) return nullptr;
    return f;
}

std::unique_ptr<TrimFunc> Parser::parseTrimFunc() {
    auto f = std::make_unique<TrimFunc>();
    ++pos_;
    if (!expectOp("(")) return nullptr;
    // Characters to trim can be named only after one of these words, and even then may be left
    // out: "TRIM(LEADING FROM a)" parses, "TRIM('x' FROM a)" doesn't.
    if (isWord(peek(), "LEADING") || isWord(peek(), "TRAILING") || isWord(peek(), "BOTH")) {
        f->TrimWhere = std::string(peek().text);
        ++pos_;
        if (!isWord(peek(), "FROM") && !(f->TrimChars = parsePrimaryTerm())) return nullptr;
        if (!expectWord("FROM")) return nullptr;
    }
    if (!(f->TrimFrom = parsePrimaryTerm())) return nullptr;
    if (!expectOp(")")) return nullptr;
    return f;
}

std::unique_ptr<DateAddFunc> Parser::parseDateAddFunc() {
    auto f = std::make_unique<DateAddFunc>();
    ++pos_;
    if (!expectOp("(")) return nullptr;
    if (!expectWordIn(kDateParts, f->DatePart, "a date part")) return nullptr;
    if (!expectOp(",")) return nullptr;
    if (!(f->Quantity = parseOperand())) return nullptr;
    if (!expectOp(",")) return nullptr;
    if (!(f->Timestamp = parsePrimaryTerm())) return nullptr;
    if (!expectOp(")")) return nullptr;
    return f;
}

std::unique_ptr<DateDiffFunc> Parser::parseDateDiffFunc() {
    auto f = std::make_unique<DateDiffFunc>();
    ++pos_;
    if (!expectOp("(")) return nullptr;
    if (!expectWordIn(kDateParts, f->DatePart, "a date part")) return nullptr;
    if (!expectOp(",")) return nullptr;
    if (!(f->Timestamp1 = parsePrimaryTerm())) return nullptr;
    if (!expectOp(",")) return nullptr;
    if (!(f->Timestamp2 = parsePrimaryTerm())) return nullptr;
    if (!expectOp(")")) return nullptr;
    return f;
}

}  // namespace

Result<std::unique_ptr<Select>> Parse(std::string_view query) {
    // The whole query is lexed before any parsing, so text that no token matches is reported even
    // if an earlier token is out of place.
    auto toks = Lex(query);
    if (!toks.ok()) return toks.err();
    // The tokens are views into query, but names and literals are copied as they go into the tree.
    Parser p(std::move(*toks));
    auto sel = p.parseSelect();
    if (!sel) return p.err() ? p.err() : Error::New("invalid query");
    return sel;
}

}  // namespace vorex::sql
