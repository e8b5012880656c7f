#pragma once
// Folding a parsed expression that must be a constant (INSERT values, column defaults, UPDATE right-hand
// sides, key constants of DELETE) into one value, and coercing it to a column. The tree is only read.
// Pure functions; any thread. Every failure is a `Sql` DbError.

#include <cstdint>
#include <optional>

#include "sql/execution/filter/evaluate_constant.h"
#include "sql/parser/expr.h"
#include "types/data_type.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::helpers::scalar_utils {

// Bound by `planner::plan_constant` and evaluated by `filter::evaluate_constant`, whose rules these are:
// literals, unary minus, the arithmetic operators and calls; integer arithmetic is exact and fails on
// overflow, division is in floating point.
types::ScalarValue eval_constant_expr(const parser::Expr& expr);

// The same with the scale a DECIMAL value carries (`filter::fold_constant`).
using FoldedConstant = filter::FoldedConstant;
FoldedConstant fold_constant_expr(const parser::Expr& expr);

// The folded value in the column's type: DECIMAL at `scale`, DATE and TIMESTAMP from text read at UTC +
// `hour_offset`, an integer as the day count or as epoch seconds, milliseconds or microseconds by its size
// (TIME and INTERVAL as their stored number), VARCHAR by the text form, the rest by `cast_scalar`. Text that reads as no date gives the NULL of the
// type; a pair it does not convert keeps the folded value.
types::ScalarValue eval_constant_for_column(const parser::Expr& expr, types::DataType target, std::uint32_t scale,
                                            std::int32_t hour_offset);

// The same for a value that is stored in the column: where the above would give NULL for text that reads
// as no date, or keep a value of another type, this fails with "cannot cast {} to {}", so that no value
// is lost or reaches a column of another type.
types::ScalarValue eval_constant_into_column(const parser::Expr& expr, types::DataType target, std::uint32_t scale,
                                             std::int32_t hour_offset);

}  // namespace korvel::sql::execution::helpers::scalar_utils
