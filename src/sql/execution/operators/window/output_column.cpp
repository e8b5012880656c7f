/*
 * Turns one expression over a batch into a column, either by pointing at the batch's own column or
 * by computing a new one that the value owns.
 */
#include "sql/execution/operators/window/output_column.h"

#include "sql/execution/operators/project/evaluate_column.h"

namespace korvel::sql::execution::operators::window {

ArgumentColumn ArgumentColumn::evaluate(const planner::PlanExpr& e, const types::RecordBatch& batch) {
    ArgumentColumn a;
    const auto* ref = e.as_if<planner::PlanExpr::Column>();
    // A reference whose index lies past the batch's columns falls through to the computed road.
    if (ref != nullptr && ref->index < batch.columns().size()) {
        a.borrowed_ = &batch.columns()[ref->index].materialized();
        a.def_ = batch.schema().columns[ref->index];
        return a;
    }
    a.def_ = planner::argument_def(e, batch.schema());
    a.owned_ = project::evaluate_column(e, a.def_, batch, nullptr);
    a.owned_->make_plain();
    return a;
}

}  // namespace korvel::sql::execution::operators::window
