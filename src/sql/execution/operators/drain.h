#pragma once
// The driver of an operator tree: pulls the root to the end of its stream on the calling (query) thread and
// keeps every batch within the result memory limit. The SELECT road's own driver is to take its place.

#include <cstdint>
#include <vector>

#include "common/config/engine_settings.h"
#include "sql/execution/operators/operator.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::operators {

// What a tree produced: the first batch's column definitions (none when no batch came) and every batch,
// those without rows included, in order.
struct DrainedRows {
    std::vector<types::ColumnDef> columns;
    std::vector<types::RecordBatch> batches;
};

// The bytes a query's result may hold: the smallest of half the query memory limit, half
// `max_message_size` and 2^31 - 1.
std::uint64_t result_memory_limit(const common::config::ExecutionLimits& limits);

// Runs the query's cancellation check before every pull, the first included, and counts the batches'
// `ColumnArray::memory_size` against `result_memory_limit` of the installed settings: beyond it
// `ResourceBusy` "query result exceeded memory limit of {} MB; add filters or LIMIT". Errors of the check
// and of the tree pass unchanged and drop what was collected. The tree is destroyed before this returns.
DrainedRows drain(OperatorPtr root);

}  // namespace korvel::sql::execution::operators
