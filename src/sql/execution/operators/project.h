#pragma once
// The projection: one output column per expression, named by its alias, for every batch of its child, in
// the same rows and order. A list of plain column references only selects (and, keeping every column in
// place, hands the input columns on uncopied); other expressions are evaluated, DECIMAL ones exactly,
// the others by the column kernels where they can and row by row otherwise. Owned by its operator tree;
// driven by the query's thread only.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/execution/base/operator.h"
#include "sql/planner/plan.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::subquery_runtime {
class SubqueryRegistry;
}

namespace korvel::sql::execution::operators {

class ProjectExec final : public Operator {
  public:
    // `exprs` are bound to `input_schema`, the child's planned output; one alias (or none) per
    // expression. `registry` answers correlated subqueries (none outside SELECT).
    ProjectExec(std::vector<planner::PlanExpr> exprs, std::vector<std::optional<std::string>> aliases,
                types::Schema input_schema, std::unique_ptr<Operator> input,
                std::shared_ptr<subquery_runtime::SubqueryRegistry> registry = nullptr);

    // ---- rows
    std::optional<types::RecordBatch> next_batch() override;
    // ---- rows fed inside the reading tasks
    // The input's, each fed batch projected inside its task by a projection of the task's own; refused
    // when correlated subqueries are answered (their registry is the query thread's).
    bool drain_row_groups(scan::RowGroupSink& sink) override;
    bool drains_in_place() const override { return !subquery_registry_ && input_->drains_in_place(); }

    const std::vector<planner::PlanExpr>& expressions() const { return exprs_; }
    const std::vector<std::optional<std::string>>& aliases() const { return aliases_; }
    const types::Schema& input_schema() const { return input_schema_; }
    const Operator& input() const { return *input_; }

    // What `next_batch` makes of one batch of the input.
    types::RecordBatch project(types::RecordBatch batch);

  private:
    bool select_columns(types::RecordBatch& batch);
    types::RecordBatch evaluate(const types::RecordBatch& batch);

    std::vector<planner::PlanExpr> exprs_;
    std::vector<std::optional<std::string>> aliases_;
    types::Schema input_schema_;
    // The definitions of the batch the expressions were last rebound for, and the rebound expressions.
    std::optional<std::pair<std::vector<types::ColumnDef>, std::vector<planner::PlanExpr>>> bound_cache_;
    std::unique_ptr<Operator> input_;
    std::shared_ptr<subquery_runtime::SubqueryRegistry> subquery_registry_;
    // The last schema whose batches the column list hands on as they are, and the resolved positions of
    // the current batch.
    std::shared_ptr<const types::Schema> unchanged_schema_;
    std::vector<std::uint32_t> positions_;
};

}  // namespace korvel::sql::execution::operators
