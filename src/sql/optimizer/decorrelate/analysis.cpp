/*
 * Analyses over two kinds of expression: plan expressions, whose scalar correlated subqueries are
 * found and replaced, and parser expressions taken from a subquery's own conditions. A correlated
 * condition is first sorted into subquery columns and outer references, then DcTranslator
 * renumbers both as plan columns. collect_inner_columns has to fill the InnerColumn list before
 * condition_to_plan receives it, because a column absent from that list makes the translation
 * fail. The empty-set folding and the derivation of a plan's output columns stand apart from that
 * path. Nothing is kept between calls, and an absent result means the shape is not handled.
 */
#include "sql/optimizer/decorrelate/analysis.h"

#include <string>
#include <variant>

#include "base/ascii.h"
#include "base/error.h"
#include "sql/planner/like_pattern.h"
#include "sql/parser/statement.h"
#include "sql/planner/aggregate_output.h"
#include "sql/planner/expr.h"
#include "sql/planner/expr_type.h"
#include "sql/planner/from_planner.h"
#include "sql/planner/output_column.h"

namespace korvel::sql::optimizer::decorrelate {

using parser::BinaryOperator;
using parser::Expr;
using planner::LikePattern;
using planner::LogicalPlan;
using planner::PlanExpr;
using types::ColumnDef;
using types::DataType;
using types::ScalarValue;

namespace {

// Yields the payload for the scalar kind alone; an EXISTS or IN subquery and an empty box both
// give null.
const planner::CorrelatedSubqueryPlan* dc_scalar_payload(const PlanExpr& e) {
    const auto* c = e.as_if<PlanExpr::CorrelatedSubquery>();
    if (c == nullptr || !c->subquery) return nullptr;
    return std::holds_alternative<planner::CorrelatedKind::Scalar>(c->subquery->kind.value) ? c->subquery.get()
                                                                                           : nullptr;
}

// The walk of the scalar search: no subquery is entered, an IN (subquery)'s operand included, since what
// it compares belongs to a plan of its own.
bool dc_stops_walk(const PlanExpr& e) {
    return e.is<PlanExpr::CorrelatedSubquery>() || e.is<PlanExpr::InSubquery>();
}

void dc_collect_scalars(const PlanExpr& e, std::vector<const planner::CorrelatedSubqueryPlan*>& out) {
    planner::check_walk_stack();
    // This test has to precede dc_stops_walk, which matches a scalar subquery too and would end
    // the walk before it was recorded.
    if (const auto* s = dc_scalar_payload(e)) {
        out.push_back(s);
        return;
    }
    if (dc_stops_walk(e)) return;
    e.for_each_child([&out](const PlanExpr& c) { dc_collect_scalars(c, out); });
}

// True once the replacement is placed.
bool dc_replace_first(PlanExpr& e, const PlanExpr& replacement) {
    planner::check_walk_stack();
    // The tests and their order mirror dc_collect_scalars, so that when one subquery was
    // collected, that same one is replaced.
    if (dc_scalar_payload(e) != nullptr) {
        // The assignment drops the subquery held here, so pointers taken from this very expression
        // go stale. replace_scalar_subquery works on a copy, which leaves pointers into the
        // original usable.
        e = replacement;
        return true;
    }
    if (dc_stops_walk(e)) return false;
    return e.any_child([&replacement](PlanExpr& c) { return dc_replace_first(c, replacement); });
}

// The parser operators a plan expression carries as a BinaryOp; LIKE and IN have forms of their own.
bool dc_is_plan_operator(BinaryOperator op) { return op <= BinaryOperator::Mod; }

// One translation into a plan expression. Without `inner` only outer references translate (an outer
// expression); with it, subquery columns become positions after the outer columns (a join condition).
class DcTranslator {
public:
    // Keeps references and pointers to its arguments without copying, so they have to live as long
    // as the translator. Both callers use a temporary for a single run().
    DcTranslator(const CorrelationParams& params, const std::vector<InnerColumn>* inner, std::uint64_t outer_width,
                 const planner::FromColumns* from)
        : params_(params), inner_(inner), outer_width_(outer_width), from_(from) {}

