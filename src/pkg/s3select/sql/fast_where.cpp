/*
 * Turns a WHERE tree into a small tree of nodes and a flat list of comparisons, then answers for a
 * record from its raw field text. Compile walks the clause once, and the first unsupported shape
 * discards the whole attempt. Passes refreshes the cached column positions when the record has
 * another column list, then runs eval, which calls compare at the leaves. Leaves point into
 * comparisons_ by index, and resolve writes positions into those same entries, so it must run
 * before eval. An undecided leaf makes the whole answer empty.
 */
#include "pkg/s3select/sql/fast_where.h"

#include "pkg/s3select/sql/evaluate.h"

namespace vorex::sql {

namespace {

// The unary term an operand consists of, with no arithmetic around it; null otherwise.
const UnaryTerm* bareTerm(const Operand& o) {
    // Both levels must be free of further terms: a + 1 fills the operand's Right, and a * 2 fills
    // that of its first product.
    if (!o.Right.empty() || !o.Left || !o.Left->Right.empty()) return nullptr;
    return o.Left->Left.get();
}

// The path an operand consists of; null otherwise.
const JSONPath* bareColumn(const Operand& o) {
    const UnaryTerm* u = bareTerm(o);
    // A negated column has no Primary and is refused, because a comparison has no place to record
    // the minus sign.
    if (!u || !u->Primary) return nullptr;
    return u->Primary->JPathExpr.get();
}

// Whether an operand is a number or text literal, possibly negated.
bool isLiteral(const Operand& o) {
    const UnaryTerm* u = bareTerm(o);
    if (!u) return false;
    // A negated literal is accepted, since its sign ends up in the constant. Boolean and NULL
    // literals are not.
    const PrimaryTerm* p = u->Primary ? u->Primary.get() : (u->Negated ? u->Negated->Term.get() : nullptr);
    return p && p->Value && (p->Value->Number || p->Value->String);
}

}  // namespace

std::unique_ptr<fastWhere> fastWhere::Compile(const Expression& where) {
    std::unique_ptr<fastWhere> f(new fastWhere());
    // A failure can leave the tree half built, so the object is dropped and null returned.
    if (!f->compileExpression(where, f->root_)) return nullptr;
    return f;
}

// A list of one term is that term: every term gives a boolean.
template <class Term, class CompileTerm>
bool fastWhere::compileList(const std::vector<std::unique_ptr<Term>>& terms, node::Kind kind, node& out,
                            CompileTerm compileTerm) {
    // The term is compiled straight into out, so a clause of one comparison becomes a single leaf
    // at the root.
    if (terms.size() == 1) return compileTerm(*terms[0], out);
    if (terms.empty()) return false;
    out.kind = kind;
    for (const auto& t : terms) {
        // The reference from emplace_back is used up before the next child is added; growing the
        // vector may move the earlier children.
        if (!compileTerm(*t, out.children.emplace_back())) return false;
    }
    return true;
}

bool fastWhere::compileExpression(const Expression& e, node& out) {
    // For a = 1 OR b = 2 AND c = 3 this builds anyOf with two children: leaf 0, and allOf over
    // leaves 1 and 2.
    return compileList(e.And, node::anyOf, out, [this](const AndCondition& a, node& n) {
        return compileList(a.Condition, node::allOf, n,
                           [this](const Condition& c, node& m) { return compileCondition(c, m); });
    });
}

bool fastWhere::compileCondition(const Condition& c, node& out) {
    if (c.Not) {
        out.kind = node::negation;
        return compileCondition(*c.Not, out.children.emplace_back());
    }
    if (!c.Operand) return false;
    if (!c.Operand->ConditionRHS) {
        // A parenthesised clause.
        const UnaryTerm* u = bareTerm(*c.Operand->Operand);
        // With no comparison, just a parenthesised expression is accepted; a lone column or
        // literal is refused.
        if (!u || !u->Primary || !u->Primary->SubExpression) return false;
        return compileExpression(*u->Primary->SubExpression, out);
    }
    return compileComparison(*c.Operand, out);
}

bool fastWhere::compileComparison(const ConditionOperand& c, node& out) {
    const Compare* cmp = c.ConditionRHS->Compare.get();
    // BETWEEN, IN and LIKE have no Compare part and end here.
    if (!cmp) return false;
    std::optional<CmpOp> op = cmpOpOf(cmp->Operator);
    if (!op) return false;
    const Operand& left = *c.Operand;
    const Operand& right = *cmp->Operand;
    const JSONPath* column = bareColumn(left);
    const Operand* literal = &right;
    bool columnLeft = true;
    // The left side is no column, so the roles are swapped and columnLeft remembers it. Two
    // columns fail the literal test below, and two literals leave column null.
    if (!column) {
        column = bareColumn(right);
        literal = &left;
        columnLeft = false;
    }
    if (!column || !isLiteral(*literal)) return false;
    // The constant is what the general evaluator makes of the literal.
    Result<Value> constant = evalOperand(*literal, nullptr);
    if (!constant.ok()) return false;
    const int kind = constant->Type();
    if (kind != typeInt && kind != typeFloat && kind != typeString) return false;
    out.kind = node::leaf;
    // The size before the push_back below is the index the new entry will get, so nothing may be
    // added in between.
    out.index = comparisons_.size();
    comparison cmpWith;
    cmpWith.column = column->CSVColumn();
    cmpWith.op = *op;
    cmpWith.columnLeft = columnLeft;
    cmpWith.kind = kind;
    if (kind == typeString) {
        cmpWith.text = std::string(*constant->ToString());
    } else {
        // For a FLOAT constant intValue is not read; compare uses it for INT constants alone.
        cmpWith.intValue = constant->ToInt().value_or(0);
        cmpWith.floatValue = *constant->ToFloat();
    }
    comparisons_.push_back(std::move(cmpWith));
    return true;
}

void fastWhere::resolve(const Record& rec) {
    // Holding the list keeps its address from being reused by a new list, which is what makes the
    // pointer comparison in Passes reliable.
    columns_ = rec.columnList();
    for (auto& c : comparisons_) {
        std::optional<size_t> pos = rec.columnPosition(c.column);
        // A column the list lacks is marked unknown, and its position 0 is then not used.
        c.known = pos.has_value();
        c.position = pos.value_or(0);
    }
}

std::optional<bool> fastWhere::Passes(const Record& rec) {
    const void* id = rec.columnListId();
    if (!id) return std::nullopt;
    // columns_ starts as null and id is not null here, so the first record always resolves.
    if (id != columns_.get()) resolve(rec);
    outcome o = eval(root_, rec);
    if (o == outcome::undecided) return std::nullopt;
    return o == outcome::yes;
}

fastWhere::outcome fastWhere::eval(const node& n, const Record& rec) const {
    if (n.kind == node::leaf) return compare(comparisons_[n.index], rec);
    if (n.kind == node::negation) {
        outcome o = eval(n.children[0], rec);
        // Negating an undecided outcome must not turn it into an answer.
        if (o == outcome::undecided) return o;
        return o == outcome::yes ? outcome::no : outcome::yes;
    }
    // Every child is decided, as the general evaluator evaluates every term.
    const bool any = n.kind == node::anyOf;
    bool result = !any;
    for (const node& c : n.children) {
        outcome o = eval(c, rec);
        // Undecided wins even over a settled result: yes OR undecided is undecided, because the
        // general evaluator might fail on that term.
        if (o == outcome::undecided) return o;
        const bool b = o == outcome::yes;
        result = any ? (result || b) : (result && b);
    }
    return result ? outcome::yes : outcome::no;
}

fastWhere::outcome fastWhere::compare(const comparison& c, const Record& rec) const {
    if (!c.known) return outcome::undecided;
    std::optional<std::string_view> text = rec.fieldAt(c.position);
    if (!text) return outcome::undecided;
    auto decide = [&c](const auto& field, const auto& constant) {
        // The operands keep the order of the clause. For 5 < a with field 7 this asks 5 < 7;
        // swapping them would ask 7 < 5.
        const bool r = c.columnLeft ? ordered(field, c.op, constant) : ordered(constant, c.op, field);
        return r ? outcome::yes : outcome::no;
    };
    // A text constant is compared with the field's text as it stands, without trying to read a
    // number.
    if (c.kind == typeString) return decide(*text, std::string_view(c.text));
    // A number: the field reads as an integer, else as a float, as the
    // comparison's inference reads it.
    if (std::optional<int64_t> i = bytesToInt(*text)) {
        // Two integers are compared as integers, which stays exact beyond 2^53, where doubles
        // would start to merge neighbours.
        if (c.kind == typeInt) return decide(*i, c.intValue);
        return decide(static_cast<double>(*i), c.floatValue);
    }
    // The double form of an INT constant is used here: a field 2.5 against the constant 2 compares
    // 2.5 with 2.0.
    if (std::optional<double> f = bytesToFloat(*text)) return decide(*f, c.floatValue);
    return outcome::undecided;
}

}  // namespace vorex::sql
