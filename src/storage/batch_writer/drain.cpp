// Drains, flushes and checkpoints that other subsystems call at fixed points of their work (clears,
// renames, row rewrites, FLUSH, shutdown), and the spill of memtables whose rows their tails already hold.
// The drains before a clear or a rename run after their DDL committed, the table drained once already under
// the same locks: a failed drain is logged and the change made anyway, or dropped rows would reach a later
// table of the name.

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "storage/batch_writer/batch_writer.h"
#include "storage/durable_tail/format.h"
#include "storage/durable_tail/generations.h"
#include "storage/durable_tail/tail_files.h"
#include "storage/segment/path_text.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/write_sections.h"

namespace korvel::storage::batch_writer {

namespace log = common::log;

namespace {

// The log target of this file's warnings and infos.
constexpr std::string_view kDrainTarget = "korvel::storage::core::batch_writer";
// The fewest pending rows for which checkpoint_pending_tail flushes ahead of a row rewrite; 4095
// pending rows are left alone, whatever the size of the rewrite.
constexpr std::uint64_t kDrainCheckpointMinRows = 4096;

// Flushes each group in order; the first error stops the rest and skips the prune.
void drain_flush_groups(const FlushParts& parts, std::vector<MemtablePtr> selection, bool locks_held, bool prune) {
    // Nothing is caught here: when a group fails, the groups before it stay flushed, the ones
    // after it are not tried, and the error reaches the caller.
    for (std::vector<MemtablePtr>& group : group_by_partition(std::move(selection))) {
        BatchWriter::flush_memtables(parts, std::move(group), locks_held);
    }
    if (prune) parts.memtables->prune();
}

// A tail still current here (a partition clear leaves the table's directory in place) is cleared with
// no event of its own: a standby hears of it as a removed tail, as a TRUNCATE names them.
void drain_write_markers(const segment::StorageContext& ctx, const fs::path& table_dir,
                         const std::vector<MemtablePtr>& removed) {
    // The log may be null. Then no tail is looked up, so neither `cleared` nor `unnamed` can be
    // set and the calls on `log` at the end are not reached.
    const std::shared_ptr<segment::ReplicationLog> log = ctx.replication().log();
    std::optional<segment::SegmentsRemovedEvent> cleared;
    bool unnamed = false;
    for (const MemtablePtr& m : removed) {
        std::optional<fs::path> tail;
        bool listed = true;
        if (log) {
            try {
                // Looked up before the marker is written, because the event must name the tail
                // that was current up to this clear.
                tail = durable_tail::api::current_tail_path(ctx, table_dir, m->id());
            } catch (const DbError&) {
                listed = false;  // the marker still goes down; standbys then resync instead
            }
        }
        try {
            durable_tail::api::write_clear_marker(ctx, table_dir, m->id());
        } catch (const DbError&) {
            continue;  // the tail then replays at the next start; the next marker is still written
        }
        // Reached only when the marker went down, so a tail whose marker failed is neither
        // reported as removed nor a cause for a snapshot.
        if (!listed) {
            unnamed = true;
            continue;
        }
        std::optional<std::string> name = tail ? segment::path_text::utf8_file_name(*tail) : std::nullopt;
        if (!name) continue;
        // One event carries all the names, with database and table taken from the first named
        // memtable, so every entry of `removed` must belong to the same table.
        if (!cleared) cleared.emplace(segment::SegmentsRemovedEvent{m->database(), m->table(), {}});
        cleared->segments.push_back(std::move(*name));
    }
    // Both calls can happen in one run: of three cleared memtables, two with a name and one whose
    // lookup threw, the event lists two names and the snapshot request covers the third.
    if (cleared) log->submit_removal_event(std::move(*cleared));
    if (unnamed) log->require_snapshot("a cleared memtable tail could not be named");
}


// Owner 0 means that no transaction owns the memtable. checkpoint_pending_tail counts rows by this
// test and spill_memtable refuses whatever fails it, so a change here alters both.
bool drain_is_committed_unowned(const Memtable& m) {
    return m.is_live() && m.owner_txn() == 0 && m.visibility().kind == memtable::MemtableVisibility::Kind::Committed;
}

}  // namespace

// ---- tail drains

void BatchWriter::drain_table_tail(std::string_view database, std::string_view table) {
    // The shared pointer is declared before the guard and so outlives it, which keeps the mutex
    // alive until it is unlocked. Unlike drain_then, an error of the drain goes to the caller.
    std::shared_ptr<std::mutex> lock = table_flush_lock(database, table);
    std::lock_guard held(*lock);
    parts_.committer->drain_tail(table_dir(database, table));
}

namespace {

// Drains under the table's flush lock and runs `change` after, also when the drain failed (logged).
template <class F>
std::uint64_t drain_then(BatchWriter& bw, const fs::path& dir, std::string_view database, std::string_view table,
                         std::string_view warning, F&& change) {
    // Held until `change` has returned, so the drain and the change to the memtables form one step
    // for anyone else who takes this table's flush lock.
    std::shared_ptr<std::mutex> lock = bw.table_flush_lock(database, table);
    std::lock_guard held(*lock);
    // Only a DbError is logged and passed over. Any other exception leaves here before `change`
    // runs.
    try {
        bw.committer()->drain_tail(dir);
    } catch (const DbError& e) {
        log::warn(kDrainTarget, warning,
                  {{"db", std::string(database)}, {"table", std::string(table)}, {"error", e.display()}});
    }
    return change();
}

}  // namespace

// Returns the row count that the store reports for the removed memtables. The table's flush lock
// is taken inside drain_then, so the caller must not hold it already.
std::uint64_t BatchWriter::drain_tail_before_clear(std::string_view database, std::string_view table) {
    const fs::path dir = table_dir(database, table);
    return drain_then(*this, dir, database, table, "failed to drain durable tail before clear", [&] {
        const std::string db(database), t(table);
        // Listed before the removal, because the markers need the ids of memtables that the store
        // no longer gives out afterwards.
        std::vector<MemtablePtr> live = parts_.memtables->table_memtables(db, t);
        const std::uint64_t rows = parts_.memtables->remove_table(db, t);
        drain_write_markers(parts_.segments->ctx(), dir, live);
        return rows;
    });
}

std::uint64_t BatchWriter::drain_tail_before_partition_clear(std::string_view database, std::string_view table,
                                                             std::string_view partition) {
    const fs::path dir = table_dir(database, table);
    return drain_then(*this, dir, database, table, "failed to drain durable tail before partition clear", [&] {
        const std::string db(database), t(table), p(partition);
        std::vector<MemtablePtr> live = parts_.memtables->table_memtables(db, t);
        // Only memtables of the cleared partition may get a marker: the tails of the others still
        // hold rows that must replay. With memtables in partitions a, a and b, clearing a writes
        // two markers and leaves b's tail alone.
        std::erase_if(live, [&](const MemtablePtr& m) { return m->partition() != p; });
        const std::uint64_t rows = parts_.memtables->remove_partition(db, t, p);
        drain_write_markers(parts_.segments->ctx(), dir, live);
        return rows;
    });
}

// The drain and the flush lock go by the old name and its directory. The new name and directory
// are used only in rename_table, once the drain has ended, and its result is returned.
std::uint64_t BatchWriter::drain_tail_before_rename(std::string_view database, std::string_view table,
                                                    std::string_view new_table) {
    const fs::path dir = table_dir(database, table);
    return drain_then(*this, dir, database, table, "failed to drain durable tail before rename", [&] {
        return parts_.memtables->rename_table(parts_.segments->ctx(), std::string(database), std::string(table),
                                              std::string(new_table), table_dir(database, new_table));
    });
}

// ---- flushes

HeldTableLocks::HeldTableLocks(std::string_view database, std::string_view table,
                               std::optional<std::vector<std::string>> partitions)
    : database_(database), table_(table), partitions_(std::move(partitions)) {}

// No list at all means the whole table is locked and every partition is covered. An empty list
// covers none.
bool HeldTableLocks::covers(std::string_view partition) const {
    return !partitions_ || std::find(partitions_->begin(), partitions_->end(), partition) != partitions_->end();
}

// Partition locks are refused here even if the list names each existing partition, since a flush
// of the whole table is not limited to a fixed list.
void HeldTableLocks::require_table(std::string_view database, std::string_view table) const {
    if (database != database_ || table != table_ || partitions_) {
        throw InternalFault(fmt::format("a flush of '{}.{}' inside the caller's locks was given other locks", database,
                                        table));
    }
}

// Accepts either the lock of the whole table or a partition list that contains this partition. The
// table must match in both cases.
void HeldTableLocks::require_partition(std::string_view database, std::string_view table,
                                       std::string_view partition) const {
    if (database != database_ || table != table_ || !covers(partition)) {
        throw InternalFault(fmt::format("a flush of '{}.{}' partition '{}' inside the caller's locks was given other locks",
                                        database, table, partition));
    }
}

// The token is built inside the locked callback and dies with it, so holding a reference to it
// stands for holding the lock. The body must not keep that reference after it returns.
void BatchWriter::with_table_locks(std::string_view database, std::string_view table,
                                   const std::function<void(const HeldTableLocks&)>& body) {
    parts_.segments->with_table_mutation_lock(database, table, [&] {
        const HeldTableLocks held(database, table, std::nullopt);
        body(held);
    });
}

void BatchWriter::with_partition_locks(std::string_view database, std::string_view table,
                                       std::vector<std::string> partitions,
                                       const std::function<void(const HeldTableLocks&)>& body) {
    // Two copies are needed: one is moved into the locking call and the other into the token.
    // Moving the same vector twice would leave a token that covers no partition.
    std::vector<std::string> keys = partitions;
    parts_.segments->with_partitions_locked(database, table, std::move(keys), [&] {
        const HeldTableLocks held(database, table, std::move(partitions));
        body(held);
    });
}

// Takes no lock itself. The caller must already hold the lock of the whole table, because the
// flushes that accept this token tell flush_memtables that the locks are held.
void BatchWriter::with_held_table_locks(std::string_view database, std::string_view table,
                                        const std::function<void(const HeldTableLocks&)>& body) {
    const HeldTableLocks held(database, table, std::nullopt);
    body(held);
}

// The token is checked before anything else happens. The memtables are read only after
// wait_table_flush returns, so the selection reflects the state after the wait and not before it.
void BatchWriter::flush_table(const HeldTableLocks& locks, std::string_view database, std::string_view table) {
    locks.require_table(database, table);
    wait_table_flush(database, table);
    drain_flush_groups(parts_, parts_.memtables->visible_memtables(std::string(database), std::string(table)), true,
                       true);
}

void BatchWriter::flush_table_partition(const HeldTableLocks& locks, std::string_view database,
                                        std::string_view table, std::string_view partition) {
    locks.require_partition(database, table, partition);
    wait_table_flush(database, table);
    std::vector<MemtablePtr> s = parts_.memtables->visible_memtables(std::string(database), std::string(table));
    // The token may cover more partitions than the one asked for, so the selection is narrowed to
    // the named partition.
    std::erase_if(s, [&](const MemtablePtr& m) { return m->partition() != partition; });
    drain_flush_groups(parts_, std::move(s), true, true);
}

// Takes no token and passes locks_held as false, for callers outside the table's locks. The prune
// is left out here, while flush_partition_with_locks does it.
void BatchWriter::flush_table_with_locks(std::string_view database, std::string_view table) {
    wait_table_flush(database, table);
    drain_flush_groups(parts_, parts_.memtables->visible_memtables(std::string(database), std::string(table)), false,
                       false);
}

// The counterpart of flush_table_partition for callers without a token: the same selection, but
// flush_memtables is told that no locks are held.
void BatchWriter::flush_partition_with_locks(std::string_view database, std::string_view table,
                                             std::string_view partition) {
    wait_table_flush(database, table);
    std::vector<MemtablePtr> s = parts_.memtables->visible_memtables(std::string(database), std::string(table));
    std::erase_if(s, [&](const MemtablePtr& m) { return m->partition() != partition; });
    drain_flush_groups(parts_, std::move(s), false, true);
}

void BatchWriter::flush_selected_memtables(std::string_view database, std::string_view table,
                                           const std::vector<segment::MemtableId>& ids) {
    // With no ids there is nothing to pick, so the call returns before it waits for the table.
    if (ids.empty()) return;
    wait_table_flush(database, table);
    // Duplicate ids collapse in the set, and an id with no visible memtable is passed over without
    // an error.
    const std::set<segment::MemtableId> wanted(ids.begin(), ids.end());
    std::vector<MemtablePtr> s = parts_.memtables->visible_memtables(std::string(database), std::string(table));
    std::erase_if(s, [&](const MemtablePtr& m) { return !wanted.contains(m->id()); });
    drain_flush_groups(parts_, std::move(s), false, true);
}

// Covers the candidates of all tables in one run, so a failure in one table also keeps the groups
// after it from being flushed.
void BatchWriter::flush_all() { drain_flush_groups(parts_, parts_.memtables->flush_candidates(), false, true); }

// Flushes only what the tails could not bring back: memtables with a current, drained tail keep
// their rows there. A read-only writer does nothing.
void BatchWriter::checkpoint_all() {
    if (config_.read_only) return;
    drain_flush_groups(parts_, select_checkpoint_memtables(parts_, parts_.memtables->flush_candidates()), false, true);
}

// Returns the memtables that must be flushed and drops those whose tail suffices. Given A with a
// failed tail write, B with a current tail and C without one, and a drain that succeeds, the
// result is A and C.
std::vector<MemtablePtr> select_checkpoint_memtables(const FlushParts& parts, std::vector<MemtablePtr> candidates) {
    const segment::StorageContext& ctx = parts.segments->ctx();
    // One barrier per table; a table whose barrier failed has all its memtables flushed, since its tails
    // may lack rows that were still queued.
    std::map<std::pair<std::string, std::string>, bool> drained;
    // The list is compacted in place. `kept` never passes `i`, so a write lands on a slot that has
    // already been read, and the resize at the end cuts off the emptied rest.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        MemtablePtr m = std::move(candidates[i]);
        bool flush = m->tail_write_failed();
        if (!flush) {
            const fs::path dir = table_dir_of(*parts.segments, m->database(), m->table());
            // Only the first memtable of a table that gets here inserts an entry and drains. Later
            // ones of that table reuse the stored outcome, which starts as true and turns false if
            // the drain throws.
            auto [it, fresh] = drained.try_emplace({m->database(), m->table()}, true);
            if (fresh) {
                try {
                    parts.committer->drain_tail(dir);
                } catch (const DbError&) {
                    it->second = false;
                }
            }
            // The tail is looked up only after a drain that worked. An error of the lookup itself
            // is not caught and ends the whole selection.
            flush = !it->second || !durable_tail::api::has_current_tail(ctx, dir, m->id());
        }
        if (flush) candidates[kept++] = std::move(m);
    }
    candidates.resize(kept);
    return candidates;
}

