#pragma once
// A window of a batch's rows, for LIMIT and OFFSET over operator output. Pure; any thread.

#include <cstdint>

#include "types/record_batch.h"

namespace korvel::sql::execution::operators {

// Rows [offset, offset + count) of every column under the same schema; the window is cut at the batch's
// end, so an offset past the last row gives no rows.
types::RecordBatch trim_batch(const types::RecordBatch& batch, std::uint64_t offset, std::uint64_t count);

}  // namespace korvel::sql::execution::operators
