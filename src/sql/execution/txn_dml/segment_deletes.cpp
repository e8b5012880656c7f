#include "sql/execution/txn_dml/segment_deletes.h"

#include <algorithm>
#include <memory>

#include "base/error.h"
#include "base/log.h"
#include "sql/execution/dml_delete/execute_delete.h"
#include "sql/execution/dml_delete/row_matching.h"
#include "sql/execution/eval/predicate_mask.h"
#include "sql/execution/txn_dml/row_images.h"
#include "storage/segment/reader.h"

namespace korvel::sql::execution::txn_dml {

namespace {

constexpr std::string_view kSegmentDeletesLogTarget = "korvel::sql::execution::txn_dml";

}  // namespace

types::RecordBatch deleted_row_images(const types::RecordBatch& group, std::span<const std::uint32_t> rows) {
    return types::RecordBatch::try_new(group.schema_ptr(), collect_row_images(group.columns(), rows));
}

bool delete_reads_segment_rows(bool has_where, bool change_events) {
    return has_where || change_events;
}

namespace {

// The segment's bitmap as stored, and the working copy with the rows the transaction holds set.
SegmentDeletePlan start_segment_plan(const storage::segment::SegmentReader& reader,
                                     std::span<const std::uint64_t> held_rows) {
    const std::uint64_t rows = reader.total_rows();
    SegmentDeletePlan plan;
    plan.previous_bitmap = reader.delete_bitmap();
    plan.working_bitmap.assign(static_cast<std::size_t>((rows + 7) / 8), 0);
    std::copy_n(plan.previous_bitmap.begin(),
                std::min(plan.previous_bitmap.size(), plan.working_bitmap.size()),
                plan.working_bitmap.begin());
    // What the transaction removed already is as good as deleted: it must not be matched, or counted, twice.
    for (const std::uint64_t id : held_rows) {
        if (id < rows) dml_delete::delete_bitmap::set_delete_bit(plan.working_bitmap, id);
    }
    return plan;
}

// The ranges in the segment's own column positions; none when the segment predates one of their columns.
std::vector<ColumnRange> resolved_ranges(const storage::segment::SegmentReader& reader,
                                         std::span<const types::ColumnDef> schema,
                                         std::span<const ColumnRange> ranges) {
    if (ranges.empty()) return {};
    std::vector<std::uint64_t> range_columns;
    range_columns.reserve(ranges.size());
    for (const ColumnRange& r : ranges) range_columns.push_back(r.column);
    if (storage::segment::SegmentReader::lacks_catalog_columns(schema, reader.columns(), range_columns)) return {};
    return reader.resolve_columns(schema, ranges);
}

}  // namespace

SegmentDeletePlan match_segment_deletes(const storage::segment::SegmentReader& reader,
                                        std::span<const types::ColumnDef> schema,
                                        std::span<const ColumnRange> ranges, const eval::BoundPredicate* predicate,
                                        std::span<const std::uint64_t> held_rows, bool read_groups,
                                        DeleteCaptureContext& capture) {
    const std::uint64_t rows = reader.total_rows();
    SegmentDeletePlan plan = start_segment_plan(reader, held_rows);
    const std::vector<ColumnRange> resolved = resolved_ranges(reader, schema, ranges);

    std::shared_ptr<const types::Schema> table_schema;
    // Without images to keep, only the columns the WHERE clause reads are decoded, unless the segment
    // predates one of them (then it reads as its default, which the catalog view supplies).
    std::vector<std::uint64_t> narrow;
    if (predicate != nullptr && !capture.change_events) {
        narrow = collect_predicate_columns(predicate->expr(), schema);
        if (storage::segment::SegmentReader::lacks_catalog_columns(schema, reader.columns(), narrow)) narrow.clear();
    }
    const std::vector<std::uint64_t>& starts = reader.row_group_starts();
    for (std::size_t g = 0; g < reader.row_group_count(); ++g) {
        const std::uint64_t first = starts[g];
        const std::uint64_t count =
            std::min<std::uint64_t>(reader.row_group_rows(g), rows - std::min(rows, first));
        if (count == 0 || dml_delete::delete_bitmap::all_set(plan.working_bitmap, first, count)) continue;
        if (!dml_delete::group_in_range(reader, g, resolved)) continue;

        if (predicate == nullptr && !read_groups) {
            for (std::uint64_t row = first; row < first + count; ++row) {
                if (dml_delete::delete_bitmap::delete_bit(plan.working_bitmap, row)) continue;
                dml_delete::delete_bitmap::set_delete_bit(plan.working_bitmap, row);
                plan.row_ids.push_back(row);
            }
            continue;
        }

        if (!narrow.empty()) {
            const types::RecordBatch batch = reader.read_rows(g, schema, narrow);
            const eval::Mask mask = predicate->mask(batch, batch.schema().columns);
            for (std::size_t i = 0; i < mask.size() && i < count && i < batch.num_rows(); ++i) {
                if (mask[i] == 0 || dml_delete::delete_bitmap::delete_bit(plan.working_bitmap, first + i)) continue;
                dml_delete::delete_bitmap::set_delete_bit(plan.working_bitmap, first + i);
                plan.row_ids.push_back(first + i);
            }
            continue;
        }
        // Every table column, a column the segment predates read as its default.
        if (!table_schema) {
            table_schema = std::make_shared<const types::Schema>(
                types::Schema{std::vector<types::ColumnDef>(schema.begin(), schema.end())});
        }
        std::vector<types::ColumnArray> columns;
        columns.reserve(schema.size());
        for (std::uint64_t c = 0; c < schema.size(); ++c)
            columns.push_back(reader.read_catalog_column(g, schema, c));
        const types::RecordBatch batch = types::RecordBatch::try_new(table_schema, std::move(columns));
        const eval::Mask mask = predicate == nullptr ? eval::Mask(batch.num_rows(), 1)
                                                     : predicate->mask(batch, schema);

        std::vector<std::uint32_t> positions;
        for (std::size_t i = 0; i < mask.size() && i < count && i < batch.num_rows(); ++i) {
            if (mask[i] == 0 || dml_delete::delete_bitmap::delete_bit(plan.working_bitmap, first + i)) continue;
            dml_delete::delete_bitmap::set_delete_bit(plan.working_bitmap, first + i);
            positions.push_back(static_cast<std::uint32_t>(i));
            plan.row_ids.push_back(first + i);
        }
        if (positions.empty() || !capture.change_events) continue;
        try {
            capture.delete_events.push_back(capture.build_images(batch, positions));
        } catch (const DbError& e) {
            common::log::warn(kSegmentDeletesLogTarget, "failed to build deferred delete-event batch",
                              {{"db", capture.database}, {"table", capture.table}, {"error", e.display()}});
        }
    }
    return plan;
}

}  // namespace korvel::sql::execution::txn_dml
