#pragma once
// The columns one row group contributes to a metadata aggregate: the decoded columns the segment stores,
// and every column it lacks (added to the table after it was written) filled with its constant default.
// Pure functions of a shared read-only reader; any thread (the fold's decode jobs run them on the pool).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sql/execution/scan/aggregate_meta/grouping.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::storage::segment {
class SegmentReader;
}

namespace korvel::sql::execution::scan::aggregate_meta {

// Folds the rows of `batch` that `mask` keeps (`kept` of them; an empty mask keeps every row) into the
// accumulators, as `fold_column` over a batch of just those rows would: COUNT, and SUM over plain integer
// and DECIMAL columns; accumulator k reads column `slots[k]`. False, with nothing changed, when an
// accumulator (AVG, MIN, MAX, a float SUM) or a column that is not plain takes the batch road instead.
// "SUM overflow" as that road throws it.
bool fold_kept_rows(std::span<MetaAccumulator> accs, std::span<const std::optional<std::size_t>> slots,
                    const types::RecordBatch& batch, std::span<const std::uint8_t> mask, std::size_t kept);
// The same over columns of `rows` rows each held elsewhere.
bool fold_kept_rows(std::span<MetaAccumulator> accs, std::span<const std::optional<std::size_t>> slots,
                    std::span<const types::ColumnArray* const> columns, std::size_t rows,
                    std::span<const std::uint8_t> mask, std::size_t kept);

}  // namespace korvel::sql::execution::scan::aggregate_meta

namespace korvel::sql::execution::scan::aggregate_meta::columns {

// The segment positions of the listed table positions (by current or former name); with an empty table
// schema the positions themselves. The errors of `catalog_view::segment_column_positions` pass through.
std::vector<std::size_t> resolve_segment_positions(std::span<const types::ColumnDef> schema,
                                                   std::span<const types::ColumnDef> segment_columns,
                                                   std::span<const std::uint64_t> positions);

// A batch of row group `row_group` with one column per entry of `positions` (table positions, distinct, in
// order), under copies of the table's column definitions: the columns of `constants` repeated once per row,
// the others decoded. A batch of constants only reads nothing and has the row group's row count. `Internal`
// "aggregate column index {} out of range", "data-fold column {} missing from projected read" or the text
// of a batch that does not assemble; reading and decoding errors pass through.
types::RecordBatch data_fold_columns(const storage::segment::SegmentReader& reader,
                                     std::span<const types::ColumnDef> schema, std::size_t row_group,
                                     std::span<const std::uint64_t> positions, const ConstantMap& constants);

}  // namespace korvel::sql::execution::scan::aggregate_meta::columns
