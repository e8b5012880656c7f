#pragma once
// Copies of chosen rows of a batch, as the transactional DELETE and UPDATE keep them for COMMIT's change
// events and re-inserts. Pure functions; any thread.

#include <cstdint>
#include <span>
#include <vector>

#include "types/column_array.h"

namespace korvel::sql::execution::txn_dml {

// Rows `positions` of every column, in column order and in the order given. Positions must lie inside the
// columns (a broken one is an internal fault).
std::vector<types::ColumnArray> collect_row_images(std::span<const types::ColumnArray> columns,
                                                   std::span<const std::uint32_t> positions);

}  // namespace korvel::sql::execution::txn_dml
