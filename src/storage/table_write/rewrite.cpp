// The table writer's rewrites: new versions first, as rows of a transaction nobody sees, then the old
// segment rows hidden under journals that wait on those rows, then the commit; memtable rows are
// rewritten in place beside their tails.

#include <exception>

#include <fmt/format.h>

#include "base/log.h"
#include "base/scope_exit.h"
#include "storage/batch_writer/batch_writer.h"
#include "storage/memtable/store.h"
#include "storage/memtable/txn_mutations.h"
#include "storage/segment/delete_journal.h"
#include "storage/segment/path_text.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/table_write/table_writer.h"

namespace korvel::storage::table_write {

namespace {

namespace log = common::log;

constexpr std::string_view kUpdateLogTarget = "korvel::sql::execution::dml_update";

// Puts the segment back as it was before the statement. Nothing may leave here: the statement's own
// failure is the one to report. A segment that cannot be put back hides the rows until the next start
// resolves its journal, so say which.
void segment_apply_restore(segment_manager::SegmentManager& segments, const StagedSegmentDelete& s) noexcept {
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
        log::error(kUpdateLogTarget, "UPDATE could not restore a segment's delete bitmap",
                   {{"segment", segment::path_text::of(s.path)}, {"error", error}});
    } catch (...) {
    }
}

}  // namespace

void apply_staged_segment_deletes(std::span<const StagedSegmentDelete> staged, segment_manager::SegmentManager& segments,
                                  const std::optional<std::vector<segment::StatementJournalEntry>>& statement_records) {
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

void TableWriter::rollback_statement_txn(std::uint64_t txn, std::string_view event) const {
    try {
        (void)stores_.batch_writer.rollback_txn(txn);
    } catch (const DbError& e) {
        log::error(kUpdateLogTarget, event, {{"db", database_}, {"table", table_}, {"txn_id", txn}, {"error", e.display()}});
    }
    stores_.txn_mutations.discard_txn(txn);
}

void TableWriter::rewrite_segment_rows(std::span<const StagedSegmentDelete> deletes,
                                       const std::function<void(std::uint64_t txn)>& append_versions) const {
    const platform::FileLayer& files = stores_.context.files();
    const std::uint64_t txn = stores_.segments.next_txn_id();
    std::vector<segment::StatementJournalEntry> journal;
    try {
        append_versions(txn);
        // The transaction's memtables that took them, as the footer journals name them.
        journal = memtable::collect_txn_memtables(stores_.memtables.owned_memtables(txn), txn);
    } catch (...) {
        rollback_statement_txn(txn, "UPDATE staging rollback failed; staged images may linger invisibly");
        throw;
    }
    files.crash_point(kCrashAfterNewVersions);
    // Each footer's journal names the memtables holding the new versions: until they are durable,
    // recovery puts the old footer back.
    try {
        apply_staged_segment_deletes(deletes, stores_.segments, journal);
    } catch (...) {
        rollback_statement_txn(txn, "UPDATE footer-apply rollback failed; staged images may linger invisibly");
        throw;
    }
    files.crash_point(kCrashAfterSegmentDeletes);
    try {
        stores_.batch_writer.commit_and_await(txn);
    } catch (const DbError& e) {
        // The old rows are deleted already: nothing to roll back to; recovery reads the journals.
        log::error(kUpdateLogTarget, "UPDATE image commit failed after footers applied; transaction fate ambiguous",
                   {{"db", database_}, {"table", table_}, {"txn_id", txn}, {"error", e.display()}});
        stores_.txn_mutations.discard_txn(txn);
        throw;
    }
    files.crash_point(kCrashAfterCommit);
    stores_.txn_mutations.discard_txn(txn);
    for (const StagedSegmentDelete& d : deletes) segment::reader::remove_delete_journal(stores_.context, d.path);
}

void TableWriter::rewrite_memtable_rows(std::span<MemtableRewrite> rewrites,
                                        const std::optional<std::string>& fixed_partition) const {
    bool tail_failed = false;
    for (MemtableRewrite& u : rewrites) {
        try {
            stores_.batch_writer.persist_memtable_update(u.memtable, u.positions, std::move(u.cells), *u.updated);
            u.durable = true;
        } catch (const DbError& e) {
            log::warn(kUpdateLogTarget, "UPDATE durable tail write failed; flushing target table",
                      {{"db", database_}, {"table", table_}, {"error", e.display()}});
            tail_failed = true;
        }
        if (!u.memtable->replace_pending_batch(stores_.context, u.updated)) {
            throw DbError::internal(
                fmt::format("memtable for '{}.{}' left pending state during UPDATE", database_, table_));
        }
    }
    if (!rewrites.empty()) stores_.context.files().crash_point(kCrashAfterMemtableSidecars);
    if (!tail_failed) return;
    // A flush that fails part way may still have moved some of them into segments.
    ScopeExit landed([&] {
        for (MemtableRewrite& u : rewrites) {
            const memtable::MemtableState s = u.memtable->state();
            if (s == memtable::MemtableState::Flushed || s == memtable::MemtableState::Retired) u.durable = true;
        }
    });
    if (fixed_partition && !fixed_partition->empty()) {
        stores_.batch_writer.flush_table_partition(locks_, database_, table_, *fixed_partition);
    } else {
        stores_.batch_writer.flush_table(locks_, database_, table_);
    }
    for (MemtableRewrite& u : rewrites) u.durable = true;
}

}  // namespace korvel::storage::table_write