    // Tries the forms in turn and recurses into the operands. One part that does not translate
    // makes the whole result absent, so a half-translated expression never gets out. With params_
    // holding (1, 3), marker 1 plus the literal 5 becomes column 3 plus 5.
    std::optional<PlanExpr> run(const Expr& e) const {
        planner::check_walk_stack();
        if (const auto* lit = e.as_if<Expr::Literal>()) return PlanExpr::Literal{lit->value, lit->decimal_scale};
        if (const auto* p = e.as_if<Expr::Placeholder>()) {
            // Markers are matched by number, not by their place in the list; a number params_
            // lacks fails the translation.
            for (const auto& [number, position] : params_) {
                if (number == p->index) return PlanExpr::column(position);
            }
            return std::nullopt;
        }
        if (e.is<Expr::Column>() || e.is<Expr::QualifiedColumn>()) return inner_column(e);
        if (const auto* b = e.as_if<Expr::BinaryOp>()) {
            // The test compares enum values, so the order of BinaryOperator matters: an operator
            // placed after Mod is refused, one placed before it is let through.
            if (!dc_is_plan_operator(b->op)) return std::nullopt;
            auto l = run(*b->left);
            // The right side is tried only once the left has succeeded, so an absent `r` stands
            // for a failure on either side, and past the check both can be dereferenced.
            auto r = l ? run(*b->right) : std::nullopt;
            if (!r) return std::nullopt;
            return PlanExpr::binary(std::move(*l), b->op, std::move(*r));
        }
        if (const auto* n = e.as_if<Expr::UnaryNot>()) return unary<PlanExpr::Not>(*n->expr);
        if (const auto* n = e.as_if<Expr::IsNull>()) return unary<PlanExpr::IsNull>(*n->expr);
        if (const auto* n = e.as_if<Expr::IsNotNull>()) return unary<PlanExpr::IsNotNull>(*n->expr);
        if (const auto* m = e.as_if<Expr::UnaryMinus>()) {
            auto x = run(*m->expr);
            if (!x) return std::nullopt;
            // Negation is carried as a subtraction from an INT64 zero: -x becomes 0 - x.
            return PlanExpr::binary(PlanExpr::literal(ScalarValue::int64(0)), BinaryOperator::Sub, std::move(*x));
        }
        if (const auto* f = e.as_if<Expr::Function>()) return call(*f);
        // The remaining forms only a join condition carries.
        if (inner_ == nullptr) return std::nullopt;
        if (const auto* in = e.as_if<Expr::In>()) {
            PlanExpr::In out;
            // DECIMAL values with a scale of their own stay with the form that plans the list itself.
            if (in->answer) {
                if (in->answer_scale) return std::nullopt;
                out.values = planner::InListValues(in->answer);
            } else {
                std::vector<ScalarValue> values;
                // Each entry must be a plain literal; a column, a marker or a computed value such
                // as 1 + 2 refuses the whole IN.
                for (const Expr& v : in->values) {
                    const auto* lit = v.as_if<Expr::Literal>();
                    if (lit == nullptr || lit->decimal_scale) return std::nullopt;
                    values.push_back(lit->value);
                }
                out.values = std::move(values);
            }
            auto x = run(*in->expr);
            if (!x) return std::nullopt;
            out.expr = planner::box_expr(std::move(*x));
            out.negated = in->negated;
            return PlanExpr(std::move(out));
        }
        if (const auto* b = e.as_if<Expr::Between>()) {
            auto x = run(*b->expr);
            // The bounds are chained like the operands above, so the one check of `hi` covers all
            // three parts.
            auto lo = x ? run(*b->low) : std::nullopt;
            auto hi = lo ? run(*b->high) : std::nullopt;
            if (!hi) return std::nullopt;
            return PlanExpr(PlanExpr::Between{planner::box_expr(std::move(*x)), planner::box_expr(std::move(*lo)),
                                              planner::box_expr(std::move(*hi)), b->negated});
        }
        if (const auto* c = e.as_if<Expr::Case>()) return case_of(*c);
        if (const auto* like = e.as_if<Expr::Like>()) {
            const auto* pattern = like->pattern ? like->pattern->as_if<Expr::Literal>() : nullptr;
            // The plan form stores the pattern text itself, so a pattern read from a column or a
            // marker gives none, as does a NULL one.
            if (pattern == nullptr || pattern->value.is_null() || pattern->value.data_type() != DataType::VarChar)
                return std::nullopt;
            auto x = run(*like->expr);
            if (!x) return std::nullopt;
            const std::string& text = pattern->value.as_string();
            return PlanExpr(
                PlanExpr::Like{planner::box_expr(std::move(*x)), text, like->negated, LikePattern::shared(text)});
        }
        return std::nullopt;
    }

private:
    // Goes from a name to its FROM position and from there to the index j in inner_, because the
    // join numbers the projected columns in the order of that list, not in FROM order. With
    // outer_width_ 4 and inner positions {2, 0}, a column at FROM position 0 is found at j = 1 and
    // becomes join column 5.
    std::optional<PlanExpr> inner_column(const Expr& e) const {
        if (inner_ == nullptr || from_ == nullptr) return std::nullopt;
        const auto position = resolve_inner_column(e, *from_);
        if (!position) return std::nullopt;
        for (std::size_t j = 0; j < inner_->size(); ++j) {
            if ((*inner_)[j].position == *position) return PlanExpr::column(outer_width_ + j);
        }
        return std::nullopt;
    }

