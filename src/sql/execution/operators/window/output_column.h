#pragma once
// One expression over the window's input as a plain column, computed as a projection computes a column
// (`project::evaluate_column`) in the definition `argument_def` gives it.

#include <optional>

#include "sql/planner/plan.h"
#include "sql/planner/window_output.h"
#include "types/column_array.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::operators::window {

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
