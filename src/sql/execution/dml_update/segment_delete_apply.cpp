#include "sql/execution/dml_update/segment_delete_apply.h"

#include <exception>

#include "base/error.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "storage/segment/path_text.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::sql::execution::dml_update {

namespace {

constexpr std::string_view kApplyLogTarget = "korvel::sql::execution::dml_update";

// Puts the segment back as it was before the statement. Nothing may leave here: the statement's own
// failure is the one to report. A segment that cannot be put back hides the rows until the next start
// resolves its journal, so say which.
void segment_apply_restore(storage::segment_manager::SegmentManager& segments, const StagedSegmentDelete& s) noexcept {
    std::string error;
    try {
        segments.apply_segment_deletes(s.path, s.previous_bitmap, s.deleted_before, std::nullopt);
        return;
    } catch (const DbError& e) {
        error = e.display();
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown failure";
    }
    try {
        common::log::error(kApplyLogTarget, "UPDATE could not restore a segment's delete bitmap",
                           {{"segment", storage::segment::path_text::of(s.path)}, {"error", error}});
    } catch (...) {
    }
}

}  // namespace

void apply_staged_segment_deletes(
    std::span<const StagedSegmentDelete> staged, storage::segment_manager::SegmentManager& segments,
    const std::optional<std::vector<storage::segment::StatementJournalEntry>>& statement_records) {
    std::size_t applied = 0;
    // Every exit that did not finish passes here, whatever it throws; the failed segment's journal
    // settles that one, and the ones after it were never touched.
    ScopeExit restore([&] {
        for (std::size_t i = 0; i < applied; ++i) segment_apply_restore(segments, staged[i]);
    });
    for (; applied < staged.size(); ++applied) {
        const StagedSegmentDelete& s = staged[applied];
        segments.apply_segment_deletes(s.path, s.new_bitmap, s.deleted_after, statement_records);
    }
    restore.dismiss();
}

}  // namespace korvel::sql::execution::dml_update
