/*
 * Keeps the rows of each input batch that the predicate accepts, along two roads. The pull road
 * loops in next_batch: rebind the predicate if the schema differs, evaluate it to a mask, cut the
 * batch, and go on until a row is left. The push road wraps the consumer's sink in one of its own,
 * whose per-task states do the same to their batches and pass the survivors on. The wrappers
 * borrow the operator's schema and predicate, so they must not outlive the operator.
 */
#include "sql/execution/operators/filter.h"

#include "base/error.h"
#include "common/query_cancel.h"
#include "sql/execution/base/subquery_registry.h"
#include "sql/execution/filter/evaluate_predicate.h"
#include "sql/execution/filter/filter_batch.h"
#include "sql/execution/filter/rebind_expr.h"
#include "sql/execution/scan/row_group_sink.h"

namespace korvel::sql::execution::operators {

FilterExec::FilterExec(types::Schema bound_schema, planner::PlanExpr predicate,
                       std::unique_ptr<Operator> input,
                       std::shared_ptr<subquery_runtime::SubqueryRegistry> registry)
    : bound_schema_(std::move(bound_schema)),
      predicate_(std::move(predicate)),
      input_(std::move(input)),
      subquery_registry_(std::move(registry)) {
    if (!input_) throw common::InternalFault("a filter without its input");
}

// The predicate's columns are bound to one schema, so another schema needs a rebound copy. The
// cache holds a single schema: batches of A, A, B, A, both unlike the planned one, rebind at the
// first A, at B and at the last A. The reference returned is good until the next rebinding.
const planner::PlanExpr& FilterExec::predicate_for(const types::RecordBatch& batch) {
    const std::vector<types::ColumnDef>& defs = batch.schema().columns;
    if (defs == bound_schema_.columns) return predicate_;
    if (!rebind_cache_ || rebind_cache_->first != defs) {
        rebind_cache_.emplace(defs, filter::rebind_expr(predicate_, bound_schema_, batch));
    }
    return rebind_cache_->second;
}

std::optional<types::RecordBatch> FilterExec::next_batch() {
    while (true) {
        std::optional<types::RecordBatch> batch = input_->next_batch();
        if (!batch) return std::nullopt;
        // A filter that keeps no row returns nothing for as long as its input lasts.
        common::query_cancel::check_current();
        const std::vector<std::uint8_t> mask =
            filter::evaluate_predicate(predicate_for(*batch), *batch, subquery_registry_.get());
        // Rebinding and evaluation both read the batch, so they must be finished before it is
        // moved from here.
        types::RecordBatch kept = filter::filter_batch_by_mask(std::move(*batch), mask);
        if (kept.num_rows() != 0) return kept;
    }
}

namespace {

// One task's filter: its own rebinding for batches of another schema, then the kept rows on to the task's
// state of the consumer above (never a batch without rows).
class FilteredState final : public scan::RowGroupSinkState {
  public:
    FilteredState(const types::Schema& bound, const planner::PlanExpr& predicate,
                  std::unique_ptr<scan::RowGroupSinkState> inner)
        : inner(std::move(inner)), bound_(bound), predicate_(predicate) {}
    void consume(types::RecordBatch batch) override {
        if (std::optional<types::RecordBatch> kept = keep(std::move(batch))) inner->consume(std::move(*kept));
    }
    // The place goes on unchanged; a batch with no row left reports nothing for its place.
    void consume_at(std::uint64_t place, types::RecordBatch batch) override {
        if (std::optional<types::RecordBatch> kept = keep(std::move(batch))) inner->consume_at(place, std::move(*kept));
    }

    std::unique_ptr<scan::RowGroupSinkState> inner;

  private:
    std::optional<types::RecordBatch> keep(types::RecordBatch batch) {
        // No registry is needed: drain_row_groups refuses before making a sink when there is one.
        const std::vector<std::uint8_t> mask = filter::evaluate_predicate(predicate_for(batch), batch, nullptr);
        types::RecordBatch kept = filter::filter_batch_by_mask(std::move(batch), mask);
        if (kept.num_rows() == 0) return std::nullopt;
        return kept;
    }
    const planner::PlanExpr& predicate_for(const types::RecordBatch& batch) {
        const std::vector<types::ColumnDef>& defs = batch.schema().columns;
        if (defs == bound_.columns) return predicate_;
        if (!rebound_ || rebound_->first != defs) rebound_.emplace(defs, filter::rebind_expr(predicate_, bound_, batch));
        return rebound_->second;
    }

    const types::Schema& bound_;
    const planner::PlanExpr& predicate_;
    // Kept per state, as tasks may run at the same time and the operator's own rebind_cache_ has
    // no lock.
    std::optional<std::pair<std::vector<types::ColumnDef>, planner::PlanExpr>> rebound_;
};

class FilteredSink final : public scan::RowGroupSink {
  public:
    FilteredSink(scan::RowGroupSink& inner, const types::Schema& bound, const planner::PlanExpr& predicate)
        : inner_(inner), bound_(bound), predicate_(predicate) {}
    std::unique_ptr<scan::RowGroupSinkState> make_state() override {
        return std::make_unique<FilteredState>(bound_, predicate_, inner_.make_state());
    }
    void finish(std::vector<std::unique_ptr<scan::RowGroupSinkState>> states) override {
        scan::finish_inner<FilteredState>(inner_, std::move(states));
    }

  private:
    scan::RowGroupSink& inner_;
    const types::Schema& bound_;
    const planner::PlanExpr& predicate_;
};

}  // namespace

bool FilterExec::drain_row_groups(scan::RowGroupSink& sink) {
    // Correlated subqueries are answered on the query's thread only.
    if (subquery_registry_) return false;
    // Lives on the stack, so the child must be done with the sink and its states when its drain
    // returns.
    FilteredSink filtered(sink, bound_schema_, predicate_);
    return input_->drain_row_groups(filtered);
}

bool FilterExec::push_in_list_filter(InListFilter filter) {
    return input_->push_in_list_filter(std::move(filter));
}

}  // namespace korvel::sql::execution::operators
