/*
 * Pulls the tree's root batch by batch and moves each batch into one result held whole in memory.
 * The budget is fixed before the first pull, and a batch's size is added to the running total and
 * tested before the batch is kept, so the measured size of what is stored stays within the limit.
 */
#include "sql/execution/operators/drain.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/saturating.h"
#include "common/query_cancel.h"
#include "common/query_memory.h"
#include "sql/execution/scan/batch_helpers.h"

namespace korvel::sql::execution::operators {

std::uint64_t result_memory_limit(const common::config::ExecutionLimits& limits) {
    const std::uint64_t memory = common::QueryMemoryPool::limit_for(limits.query_memory_limit_mb) / 2;
    // A max_message_size of 64 MiB gives 32 MiB at most, however much query memory is allowed.
    return std::min({memory, limits.max_message_size / 2, std::uint64_t{2147483647}});
}

DrainedRows drain(OperatorPtr root) {
    // Held here so that the tree goes before an error leaves this call, not at the caller's leisure.
    OperatorPtr tree = std::move(root);
    if (!tree) throw InternalFault("drain without an operator");
    const std::uint64_t limit = result_memory_limit(common::config::buffer_settings());
    DrainedRows out;
    bool first = true;
    std::uint64_t total = 0;
    for (;;) {
        common::query_cancel::check_current();
        std::optional<types::RecordBatch> batch = tree->next_batch();
        if (!batch) break;
        if (first) {
            out.columns = batch->schema().columns;
            first = false;
        }
        // Saturating, so that an enormous sum fails the test instead of wrapping round to a small
        // total.
        const std::uint64_t grown = base::saturating_add(total, scan::batch_memory_size(*batch));
        if (grown > limit) {
            throw DbError::resource_busy(fmt::format(
                "query result exceeded memory limit of {} MB; add filters or LIMIT", limit / 1048576));
        }
        total = grown;
        out.batches.push_back(std::move(*batch));
    }
    tree.reset();
    return out;
}

}  // namespace korvel::sql::execution::operators
