/*
 * Turns a query text into a checked statement and runs it over records. ParseSelectStatement
 * parses, lets Analyzer classify the tree and attach an accumulator to each aggregate call, and
 * prepares shortcuts for WHERE and for COUNT(*). For each record EvalFrom first narrows the record
 * to the FROM path; then Eval projects it, or AggregateRow feeds it to the accumulators.
 * AggregateResult reads those after the last record. The accumulators hang in the tree itself, so
 * running an aggregate query changes the statement's state.
 */
#include "pkg/s3select/sql/statement.h"

#include "base/strings.h"
#include "pkg/s3select/sql/errors.h"
#include "pkg/s3select/sql/evaluate.h"
#include "pkg/s3select/sql/fast_where.h"
#include "pkg/s3select/sql/parser.h"

namespace vorex::sql {

namespace {

// Reported for an aggregate inside another's argument, and also by qProp::combine for an aggregate
// mixed with a plain path.
const char* const kNestedAggregations = "Cannot nest aggregations";

qProp failed(std::string msg) { return qProp{false, false, Error::New(std::move(msg))}; }

// ---- analysis ----------------------------------------------------------------

class Analyzer {
public:
    explicit Analyzer(std::string tableAlias) : alias_(std::move(tableAlias)) {}

    // Classifies a subtree as aggregating, reading the record, or neither, as a literal does. The
    // walk goes on after a failure, but combine keeps the first error, so the leftmost fault is
    // the one reported.
    qProp expression(Expression& e) {
        qProp r;
        for (auto& a : e.And) {
            for (auto& c : a->Condition) r.combine(condition(*c));
        }
        return r;
    }

private:
    qProp condition(Condition& c) {
        if (c.Not) return condition(*c.Not);
        if (!c.Operand) return failed("Unexpected node value");
        qProp r = operand(*c.Operand->Operand);
        if (!c.Operand->ConditionRHS) return r;
        ConditionRHS& rhs = *c.Operand->ConditionRHS;
        if (rhs.Compare) {
            r.combine(operand(*rhs.Compare->Operand));
        } else if (rhs.Between) {
            r.combine(operand(*rhs.Between->Start));
            r.combine(operand(*rhs.Between->End));
        } else if (rhs.In) {
            for (auto& e : rhs.In->Expressions) r.combine(expression(*e));
        } else if (rhs.Like) {
            r.combine(operand(*rhs.Like->Pattern));
            if (rhs.Like->EscapeChar) r.combine(operand(*rhs.Like->EscapeChar));
        } else {
            return failed("Unexpected node value");
        }
        return r;
    }

    qProp operand(Operand& o) {
        qProp r = multOp(*o.Left);
        for (auto& f : o.Right) r.combine(multOp(*f->Right));
        return r;
    }

    qProp multOp(MultOp& m) {
        qProp r = unaryTerm(*m.Left);
        for (auto& f : m.Right) r.combine(unaryTerm(*f->Right));
        return r;
    }

    qProp unaryTerm(UnaryTerm& u) {
        if (u.Negated) return primary(*u.Negated->Term);
        if (u.Primary) return primary(*u.Primary);
        return failed("Unexpected node value");
    }

    qProp primary(PrimaryTerm& p) {
        if (p.Value) return {};
        if (p.JPathExpr) {
            // A dotted or indexed path names the table by its alias.
            if (!p.JPathExpr->PathExpr.empty() && p.JPathExpr->BaseKey->String() != alias_) {
                return failed("A provided keypath is invalid");
            }
            // A bare name is not compared with the alias. With the alias s, `price` and `s.price`
            // pass here, while `t.price` fails above.
            return qProp{false, true, {}};
        }
        if (p.SubExpression) return expression(*p.SubExpression);
        if (p.FuncCall) return function(*p.FuncCall);
        return failed("Unexpected node value");
    }

    // An aggregate over one argument: the argument may read the record but
    // not aggregate itself; the call gets its accumulator.
    qProp aggregate(FuncExpr& f, Expression* arg) {
        // A null argument stands for COUNT(*), which has nothing to check.
        if (arg) {
            qProp q = expression(*arg);
            if (q.err) return q;
            if (q.isAggregation) return failed(kNestedAggregations);
        }
        // This pointer is what later marks the call as an aggregate for AggregateFeeder. Each call
        // gets its own accumulator, so two COUNT(*) in one query count separately.
        f.aggregate = std::make_shared<aggVal>();
        // The argument's isRowFunc is dropped on purpose: a path read inside COUNT(a) must not
        // clash with the aggregate around it.
        return qProp{true, false, {}};
    }