    // Serves the node types that hold nothing but one boxed operand; if the operand does not
    // translate, no node is built.
    template <class Node>
    std::optional<PlanExpr> unary(const Expr& operand) const {
        auto x = run(operand);
        if (!x) return std::nullopt;
        return PlanExpr(Node{planner::box_expr(std::move(*x))});
    }

    // An aggregate or a name the function table does not know stays for the runtime, which reports it.
    std::optional<PlanExpr> call(const Expr::Function& f) const {
        if (f.distinct || planner::aggregate_kind(f.name) || !planner::is_scalar_function(f.name)) return std::nullopt;
        PlanExpr::Function out;
        out.name = f.name;
        for (const Expr& a : f.args) {
            auto x = run(a);
            if (!x) return std::nullopt;
            out.args.push_back(std::move(*x));
        }
        return PlanExpr(std::move(out));
    }

    // CASE without an operand leaves `operand` unset, and a missing ELSE leaves `else_clause`
    // unset. A part that is present must translate, or the whole CASE is given up.
    std::optional<PlanExpr> case_of(const Expr::Case& c) const {
        PlanExpr::Case out;
        if (c.operand) {
            auto x = run(*c.operand);
            if (!x) return std::nullopt;
            out.operand = planner::box_expr(std::move(*x));
        }
        for (const auto& [when, then] : c.when_clauses) {
            auto w = run(when);
            auto t = w ? run(then) : std::nullopt;
            if (!t) return std::nullopt;
            out.when_clauses.emplace_back(std::move(*w), std::move(*t));
        }
        if (c.else_clause) {
            auto x = run(*c.else_clause);
            if (!x) return std::nullopt;
            out.else_clause = planner::box_expr(std::move(*x));
        }
        return PlanExpr(std::move(out));
    }

