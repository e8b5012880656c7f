#pragma once
// The values a window function reads and the column it gives. Its arguments and keys are computed as a
// projection computes a column (`project::evaluate_column`), so that d + 1 over a DECIMAL is exact in its
// scale and x + 0 comes in the type its definition states; the plan's schema and the operator take the
// output column from here, so they always agree.

#include <optional>

#include "sql/planner/plan.h"
#include "types/column_array.h"
#include "types/column_def.h"
#include "types/data_type.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::operators::window {

// The function's argument: LEAD's and LAG's value, an aggregate's argument; null for the rankings and
// COUNT(*).
const planner::PlanExpr* function_argument(const planner::WindowFuncKind& kind);

// The definition a projection gives `e` over `input`: a column reference its column's, any other
// expression its inferred type (a DECIMAL with the scale it carries, precision 18).
types::ColumnDef argument_def(const planner::PlanExpr& e, const types::Schema& input);

// INT64 for the rankings and COUNT; the argument's type for LEAD, LAG, MIN and MAX; FLOAT64 for AVG; SUM
// FLOAT64 over floats, DECIMAL over DECIMAL, INTERVAL over INTERVAL and INT64 otherwise. An absent
// argument counts as INT64.
types::DataType output_type(const planner::WindowFuncKind& kind, const types::Schema& input);

// Named `output_name`, nullable, of `output_type`. A DECIMAL result keeps the argument's scale and
// precision.
types::ColumnDef output_column(const planner::WindowFuncPlan& func, const types::Schema& input);

// One expression over the window's input as a plain column of `argument_def`: a column reference is the
// batch's own column (views read through), which must outlive this value; anything else is computed.
// Move-only.
class ArgumentColumn {
  public:
    static ArgumentColumn evaluate(const planner::PlanExpr& e, const types::RecordBatch& batch);

    ArgumentColumn(ArgumentColumn&&) = default;
    ArgumentColumn& operator=(ArgumentColumn&&) = default;
    ArgumentColumn(const ArgumentColumn&) = delete;
    ArgumentColumn& operator=(const ArgumentColumn&) = delete;

    const types::ColumnArray& column() const { return owned_ ? *owned_ : *borrowed_; }
    const types::ColumnDef& def() const { return def_; }

  private:
    ArgumentColumn() = default;

    std::optional<types::ColumnArray> owned_;
    const types::ColumnArray* borrowed_ = nullptr;
    types::ColumnDef def_;
};

}  // namespace korvel::sql::execution::operators::window
