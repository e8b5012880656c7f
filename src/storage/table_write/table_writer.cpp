// The table writer's removals. A removal is located in full before anything changes; then the memtables
// change, then the segments, and a change in several places waits on one anchor until the intent that
// keeps them all is written.

#include "storage/table_write/table_writer.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "base/log.h"
#include "base/scope_exit.h"
#include "common/exec_pool.h"
#include "storage/batch_writer/batch_writer.h"
#include "storage/durable_tail/commit_intent.h"
#include "storage/durable_tail/sidecar.h"
#include "storage/durable_tail/statement_guard.h"
#include "storage/durable_tail/tail_files.h"
#include "storage/memtable/key_index.h"
#include "storage/memtable/store.h"
#include "storage/segment/delete_journal.h"
#include "storage/segment/file_names.h"
#include "storage/segment/path_text.h"
#include "storage/segment/reader.h"
#include "storage/segment_manager/lifecycle.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/table_state.h"
#include "storage/segment_writer/write_helpers.h"

namespace korvel::storage::table_write {

namespace fs = std::filesystem;

namespace {

namespace tail = durable_tail;
namespace log = common::log;

constexpr std::string_view kDeleteLogTarget = "korvel::sql::execution::dml_delete";

// Each deletion must describe its own batch and stay inside the caller's locks; checked before anything
// changes, so a wrong plan never leaves a memtable half-done.
void check_memtable_plan(const batch_writer::HeldTableLocks& locks, std::string_view database,
                         std::string_view table, std::span<const MemtableDeletion> deletions) {
    for (const MemtableDeletion& d : deletions) {
        if (!d.memtable || !d.batch_before || !d.surviving) {
            throw InternalFault("a memtable deletion lacks its memtable or one of its batches");
        }
        if (d.surviving->num_rows() + d.deleted_positions.size() != d.batch_before->num_rows()) {
            throw InternalFault("a memtable deletion's surviving and deleted rows do not add up to its batch");
        }
        locks.require_partition(database, table, d.memtable->partition());
    }
}

// A memtable swapped but not yet durable: its rows go back in memory and into a tail of their own, which
// also retires whatever part of the failed durable step reached the directory. When that tail cannot be
// written either, a removal record of the failed step may already be on disk: the rows are flushed to
// segments instead, so no restart drops them. When neither took, the statement's own sidecar goes before
// its guard; failing that both stay, and the next start drops the sidecar of a statement never committed.
void restore_swapped(const WriteStores& stores, const batch_writer::HeldTableLocks& locks, const fs::path& table_dir,
                     const MemtableDeletion& d, std::span<const StatementLeg> statement_record) noexcept {
    const segment::StorageContext& ctx = stores.context;
    try {
        (void)d.memtable->reinstall_pending_batch(ctx, d.batch_before);
    } catch (...) {
        // Out of memory in the reload; the tail below still holds the rows for the next start.
    }
    if (d.memtable->owner_txn() != 0) return;  // no tail until its transaction commits
    try {
        tail::api::write_tail_file(ctx, table_dir, d.memtable->id(), d.memtable->partition(), *d.batch_before);
        tail::api::announce_unshipped_rewrite(ctx, table_dir, "removal undone");
    } catch (...) {
        try {
            stores.batch_writer.flush_memtable_and_clear_tail(locks, d.memtable);
        } catch (...) {
            // The old tail and its earlier sidecars stay; the statement's error is the one reported.
            (void)tail::sidecar::retire_guarded_sidecars(ctx, table_dir, d.memtable->id(), statement_record);
            return;
        }
    }
    tail::sidecar::remove_statement_guards(ctx, table_dir, d.memtable->id());
}

// The memtable's swap made durable beside its tail: a sidecar under the statement's guard, or else a
// rewritten tail, or a clear marker when nothing stays. True when the sidecar went under the guard.
bool persist_memtable_removal(const segment::StorageContext& ctx, const fs::path& table_dir,
                              const MemtableDeletion& d, std::span<const StatementLeg> statement_record) {
    // A transaction's memtable has no tail yet: its rows reach one only when the transaction commits.
    if (d.memtable->owner_txn() != 0) return false;
    const bool guarded =
        tail::sidecar::write_delete_sidecar(ctx, table_dir, d.memtable->id(), d.deleted_positions, statement_record);
    if (guarded) return true;
    if (d.surviving->num_rows() > 0) {
        tail::api::write_tail_file(ctx, table_dir, d.memtable->id(), d.memtable->partition(), *d.surviving);
    } else {
        tail::api::write_clear_marker(ctx, table_dir, d.memtable->id());
    }
    tail::api::announce_unshipped_rewrite(ctx, table_dir, "removal");
    return false;
}

// One segment's rewrite: a DbError is the statement's answer, anything else (a broken invariant) is
// rethrown as it is.
struct SegmentOutcome {
    std::optional<DbError> error;
    std::exception_ptr fault;
};

// The first failure of the segments in list order, a fault before an error.
std::exception_ptr first_failure(std::span<const SegmentOutcome> outcomes) {
    std::exception_ptr error;
    for (const SegmentOutcome& o : outcomes) {
        if (o.fault) return o.fault;
        if (o.error && !error) error = std::make_exception_ptr(*o.error);
    }
    return error;
}

// The positions of `0..rows` not in `gone` (ascending, distinct, each below `rows`).
std::vector<std::uint32_t> removal_complement(const std::vector<std::uint32_t>& gone, std::uint64_t rows) {
    std::vector<std::uint32_t> keep;
    keep.reserve(rows - gone.size());
    std::size_t g = 0;
    for (std::uint64_t r = 0; r < rows; ++r) {
        if (g < gone.size() && gone[g] == r) {
            ++g;
            continue;
        }
        keep.push_back(static_cast<std::uint32_t>(r));
    }
    return keep;
}

}  // namespace

std::vector<MemtableDeletion> locate_memtable_keys(const WriteStores& stores, std::string_view database,
                                                   std::string_view table,
                                                   const std::vector<memtable::KeyProbe>& probes) {
    std::vector<MemtableDeletion> plan;
    if (probes.empty()) return plan;
    for (const memtable::MemtablePtr& m : stores.memtables.table_memtables(std::string(database), std::string(table))) {
        if (m->owner_txn() != 0 || m->visibility().kind != memtable::MemtableVisibility::Kind::Committed) continue;
        // A failed reload is thrown: passing the memtable by would keep rows whose keys the REPLACE takes.
        memtable::Memtable::BatchPtr data = m->share_batch(stores.context);
        if (!data || data->num_rows() == 0) continue;
        std::vector<std::uint32_t> gone = stores.memtables.find_key_rows(*m, probes, *data);
        if (gone.empty()) continue;
        auto keep = std::make_shared<const std::vector<std::uint32_t>>(removal_complement(gone, data->num_rows()));
        auto surviving = std::make_shared<types::RecordBatch>(data->take_shared(std::move(keep)));
        plan.push_back(MemtableDeletion{std::move(gone), m, std::move(data), std::move(surviving)});
    }
    return plan;
}

bool row_key_at(std::span<const types::ColumnArray> columns, std::size_t row, std::span<const std::size_t> places,
                index::KeyTuple& key) {
    key.clear();
    key.reserve(places.size());
    for (const std::size_t p : places) {
        if (p >= columns.size() || row >= columns[p].len()) return false;
        types::ScalarValue v = columns[p].scalar(row);
        if (v.is_null()) return false;
        key.push_back(std::move(v));
    }
    return true;
}

void note_removed_keys(RowDeleteRecord& record, std::span<const RemovedKeyIndex> indexes,
                       std::span<const types::ColumnArray> columns, std::size_t row) {
    for (std::size_t i = record.removed_keys.size(); i < indexes.size(); ++i) {
        record.removed_keys.push_back(RemovedKeys{indexes[i].name, {}});
    }
    for (std::size_t i = 0; i < indexes.size(); ++i) {
        index::KeyTuple key;
        if (!indexes[i].places.empty() && row_key_at(columns, row, indexes[i].places, key)) {
            record.removed_keys[i].keys.insert(std::move(key));
        }
    }
}

TableWriter::TableWriter(const WriteStores& stores, const batch_writer::HeldTableLocks& locks)
    : TableWriter(stores, locks, locks.database(), locks.table()) {}

TableWriter::TableWriter(const WriteStores& stores, const batch_writer::HeldTableLocks& locks,
                         std::string_view database, std::string_view table)
    : stores_(stores),
      locks_(locks),
      database_(database),
      table_(table),
      table_dir_(segment_manager::join_table_dir(stores.data_dir, database_, table_)) {}

void TableWriter::wait_claimed_flushes() const { stores_.batch_writer.wait_claimed_flushes(locks_); }

std::shared_ptr<const segment::SegmentReader> TableWriter::segment_reader(const fs::path& segment) const {
    return stores_.segments.cached_segment_reader(segment);
}

void TableWriter::seal_if_active(const fs::path& segment) const {
    table_write::seal_if_active(stores_.segments, database_, table_, segment);
}

void seal_if_active(segment_manager::SegmentManager& segments, std::string_view database, std::string_view table,
                    const fs::path& segment) {
    if (!segments.is_active_segment_path(segment)) return;
    const std::string name = segment.filename().string();
    const std::string key = segment::file_names::partition_key_from_file_name(name).value_or("");
    segments.seal_active_segments_matching(database, table, key);
}

void seal_active_segments(segment_manager::SegmentManager& segments, std::string_view database,
                          std::string_view table, const std::optional<std::string>& target) {
    if (target && !target->empty()) {
        segments.seal_active_segments_matching(database, table, *target);
        return;
    }
    const std::shared_ptr<segment_manager::TableState> state = segments.registered_table_state(database, table);
    if (!state) return;
    std::vector<segment_manager::lifecycle::DetachedSegment> detached;
    {
        segment_manager::TableState::LockedWriters w = state->lock_active_writers();
        std::vector<std::string> keys;
        for (const auto& [key, writer] : w.writers) {
            if (writer && (writer->rows_written() != 0 || writer->rows_buffered() != 0)) keys.push_back(key);
        }
        std::sort(keys.begin(), keys.end());
        detached = segment_manager::lifecycle::detach_active_segments(state, w.writers, keys);
    }
    if (!detached.empty()) segment_manager::lifecycle::seal_detached_segments(segments, std::move(detached), std::nullopt);
}

RowDeleteRecord TableWriter::remove_memtable_rows(std::span<const MemtableDeletion> deletions,
                                                  std::span<const StatementLeg> statement_record,
                                                  std::span<const RemovedKeyIndex> key_indexes) const {
    RowDeleteRecord record;
    if (deletions.empty()) return record;
    check_memtable_plan(locks_, database_, table_, deletions);
    // Sidecar positions count the rows of the tail: every append in flight must be in it first.
    stores_.batch_writer.drain_table_tail(database_, table_);
    const segment::StorageContext& ctx = stores_.context;

    const MemtableDeletion* swapped = nullptr;
    bool done = false;
    const ScopeExit undo([&] {
        if (done) return;
        if (swapped) restore_swapped(stores_, locks_, table_dir_, *swapped, statement_record);
        try {
            // Its error is not the statement's: the failure that got here is.
            (void)restore_memtable_rows(record);
        } catch (...) {
        }
    });
    for (const MemtableDeletion& d : deletions) {
        const std::uint64_t before = d.batch_before->num_rows();
        if (!d.memtable->replace_pending_batch(ctx, d.surviving)) {
            throw DbError::internal("REPLACE conflict delete raced with a memtable flush");
        }
        swapped = &d;
        stores_.memtables.remap_key_index(*d.memtable, d.deleted_positions, before);
        const bool guarded = persist_memtable_removal(ctx, table_dir_, d, statement_record);
        MemtableRestore restore{d.memtable, d.batch_before, {}};
        if (guarded) restore.guard.assign(statement_record.begin(), statement_record.end());
        record.memtable_restores.push_back(std::move(restore));
        swapped = nullptr;
        record.rows_removed += before - d.surviving->num_rows();
        if (!key_indexes.empty()) {
            for (const std::uint32_t p : d.deleted_positions) {
                note_removed_keys(record, key_indexes, d.batch_before->columns(), p);
            }
        }
    }
    done = true;
    return record;
}

std::optional<DbError> TableWriter::restore_memtable_rows(const RowDeleteRecord& record) const {
    std::optional<DbError> first;
    auto remember = [&](DbError e) {
        if (!first) first = std::move(e);
    };
    const segment::StorageContext& ctx = stores_.context;
    for (auto it = record.memtable_restores.rbegin(); it != record.memtable_restores.rend(); ++it) {
        const MemtableRestore& restore = *it;
        const memtable::Memtable& m = *restore.memtable;
        if (!restore.memtable->reinstall_pending_batch(ctx, restore.batch_before)) {
            log::error(kDeleteLogTarget, "REPLACE rollback: memtable left pending state before restore",
                       {{"db", m.database()}, {"table", m.table()}});
            remember(DbError::internal("REPLACE rollback could not restore a flushed memtable"));
            continue;
        }
        // A transaction's rows must not reach a tail before it commits: the removal wrote none either.
        if (m.owner_txn() != 0) continue;
        const fs::path table_dir = segment_manager::join_table_dir(stores_.data_dir, m.database(), m.table());
        try {
            tail::api::write_tail_file(ctx, table_dir, m.id(), m.partition(), *restore.batch_before);
            tail::api::announce_unshipped_rewrite(ctx, table_dir, "removal rolled back");
            tail::sidecar::remove_statement_guards(ctx, table_dir, m.id());
        } catch (const DbError& tail_error) {
            // Its own removal record taken back leaves the tail as the removal found it; the guard must go
            // with it, or a later statement's cleanup would leave that record unguarded.
            if (tail::sidecar::retire_guarded_sidecars(ctx, table_dir, m.id(), restore.guard)) {
                log::warn(kDeleteLogTarget, "REPLACE rollback: failed to restore durable tail; removal record taken back",
                          {{"db", m.database()}, {"table", m.table()}, {"error", tail_error.display()}});
                continue;
            }
            log::warn(kDeleteLogTarget, "REPLACE rollback: failed to restore durable tail; flushing memtable",
                      {{"db", m.database()}, {"table", m.table()}, {"error", tail_error.display()}});
            try {
                stores_.batch_writer.flush_memtable_and_clear_tail(locks_, restore.memtable);
                remember(tail_error);
            } catch (const DbError& flush_error) {
                log::error(kDeleteLogTarget, "REPLACE rollback: fallback flush failed",
                           {{"db", m.database()}, {"table", m.table()}, {"error", flush_error.display()}});
                remember(flush_error);
            }
        }
    }
    return first;
}

DeleteOutcome TableWriter::delete_positions(std::span<const MemtableDeletion> memtables,
                                            std::span<const SegmentDeletion> segments) const {
    DeleteOutcome outcome;
    // Changes in several places wait on an anchor, an id no memtable has, until all of them are in: a
    // restart before takes every one back, and the intent written once they are keeps them all.
    const bool anchored = memtables.size() + segments.size() > 1;
    const segment::MemtableId anchor = anchored ? segment::new_random_uuid() : segment::MemtableId{};
    const std::vector<StatementLeg> anchor_legs =
        anchored ? std::vector<StatementLeg>{{anchor, "", 1}} : std::vector<StatementLeg>{};
    const std::optional<std::vector<segment::StatementJournalEntry>> journal_entries =
        anchored ? std::optional(std::vector<segment::StatementJournalEntry>{{"", anchor, 1}}) : std::nullopt;
    std::vector<segment::MemtableId> guarded;
    if (!memtables.empty()) {
        const RowDeleteRecord record = remove_memtable_rows(memtables, anchor_legs);
        outcome.rows_deleted += record.rows_removed;
        for (const MemtableRestore& r : record.memtable_restores) {
            if (!r.guard.empty()) guarded.push_back(r.memtable->id());
        }
    }
    // Each segment's rewrite is journaled on its own and mostly waits for its syncs, so the segments are
    // rewritten side by side; every one is attempted and the first failure in list order is the answer.
    const std::vector<SegmentOutcome> outcomes =
        common::exec_pool::map(segments.size(), [&](std::size_t i) -> SegmentOutcome {
            const SegmentDeletion& d = segments[i];
            try {
                seal_if_active(d.path);
                stores_.segments.apply_segment_deletes(d.path, d.bitmap, d.deleted_after, journal_entries);
                return {};
            } catch (const DbError& e) {
                return {e, nullptr};
            } catch (...) {
                return {std::nullopt, std::current_exception()};
            }
        });
    outcome.failure = first_failure(outcomes);
    std::vector<const SegmentDeletion*> applied;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (outcomes[i].error || outcomes[i].fault) continue;
        outcome.rows_deleted += segments[i].deleted_after - segments[i].deleted_before;
        outcome.applied_segments.push_back(i);
        applied.push_back(&segments[i]);
    }
    if (anchored) settle_anchor(anchor, applied, guarded, !outcome.failure);
    return outcome;
}

