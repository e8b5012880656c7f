#pragma once
// The reordering of a batch by key columns before a clustered insert. Pure; any thread.

#include <cstdint>
#include <span>

#include "types/record_batch.h"

namespace korvel::sql::execution::helpers::scalar_utils {

// The batch's rows stably ordered by the key columns (NULL last; `descending[k]` reverses key k, absent
// flags ascend). A position beyond the columns is an internal fault.
types::RecordBatch sort_batch(const types::RecordBatch& batch, std::span<const std::uint64_t> keys,
                              std::span<const bool> descending);

}  // namespace korvel::sql::execution::helpers::scalar_utils
