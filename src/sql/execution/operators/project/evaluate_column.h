#pragma once
// One expression over a batch as a column of the definition a projection gives it: the projection's
// columns and the window functions' arguments and keys are computed by this one rule. Pure apart from the
// functions it calls; any thread.

#include <cstdint>
#include <optional>

#include "sql/planner/plan.h"
#include "types/column_array.h"
#include "types/column_def.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::subquery_runtime {
class SubqueryRegistry;
}

namespace korvel::sql::execution::operators::project {

// A DECIMAL definition exactly in its scale (`eval_decimal`) where the expression allows; else the
// vectorised column when it comes in the definition's type; else row by row, each value converted by
// `convert_value`. Evaluation and conversion errors are thrown.
types::ColumnArray evaluate_column(const planner::PlanExpr& e, const types::ColumnDef& def,
                                   const types::RecordBatch& batch,
                                   subquery_runtime::SubqueryRegistry* registry);

// A value for a column of `def`. Into a DECIMAL column: an integer times 10^scale, exactly; a float times
// 10^scale rounded half away from zero; a DECIMAL whose `source_scale` is given moved to the column's scale
// (exactly, or rounded half away from zero to fewer digits); beyond 64 bits "decimal projection value
// overflow". Anything else through `scalar_utils::cast_scalar`.
types::ScalarValue convert_value(const types::ScalarValue& v, const types::ColumnDef& def,
                                 std::optional<std::int32_t> source_scale = std::nullopt);

}  // namespace korvel::sql::execution::operators::project
