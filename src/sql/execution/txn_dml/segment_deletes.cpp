/*
 * Works out which rows of one sealed segment a DELETE takes, without writing to the segment.
 * Matching starts from a working copy of the delete bitmap that already has the transaction's held
 * rows set, then walks the row groups in turn. A group is skipped, taken whole without being read,
 * tested on the predicate's columns alone, or decoded in full, for instance when images are
 * wanted. Every new match sets its bit and lands in the list of row ids, so the working bitmap is
 * both the filter and the record of what was taken.
 */
#include "sql/execution/txn_dml/segment_deletes.h"

#include <algorithm>
#include <memory>

#include "base/error.h"
#include "base/log.h"
#include "sql/execution/eval/predicate_mask.h"
#include "sql/execution/txn_dml/row_images.h"
#include "storage/table_write/row_locator.h"

namespace korvel::sql::execution::txn_dml {

namespace delete_bitmap = storage::table_write::delete_bitmap;

namespace {

constexpr std::string_view kSegmentDeletesLogTarget = "korvel::sql::execution::txn_dml";

}  // namespace

types::RecordBatch deleted_row_images(const types::RecordBatch& group, std::span<const std::uint32_t> rows) {
    return types::RecordBatch::try_new(group.schema_ptr(), collect_row_images(group.columns(), rows));
}

// False just for a DELETE without WHERE that nobody listens to, the one case in which the matcher
// can take whole groups without decoding them.
bool delete_reads_segment_rows(bool has_where, bool change_events) {
    return has_where || change_events;
}

namespace {

// The segment's bitmap as stored, and the working copy with the rows the transaction holds set.
SegmentDeletePlan start_segment_plan(const storage::table_write::SegmentRows& segment,
                                     std::span<const std::uint64_t> held_rows) {
    const std::uint64_t rows = segment.total_rows();
    SegmentDeletePlan plan;
    plan.previous_bitmap = segment.delete_bitmap();
    // One bit per row, rounded up to whole bytes: 10 rows give (10 + 7) / 8 = 2. Bytes the stored
    // bitmap does not cover stay zero, so their rows count as not deleted.
    plan.working_bitmap.assign(static_cast<std::size_t>((rows + 7) / 8), 0);
    std::copy_n(plan.previous_bitmap.begin(),
                std::min(plan.previous_bitmap.size(), plan.working_bitmap.size()),
                plan.working_bitmap.begin());
    // What the transaction removed already is as good as deleted: it must not be matched, or counted, twice.
    for (const std::uint64_t id : held_rows) {
        // An id at or past the row count has no bit in the working bitmap, so the test keeps the
        // write inside the buffer.
        if (id < rows) delete_bitmap::set_delete_bit(plan.working_bitmap, id);
    }
    return plan;
}

// The ranges in the segment's own column positions; none when the segment predates one of their columns.
std::vector<ColumnRange> resolved_ranges(const storage::table_write::SegmentRows& segment,
                                         std::span<const types::ColumnDef> schema,
                                         std::span<const ColumnRange> ranges) {
    if (ranges.empty()) return {};
    std::vector<std::uint64_t> range_columns;
    range_columns.reserve(ranges.size());
    for (const ColumnRange& r : ranges) range_columns.push_back(r.column);
    // An empty result means that ranges rule out no group. It costs decoding, not correctness,
    // since the predicate still tests the rows.
    if (!segment.holds_columns(schema, range_columns)) return {};
    return segment.resolve(schema, ranges);
}

}  // namespace

SegmentDeletePlan match_segment_deletes(const storage::table_write::SegmentRows& segment,
                                        std::span<const types::ColumnDef> schema,
                                        std::span<const ColumnRange> ranges, const eval::BoundPredicate* predicate,
                                        std::span<const std::uint64_t> held_rows, bool read_groups,
                                        DeleteCaptureContext& capture) {
    SegmentDeletePlan plan = start_segment_plan(segment, held_rows);
    const std::vector<ColumnRange> resolved = resolved_ranges(segment, schema, ranges);

    std::shared_ptr<const types::Schema> table_schema;
    // Without images to keep, only the columns the WHERE clause reads are decoded, unless the segment
    // predates one of them (then it reads as its default, which the catalog view supplies).
    std::vector<std::uint64_t> narrow;
    // The list stays empty when images are wanted, when the segment lacks one of the columns, or
    // when the predicate names no column. In each of these cases a group that has to be read takes
    // the full decode further down.
    if (predicate != nullptr && !capture.change_events) {
        narrow = collect_predicate_columns(predicate->expr(), schema);
        if (!segment.holds_columns(schema, narrow)) narrow.clear();
    }
    for (const storage::table_write::GroupSpan& span : segment.groups()) {
        const std::size_t g = span.group;
        const std::uint64_t first = span.first;
        const std::uint64_t count = span.count;
        // The working bitmap is passed, not the stored one, so a group whose last rows went to
        // earlier statements of this transaction is passed over as well.
        if (!storage::table_write::group_may_match(segment.reader(), plan.working_bitmap, resolved, g, first,
                                                   count)) {
            continue;
        }

        if (predicate == nullptr && !read_groups) {
            // Rows already gone are left out of the count. With first = 100, count = 3 and row 101
            // held, the ids added are 100 and 102.
            for (std::uint64_t row = first; row < first + count; ++row) {
                if (delete_bitmap::delete_bit(plan.working_bitmap, row)) continue;
                delete_bitmap::set_delete_bit(plan.working_bitmap, row);
                plan.row_ids.push_back(row);
            }
            continue;
        }

        if (!narrow.empty()) {
            const types::RecordBatch batch = segment.read(g, schema, narrow);
            // The batch holds just the narrow columns, so the predicate is given the batch's own
            // column list here and not the table schema.
            const eval::Mask mask = predicate->mask(batch, batch.schema().columns);
            // The index must stay inside the mask, the group's row count and the decoded batch, so
            // a shorter one of the three ends the loop.
            for (std::size_t i = 0; i < mask.size() && i < count && i < batch.num_rows(); ++i) {
                if (mask[i] == 0 || delete_bitmap::delete_bit(plan.working_bitmap, first + i)) continue;
                delete_bitmap::set_delete_bit(plan.working_bitmap, first + i);
                plan.row_ids.push_back(first + i);
            }
            continue;
        }
        // Every table column, a column the segment predates read as its default.
        if (!table_schema) {
            // Built at the first group that needs a full decode, then shared by the batches of
            // later groups.
            table_schema = std::make_shared<const types::Schema>(
                types::Schema{std::vector<types::ColumnDef>(schema.begin(), schema.end())});
        }
        std::vector<types::ColumnArray> columns;
        columns.reserve(schema.size());
        for (std::uint64_t c = 0; c < schema.size(); ++c)
            columns.push_back(segment.read_catalog_column(g, schema, c));
        const types::RecordBatch batch = types::RecordBatch::try_new(table_schema, std::move(columns));
        // Without a WHERE clause the mask is all ones, and the bitmap test below alone decides
        // which rows are taken.
        const eval::Mask mask = predicate == nullptr ? eval::Mask(batch.num_rows(), 1)
                                                     : predicate->mask(batch, schema);

        std::vector<std::uint32_t> positions;
        for (std::size_t i = 0; i < mask.size() && i < count && i < batch.num_rows(); ++i) {
            if (mask[i] == 0 || delete_bitmap::delete_bit(plan.working_bitmap, first + i)) continue;
            delete_bitmap::set_delete_bit(plan.working_bitmap, first + i);
            // Positions count from the start of the group, because the images are cut from this
            // batch, while row ids count from the start of the segment: first = 1000 and i = 3
            // give position 3 and row id 1003.
            positions.push_back(static_cast<std::uint32_t>(i));
            plan.row_ids.push_back(first + i);
        }
        if (positions.empty() || !capture.change_events) continue;
        // The row ids are recorded by now, so a DbError here costs the group's images and nothing
        // else. Other exception types pass through.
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
