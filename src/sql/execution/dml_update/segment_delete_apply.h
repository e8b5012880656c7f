#pragma once
// Applying an UPDATE's staged segment deletes once its new versions are written. Runs under the table's
// mutation locks, after the segments were sealed (an active writer takes no bitmap).

#include <optional>
#include <span>
#include <vector>

#include "sql/execution/dml_update/staged_segment_delete.h"
#include "storage/segment/delete_journal.h"

namespace korvel::storage::segment_manager {
class SegmentManager;
}  // namespace korvel::storage::segment_manager

namespace korvel::sql::execution::dml_update {

// Writes each new bitmap, in order, with `statement_records` in its journal (those journals stay until
// the statement finishes or removes them). When one fails, the segments written before it get their
// previous bitmaps back (errors of that ignored), the failed one is left to its own journal, the later
// ones are not touched, and the failure is rethrown.
void apply_staged_segment_deletes(
    std::span<const StagedSegmentDelete> staged, storage::segment_manager::SegmentManager& segments,
    const std::optional<std::vector<storage::segment::StatementJournalEntry>>& statement_records);

}  // namespace korvel::sql::execution::dml_update
