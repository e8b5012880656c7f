/*
 * Turns each input batch into one with a column per expression, trying the cheapest way first. A
 * batch whose schema is remembered as unchanged passes straight through; otherwise select_columns
 * tries to pick columns, and evaluate computes them all when it declines. next_batch pulls from
 * the input, while project is handed its batch. Both update the remembered schema, the positions
 * and the rebound expressions, which is why a drain gives its tasks projections of their own.
 */
#include "sql/execution/operators/project.h"

#include <fmt/format.h>

#include "base/error.h"
#include "sql/execution/base/subquery_registry.h"
#include "sql/execution/filter/rebind_expr.h"
#include "sql/execution/operators/project/evaluate_column.h"
#include "sql/execution/scan/row_group_sink.h"
#include "sql/planner/output_column.h"

namespace korvel::sql::execution::operators {

using planner::PlanExpr;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;

ProjectExec::ProjectExec(std::vector<PlanExpr> exprs, std::vector<std::optional<std::string>> aliases,
                         types::Schema input_schema, std::unique_ptr<Operator> input,
                         std::shared_ptr<subquery_runtime::SubqueryRegistry> registry)
    : exprs_(std::move(exprs)),
      aliases_(std::move(aliases)),
      input_schema_(std::move(input_schema)),
      input_(std::move(input)),
      subquery_registry_(std::move(registry)) {
    if (!input_) throw common::InternalFault("a projection without its input");
    // Later loops index aliases_ by the expression's position without a check, so the two lists
    // must be equally long.
    if (aliases_.size() != exprs_.size()) {
        throw common::InternalFault(
            fmt::format("a projection of {} expressions with {} aliases", exprs_.size(), aliases_.size()));
    }
}

std::optional<RecordBatch> ProjectExec::next_batch() {
    std::optional<RecordBatch> batch = input_->next_batch();
    // One batch object throughout, so that a batch handed on as it is is not moved again.
    if (!batch || (batch->schema_ptr() == unchanged_schema_ && !exprs_.empty())) return batch;
    if (!select_columns(*batch)) *batch = evaluate(*batch);
    return batch;
}

RecordBatch ProjectExec::project(RecordBatch batch) {
    // Comparing pointers is enough: unchanged_schema_ keeps that schema alive, so its address
    // cannot come to belong to another one.
    if (batch.schema_ptr() == unchanged_schema_ && !exprs_.empty()) return batch;
    if (!select_columns(batch)) batch = evaluate(batch);
    return batch;
}

namespace {

// The input of a task's own projection: it is handed batches, never pulls.
class NoRows final : public Operator {
  public:
    std::optional<RecordBatch> next_batch() override { return std::nullopt; }
};

}  // namespace

bool ProjectExec::drain_row_groups(scan::RowGroupSink& sink) {
    if (subquery_registry_) return false;
    // Each task projects through a projection of its own, fed batches, never pulling.
    scan::MappedSink projected(sink, [this] {
        // NoRows only satisfies the constructor, which refuses a missing input; project never
        // touches it. The shared pointer lets copies of the lambda feed one projection and its
        // caches.
        auto projection = std::make_shared<ProjectExec>(exprs_, aliases_, input_schema(), std::make_unique<NoRows>());
        return [projection](RecordBatch batch) { return projection->project(std::move(batch)); };
    });
    return input_->drain_row_groups(projected);
}

// Column references only: each found at its planned position when the definition there is the planned
// one, else by name; the batch becomes the selection. False, the batch unchanged, when some expression
// is no such reference.
bool ProjectExec::select_columns(RecordBatch& batch) {
    if (exprs_.empty()) return false;
    const std::vector<ColumnDef>& defs = batch.schema().columns;
    std::vector<std::uint32_t>& positions = positions_;
    positions.clear();
    for (const PlanExpr& e : exprs_) {
        const auto* c = e.as_if<PlanExpr::Column>();
        if (c == nullptr || c->index >= input_schema_.columns.size()) return false;
        const ColumnDef& planned = input_schema_.columns[c->index];
        // If the plan has a, b, c and the batch holds only a, c, then planned position 2 is out of
        // range and the name lookup finds c at 1.
        if (c->index < defs.size() && defs[c->index] == planned) {
            positions.push_back(static_cast<std::uint32_t>(c->index));
            continue;
        }
        const std::optional<std::size_t> found = types::Schema::column_index(defs, planned.name);
        if (!found) return false;
        positions.push_back(static_cast<std::uint32_t>(*found));
    }
    // Stays true only for positions 0, 1, 2 and so on over the whole batch; a dropped, repeated or
    // swapped column clears it.
    bool in_place = positions.size() == defs.size();
    bool renamed = false;
    for (std::size_t k = 0; k < positions.size(); ++k) {
        in_place = in_place && positions[k] == k;
        renamed = renamed || (aliases_[k] && *aliases_[k] != defs[positions[k]].name);
    }
    if (in_place && !renamed) {
        // The verdict depends only on the schema and the fixed expressions, so later batches
        // sharing this schema object can skip the whole check.
        unchanged_schema_ = batch.schema_ptr();
        return true;
    }
    types::Schema out;
    out.columns.reserve(positions.size());
    for (std::size_t k = 0; k < positions.size(); ++k) {
        out.columns.push_back(defs[positions[k]]);
        if (aliases_[k]) out.columns.back().name = *aliases_[k];
    }
    const std::size_t rows = batch.num_rows();
    std::vector<ColumnArray> columns;
    // A pure rename keeps the columns and moves them. Otherwise they are cloned, since one column
    // may be selected more than once.
    if (in_place) {
        columns = std::move(batch).into_columns();
    } else {
        columns.reserve(positions.size());
        for (const std::uint32_t p : positions) columns.push_back(batch.columns()[p].clone());
    }
    batch = RecordBatch::try_new_with_rows(std::make_shared<const types::Schema>(std::move(out)),
                                           std::move(columns), rows);
    return true;
}

RecordBatch ProjectExec::evaluate(const RecordBatch& batch) {
    const std::vector<ColumnDef>& defs = batch.schema().columns;
    // Definitions are compared by value, so batches with equal columns but separate schema objects
    // still share one rebinding. A changed layout replaces the cached entry, as the rebound
    // expressions fit only the batch layout they were made for.
    if (!bound_cache_ || bound_cache_->first != defs) {
        std::vector<PlanExpr> rebound;
        rebound.reserve(exprs_.size());
        for (const PlanExpr& e : exprs_) rebound.push_back(filter::rebind_expr(e, input_schema_, batch));
        bound_cache_.emplace(defs, std::move(rebound));
    }
    const std::vector<PlanExpr>& exprs = bound_cache_->second;
    types::Schema out;
    std::vector<ColumnArray> columns;
    out.columns.reserve(exprs.size());
    columns.reserve(exprs.size());
    for (std::size_t k = 0; k < exprs.size(); ++k) {
        out.columns.push_back(planner::output_column_def(exprs[k], batch.schema(), aliases_[k]));
        columns.push_back(project::evaluate_column(exprs[k], out.columns.back(), batch, subquery_registry_.get()));
    }
    // The row count is passed explicitly because a projection without expressions has no column to
    // take it from.
    return RecordBatch::try_new_with_rows(std::make_shared<const types::Schema>(std::move(out)),
                                          std::move(columns), batch.num_rows());
}

}  // namespace korvel::sql::execution::operators
