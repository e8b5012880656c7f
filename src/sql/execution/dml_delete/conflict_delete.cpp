// Memtable removals: each memtable's data is swapped for its survivors, then the swap is made durable beside
// its tail. A failure anywhere puts back every memtable this call changed before the error leaves.

#include "sql/execution/dml_delete/conflict_delete.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <limits>

#include "base/error.h"
#include "base/scope_exit.h"
#include "sql/execution/dml_delete/memtable_removal.h"
#include "sql/execution/services/services.h"
#include "storage/batch_writer/batch_writer.h"
#include "storage/durable_tail/sidecar.h"
#include "storage/durable_tail/statement_guard.h"
#include "storage/durable_tail/tail_files.h"
#include "storage/memtable/store.h"
#include "storage/segment_writer/write_helpers.h"

namespace korvel::sql::execution::replace {

namespace fs = std::filesystem;

namespace {

namespace tail = storage::durable_tail;
using dml_delete::MemtableDeletion;

// Each deletion must describe its own batch and stay inside the caller's locks; checked before anything
// changes, so a wrong plan never leaves a memtable half-done.
void conflict_delete_check_plan(const storage::batch_writer::HeldTableLocks& locks, std::string_view database,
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
void conflict_delete_restore_swapped(engine::EngineServices& engine,
                                     const storage::batch_writer::HeldTableLocks& locks,
                                     const fs::path& table_dir, const MemtableDeletion& d,
                                     std::span<const StagedMemtable> statement_record) noexcept {
    const storage::segment::StorageContext& ctx = *engine.context();
    try {
        (void)d.memtable->reinstall_pending_batch(ctx, d.batch_before);
    } catch (...) {
        // Out of memory in the reload; the tail below still holds the rows for the next start.
    }
    if (d.memtable->owner_txn() != 0) return;  // no tail until its transaction commits
    try {
        tail::api::write_tail_file(ctx, table_dir, d.memtable->id(), d.memtable->partition(), *d.batch_before);
    } catch (...) {
        try {
            engine.batch_writer()->flush_memtable_and_clear_tail(locks, d.memtable);
        } catch (...) {
            // The old tail and its earlier sidecars stay; the statement's error is the one reported.
            (void)tail::sidecar::retire_guarded_sidecars(ctx, table_dir, d.memtable->id(), statement_record);
            return;
        }
    }
    tail::sidecar::remove_statement_guards(ctx, table_dir, d.memtable->id());
}

}  // namespace

bool row_key_at(std::span<const types::ColumnArray> columns, std::size_t row, std::span<const std::size_t> places,
                storage::index::KeyTuple& key) {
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
        storage::index::KeyTuple key;
        if (!indexes[i].places.empty() && row_key_at(columns, row, indexes[i].places, key)) {
            record.removed_keys[i].keys.insert(std::move(key));
        }
    }
}

RowDeleteRecord delete_conflicts(engine::EngineServices& engine,
                                 const storage::batch_writer::HeldTableLocks& locks,
                                 std::string_view database, std::string_view table,
                                 std::span<const MemtableDeletion> deletions,
                                 std::span<const StagedMemtable> statement_record,
                                 std::span<const RemovedKeyIndex> key_indexes) {
    RowDeleteRecord record;
    if (deletions.empty()) return record;
    conflict_delete_check_plan(locks, database, table, deletions);
    // Sidecar positions count the rows of the tail: every append in flight must be in it first.
    engine.batch_writer()->drain_table_tail(database, table);
    const storage::segment::StorageContext& ctx = *engine.context();
    const fs::path table_dir = storage::segment_manager::join_table_dir(engine.data_dir(), database, table);
    storage::memtable::MemtableStore& store = *engine.memtables();

    const MemtableDeletion* swapped = nullptr;
    bool done = false;
    const ScopeExit undo([&] {
        if (done) return;
        if (swapped) conflict_delete_restore_swapped(engine, locks, table_dir, *swapped, statement_record);
        try {
            // Its error is not the statement's: the failure that got here is.
            (void)dml_delete::rollback_replace_delete(engine, locks, record);
        } catch (...) {
        }
    });
    for (const MemtableDeletion& d : deletions) {
        const std::uint64_t before = d.batch_before->num_rows();
        const std::uint64_t after = d.surviving->num_rows();
        if (!d.memtable->replace_pending_batch(ctx, d.surviving)) {
            throw DbError::internal("REPLACE conflict delete raced with a memtable flush");
        }
        swapped = &d;
        store.remap_key_index(*d.memtable, d.deleted_positions, before);
        // A transaction's memtable has no tail yet: its rows reach one only when the transaction commits.
        bool guarded = false;
        if (d.memtable->owner_txn() == 0) {
            guarded = tail::sidecar::write_delete_sidecar(ctx, table_dir, d.memtable->id(), d.deleted_positions,
                                                          statement_record);
            if (!guarded && after > 0) {
                tail::api::write_tail_file(ctx, table_dir, d.memtable->id(), d.memtable->partition(), *d.surviving);
            } else if (!guarded) {
                tail::api::write_clear_marker(ctx, table_dir, d.memtable->id());
            }
        }
        MemtableRestore restore{d.memtable, d.batch_before, {}};
        if (guarded) restore.guard.assign(statement_record.begin(), statement_record.end());
        record.memtable_restores.push_back(std::move(restore));
        swapped = nullptr;
        record.rows_removed += before - after;
        if (!key_indexes.empty()) {
            for (const std::uint32_t p : d.deleted_positions) {
                note_removed_keys(record, key_indexes, d.batch_before->columns(), p);
            }
        }
    }
    done = true;
    return record;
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

}  // namespace korvel::sql::execution::replace
