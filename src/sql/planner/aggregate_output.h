#pragma once
// The output column of one aggregate call: its name and type over the aggregation's input. The plan's
// schemas and the aggregation operators both take it from here, so they always agree.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/planner/plan.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::sql::planner {

// "count", "sum", "avg", "min" or "max".
std::string_view function_name(planner::AggFunc f);

// Named "{func}({DISTINCT }{arg})": the lower-case function, the input column's name ("" for a position
// beyond the schema), "*" for COUNT(*), "expr" for any other argument. A synthetic column; a DECIMAL
// result over a column keeps the column's scale and precision.
std::string output_name(const planner::AggregateExpr& agg, std::span<const types::ColumnDef> input);
types::ColumnDef output_column(const planner::AggregateExpr& agg, std::span<const types::ColumnDef> input);
inline types::ColumnDef output_column(const planner::AggregateExpr& agg, const types::Schema& input) {
    return output_column(agg, std::span<const types::ColumnDef>(input.columns));
}

// The group columns (name, type, scale and precision of the referenced input column, nullable) in group
// order, then one column per call.
std::vector<types::ColumnDef> output_schema(std::span<const planner::PlanExpr> group_exprs,
                                            std::span<const planner::AggregateExpr> calls,
                                            std::span<const types::ColumnDef> input);

}  // namespace korvel::sql::planner