// The marker is written last, once the memtable is no longer live. Written earlier, it would
// discard the tail while that was still the lasting copy of the rows.
void BatchWriter::flush_memtable_and_clear_tail(const HeldTableLocks& locks, const MemtablePtr& m) {
    locks.require_partition(m->database(), m->table(), m->partition());
    flush_memtables(parts_, {m}, true);
    // A flush held back (a pending statement guard, a transaction's deferred delete) left the rows in memory
    // alone: a clear marker would then drop them at the next start, so the tail stays.
    if (m->is_live()) {
        // Thrown so that the caller cannot go on as if the rows had reached the segments. The
        // memtable and its tail are both still in place.
        throw DbError::storage(fmt::format("memtable of '{}.{}' was not flushed: its flush is deferred",
                                           m->database(), m->table()));
    }
    try {
        durable_tail::api::write_clear_marker(parts_.segments->ctx(), table_dir(m->database(), m->table()), m->id());
    } catch (const DbError&) {
        // The flush intent already makes the tail redundant at recovery.
    }
}

// Returns true only if it flushed. The flush takes its own locks, so this has to be called before
// the rewrite takes them.
bool BatchWriter::checkpoint_pending_tail(std::string_view database, std::string_view table, bool skip,
                                          std::uint64_t rows_to_rewrite) {
    std::uint64_t pending = 0;
    // Rows of uncommitted memtables, or of ones owned by a transaction, do not count towards the
    // threshold.
    for (const MemtablePtr& m : parts_.memtables->table_memtables(std::string(database), std::string(table))) {
        if (drain_is_committed_unowned(*m)) pending += m->row_count();
    }
    // Flushes only when the rewrite touches less than a quarter of the pending rows. With 10000
    // pending, 2499 rows give 9996 and flush, while 2500 give 10000 and do not. The test against
    // 2^62 must come before the multiplication: 2^62 times 4 wraps to 0 in 64 bits, and a huge
    // rewrite would pass for a tiny one.
    if (skip || pending < kDrainCheckpointMinRows || rows_to_rewrite >= (std::uint64_t{1} << 62) ||
        rows_to_rewrite * 4 >= pending) {
        return false;
    }
    flush_table_with_locks(database, table);
    log::info(kDrainTarget, "checkpointed large pending tail before row rewrite",
              {{"db", std::string(database)}, {"table", std::string(table)}, {"pending_rows", pending}});
    return true;
}

