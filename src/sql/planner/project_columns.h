#pragma once
// The output columns of a projection, the one rule behind a Project node's schema. Pure; any thread.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sql/planner/plan.h"
#include "types/column_def.h"

namespace korvel::sql::planner {

// One column per expression, as `output_column_def` types it for the project operator; an unaliased
// expression other than a column reference within the input is named "expr_{i}".
// The input columns are taken by value because the typing reads them as a schema: a caller that owns them
// moves them in.
std::vector<types::ColumnDef> project_output_columns(std::span<const PlanExpr> exprs,
                                                     std::vector<types::ColumnDef> input_columns,
                                                     std::span<const std::optional<std::string>> aliases);

}  // namespace korvel::sql::planner
