/*
 * Decides which rows satisfy a condition, as a mask with 1 for TRUE and 0 for both FALSE and
 * unknown. `PredicateEvaluator::eval` recurses through AND and OR and, for the other nodes, tries
 * the direct column roads first, falling back to evaluated values from `evaluate_expr` or
 * `compare_exprs`. Since a mask no longer tells FALSE from unknown, a negated form cannot be had
 * by flipping the mask of the plain one; NOT, NOT LIKE and NOT BETWEEN each look at NULLs or
 * compute their own test.
 */
#include "sql/execution/filter/evaluate_predicate.h"

#include <algorithm>

#include "sql/planner/like_pattern.h"
#include "sql/execution/expr/narrow.h"
#include "sql/execution/expr_vec/expr_vec.h"
#include "sql/execution/filter/comparison.h"
#include "sql/execution/filter/evaluate_expr.h"
#include "sql/execution/filter/in_list.h"
#include "sql/execution/filter/compare_scalars.h"
#include "sql/planner/decimal_scale.h"

namespace korvel::sql::execution::filter {

using parser::BinaryOperator;
using planner::PlanExpr;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;
using Mask = std::vector<std::uint8_t>;

namespace {

// The `expr_vec` functions take the operator as its enum number, and the number from `mirrored` is
// cast straight back to `BinaryOperator`, so both sides must keep the same numbering.
std::uint8_t ep_code(BinaryOperator op) {
    return static_cast<std::uint8_t>(op);
}
bool ep_literal_truth(const ScalarValue& v) {
    if (v.is_null()) return false;
    const DataType t = v.data_type();
    if (t == DataType::Bool) return v.as_bool();
    // Zero is zero at any scale, so a DECIMAL can be tested by its stored integer: 0.5 is stored
    // as 5 and counts as true.
    if (types::is_integer(t) || t == DataType::Decimal) return *v.to_i128() != 0;
    if (types::is_float(t)) return v.as_f64() != 0.0;
    return false;
}

Mask ep_true_of(const Truths& t) {
    Mask m(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) m[i] = t[i] == truth::kTrue;
    return m;
}

Mask ep_true_values(const std::vector<ScalarValue>& v) {
    Mask m(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        m[i] = v[i].data_type() == DataType::Bool && !v[i].is_null() && v[i].as_bool();
    }
    return m;
}

// The TRUE rows of a BOOL column (its NULL rows are not).
std::optional<Mask> ep_true_rows(std::optional<types::ColumnArray> column, std::size_t n) {
    // An absent column, another type or another length gives no mask, and the caller then takes
    // its slower road.
    if (!column || column->data_type() != DataType::Bool || column->len() != n) return std::nullopt;
    const types::ColumnArray& plain = column->materialized();
    const auto& b = plain.as<types::BoolArray>();
    Mask m(n);
    for (std::size_t i = 0; i < n; ++i) m[i] = b.values[i] != 0 && !b.nulls.is_set(i);
    return m;
}

class PredicateEvaluator {
  public:
    PredicateEvaluator(const RecordBatch& batch, subquery_runtime::SubqueryRegistry* registry)
        : batch_(batch), registry_(registry), n_(batch.num_rows()) {}

    Mask eval(const PlanExpr& e) const {
        planner::check_walk_stack();
        if (const auto* l = e.as_if<PlanExpr::Literal>()) return Mask(n_, ep_literal_truth(l->value) ? 1 : 0);
        if (const auto* b = e.as_if<PlanExpr::BinaryOp>()) {
            if (b->op == BinaryOperator::And) return conjunction(*b);
            if (b->op == BinaryOperator::Or) return disjunction(*b);
            // An operator that is neither logical nor a comparison makes no row TRUE, and its
            // operands are not evaluated.
            if (!parser::is_comparison(b->op)) return Mask(n_, 0);
            return comparison(*b->left, b->op, *b->right);
        }
        if (e.is<PlanExpr::Not>()) {
            if (auto m = ep_true_rows(expr_vec::eval_expr(e, batch_), n_)) return std::move(*m);
            // The operand is evaluated to values, not to a mask: for x NULL, x > 5 is unknown and
            // has mask 0, and flipping that would wrongly keep the row for NOT (x > 5).
            const std::vector<ScalarValue> v =
                evaluate_expr(*e.as_if<PlanExpr::Not>()->expr, batch_, registry_);
            Mask m(n_);
            for (std::size_t i = 0; i < n_; ++i) {
                m[i] = v[i].data_type() == DataType::Bool && !v[i].is_null() && !v[i].as_bool();
            }
            return m;
        }
        if (const auto* n = e.as_if<PlanExpr::IsNull>())
            return null_test_mask(*n->expr, batch_, registry_, true);
        if (const auto* n = e.as_if<PlanExpr::IsNotNull>())
            return null_test_mask(*n->expr, batch_, registry_, false);
        if (const auto* in = e.as_if<PlanExpr::In>())
            return ep_true_of(in_list_truths(*in, batch_, registry_));
        if (const auto* l = e.as_if<PlanExpr::Like>()) return like(*l);
        if (const auto* b = e.as_if<PlanExpr::Between>()) {
            if (auto m = simple_between(*b)) return std::move(*m);
        }
        return ep_true_values(evaluate_expr(e, batch_, registry_));
    }