    qProp function(FuncExpr& f) {
        std::string name = funcName(f);
        if (f.Count) {
            if (f.Count->StarArg) return aggregate(f, nullptr);
            return aggregate(f, f.Count->ExprArg.get());
        }
        if (f.Cast) return expression(*f.Cast->Expr);
        if (f.Extract) return primary(*f.Extract->From);
        if (f.DateAdd) {
            qProp r = operand(*f.DateAdd->Quantity);
            r.combine(primary(*f.DateAdd->Timestamp));
            return r;
        }
        if (f.DateDiff) {
            qProp r = primary(*f.DateDiff->Timestamp1);
            r.combine(primary(*f.DateDiff->Timestamp2));
            return r;
        }
        if (f.Trim) {
            qProp r;
            if (f.Trim->TrimChars) r.combine(primary(*f.Trim->TrimChars));
            r.combine(primary(*f.Trim->TrimFrom));
            return r;
        }
        if (f.Substring) {
            SubstringFunc& s = *f.Substring;
            qProp r = primary(*s.Expr);
            // Covers both the FROM/FOR fields and the plain argument fields; those the query did
            // not use are null.
            for (Operand* o : {s.From.get(), s.For.get(), s.Arg2.get(), s.Arg3.get()}) {
                if (o) r.combine(operand(*o));
            }
            return r;
        }
        if (!f.SFunc) return failed("Unexpected node value");
        auto& args = f.SFunc->ArgsList;
        // COUNT has its own node and was handled above, so this branch serves the aggregates
        // written as ordinary calls.
        if (isAggregateName(name)) {
            if (args.size() != 1) return failed(name + " takes exactly one argument");
            return aggregate(f, args[0].get());
        }
        if (name == "COALESCE" && args.empty()) return failed(name + " needs at least one argument");
        if (name == "NULLIF" && args.size() != 2) return failed(name + " needs exactly 2 arguments");
        if ((name == "CHAR_LENGTH" || name == "CHARACTER_LENGTH" || name == "LOWER" || name == "UPPER") &&
            args.size() != 1) {
            return failed(name + " needs exactly one argument");
        }
        // Sets neither flag, so UTCNOW() may stand beside an aggregate as well as beside a path.
        if (name == "UTCNOW") {
            if (!args.empty()) return failed(name + "() takes no arguments");
            return {};
        }
        if (name == "COALESCE" || name == "NULLIF" || name == "CHAR_LENGTH" || name == "CHARACTER_LENGTH" ||
            name == "LOWER" || name == "UPPER") {
            qProp r;
            for (auto& a : args) r.combine(expression(*a));
            return r;
        }
        // A call that parsed but has no support here fails during analysis, before a record is
        // read.
        return failed("Function is not yet implemented");
    }

    const std::string alias_;
};

// ---- evaluation helpers ------------------------------------------------------

// The path an expression consists of, and nothing else; null otherwise.
const JSONPath* barePath(const Expression& e) {
    // Each level must hold one child and no operator. `a + 1`, `a = 1`, `NOT a`, `-a` and `(a)`
    // all give null, and so does a literal, whose JPathExpr is not set.
    if (e.And.size() != 1 || e.And[0]->Condition.size() != 1) return nullptr;
    const Condition& c = *e.And[0]->Condition[0];
    if (!c.Operand || c.Operand->ConditionRHS) return nullptr;
    const Operand& o = *c.Operand->Operand;
    if (!o.Right.empty() || !o.Left->Right.empty() || !o.Left->Left->Primary) return nullptr;
    return o.Left->Left->Primary->JPathExpr.get();
}

// The output name of the i-th (from 1) select expression.
std::string columnName(const AliasedExpression& a, size_t i, bool fromPath) {
    // An AS name wins. Otherwise, with fromPath, a path ending in a key gives the text after its
    // last dot, so `s.a.b` is named "b" and `price` stays "price". A path that ends in another
    // kind of step, or any other expression, is named by position: the second one is "_2".
    if (!a.As.empty()) return a.As;
    if (fromPath) {
        const JSONPath* p = barePath(*a.Expression);
        if (p && (p->PathExpr.empty() || p->PathExpr.back()->Key)) {
            std::string text = p->String();
            size_t dot = text.rfind('.');
            return dot == std::string::npos ? text : text.substr(dot + 1);
        }
    }
    return "_" + std::to_string(i);
}

// Feeds a record to every aggregate call below a node; an aggregate's own
// argument is left to its update. Without a record it lists the calls in the
// order it would feed them instead.
class AggregateFeeder {
public:
    explicit AggregateFeeder(Record& rec) : rec_(&rec) {}
    explicit AggregateFeeder(std::vector<const FuncExpr*>& calls) : calls_(&calls) {}

