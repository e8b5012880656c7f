#pragma once
// Comparisons over a batch with each operand evaluated once, for the value forms of comparisons, BETWEEN
// and CASE and for the predicates that fall back from the column kernels. When an operand is typed
// DECIMAL the comparison takes the exact road: operands that `project::eval_decimal` takes, and those whose
// evaluated values are DECIMALs stored at the scale they are typed by (coalesce, CASE, CAST), are compared
// at the larger of their scales, a number (a literal, or a row of another operand) is put in the DECIMAL
// side's scale first (`eval::decimal_constant`), so price > 1.5 over DECIMAL(10,2) compares 150 with
// 150. Other operands compare by `filter::compare_scalars` (predicates) or `filter::arith_scalars`
// (values). Pure; any thread.

#include <optional>
#include <span>
#include <vector>

#include "sql/execution/filter/evaluate_expr.h"
#include "sql/execution/base/decimal.h"
#include "sql/planner/plan.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::filter {

// One operand evaluated for one batch: a literal (borrowed from the plan, the same in every row), exact
// DECIMAL values, or one value per row.
struct ComparisonOperand {
    const types::ScalarValue* literal = nullptr;
    std::optional<operators::project::DecimalValues> exact;
    std::vector<types::ScalarValue> values;
};

// Values the batch evaluator gave for an operand typed DECIMAL at `scale` (a call such as coalesce, whose
// values it gives as stored integers at that scale), as exact values; none without a scale or when a value
// is of another type, which is then read by its number.
std::optional<operators::project::DecimalValues> stored_decimal_values(const std::vector<types::ScalarValue>& values,
                                                                       std::optional<std::uint32_t> scale);

// Whether comparisons among these operands take the exact road.
bool decimal_comparison(std::span<const planner::PlanExpr* const> operands, const types::Schema& schema);

// On the exact road an operand that is no literal is evaluated exactly when it can be.
ComparisonOperand comparison_operand(const planner::PlanExpr& e, const types::RecordBatch& batch,
                                     subquery_runtime::SubqueryRegistry* registry, bool exact_road);

enum class CompareForm : std::uint8_t { Predicate, Value };

// One truth per row of l op r over `rows` rows. A NULL side is unknown; so is, on the exact road, a side
// that does not read as a number. A DECIMAL value whose scale is not known (a function's result) is
// taken at the other side's scale.
Truths compare_operands(const ComparisonOperand& l, parser::BinaryOperator op, const ComparisonOperand& r,
                        std::size_t rows, CompareForm form);

// Both operands evaluated, the left first, then compared.
Truths compare_exprs(const planner::PlanExpr& l, parser::BinaryOperator op, const planner::PlanExpr& r,
                     const types::RecordBatch& batch, subquery_runtime::SubqueryRegistry* registry,
                     CompareForm form);

// Three-valued AND of two truth lists of one length, into the first.
void truths_and(Truths& a, const Truths& b);
// Three-valued NOT in place.
void truths_not(Truths& a);
// A BOOL value per truth.
std::vector<types::ScalarValue> truth_values(const Truths& t);

}  // namespace korvel::sql::execution::filter
