/*
 * Compares two plan expressions over a batch and yields true, false or unknown for each row.
 * `compare_exprs` decides once whether the pair goes by exact DECIMAL values, has
 * `comparison_operand` load each side as a literal, exact values or plain scalars, and lets
 * `compare_operands` pick the loop that fits. `truths_and` and `truths_not` then combine such
 * results in place, and `truth_values` turns them into BOOL scalars. Rows are matched by index
 * without a length check, so operands and results must cover the same rows.
 */
#include "sql/execution/filter/comparison.h"

#include <algorithm>

#include "sql/execution/eval/dml_compare.h"
#include "sql/execution/filter/arith_scalars.h"
#include "sql/execution/filter/compare_scalars.h"

namespace korvel::sql::execution::filter {

using parser::BinaryOperator;
using planner::PlanExpr;
using types::DataType;
using types::ScalarValue;
namespace project = operators::project;

namespace {

// A literal stands for every row; `values` is left empty for it, so the pointer must be tested
// first.
const ScalarValue& cmp_value_at(const ComparisonOperand& o, std::size_t i) {
    return o.literal != nullptr ? *o.literal : o.values[i];
}

std::weak_ordering cmp_mirror(std::weak_ordering c) {
    // Swaps less and greater and leaves equivalent as it is.
    return 0 <=> c;
}

// An exact value against a number put in its scale (`floor`, and whether that is the number itself).
std::weak_ordering cmp_exact_vs_constant(__int128 x, const eval::DecimalConstant& c) {
    if (x < c.floor) return std::weak_ordering::less;
    if (x > c.floor) return std::weak_ordering::greater;
    // At scale 2 the constant 1.005 has floor 100 and is not exact: 100 (1.00) is less, 101 is
    // greater, and no row is equal. For -1.005 the floor is -101, so -101 is less and -100
    // greater; rounding toward zero would misplace -100.
    return c.exact ? std::weak_ordering::equivalent : std::weak_ordering::less;
}

std::uint8_t cmp_truth(BinaryOperator op, std::optional<std::weak_ordering> c) {
    // No order is unknown rather than false, so that a later `truths_not` does not turn it into
    // true.
    if (!c) return truth::kUnknown;
    return ordering_holds(op, *c) ? truth::kTrue : truth::kFalse;
}

Truths cmp_exact_pair(const project::DecimalValues& l, BinaryOperator op, const project::DecimalValues& r,
                      std::size_t n) {
    Truths out(n, truth::kUnknown);
    // With the larger scale as target neither unsigned subtraction below can wrap. For 15 at scale
    // 1 against 150 at scale 2, the left is raised by one digit to 150 and the two are equal.
    const std::uint32_t scale = std::max(l.scale, r.scale);
    for (std::size_t i = 0; i < n; ++i) {
        // A skipped row keeps the unknown that `out` was filled with.
        if (l.null[i] || r.null[i]) continue;
        const __int128 a = project::scale_up_saturated(l.values[i], scale - l.scale);
        const __int128 b = project::scale_up_saturated(r.values[i], scale - r.scale);
        out[i] = cmp_truth(op, a <=> b);
    }
    return out;
}

// The exact side against the other, read row by row; `exact_left` says which side is exact.
Truths cmp_exact_other(const project::DecimalValues& x, BinaryOperator op, const ComparisonOperand& other,
                       bool exact_left, std::size_t n) {
    Truths out(n, truth::kUnknown);
    std::optional<eval::DecimalConstant> constant;
    if (other.literal != nullptr) {
        // A literal is converted once for all rows; if it reads as no number, every row stays
        // unknown.
        constant = eval::decimal_constant_at(*other.literal, static_cast<std::int32_t>(x.scale));
        if (!constant) return out;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (x.null[i]) continue;
        std::optional<eval::DecimalConstant> c = constant;
        // Without a literal each row's value is converted by itself, so one that reads as no
        // number leaves only its own row unknown.
        if (!c) c = eval::decimal_constant_at(other.values[i], static_cast<std::int32_t>(x.scale));
        if (!c) continue;
        const std::weak_ordering o = cmp_exact_vs_constant(x.values[i], *c);
        // The order was taken with the exact side first, so it is turned round when that side
        // stands on the right: for 2 < x with x = 3, x against 2 is greater, mirrored to less, and
        // Lt holds.
        out[i] = cmp_truth(op, exact_left ? o : cmp_mirror(o));
    }
    return out;
}

}  // namespace

std::optional<project::DecimalValues> stored_decimal_values(const std::vector<ScalarValue>& values,
                                                    std::optional<std::uint32_t> scale) {
    if (!scale) return std::nullopt;
    project::DecimalValues out;
    out.scale = *scale;
    // `resize` zeroes both vectors, so a NULL row holds the value 0 and only its flag tells it
    // from a real zero.
    out.values.resize(values.size());
    out.null.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i].is_null()) {
            out.null[i] = 1;
        } else if (values[i].data_type() == DataType::Decimal) {
            out.values[i] = values[i].as_i64();
        } else {
            // One non-NULL value of another type rejects the whole column; the caller then still
            // has the plain scalars to compare.
            return std::nullopt;
        }
    }
    return out;
}