void TableWriter::settle_anchor(const segment::MemtableId& anchor, std::span<const SegmentDeletion* const> applied,
                                std::span<const segment::MemtableId> guarded, bool all_in) const {
    const segment::StorageContext& sctx = stores_.context;
    namespace commit_intent = durable_tail::commit_intent;
    commit_intent::PendingCommit intent;
    if (all_in) {
        try {
            intent = commit_intent::PendingCommit::write(sctx, stores_.data_dir, {{database_, table_, anchor, 0}});
        } catch (const DbError& e) {
            // Every change is in and shown: they are settled without it, and only a crash meanwhile keeps
            // part of them.
            log::warn(kDeleteLogTarget, "DELETE could not write its intent; its changes are settled without",
                      {{"db", database_}, {"table", table_}, {"error", e.display()}});
        }
    }
    // What did apply is what the server shows from now on, also after a restart: each change stops waiting
    // on the anchor. After a failure that is all of it; a crash meanwhile keeps whichever were settled.
    bool settled = true;
    for (const SegmentDeletion* d : applied) {
        try {
            segment::reader::replay_delete_journal(sctx, table_dir_, d->path, d->bitmap, d->deleted_after);
        } catch (const DbError&) {
        }
        settled = settled && !sctx.files().exists(segment::delete_journal_path(d->path));
    }
    for (const segment::MemtableId& id : guarded) {
        tail::sidecar::remove_statement_guards(sctx, table_dir_, id);
        settled = settled && !tail::sidecar::has_pending_statement_guard(sctx, table_dir_, id);
    }
    intent.settle(settled);
}

void merge_delete_records(RowDeleteRecord& target, RowDeleteRecord&& source) {
    auto append = [](auto& to, auto& from) {
        to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
        from.clear();
    };
    append(target.segment_restores, source.segment_restores);
    append(target.replaced_segment_rows, source.replaced_segment_rows);
    append(target.memtable_restores, source.memtable_restores);
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t rows = source.rows_removed;
    target.rows_removed = target.rows_removed > kMax - rows ? kMax : target.rows_removed + rows;
    source.rows_removed = 0;
    for (RemovedKeys& from : source.removed_keys) {
        const auto same = std::find_if(target.removed_keys.begin(), target.removed_keys.end(),
                                       [&](const RemovedKeys& k) { return k.index == from.index; });
        if (same == target.removed_keys.end()) {
            target.removed_keys.push_back(std::move(from));
        } else {
            same->keys.merge(from.keys);
        }
    }
    source.removed_keys.clear();
}

std::optional<std::string> segment_partition_key(const fs::path& segment) {
    const std::optional<std::string> name = segment::path_text::utf8_file_name(segment);
    if (!name) return std::nullopt;
    return segment::file_names::partition_key_from_file_name(*name);
}

}  // namespace korvel::storage::table_write
