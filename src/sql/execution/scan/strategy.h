#pragma once
// Row-group strategies of the scans, and the expiry filter every batch of a table with a time-to-live
// passes before it is handed on: rows whose TTL timestamp lies the TTL duration or more in the past are
// dropped, and a TTL column read only for this filter is dropped too. A selected row group of a sealed
// segment becomes one batch of the read set, in the table's current shape, without deleted rows and
// filtered by the scan's conditions; segments written under another schema are adapted (renamed columns
// found, later columns filled with their defaults). Pure functions of their arguments, a shared read-only
// reader and the clock; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "sql/execution/scan/read_plan.h"
#include "sql/execution/scan/scan_spec.h"
#include "storage/catalog/schema/table_meta.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::storage::segment {
class SegmentReader;
}

namespace korvel::sql::execution::scan::strategy {

// ---- one row group of a segment
// Dictionary and run-length chunks may come back as views.
struct ViewOptions {
    bool keep_dictionary = false;
    bool keep_runs = false;
};

// The row group as the plan reads it: predicate-first or by the clustering key when the segment was
// written under the table's schema, else the general path. Reader and filter errors pass through.
types::RecordBatch execute_segment_strategy(const ScanSpec& spec, const ReadPlan& plan,
                                            std::span<const types::ColumnDef> table,
                                            const storage::segment::SegmentReader& reader, std::size_t row_group);
// The general path: read, drop deleted rows, filter, and return exactly `read_set` (empty: every column).
types::RecordBatch read_and_filter_row_group(const ScanSpec& spec, std::span<const std::uint64_t> read_set,
                                             std::span<const types::ColumnDef> table,
                                             const storage::segment::SegmentReader& reader, std::size_t row_group);
// The listed table columns (empty: all), named as the table names them.
types::RecordBatch read_row_group_columns(std::span<const std::uint64_t> positions,
                                          std::span<const types::ColumnDef> table,
                                          const storage::segment::SegmentReader& reader, std::size_t row_group,
                                          ViewOptions views);
// The listed table columns in the table's shape, found as `catalog_view::find_in_segment` finds them; a
// column the segment lacks is its default repeated. Plain columns.
types::RecordBatch read_row_group_adapted(std::span<const std::uint64_t> positions,
                                          std::span<const types::ColumnDef> table,
                                          const storage::segment::SegmentReader& reader, std::size_t row_group);
// Same number of columns, and position by position names equal ignoring ASCII case, equal type, scale
// and precision, and the same column id where both carry one.
bool schema_identical(std::span<const types::ColumnDef> segment, std::span<const types::ColumnDef> table);
// Where the reads above find table column `column` in a segment of `segment` columns: at its own position
// when the segment has the table's schema, else as `catalog_view::find_in_segment` finds it; none when the
// segment lacks it.
std::optional<std::size_t> segment_column_position(std::span<const types::ColumnDef> table, std::uint64_t column,
                                                   std::span<const types::ColumnDef> segment);

// ---- expiry

// The wall clock in microseconds since the Unix epoch; 0 before it.
std::int64_t now_micros();

// The batch without expired rows: a NULL TTL value has expired, a non-NULL one of another type than
// TIMESTAMP never does, a TIMESTAMP v has when now >= v + ttl (both saturating). `read_set` gives the
// table position of each batch column; `drop_ttl_column` removes the TTL column from the result. A batch
// in which nothing expired comes back without a copy. Only rebuilding a batch can fail.
types::RecordBatch apply_ttl(types::RecordBatch batch, const storage::catalog::schema::TableMeta& meta,
                             std::span<const std::uint64_t> read_set, bool drop_ttl_column);
// The same at a given `now`.
types::RecordBatch apply_ttl_at(types::RecordBatch batch, const storage::catalog::schema::TableMeta& meta,
                                std::span<const std::uint64_t> read_set, bool drop_ttl_column,
                                std::int64_t now_micros);

}  // namespace korvel::sql::execution::scan::strategy