    // This walk has to reach every place where Analyzer can attach an accumulator. An aggregate
    // below a node visited there but not here would never be fed. The first failing update ends
    // the walk.
    Error expression(const Expression& e) {
        for (const auto& a : e.And) {
            for (const auto& c : a->Condition) {
                if (Error err = condition(*c)) return err;
            }
        }
        return {};
    }

private:
    Error condition(const Condition& c) {
        if (c.Not) return condition(*c.Not);
        if (!c.Operand) return {};
        if (Error err = operand(*c.Operand->Operand)) return err;
        if (!c.Operand->ConditionRHS) return {};
        const ConditionRHS& rhs = *c.Operand->ConditionRHS;
        if (rhs.Compare) return operand(*rhs.Compare->Operand);
        if (rhs.Between) {
            if (Error err = operand(*rhs.Between->Start)) return err;
            return operand(*rhs.Between->End);
        }
        if (rhs.In) {
            for (const auto& e : rhs.In->Expressions) {
                if (Error err = expression(*e)) return err;
            }
            return {};
        }
        if (rhs.Like) {
            if (Error err = operand(*rhs.Like->Pattern)) return err;
            if (rhs.Like->EscapeChar) return operand(*rhs.Like->EscapeChar);
        }
        return {};
    }

    Error operand(const Operand& o) {
        if (Error err = multOp(*o.Left)) return err;
        for (const auto& f : o.Right) {
            if (Error err = multOp(*f->Right)) return err;
        }
        return {};
    }

    Error multOp(const MultOp& m) {
        if (Error err = unaryTerm(*m.Left)) return err;
        for (const auto& f : m.Right) {
            if (Error err = unaryTerm(*f->Right)) return err;
        }
        return {};
    }

    // Primary is dereferenced untested because Analyzer has already refused a term with neither
    // form.
    Error unaryTerm(const UnaryTerm& u) { return primary(u.Negated ? *u.Negated->Term : *u.Primary); }

    Error primary(const PrimaryTerm& p) {
        if (p.SubExpression) return expression(*p.SubExpression);
        if (p.FuncCall) return function(*p.FuncCall);
        return {};
    }

    Error function(const FuncExpr& f) {
        // This test must come before the SFunc one. Some aggregates are SFunc nodes too, and
        // descending into their arguments would pass over the update.
        if (f.aggregate) {
            if (calls_) {
                calls_->push_back(&f);
                return {};
            }
            return updateAggregate(f, *rec_);
        }
        if (f.SFunc) {
            for (const auto& a : f.SFunc->ArgsList) {
                if (Error err = expression(*a)) return err;
            }
            return {};
        }
        if (f.Cast) return expression(*f.Cast->Expr);
        if (f.Extract) return primary(*f.Extract->From);
        if (f.DateAdd) {
            if (Error err = operand(*f.DateAdd->Quantity)) return err;
            return primary(*f.DateAdd->Timestamp);
        }
        if (f.DateDiff) {
            if (Error err = primary(*f.DateDiff->Timestamp1)) return err;
            return primary(*f.DateDiff->Timestamp2);
        }
        if (f.Trim) {
            if (f.Trim->TrimChars) {
                if (Error err = primary(*f.Trim->TrimChars)) return err;
            }
            return primary(*f.Trim->TrimFrom);
        }
        if (f.Substring) {
            const SubstringFunc& s = *f.Substring;
            if (Error err = primary(*s.Expr)) return err;
            for (const Operand* o : {s.From.get(), s.For.get(), s.Arg2.get(), s.Arg3.get()}) {
                if (!o) continue;
                if (Error err = operand(*o)) return err;
            }
        }
        return {};
    }