    // Maps marker numbers to outer column positions; it belongs to the caller.
    const CorrelationParams& params_;
    // Null selects the outer-only mode, in which column references and the forms after the
    // function call in run() are refused.
    const std::vector<InnerColumn>* inner_;
    // Index of the first projected subquery column in the join's output; it is read only when
    // inner_ is set.
    std::uint64_t outer_width_;
    const planner::FromColumns* from_;
};

// ---- constant folding over the empty set

// Three-valued logic: TRUE, FALSE or NULL as a BOOL value; none for an operand that is not boolean.
std::optional<ScalarValue> dc_truth(const ScalarValue& v) {
    if (v.is_null()) return ScalarValue::null(DataType::Bool);
    if (v.data_type() != DataType::Bool) return std::nullopt;
    return v;
}

// Aggregates become their empty-set values; the rest is left to the constant folder.
Expr dc_without_aggregates(const Expr& e) {
    parser::check_copy_stack();
    // An aggregate is swapped whole, arguments included, so the columns it reads cannot block the
    // fold: COUNT(x) + 1 becomes 0 + 1. A column outside an aggregate stays in the copy.
    if (const auto* f = e.as_if<Expr::Function>()) {
        if (const auto kind = planner::aggregate_kind(f->name)) {
            return Expr::Literal{*kind == planner::AggFunc::Count ? ScalarValue::int64(0)
                                                                 : ScalarValue::null(DataType::Int64)};
        }
    }
    Expr copy = e;
    copy.for_each_child([](Expr& c) { c = dc_without_aggregates(c); });
    return copy;
}

// Handles logic, comparisons, NOT and the NULL tests itself and passes other forms to
// source.constant_value once their aggregates are replaced. For COUNT(x) = 0 both sides arrive as
// 0 and are compared; for SUM(x) > 5 the left side is NULL, and so is the result.
std::optional<ScalarValue> dc_fold(const Expr& e, const DecorrelationSource& source) {
    parser::check_copy_stack();
    if (const auto* b = e.as_if<Expr::BinaryOp>()) {
        if (b->op == BinaryOperator::And || b->op == BinaryOperator::Or) {
            const auto l = dc_fold(*b->left, source);
            const auto r = l ? dc_fold(*b->right, source) : std::nullopt;
            const auto lt = l ? dc_truth(*l) : std::nullopt;
            const auto rt = r ? dc_truth(*r) : std::nullopt;
            // Both sides have to fold to a boolean or NULL even where one would settle the result:
            // FALSE AND an unfoldable operand gives none.
            if (!lt || !rt) return std::nullopt;
            // `is_and` doubles as the neutral value: for AND a FALSE side differs from it and is
            // returned, for OR a TRUE side. NULL AND FALSE therefore gives FALSE, while NULL OR
            // FALSE gives NULL.
            const bool is_and = b->op == BinaryOperator::And;
            // The dominant value decides whatever the other side is; otherwise a NULL side leaves NULL.
            if (!lt->is_null() && lt->as_bool() != is_and) return lt;
            if (!rt->is_null() && rt->as_bool() != is_and) return rt;
            if (lt->is_null() || rt->is_null()) return ScalarValue::null(DataType::Bool);
            return ScalarValue::boolean(is_and);
        }
        if (parser::is_comparison(b->op)) {
            const auto l = dc_fold(*b->left, source);
            const auto r = l ? dc_fold(*b->right, source) : std::nullopt;
            if (!r) return std::nullopt;
            // NULL is settled here, so compare() receives two non-null values.
            if (l->is_null() || r->is_null()) return ScalarValue::null(DataType::Bool);
            return ScalarValue::boolean(source.compare(*l, b->op, *r));
        }
    }
    if (const auto* n = e.as_if<Expr::UnaryNot>()) {
        const auto x = dc_fold(*n->expr, source);
        const auto t = x ? dc_truth(*x) : std::nullopt;
        if (!t) return std::nullopt;
        // NOT of NULL stays NULL.
        return t->is_null() ? *t : ScalarValue::boolean(!t->as_bool());
    }
    if (const auto* n = e.as_if<Expr::IsNull>()) {
        const auto x = dc_fold(*n->expr, source);
        // An absent result means the operand did not fold, which is not the same as folding to
        // NULL: SUM(x) IS NULL folds to TRUE over no rows.
        if (!x) return std::nullopt;
        return ScalarValue::boolean(x->is_null());
    }
    if (const auto* n = e.as_if<Expr::IsNotNull>()) {
        const auto x = dc_fold(*n->expr, source);
        if (!x) return std::nullopt;
        return ScalarValue::boolean(!x->is_null());
    }
    return source.constant_value(dc_without_aggregates(e));
}

}  // namespace

// The pointers refer to payloads held by `e`, so `e` has to stay in place while they are used.
std::vector<const planner::CorrelatedSubqueryPlan*> collect_scalar_subqueries(const PlanExpr& e) {
    std::vector<const planner::CorrelatedSubqueryPlan*> out;
    dc_collect_scalars(e, out);
    return out;
}

PlanExpr replace_scalar_subquery(const PlanExpr& e, const PlanExpr& replacement) {
    PlanExpr copy = e;
    // The result is ignored: without a scalar subquery in `e` the copy comes back unchanged.
    dc_replace_first(copy, replacement);
    return copy;
}

bool has_outer_reference(const Expr& e) {
    parser::check_copy_stack();
    if (e.is<Expr::Placeholder>()) return true;
    // A subquery's markers are its own business; the child walk does not enter its statement.
    if (e.is<Expr::Exists>() || e.is<Expr::WindowFunction>()) return false;
    return e.any_child([](const Expr& c) { return has_outer_reference(c); });
}

// An unqualified name is looked up among all FROM columns, a qualified one only in the range bound
// to its table. Either way the result counts from the start of the FROM columns: with t bound to
// [3, 6), its second column is position 4.
std::optional<std::size_t> resolve_inner_column(const Expr& e, const planner::FromColumns& from) {
    const std::vector<ColumnDef>& columns = from.schema.columns;
    if (const auto* c = e.as_if<Expr::Column>()) return types::Schema::column_index(columns, c->name);
    const auto* q = e.as_if<Expr::QualifiedColumn>();
    if (q == nullptr) return std::nullopt;
    const auto range = from.bindings.find(q->table);
    if (range == from.bindings.end()) return std::nullopt;
    // `end` is exclusive, and the size test keeps the scan inside the schema should a binding
    // reach past it.
    for (std::size_t p = range->second.start; p < range->second.end && p < columns.size(); ++p) {
        if (common::ascii_iequals(columns[p].name, q->column)) return p;
    }
    return std::nullopt;
}

std::optional<std::pair<Expr, Expr>> split_correlation_equality(const Expr& e, const planner::FromColumns& from) {
    const auto* b = e.as_if<Expr::BinaryOp>();
    if (b == nullptr || b->op != BinaryOperator::Eq || !b->left || !b->right) return std::nullopt;
    const bool left_inner = resolve_inner_column(*b->left, from).has_value();
    const bool left_outer = has_outer_reference(*b->left);
    const bool right_inner = resolve_inner_column(*b->right, from).has_value();
    const bool right_outer = has_outer_reference(*b->right);
    if (left_inner) {
        // The outer side may still mix a subquery column with its marker, as in t.x = t.y +
        // marker; outer_expr_to_plan is what refuses that.
        if (left_outer || !right_outer || right_inner) return std::nullopt;
        return std::pair<Expr, Expr>{*b->left, *b->right};
    }
    if (!left_outer || !right_inner || right_outer) return std::nullopt;
    return std::pair<Expr, Expr>{*b->right, *b->left};
}

// Passing neither `inner` nor `from` selects the translator's outer-only mode, where the width of
// 0 is not read.
std::optional<PlanExpr> outer_expr_to_plan(const Expr& e, const CorrelationParams& params) {
    return DcTranslator(params, nullptr, 0, nullptr).run(e);
}

// Columns are appended in the order they are first met, and condition_to_plan numbers them by that
// order, so the subquery has to project them in the same order. After a false result the list may
// already hold columns found before the failure.
bool collect_inner_columns(const Expr& e, const planner::FromColumns& from, std::vector<InnerColumn>& inner) {
    parser::check_copy_stack();
    if (e.is<Expr::Literal>() || e.is<Expr::Placeholder>()) return true;
    if (e.is<Expr::Column>() || e.is<Expr::QualifiedColumn>()) {
        const auto position = resolve_inner_column(e, from);
        if (!position) return false;
        // Entries are compared by position, so x and t.x share one entry when they name the same
        // column.
        for (const InnerColumn& c : inner) {
            if (c.position == *position) return true;
        }
        inner.push_back(InnerColumn{*position, e});
        return true;
    }
    if (e.is<Expr::Exists>() || e.is<Expr::Subquery>() || e.is<Expr::Correlated>() || e.is<Expr::WindowFunction>())
        return false;
    // The double negation asks that no child fails, so an expression without children passes.
    return !e.any_child([&from, &inner](const Expr& c) { return !collect_inner_columns(c, from, inner); });
}

std::optional<PlanExpr> condition_to_plan(const Expr& e, const std::vector<InnerColumn>& inner, std::uint64_t outer_width,
                                          const planner::FromColumns& from, const CorrelationParams& params) {
    return DcTranslator(params, &inner, outer_width, &from).run(e);
}

// Nodes that only filter, order or cut rows hand their input's columns through, while Project and
// Aggregate compute theirs from the input's. Joins carry a recorded schema, so an unknown list
// further down does not matter above a join.
std::optional<std::vector<ColumnDef>> plan_columns(const LogicalPlan& plan) {
    planner::check_walk_stack();
    using P = LogicalPlan;
    if (const auto* s = plan.as_if<P::Scan>()) return s->schema.columns;
    if (const auto* f = plan.as_if<P::Filter>()) return plan_columns(*f->input);
    if (const auto* s = plan.as_if<P::Sort>()) return plan_columns(*s->input);
    if (const auto* l = plan.as_if<P::Limit>()) return plan_columns(*l->input);
    if (const auto* t = plan.as_if<P::TopN>()) return plan_columns(*t->input);
    if (const auto* d = plan.as_if<P::Distinct>()) return plan_columns(*d->input);
    if (const auto* p = plan.as_if<P::Project>()) {
        auto input = plan_columns(*p->input);
        if (!input) return std::nullopt;
        const types::Schema schema{std::move(*input)};
        std::vector<ColumnDef> out;
        out.reserve(p->expressions.size());
        for (std::size_t i = 0; i < p->expressions.size(); ++i) {
            const std::optional<std::string> none;
            // `aliases` may be shorter than `expressions`; an index past its end counts as no
            // alias.
            const std::optional<std::string>& alias = i < p->aliases.size() ? p->aliases[i] : none;
            out.push_back(planner::output_column_def(p->expressions[i], schema, alias));
        }
        return out;
    }
    if (const auto* a = plan.as_if<P::Aggregate>()) {
        auto input = plan_columns(*a->input);
        if (!input) return std::nullopt;
        const types::Schema schema{std::move(*input)};
        std::vector<ColumnDef> out;
        out.reserve(a->group_by.size() + a->aggregates.size());
        // Keys come before aggregates, so with two keys the first aggregate is column 2. A plain
        // column key keeps its input definition; other keys all get the same name, so they can be
        // told apart by position only.
        for (const PlanExpr& g : a->group_by) {
            if (const auto* c = g.as_if<PlanExpr::Column>()) {
                // An index beyond the input's columns makes the list unknown instead of reading
                // outside the vector.
                if (c->index >= schema.columns.size()) return std::nullopt;
                out.push_back(schema.columns[c->index]);
            } else {
                out.push_back(ColumnDef::make("group_expr", planner::infer_expr_type(g, schema)));
            }
        }
        for (const planner::AggregateExpr& agg : a->aggregates) {
            out.push_back(planner::output_column(agg, schema));
        }
        return out;
    }
    if (const auto* j = plan.as_if<P::Join>()) {
        const auto cols = j->output_schema.columns();
        return std::vector<ColumnDef>(cols.begin(), cols.end());
    }
    if (const auto* s = plan.as_if<P::SemiJoin>()) {
        // A semi join outputs its left side alone, so the right side adds no columns.
        const auto cols = s->left_schema.columns();
        return std::vector<ColumnDef>(cols.begin(), cols.end());
    }
    return std::nullopt;
}

std::optional<ScalarValue> empty_set_value(const Expr& e, const DecorrelationSource& source) {
    return dc_fold(e, source);
}

}  // namespace korvel::sql::optimizer::decorrelate
