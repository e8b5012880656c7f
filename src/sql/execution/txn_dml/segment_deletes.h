#pragma once
// The rows of one sealed segment a transactional DELETE removes: those the WHERE clause matches that are
// neither deleted in the segment nor already removed by an earlier statement of the same transaction, with
// the images of the removed rows kept for the change events COMMIT publishes. Only reads the segment; the
// result and the image list belong to the caller. One statement per call, under its mutation lock.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "sql/execution/base/dml_plan.h"
#include "sql/parser/expr.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::storage::table_write {
class SegmentRows;
}  // namespace korvel::storage::table_write

namespace korvel::sql::execution::txn_dml {

struct SegmentDeletePlan {
    // The segment's delete bitmap as the reader reports it.
    std::vector<std::uint8_t> previous_bitmap;
    // ceil(rows / 8) bytes: the previous bitmap, the rows the transaction already holds and the new matches.
    std::vector<std::uint8_t> working_bitmap;
    // The newly matched rows, segment row numbers in row order.
    std::vector<std::uint64_t> row_ids;
};

// The images of removed rows as one batch in the group's schema. A pointer in the capture context, so that
// tests can drive the path on which the images cannot be built.
using DeleteImageBuilder = types::RecordBatch (*)(const types::RecordBatch& group,
                                                  std::span<const std::uint32_t> rows);
types::RecordBatch deleted_row_images(const types::RecordBatch& group, std::span<const std::uint32_t> rows);

struct DeleteCaptureContext {
    bool change_events = false;
    std::vector<types::RecordBatch>& delete_events;
    // For the warning when images cannot be built.
    std::string_view database;
    std::string_view table;
    DeleteImageBuilder build_images = &deleted_row_images;
};

// Whether a transactional DELETE reads the row groups it removes: for its WHERE clause, and for the
// images subscribers get, which a DELETE without WHERE owes them as much as one with.
bool delete_reads_segment_rows(bool has_where, bool change_events);

// `held_rows` are the segment's rows the transaction's earlier statements removed (ids past the segment are
// ignored). Without a predicate and without `read_groups` whole groups are taken unread and no image is
// kept; otherwise each group still in play is decoded in the table schema and tested. Row groups fully
// deleted already, or ruled out by `ranges` on their zone maps, are never decoded. Images that cannot be
// built are logged ("failed to build deferred delete-event batch") and left out; the rows still go. Read,
// decode, range and predicate errors as they come.
SegmentDeletePlan match_segment_deletes(const storage::table_write::SegmentRows& segment,
                                        std::span<const types::ColumnDef> schema,
                                        std::span<const ColumnRange> ranges, const eval::BoundPredicate* predicate,
                                        std::span<const std::uint64_t> held_rows, bool read_groups,
                                        DeleteCaptureContext& capture);

}  // namespace korvel::sql::execution::txn_dml