  private:
    Mask conjunction(const PlanExpr::BinaryOp& b) const {
        Mask l;
        if (const std::optional<Narrowing> n = narrowing(*b.left)) {
            // When the left side is TRUE in no row, the right side is not evaluated at all, so its
            // errors do not appear either; the search for a 1 below serves the same end.
            if (expr::mask_by_comparison(l, *n->column, n->op, *n->constant) == 0) return l;
        } else {
            l = eval(*b.left);
            if (std::find(l.begin(), l.end(), std::uint8_t{1}) == l.end()) return l;
        }
        if (const std::optional<Narrowing> n = narrowing(*b.right)) {
            expr::narrow_by_comparison(l, *n->column, n->op, *n->constant);
            return l;
        }
        // The right side is computed over the whole batch, not just the rows still set in `l`. The
        // left side therefore does not shield it from values it cannot handle.
        const Mask r = eval(*b.right);
        for (std::size_t i = 0; i < n_; ++i) l[i] &= r[i];
        return l;
    }

    Mask disjunction(const PlanExpr::BinaryOp& b) const {
        Mask l = eval(*b.left);
        // The right side is skipped only when every row is already TRUE. Masks are enough for OR,
        // since TRUE OR unknown is TRUE and unknown OR FALSE keeps the row out.
        if (std::find(l.begin(), l.end(), std::uint8_t{0}) == l.end()) return l;
        const Mask r = eval(*b.right);
        for (std::size_t i = 0; i < n_; ++i) l[i] |= r[i];
        return l;
    }

    // A VARCHAR column is matched straight from its buffer; other operands by their values' text.
    Mask like(const PlanExpr::Like& l) const {
        std::optional<planner::LikePattern> local;
        const planner::LikePattern& pattern = planner::pattern_or_compile(l.compiled, l.pattern, local);
        if (const types::ColumnArray* column = column_of(*l.expr)) {
            if (auto m = pattern.match_column(*column)) {
                if (l.negated) {
                    const types::Bitmap& nulls = column->null_bitmap();
                    Mask& r = *m;
                    // A NULL row has to stay 0 under NOT LIKE as well, so the null bitmap is
                    // consulted before a miss is turned into a hit.
                    for (std::size_t i = 0; i < n_; ++i) r[i] = r[i] == 0 && !nulls.is_set(i) ? 1 : 0;
                }
                return std::move(*m);
            }
        }
        const std::vector<ScalarValue> v = evaluate_expr(*l.expr, batch_, registry_);
        Mask m(n_);
        for (std::size_t i = 0; i < n_; ++i) {
            m[i] = !v[i].is_null() && value_like(v[i], pattern) != l.negated;
        }
        return m;
    }

    const types::ColumnArray* column_of(const PlanExpr& e) const {
        const auto* c = e.as_if<PlanExpr::Column>();
        // Besides other expressions, a column position beyond the batch gives nullptr, which sends
        // the caller to the evaluated road where such a column reads as NULL.
        if (c == nullptr || c->index >= batch_.columns().size()) return nullptr;
        return &batch_.columns()[c->index];
    }

    // A comparison of a plain signed integer column with an integer constant, which narrows a mask in one
    // typed loop.
    struct Narrowing {
        // Both pointers borrow, the column from the batch and the constant from the plan, and are
        // used at once.
        const types::ColumnArray* column;
        BinaryOperator op;
        const ScalarValue* constant;
    };
    std::optional<Narrowing> narrowing(const PlanExpr& e) const {
        const auto* b = e.as_if<PlanExpr::BinaryOp>();
        if (b == nullptr || !parser::is_comparison(b->op)) return std::nullopt;
        return narrowing(*b->left, b->op, *b->right);
    }
    std::optional<Narrowing> narrowing(const PlanExpr& left, BinaryOperator op, const PlanExpr& right) const {
        const PlanExpr* l = &left;
        const PlanExpr* r = &right;
        // The typed loop expects the column on the left, so 5 < x is turned into x > 5. Two
        // literals end up rejected below, as neither is a column.
        if (left.is<PlanExpr::Literal>()) {
            std::swap(l, r);
            op = static_cast<BinaryOperator>(expr_vec::mirrored(ep_code(op)));
        }
        const types::ColumnArray* column = column_of(*l);
        const auto* literal = r->as_if<PlanExpr::Literal>();
        if (column == nullptr || literal == nullptr || column->len() != n_ ||
            !expr::narrows(*column, literal->value)) {
            return std::nullopt;
        }
        // The batch's definition must agree, or the comparison follows another type's rules.
        const std::uint64_t at = l->as_if<PlanExpr::Column>()->index;
        const auto& defs = batch_.schema().columns;
        if (at >= defs.size() || defs[at].data_type != column->data_type()) return std::nullopt;
        if (!planner::literal_reads_at(*literal, defs[at])) return std::nullopt;
        return Narrowing{column, op, &literal->value};
    }

