#include "sql/execution/operators/filter.h"

#include "base/error.h"
#include "common/query_cancel.h"
#include "sql/execution/base/subquery_registry.h"
#include "sql/execution/filter/evaluate_predicate.h"
#include "sql/execution/filter/filter_batch.h"
#include "sql/execution/filter/rebind_expr.h"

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
        types::RecordBatch kept = filter::filter_batch_by_mask(std::move(*batch), mask);
        if (kept.num_rows() != 0) return kept;
    }
}

bool FilterExec::push_in_list_filter(InListFilter filter) {
    return input_->push_in_list_filter(std::move(filter));
}

}  // namespace korvel::sql::execution::operators
