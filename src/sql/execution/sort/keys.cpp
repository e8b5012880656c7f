/*
 * Moves sort keys onto the batch being sorted and computes their values there. Keys are bound
 * first, and the bound keys then go to one of two evaluators: one can keep a column as it is, the
 * other turns all keys into scalar lists. Those lists are indexed by key and then by row, and a
 * last step picks one row's values across them.
 */
#include "sql/execution/sort/keys.h"

#include "sql/execution/filter/evaluate_expr.h"
#include "sql/execution/filter/rebind_expr.h"

namespace korvel::sql::execution::sort {

std::vector<SortKey> bind_keys(std::span<const SortKey> keys, const types::Schema& planned,
                               const types::RecordBatch& first_batch) {
    std::vector<SortKey> out;
    out.reserve(keys.size());
    for (const SortKey& k : keys)
        out.push_back(SortKey{filter::rebind_expr(k.expr, planned, first_batch), k.desc});
    return out;
}

std::vector<SortKeyColumn> evaluate_keys(std::span<const SortKey> bound, const types::RecordBatch& batch) {
    std::vector<SortKeyColumn> out;
    out.reserve(bound.size());
    for (const SortKey& k : bound) {
        const auto* c = k.expr.as_if<planner::PlanExpr::Column>();
        // The index is tested against this batch, so a reference past its last column goes to the
        // evaluator instead of reading out of range.
        if (c != nullptr && c->index < batch.columns().size()) {
            out.emplace_back(std::in_place_index<0>, batch.columns()[c->index]);
        } else {
            out.emplace_back(std::in_place_index<1>, filter::evaluate_expr(k.expr, batch, nullptr));
        }
    }
    return out;
}

std::vector<std::vector<types::ScalarValue>> evaluate_key_scalars(std::span<const SortKey> bound,
                                                                  const types::RecordBatch& batch) {
    std::vector<std::vector<types::ScalarValue>> out;
    out.reserve(bound.size());
    for (const SortKey& k : bound) out.push_back(filter::evaluate_expr(k.expr, batch, nullptr));
    return out;
}

std::vector<types::ScalarValue> row_key_scalars(std::span<const std::vector<types::ScalarValue>> key_lists,
                                                std::size_t row) {
    std::vector<types::ScalarValue> out;
    out.reserve(key_lists.size());
    // `row` is not range-checked and must be below the length of each list.
    for (const std::vector<types::ScalarValue>& list : key_lists) out.push_back(list[row]);
    return out;
}

}  // namespace korvel::sql::execution::sort
