#pragma once
// The WHERE operator: passes on the rows of its child's batches for which the predicate is TRUE, and
// never a batch without rows. A batch whose schema differs from the planned one gets the predicate
// rebound by column name, once per run of batches of that schema. Owned by its operator tree; driven by
// the query's thread only.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "sql/execution/base/operator.h"
#include "sql/planner/plan.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::subquery_runtime {
class SubqueryRegistry;
}

namespace korvel::sql::execution::operators {

class FilterExec final : public Operator {
  public:
    // `bound_schema` is the child's planned output, which `predicate` is bound to; `registry` answers
    // correlated subqueries (none outside SELECT).
    FilterExec(types::Schema bound_schema, planner::PlanExpr predicate, std::unique_ptr<Operator> input,
               std::shared_ptr<subquery_runtime::SubqueryRegistry> registry = nullptr);

    // ---- rows
    std::optional<types::RecordBatch> next_batch() override;
    // The child's rows fed inside its row-group tasks, each task judging its own batches; refused with
    // correlated subqueries to answer.
    bool drain_row_groups(scan::RowGroupSink& sink) override;
    bool drains_in_place() const override { return !subquery_registry_ && input_->drains_in_place(); }

    // ---- filters handed down by a hash join
    // Handed on to the child unchanged: its answer.
    bool push_in_list_filter(InListFilter filter) override;

    const Operator& input() const { return *input_; }

  private:
    const planner::PlanExpr& predicate_for(const types::RecordBatch& batch);

    types::Schema bound_schema_;
    planner::PlanExpr predicate_;
    // The definitions of the last batch whose schema differed from `bound_schema_`, and the predicate
    // rebound to them.
    std::optional<std::pair<std::vector<types::ColumnDef>, planner::PlanExpr>> rebind_cache_;
    std::unique_ptr<Operator> input_;
    std::shared_ptr<subquery_runtime::SubqueryRegistry> subquery_registry_;
};

}  // namespace korvel::sql::execution::operators