    Mask comparison(const PlanExpr& left, BinaryOperator op, const PlanExpr& right) const {
        // The roads are tried from the most specific to the most general: integer column with a
        // constant, DECIMAL, column with a literal, the general kernel, and last the comparison of
        // evaluated operands. The DECIMAL test must stay ahead of `compare_column_literal`, which
        // is given no scale.
        if (const std::optional<Narrowing> n = narrowing(left, op, right)) {
            Mask m;
            expr::mask_by_comparison(m, *n->column, n->op, *n->constant);
            return m;
        }
        const PlanExpr* l = &left;
        const PlanExpr* r = &right;
        // Swapped only when the right side is a column: 1.5 < price becomes price > 1.5, while a
        // literal before any other expression keeps its place.
        if (left.is<PlanExpr::Literal>() && column_of(right) != nullptr) {
            std::swap(l, r);
            op = static_cast<BinaryOperator>(expr_vec::mirrored(ep_code(op)));
        }
        const types::ColumnArray* column = column_of(*l);
        const auto* literal = r->as_if<PlanExpr::Literal>();
        const PlanExpr* both[] = {l, r};
        if (decimal_comparison(both, batch_.schema())) {
            const types::ColumnDef* def =
                column ? &batch_.schema().columns[l->as_if<PlanExpr::Column>()->index] : nullptr;
            if (literal && def && def->data_type == DataType::Decimal &&
                planner::literal_reads_at(*literal, *def)) {
                auto m = expr_vec::compare_decimal_column_literal(*column, ep_code(op), literal->value,
                                                                  def->scale);
                // No result from the kernel means that no row is TRUE; the roads below are not
                // tried.
                return m ? std::move(*m) : Mask(n_, 0);
            }
            return ep_true_of(compare_exprs(*l, op, *r, batch_, registry_, CompareForm::Predicate));
        }
        if (column && literal) {
            if (auto m = expr_vec::compare_column_literal(*column, ep_code(op), literal->value))
                return std::move(*m);
        }
        if (auto m = expr_vec::eval_comparison(*l, ep_code(op), *r, batch_)) return std::move(m->values);
        // This road takes any operand that `evaluate_expr` can compute, including calls and
        // correlated subqueries, which need the registry.
        return ep_true_of(compare_exprs(*l, op, *r, batch_, registry_, CompareForm::Predicate));
    }

    // x BETWEEN low AND high over columns and literals, as two comparisons: both TRUE, or for NOT BETWEEN
    // either side outside TRUE.
    std::optional<Mask> simple_between(const PlanExpr::Between& b) const {
        auto simple = [&](const PlanExpr& e) { return e.is<PlanExpr::Literal>() || column_of(e) != nullptr; };
        // Restricted to columns and literals because `b.expr` goes into two separate comparisons;
        // a call or a subquery would be evaluated twice, so those are left to the value form.
        if (!simple(*b.expr) || !simple(*b.low) || !simple(*b.high)) return std::nullopt;
        // NOT BETWEEN is computed as x < low OR x > high, which handles NULL without a third
        // state: for 5 NOT BETWEEN 7 AND NULL the masks are 1 and 0, and the row is kept, as FALSE
        // AND unknown negated is TRUE.
        Mask lo = comparison(*b.expr, b.negated ? BinaryOperator::Lt : BinaryOperator::Gte, *b.low);
        const Mask hi = comparison(*b.expr, b.negated ? BinaryOperator::Gt : BinaryOperator::Lte, *b.high);
        for (std::size_t i = 0; i < n_; ++i) lo[i] = b.negated ? (lo[i] | hi[i]) : (lo[i] & hi[i]);
        return lo;
    }

    const RecordBatch& batch_;
    subquery_runtime::SubqueryRegistry* registry_;
    std::size_t n_;
};

}  // namespace

std::vector<std::uint8_t> evaluate_predicate(const PlanExpr& predicate, const RecordBatch& batch,
                                             subquery_runtime::SubqueryRegistry* registry) {
    return PredicateEvaluator(batch, registry).eval(predicate);
}

}  // namespace korvel::sql::execution::filter
