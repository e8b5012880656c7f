#pragma once
// The column definition a projection gives each output expression, over the definitions of its input;
// the decorrelation of query execution derives its definitions by the same rule. Never fails; pure.

#include <optional>
#include <string>

#include "sql/planner/plan.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::sql::planner {

// The first rule that applies; the name is the alias when there is one.
// 1. CASE over a DECIMAL column (`case_decimal_column`): that definition, named "expr" without an alias.
// 2. An aggregate call: the first input column whose name, lower-cased, starts with "sum(" (for SUM; any
//    function alike), under its own name without an alias.
// 3. A column reference within the input: its definition.
// 4. Otherwise a nullable column "expr" of `infer_expr_type`; a DECIMAL one takes `decimal_scale` and
//    precision 18 when the scale is known.
types::ColumnDef output_column_def(const planner::PlanExpr& e, const types::Schema& input,
                                   const std::optional<std::string>& alias);

// The first THEN, then the ELSE, that is a reference to a DECIMAL input column: its definition.
std::optional<types::ColumnDef> case_decimal_column(const planner::PlanExpr::Case& c,
                                                    const types::Schema& input);

}  // namespace korvel::sql::planner