// ---- spills

std::uint64_t resident_bytes(const memtable::MemtableStore& store) { return store.memory_bytes(); }

// Spills in the order of `candidates` until memory is down to `target`, and returns how many were
// spilled. The flush thread calls it with the locks of the candidates' partitions held.
std::uint64_t spill_table_memtables(const segment::StorageContext& ctx, durable_tail::TailCommitter& committer,
                                    const fs::path& table_dir, const std::vector<MemtablePtr>& candidates,
                                    const memtable::MemtableStore& store, std::uint64_t target) {
    // Queued rows must reach the tails first. Otherwise a tail would hold fewer rows than its
    // memtable and spill_memtable would turn it down. A failed drain throws before anything is
    // spilled.
    committer.drain_tail(table_dir);
    std::vector<segment::MemtableId> ids;
    ids.reserve(candidates.size());
    for (const MemtablePtr& m : candidates) ids.push_back(m->id());
    // One lookup serves all ids, so spill_memtable gets its path without a search per memtable.
    const std::map<segment::MemtableId, std::optional<fs::path>> tails =
        durable_tail::api::current_tail_paths(ctx, table_dir, ids);
    std::uint64_t spilled = 0;
    for (const MemtablePtr& m : candidates) {
        // Memory is measured again before each memtable, so no more are spilled than the target
        // needs.
        if (resident_bytes(store) <= target) break;
        auto it = tails.find(m->id());
        // An id missing from the map and an id mapped to no path are treated alike: without a tail
        // the spill is refused.
        if (spill_memtable(ctx, *m, it == tails.end() ? std::nullopt : it->second)) ++spilled;
    }
    return spilled;
}

// Returns false, with the rows still in memory, unless the tail is proven to hold them all. An
// error during these checks also counts as a refusal, but one from spill_to_tail itself goes to
// the caller.
bool spill_memtable(const segment::StorageContext& ctx, Memtable& m, const std::optional<fs::path>& tail) {
    if (!tail || !drain_is_committed_unowned(m)) return false;
    // Tails lie in `<table>/memtable_tail`.
    const fs::path table_dir = tail->parent_path().parent_path();
    try {
        // The path was looked up by the caller some time ago, so it is confirmed again that the
        // memtable still has a current tail.
        if (!durable_tail::api::tail_is_current(ctx, table_dir, m.id())) return false;
        // A torn or short tail would give back fewer rows than the memtable holds.
        const auto [intact, rows] = durable_tail::api::tail_row_count(ctx, *tail);
        if (!intact || rows != m.row_count()) return false;
    } catch (const DbError&) {
        return false;
    }
    return m.spill_to_tail(*tail);
}

}  // namespace korvel::storage::batch_writer