// One DECIMAL operand is enough to put all of them on the exact road.
bool decimal_comparison(std::span<const PlanExpr* const> operands, const types::Schema& schema) {
    return std::any_of(operands.begin(), operands.end(), [&](const PlanExpr* e) {
        return planner::decimal_operand_scale(*e, schema).has_value();
    });
}

ComparisonOperand comparison_operand(const PlanExpr& e, const types::RecordBatch& batch,
                                     subquery_runtime::SubqueryRegistry* registry, bool exact_road) {
    ComparisonOperand out;
    // A DECIMAL literal with a scale of its own is read at that scale, as exact values.
    if (const auto* l = e.as_if<PlanExpr::Literal>(); l && !(exact_road && l->decimal_scale)) {
        // Points into the plan expression, which must outlive the operand.
        out.literal = &l->value;
        return out;
    }
    if (exact_road) {
        // Tried first so that the expression is computed exactly; only when it gives none are
        // scalars evaluated, and those may still be taken as exact from their stored integers.
        out.exact = project::eval_decimal(e, batch);
        if (out.exact) return out;
    }
    out.values = evaluate_expr(e, batch, registry);
    if (exact_road) out.exact = stored_decimal_values(out.values, planner::decimal_operand_scale(e, batch.schema()));
    return out;
}

Truths compare_operands(const ComparisonOperand& l, BinaryOperator op, const ComparisonOperand& r,
                        std::size_t n, CompareForm form) {
    // Exact sides must be looked for first, since an operand from `eval_decimal` has no `values`
    // to index. `form` plays no part in these three branches: a NULL row is unknown in either
    // form.
    if (l.exact && r.exact) return cmp_exact_pair(*l.exact, op, *r.exact, n);
    if (l.exact) return cmp_exact_other(*l.exact, op, r, true, n);
    if (r.exact) return cmp_exact_other(*r.exact, op, l, false, n);
    Truths out(n, truth::kUnknown);
    for (std::size_t i = 0; i < n; ++i) {
        const ScalarValue& a = cmp_value_at(l, i);
        const ScalarValue& b = cmp_value_at(r, i);
        if (form == CompareForm::Predicate) {
            // The predicate form has no unknown: a NULL side gives false, and a same-type NaN
            // under `<>` gives true where the other form leaves unknown.
            out[i] = compare_scalars(a, op, b) ? truth::kTrue : truth::kFalse;
            continue;
        }
        const ScalarValue v = arith_scalars(a, op, b);
        // `as_bool` needs a BOOL, so `op` must not be an arithmetic operator here.
        if (!v.is_null()) out[i] = v.as_bool() ? truth::kTrue : truth::kFalse;
    }
    return out;
}

Truths compare_exprs(const PlanExpr& l, BinaryOperator op, const PlanExpr& r, const types::RecordBatch& batch,
                     subquery_runtime::SubqueryRegistry* registry, CompareForm form) {
    const PlanExpr* both[] = {&l, &r};
    // Decided for the pair, not for each side: a DECIMAL literal with its own scale is read at
    // that scale only on the exact road, so both sides must be loaded with the same choice.
    const bool exact = decimal_comparison(both, batch.schema());
    const ComparisonOperand a = comparison_operand(l, batch, registry, exact);
    const ComparisonOperand b = comparison_operand(r, batch, registry, exact);
    return compare_operands(a, op, b, batch.num_rows(), form);
}

void truths_and(Truths& a, const Truths& b) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        // False is tested before unknown because FALSE AND unknown is FALSE. Two true sides need
        // no write, as `a` already holds true.
        if (a[i] == truth::kFalse || b[i] == truth::kFalse) {
            a[i] = truth::kFalse;
        } else if (a[i] == truth::kUnknown || b[i] == truth::kUnknown) {
            a[i] = truth::kUnknown;
        }
    }
}

void truths_not(Truths& a) {
    for (std::uint8_t& t : a) {
        // Unknown must pass through unchanged, as NOT NULL is NULL in three-valued logic.
        if (t != truth::kUnknown) t = t == truth::kTrue ? truth::kFalse : truth::kTrue;
    }
}

std::vector<ScalarValue> truth_values(const Truths& t) {
    std::vector<ScalarValue> out;
    out.reserve(t.size());
    for (std::uint8_t v : t) {
        out.push_back(v == truth::kUnknown ? ScalarValue::null(DataType::Bool)
                                           : ScalarValue::boolean(v == truth::kTrue));
    }
    return out;
}

}  // namespace korvel::sql::execution::filter
