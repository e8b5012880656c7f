#pragma once
// Small pure functions over expressions shared by the planner, the optimizer rules and query execution:
// default output names, result types and the promotion behind them, and walks that look for aggregates,
// window calls, correlated subqueries and column references. None of them fails.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/planner/plan.h"
#include "types/column_def.h"
#include "types/data_type.h"
#include "types/record_batch.h"

namespace korvel::sql::planner {

// The name of an unnamed select item: "a ? 1", "-a", "count(distinct a)", "upper(name)", "expr".
std::string expr_display_name(const parser::Expr& e);

// The common type of two operand types, whatever their order: equal types stay, DECIMAL wins, then the
// widest number of the two (FLOAT64, FLOAT32, UINT64, INT64, UINT32, INT32, UINT16, INT16, UINT8, INT8);
// INT64 for two other types. `infer_expr_type` types whole expressions with it.
types::DataType promote_types(types::DataType a, types::DataType b);

// The type of a scalar function's result from its name (any ASCII case) and argument types.
types::DataType function_result_type(std::string_view name, std::span<const types::DataType> args);

bool contains_aggregate(const PlanExpr& e);
bool contains_correlated_subquery(const PlanExpr& e);
bool contains_window_function(const parser::Expr& e);

// Appends the positions `e` reads, in walk order, repeats included.
void collect_column_refs(const PlanExpr& e, std::vector<std::uint64_t>& out);
// Every position the expressions read, ascending, without repeats.
std::vector<std::uint64_t> referenced_columns(std::span<const PlanExpr> exprs);

// Copies of `a`'s columns followed by copies of `b`'s.
std::vector<types::ColumnDef> concat_columns(std::span<const types::ColumnDef> a, std::span<const types::ColumnDef> b);

}  // namespace korvel::sql::planner
