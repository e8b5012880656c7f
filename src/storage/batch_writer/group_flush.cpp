// The group flush: memtables of one partition are claimed and their rows written, in member order, as one
// append to the active segment or as a new sealed segment, behind one flush intent per memtable, so that
// after a crash either the tails or the segment rows are authoritative, never both and never neither.

#include <exception>
#include <mutex>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "storage/batch_writer/batch_writer.h"
#include "storage/durable_tail/commit_intent.h"
#include "storage/durable_tail/generations.h"
#include "storage/durable_tail/statement_guard.h"
#include "storage/durable_tail/tail_files.h"
#include "storage/memtable/txn_mutations.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/write_sections.h"

namespace korvel::storage::batch_writer {

namespace log = common::log;

namespace {

constexpr std::string_view kGroupFlushTarget = "korvel::storage::core::batch_writer";

void group_mark_flushed(const std::vector<FlushMember>& members) {
    for (const FlushMember& m : members) {
        m.memtable->drop_data();
        m.memtable->set_state(memtable::MemtableState::Flushed);
    }
}

std::vector<MemtablePtr> group_memtables(const std::vector<FlushMember>& members) {
    std::vector<MemtablePtr> out;
    out.reserve(members.size());
    for (const FlushMember& m : members) out.push_back(m.memtable);
    return out;
}

std::vector<segment::MemtableId> group_ids(const std::vector<FlushMember>& members) {
    std::vector<segment::MemtableId> out;
    out.reserve(members.size());
    for (const FlushMember& m : members) out.push_back(m.memtable->id());
    return out;
}

std::string group_id_hex(const segment::MemtableId& id) {
    std::string out;
    out.reserve(32);
    for (std::uint8_t b : id) out += fmt::format("{:02x}", b);
    return out;
}

// A flush that failed before its rows reached a segment takes its intents back, so that a later flush into
// the same segment cannot make them look satisfied and drop tails whose rows never arrived.
// Runs on every exit of a write, so it never throws: an intent left behind names a target its rows never
// reached, which recovery counts as unsatisfied.
void group_withdraw_intents(const segment::StorageContext& ctx, const fs::path& table_dir,
                            std::vector<durable_tail::FlushIntent>& intents) noexcept {
    if (intents.empty()) return;
    try {
        try {
            for (durable_tail::FlushIntent& i : intents) durable_tail::flush_intent::remove(ctx, std::move(i));
            durable_tail::api::sync_dir(ctx, durable_tail::tail_dir_of(table_dir));
        } catch (const DbError& e) {
            log::warn(kGroupFlushTarget, "flush intents of a failed group flush could not be withdrawn",
                      {{"error", e.display()}});
        }
    } catch (...) {
        // Out of memory while withdrawing or logging: the intents stay, which recovery tolerates.
    }
    intents.clear();
}

// One write of the group's rows behind its intents: `write(reached)` sets `reached` once the rows are in
// the target. On every exit (a `DbError`, an `InternalFault` or an allocation failure included) the members
// count as reached from then on, and until then the intents are taken back, so that the rows are neither
// written again by a later flush nor vouched for by an intent they never reached.
template <class Write>
auto group_write(const segment::StorageContext& ctx, const fs::path& dir, const std::vector<FlushMember>& members,
                 std::vector<durable_tail::FlushIntent>& intents, FlushProgress& progress, Write&& write) {
    // Room first: the note below runs in a destructor and must not allocate.
    progress.reached.reserve(progress.reached.size() + members.size());
    bool reached = false;
    ScopeExit settle([&] {
        if (reached) {
            for (const FlushMember& m : members) progress.reached.push_back(m.memtable.get());
        } else {
            group_withdraw_intents(ctx, dir, intents);
        }
    });
    return write(reached);
}

// Best effort, never throws: start-up deletes what is left of ".tail_flush_*.tmp" files.
void group_remove_files(const segment::StorageContext& ctx, const fs::path& temp) noexcept {
    ctx.files().try_unlink(temp);
    try {
        fs::path meta = temp;
        meta.replace_extension("meta");
        ctx.files().try_unlink(meta);
    } catch (...) {
    }
}

void group_cleanup(const segment::StorageContext& ctx, const fs::path& table_dir,
                   std::vector<durable_tail::FlushIntent> intents, const std::string& database,
                   const std::string& table, std::string_view warning) {
    try {
        durable_tail::generations::remove_flushed_generations(ctx, table_dir, std::move(intents));
    } catch (const DbError& e) {
        log::warn(kGroupFlushTarget, warning, {{"db", database}, {"table", table}, {"error", e.display()}});
    }
}

// The flush-epoch advance the caller owes when every row is in, then the cleanup. In this order: the start-up
// advances the epoch of a table whose flush intents are still there, so the intents must outlive the old
// epoch on disk, or a unique index saved at that epoch would be trusted beside rows it never saw.
void group_finish(const FlushParts& parts, const fs::path& table_dir, std::vector<durable_tail::FlushIntent> intents,
                  const std::string& database, const std::string& table, std::string_view warning,
                  FlushProgress& progress) {
    const segment::StorageContext& ctx = parts.segments->ctx();
    if (progress.advance_epoch && !progress.epoch_advanced) {
        parts.segments->advance_flush_epoch(database, table);
        progress.epoch_advanced = true;
    }
    group_cleanup(ctx, table_dir, std::move(intents), database, table, warning);
}

std::vector<const types::RecordBatch*> group_batches(const std::vector<FlushMember>& members) {
    std::vector<const types::RecordBatch*> out;
    out.reserve(members.size());
    for (const FlushMember& m : members) out.push_back(m.batch.get());
    return out;
}

std::uint64_t group_rows(const std::vector<FlushMember>& members) {
    std::uint64_t n = 0;
    for (const FlushMember& m : members) n += m.batch->num_rows();
    return n;
}

// With the table's flush lock held. Best effort: a tail left here holds no rows, or rows its sidecars delete.
void clear_emptied_tails(const FlushParts& parts, const std::vector<MemtablePtr>& emptied) {
    if (emptied.empty()) return;
    const segment::StorageContext& ctx = parts.segments->ctx();
    const fs::path dir = table_dir_of(*parts.segments, emptied.front()->database(), emptied.front()->table());
    std::vector<segment::MemtableId> ids;
    for (const MemtablePtr& m : emptied) ids.push_back(m->id());
    try {
        parts.committer->drain_tail(dir);
        for (const auto& [id, present] : durable_tail::api::tails_present(ctx, dir, ids)) {
            if (present) durable_tail::api::write_clear_marker(ctx, dir, id);
        }
    } catch (const DbError& e) {
        log::warn(kGroupFlushTarget, "the tail of an emptied memtable stays until the next start",
                  {{"table", emptied.front()->table()}, {"error", e.display()}});
    }
}

}  // namespace

std::vector<std::vector<MemtablePtr>> group_by_partition(std::vector<MemtablePtr> memtables) {
    std::vector<std::vector<MemtablePtr>> groups;
    for (MemtablePtr& m : memtables) {
        std::vector<MemtablePtr>* into = nullptr;
        for (std::vector<MemtablePtr>& g : groups) {
            const Memtable& f = *g.front();
            if (f.database() == m->database() && f.table() == m->table() && f.partition() == m->partition() &&
                f.owner_txn() == m->owner_txn()) {
                into = &g;
                break;
            }
        }
        if (into == nullptr) into = &groups.emplace_back();
        into->push_back(std::move(m));
    }
    return groups;
}

std::shared_ptr<const types::RecordBatch> claim_for_flush(const segment::StorageContext& ctx, Memtable& m) {
    if (!m.is_live()) return nullptr;
    m.set_state(memtable::MemtableState::Flushing);
    if (m.is_spilled()) {
        // A reload failure would otherwise read as "no rows" and drop the memtable until restart.
        try {
            m.materialize_spilled(ctx);
        } catch (...) {
            m.set_state(memtable::MemtableState::Active);
            throw;
        }
    }
    std::shared_ptr<const types::RecordBatch> data = m.shared_data(ctx);
    if (!data || data->num_rows() == 0) {
        m.set_state(memtable::MemtableState::Flushed);
        return nullptr;
    }
    return data;
}

types::RecordBatch merge_members(const std::vector<FlushMember>& members) {
    const std::vector<const types::RecordBatch*> batches = group_batches(members);
    return merge_group_batches(batches).take();
}

void write_member_intents(const segment::StorageContext& ctx, const std::vector<FlushMember>& members,
                          const fs::path& table_dir, std::vector<durable_tail::FlushIntent>& written,
                          const std::string& segment_file, std::uint64_t rows_before) {
    std::vector<durable_tail::flush_intent::IntentSpec> specs;
    specs.reserve(members.size());
    std::uint64_t sum = 0;
    for (const FlushMember& m : members) {
        sum += m.batch->num_rows();
        specs.push_back({m.memtable->id(), rows_before + sum});
    }
    // All must be on disk before the rows go in, in whatever order they got there: the files are synced
    // side by side and their names by one directory sync.
    durable_tail::flush_intent::write_group(ctx, table_dir, specs, segment_file, written);
    ctx.files().crash_point("batch_writer.group.after_intents");
}

bool BatchWriter::defer_group_member_for_statement_guard(const FlushParts& parts, const Memtable& m) {
    if (durable_tail::commit_intent::is_held(m.id())) {
        // Its tail vouches for a COMMIT over several memtables that is not settled yet.
        log::debug(kGroupFlushTarget, "group flush deferred for member: a commit intent holds it",
                   {{"db", m.database()}, {"table", m.table()}});
        return false;
    }
    const fs::path dir = table_dir_of(*parts.segments, m.database(), m.table());
    if (!durable_tail::sidecar::has_pending_statement_guard(parts.segments->ctx(), dir, m.id())) return true;
    log::debug(kGroupFlushTarget, "group flush deferred for member: a multi-leg statement guard is pending",
               {{"db", m.database()}, {"table", m.table()}});
    return false;
}

void BatchWriter::flush_memtables(const FlushParts& parts, std::vector<MemtablePtr> memtables, bool locks_held) {
    if (memtables.empty()) throw InternalFault("flush_memtables was given no memtable");
    const std::string database = memtables.front()->database();
    const std::string table = memtables.front()->table();
    bool epoch = false;
    for (const MemtablePtr& m : memtables) epoch = epoch || (m->is_live() && m->row_count() > 0);

    std::vector<MemtablePtr> kept;
    for (MemtablePtr& m : memtables) {
        if (defer_group_member_for_statement_guard(parts, *m)) kept.push_back(std::move(m));
    }
    const segment::StorageContext& ctx = parts.segments->ctx();
    // Claims are made with the table's flush lock held, and it is kept until every member is settled (in a
    // segment, or live again): a statement under the mutation locks then waits out a flush by taking it
    // (`BatchWriter::wait_claimed_flushes`) instead of missing rows that are in neither place. Declared
    // first so that it outlives the cleanup below.
    const std::shared_ptr<std::mutex> flush_lock = parts.flush_locks->lock_for(database, table);
    std::unique_lock<std::mutex> flushing(*flush_lock, std::defer_lock);
    std::vector<FlushMember> members;
    // Live memtables a DELETE emptied: flushed with no rows, their tails must go too, or every start reads
    // them again (and sets them aside once an ALTER changed the columns).
    std::vector<MemtablePtr> emptied;
    FlushProgress progress;
    // Claimed members whose rows reached no segment go back to live, so a later flush takes them.
    auto release_unwritten = [&] {
        for (const FlushMember& m : members) {
            if (m.memtable->state() == memtable::MemtableState::Flushing && !progress.has(m.memtable.get())) {
                m.memtable->set_state(memtable::MemtableState::Active);
            }
        }
    };
    try {
        if (!kept.empty()) {
            auto claim_all = [&] {
                // Held locks or taken ones, a memtable another transaction deleted from by position stays
                // until that COMMIT applies the delete: flushed, the delete would find no rows.
                std::shared_ptr<memtable::TxnMutations> registry =
                    parts.memtables ? parts.memtables->txn_mutations() : nullptr;
                for (const MemtablePtr& m : kept) {
                    if (registry && registry->memtable_has_deferred_deletes(m->id())) continue;
                    const bool live = m->is_live();
                    if (auto batch = claim_for_flush(ctx, *m)) {
                        members.push_back({m, std::move(batch)});
                    } else if (live && m->state() == memtable::MemtableState::Flushed) {
                        emptied.push_back(m);
                    }
                }
            };
            if (locks_held) {
                flushing.lock();
                claim_all();
            } else {
                // The flush lock comes after the partition lock, so it is only tried there: another flush of
                // the table is waited for outside, or inserts into the partition would wait with it.
                while (!parts.segments->with_partition_lock(database, table, kept.front()->partition(), [&] {
                    if (!flushing.try_lock()) return false;
                    claim_all();
                    return true;
                })) {
                    std::lock_guard wait(*flush_lock);
                }
            }
            clear_emptied_tails(parts, emptied);
            if (members.empty()) flushing.unlock();
        }
        if (!members.empty()) {
            progress.advance_epoch = epoch;
            flush_group(parts, members, progress);
        }
    } catch (...) {
        release_unwritten();
        // Rows that did reach a segment changed the table's content.
        if (progress.any_reached() && !progress.epoch_advanced) parts.segments->advance_flush_epoch(database, table);
        throw;
    }
    if (epoch && !progress.epoch_advanced) parts.segments->advance_flush_epoch(database, table);
}

void BatchWriter::flush_group(const FlushParts& parts, const std::vector<FlushMember>& members,
                              FlushProgress& progress) {
    if (members.empty()) throw DbError::storage("flush group is empty");
    const Memtable& first = *members.front().memtable;
    const std::string database = first.database();
    const std::string table = first.table();
    const std::string partition = first.partition();
    const std::uint64_t txn = first.owner_txn();
    const fs::path dir = table_dir_of(*parts.segments, database, table);
    const segment::StorageContext& ctx = parts.segments->ctx();

    parts.committer->drain_tail(dir);
    const std::vector<segment::MemtableId> ids = group_ids(members);
    const std::map<segment::MemtableId, bool> present = durable_tail::api::tails_present(ctx, dir, ids);
    std::size_t backed = 0;
    for (const FlushMember& m : members) {
        auto it = present.find(m.memtable->id());
        if (!m.memtable->tail_write_failed() && it != present.end() && it->second) ++backed;
    }
    if (backed != 0 && backed != members.size()) {
        // The epoch moves once, after the last member: a reader seeing it moved must find every row.
        progress.advance_epoch = false;
        for (const FlushMember& m : members) flush_group(parts, {m}, progress);
        return;
    }
    // Only a table that is gone drops its members.
    if (!table_dir_present(ctx, dir)) {
        group_mark_flushed(members);
        return;
    }
    // The members' batches go to the segment writer as they are, in member order: a merged copy would
    // fault in fresh pages for every row only for the writer to copy them again.
    const std::vector<const types::RecordBatch*> batches = group_batches(members);
    check_group_batches(batches);
    if (backed == members.size()) {
        write_durable_group(parts, members, database, table, partition, txn, dir, progress);
        return;
    }

    std::vector<durable_tail::FlushIntent> intents;
    const GroupAppendOutcome outcome = group_write(ctx, dir, members, intents, progress, [&](bool& reached) {
        GroupAppendOutcome out = parts.targets->append_batches_to_active_segment(
            database, table, partition, batches,
            [&](const std::string& file, std::uint64_t before) {
                write_member_intents(ctx, members, dir, intents, file, before);
            },
            group_memtables(members), reached);
        reached = reached || out.written;
        return out;
    });
    if (!outcome.written) {
        group_mark_flushed(members);
        return;
    }
    group_finish(parts, dir, std::move(intents), database, table, "segment-protocol flush cleanup deferred to recovery",
                 progress);
    parts.segments->emit_segment_replication_event(database, table, partition, ids, std::nullopt);
    log::debug(kGroupFlushTarget, "memtable group flushed to active segment as one row group",
               {{"table", table}, {"rows", group_rows(members)}, {"memtables", members.size()}, {"txn_id", txn}});
}

void BatchWriter::write_durable_group(const FlushParts& parts, const std::vector<FlushMember>& members,
                                      const std::string& database, const std::string& table,
                                      const std::string& partition, std::uint64_t txn, const fs::path& dir,
                                      FlushProgress& progress) {
    const segment::StorageContext& ctx = parts.segments->ctx();
    const std::vector<const types::RecordBatch*> batches = group_batches(members);
    const std::uint64_t rows = group_rows(members);
    const std::vector<segment::MemtableId> ids = group_ids(members);
    const std::vector<MemtablePtr> memtables = group_memtables(members);
    std::vector<durable_tail::FlushIntent> intents;
    const std::optional<std::string> active =
        parts.targets->active_segment_for_flush(database, table, partition, *batches.front(), rows);

    if (active) {
        const GroupAppendOutcome outcome = group_write(ctx, dir, members, intents, progress, [&](bool& reached) {
            GroupAppendOutcome out = parts.targets->append_batches_to_active_segment(
                database, table, partition, batches,
                [&](const std::string& file, std::uint64_t before) {
                    write_member_intents(ctx, members, dir, intents, file, before);
                },
                memtables, reached);
            reached = reached || out.written;
            return out;
        });
        if (!outcome.written) {
            group_mark_flushed(members);
            return;
        }
        group_finish(parts, dir, std::move(intents), database, table,
                     "durable tail group flush cleanup deferred to recovery", progress);
        if (!outcome.segment || !outcome.rows_after) throw InternalFault("append outcome carries its watermark");
        parts.segments->emit_segment_replication_event(database, table, partition, ids, *outcome.segment);
        log::debug(kGroupFlushTarget, "durable memtable group appended to active segment as one row group",
                   {{"table", table},
                    {"rows", rows},
                    {"memtables", members.size()},
                    {"txn_id", txn},
                    {"segment", *outcome.segment},
                    {"expected_total_rows", *outcome.rows_after}});
        return;
    }

    // The table decides, not the key: a partitioned table's empty key names "p_NNNN.dat" files.
    const fs::path reserved = partition.empty() && !parts.segments->table_partitioned_for_dir(dir)
                                  ? parts.segments->next_segment_path(dir)
                                  : parts.segments->next_partition_segment_path(dir, partition);
    const std::string file = reserved.filename().string();
    if (file.empty()) throw DbError::storage("durable tail segment path has no file name");
    const fs::path temp = dir / fmt::format(".tail_flush_{}.tmp", group_id_hex(ids.front()));
    group_write(ctx, dir, members, intents, progress, [&](bool& reached) {
        write_member_intents(ctx, members, dir, intents, file, 0);
        group_remove_files(ctx, temp);
        {
            ScopeExit remove_unpublished([&] {
                if (!reached) group_remove_files(ctx, temp);
            });
            parts.targets->write_group_segment(database, table, temp, merge_group_batches(batches).batch());
            ctx.files().crash_point("batch_writer.group.after_temp_segment");
            parts.targets->publish_group_segment(database, table, temp, reserved, memtables, reached);
            reached = true;
        }
        // The rename must be on disk before the tails it makes redundant go.
        ctx.files().sync_directory(dir);
        ctx.files().crash_point("batch_writer.group.after_rename_synced");
    });
    group_finish(parts, dir, std::move(intents), database, table, "durable tail group flush cleanup deferred to recovery",
                 progress);
    parts.segments->emit_segment_replication_event(database, table, partition, ids, file);
    log::debug(kGroupFlushTarget, "durable memtable group materialized as new segment",
               {{"table", table},
                {"rows", rows},
                {"memtables", members.size()},
                {"txn_id", txn},
                {"segment", file}});
}

void BatchWriter::rewrite_memtable_tail(const FlushParts& parts, const MemtablePtr& m, const types::RecordBatch& batch) {
    if (!m->is_live() || m->owner_txn() != 0) return;
    if (m->visibility().kind != memtable::MemtableVisibility::Kind::Committed) return;
    const fs::path dir = table_dir_of(*parts.segments, m->database(), m->table());
    parts.committer->drain_tail(dir);
    durable_tail::api::write_tail_file(parts.segments->ctx(), dir, m->id(), m->partition(), batch);
    durable_tail::api::announce_unshipped_rewrite(parts.segments->ctx(), dir, "rewrite");
}

}  // namespace korvel::storage::batch_writer
