/*
 * Cuts a window out of a batch by clamping both bounds to its row count, then slicing every column
 * alike.
 */
#include "sql/execution/operators/trim_batch.h"

#include <algorithm>
#include <vector>

namespace korvel::sql::execution::operators {

types::RecordBatch trim_batch(const types::RecordBatch& batch, std::uint64_t offset, std::uint64_t count) {
    const std::uint64_t rows = batch.num_rows();
    const std::uint64_t start = std::min(offset, rows);
    // Clamping against rows - start avoids adding offset and count: 10 rows, offset 8, count 5
    // give [8, 10).
    const std::uint64_t end = start + std::min(count, rows - start);
    std::vector<types::ColumnArray> columns;
    columns.reserve(batch.columns().size());
    for (const types::ColumnArray& c : batch.columns()) columns.push_back(c.slice(start, end));
    return types::RecordBatch::try_new_with_rows(batch.schema_ptr(), std::move(columns), end - start);
}

}  // namespace korvel::sql::execution::operators