    // Each constructor sets one of the two pointers and the other stays null. function() looks at
    // calls_ first, so a listing never touches rec_. Both are borrowed and must outlive the
    // feeder.
    Record* rec_ = nullptr;
    std::vector<const FuncExpr*>* calls_ = nullptr;
};

}  // namespace

SelectStatement::SelectStatement() = default;
SelectStatement::~SelectStatement() = default;

// Decides whether a record is selected; without a WHERE clause every record passes.
Result<bool> SelectStatement::passesWhere(Record& rec) {
    const Expression* where = selectAST->Where.get();
    if (!where) return true;
    if (fastWhere_) {
        // An empty optional means the fast form could not decide for this record, so the full
        // evaluation below takes over.
        if (std::optional<bool> pass = fastWhere_->Passes(rec)) return *pass;
    }
    auto v = evalExpression(*where, &rec);
    if (!v.ok()) return v.err();
    auto b = v->ToBool();
    // A result that does not convert to a boolean is an error for the caller, not a rejected
    // record.
    if (!b) return Error::New("WHERE expression did not return bool");
    return *b;
}

// Merges the finding of a sibling subtree into this one. The first error sticks and later findings
// are ignored. For `COUNT(*) + a`, {aggregate} meets {reads record}, both flags become true and
// the error is set; `COUNT(*) + 1` keeps only the first flag. The select list is merged the same
// way, so `SELECT COUNT(*), a` fails too.
void qProp::combine(const qProp& q) {
    if (err) return;
    if (q.err) {
        err = q.err;
        return;
    }
    isAggregation = isAggregation || q.isAggregation;
    isRowFunc = isRowFunc || q.isRowFunc;
    if (isAggregation && isRowFunc) err = Error::New(kNestedAggregations);
}

// The checks run in a fixed order: syntax, LIMIT, WHERE, table name, select list. A query with
// several faults reports the first in that order.
Result<std::unique_ptr<SelectStatement>> ParseSelectStatement(std::string_view query) {
    auto sel = Parse(query);
    if (!sel.ok()) return errParseSelectFailure(sel.err());
    auto limit = parseLimit(**sel);
    if (!limit.ok()) return errInvalidQuery(limit.err().Message(), limit.err());
    Select& s = **sel;
    Analyzer analyzer(s.From->As);
    if (s.Where) {
        qProp q = analyzer.expression(*s.Where);
        if (q.err) return errInvalidQuery("Where clause error: " + q.err.Message(), q.err);
        if (q.isAggregation) {
            const char* msg = "WHERE clause cannot have an aggregation";
            return errInvalidQuery(msg, Error::New(msg));
        }
    }
    if (Error err = checkTableName(*s.From)) return err;
    qProp selectProp;
    if (s.Expression->All) {
        // `SELECT *` has no expression list to analyse, but it does read the record.
        selectProp.isRowFunc = true;
    } else {
        for (auto& a : s.Expression->Expressions) selectProp.combine(analyzer.expression(*a->Expression));
    }
    if (selectProp.err) return errInvalidQuery(selectProp.err.Message(), selectProp.err);
    auto stmt = std::make_unique<SelectStatement>();
    // Compiled only after the analysis has accepted the clause. passesWhere tests the pointer and
    // evaluates the tree when there is no compiled form.
    if (s.Where) stmt->fastWhere_ = fastWhere::Compile(*s.Where);
    // checkTableName has made sure that the first step, if there is one, is "[*]". `s3object[*]`
    // therefore has one step and uses the record whole, while `s3object[*].a` has two and needs
    // EvalFrom.
    stmt->fromPath_ = s.From->Table->PathExpr.size() >= 2;
    if (selectProp.isAggregation) {
        std::vector<const FuncExpr*> calls;
        AggregateFeeder lister(calls);
        for (const auto& a : s.Expression->Expressions) {
            ignoreError(lister.expression(*a->Expression), "listing never fails");
        }
        // Stays true only if every aggregate is COUNT(*). With `COUNT(*), COUNT(a)` it turns
        // false; countStars_ is still filled with both accumulators, but AggregateRow then does
        // not use it.
        stmt->onlyCountStars_ = true;
        for (const FuncExpr* f : calls) {
            if (!f->Count || !f->Count->StarArg) stmt->onlyCountStars_ = false;
            stmt->countStars_.push_back(f->aggregate.get());
        }
    }
    // This hands over the owning pointer and leaves the nodes where they are, so the accumulator
    // addresses in countStars_ remain valid.
    stmt->selectAST = std::move(*sel);
    stmt->selectQProp = selectProp;
    stmt->limitValue = *limit;
    return stmt;
}

// Replaces the content of `rec` by what the FROM path selects in it. It has to run before Eval or
// AggregateRow sees the record, since their expressions are evaluated on the narrowed content.
Error SelectStatement::EvalFrom(std::string_view inputFormat, Record& rec) const {
    const auto& steps = selectAST->From->Table->PathExpr;
    if (!fromPath_) return {};
    if (inputFormat != "json") return errDataSourcePathUnsupported(Error::New("path not supported"));
    Record::RawData raw = rec.Raw();
    // The declared input format alone is not enough; the record itself must also hold JSON pairs.
    if (raw.Format != SelectObjectFormat::JSON) {
        return errDataSourcePathUnsupported(Error::New("unexpected non JSON input"));
    }
    static const KVS kNoPairs;
    // The leading "[*]" is skipped, which is within bounds because fromPath_ implies at least two
    // steps. A record without a pair list is walked as an empty object.
    auto found = walkPath(raw.Pairs ? *raw.Pairs : kNoPairs, std::span(steps).subspan(1));
    if (!found.ok()) return found.err();
    // An object found at the path becomes the record; any other value is wrapped under "_1". With
    // `s3object[*].a`, {"a":{"b":1}} becomes {"b":1}, and {"a":5} becomes {"_1":5}.
    if (auto* obj = std::get_if<KVS>(&found->V)) return rec.Replace(std::move(*obj));
    KVS single;
    single.push_back(KV{"_1", std::move(*found)});
    return rec.Replace(std::move(single));
}

// Gives a null pointer when WHERE rejects the record, `&input` for `SELECT *`, and `&output`
// otherwise. The result is borrowed from the arguments. Fields are added to `output` without
// clearing it, so the caller must pass an empty record each time.
Result<Record*> SelectStatement::Eval(Record& input, Record& output) {
    auto pass = passesWhere(input);
    if (!pass.ok()) return pass.err();
    if (!*pass) return static_cast<Record*>(nullptr);
    Record* out = &input;
    if (!selectAST->Expression->All) {
        const auto& list = selectAST->Expression->Expressions;
        for (size_t i = 0; i < list.size(); ++i) {
            auto v = evalExpression(*list[i]->Expression, &input);
            if (!v.ok()) return v.err();
            ignoreError(output.Set(columnName(*list[i], i + 1, true), *v), "an output field that is refused is left out");
        }
        out = &output;
    }
    // Counts only under a LIMIT, and only records that passed WHERE and were evaluated without
    // error. Eval does not compare the count with the limit itself.
    if (limitValue >= 0) ++outputCount;
    return out;
}

Error SelectStatement::AggregateRow(Record& input) {
    auto pass = passesWhere(input);
    if (!pass.ok()) return pass.err();
    if (!*pass) return {};
    // COUNT(*) looks at no field, so the counters can be raised directly without walking the tree.
    if (onlyCountStars_) {
        for (aggVal* a : countStars_) ++a->runningCount;
        return {};
    }
    AggregateFeeder feeder(input);
    for (const auto& a : selectAST->Expression->Expressions) {
        // A failure here leaves the aggregates earlier in the list already updated with this
        // record.
        if (Error err = feeder.expression(*a->Expression)) return err;
    }
    return {};
}

// Meant to be called once the last record has gone through AggregateRow, as it reads the
// accumulators at their current state.
Error SelectStatement::AggregateResult(Record& output) {
    const auto& list = selectAST->Expression->Expressions;
    for (size_t i = 0; i < list.size(); ++i) {
        // No record is needed: the analysis refused any path outside an aggregate's argument, so
        // what remains is accumulators, literals and functions over them.
        auto v = evalExpression(*list[i]->Expression, nullptr);
        if (!v.ok()) return v.err();
        // Passing false turns off naming by path, so `SELECT COUNT(*), COUNT(a) AS n` gives the
        // fields "_1" and "n".
        ignoreError(output.Set(columnName(*list[i], i + 1, false), *v), "an output field that is refused is left out");
    }
    return {};
}

}  // namespace vorex::sql
