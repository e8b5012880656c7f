// The undo of memtable removals and the memtable part of a REPLACE's plan.

#include "sql/execution/dml_delete/memtable_removal.h"

#include <filesystem>
#include <memory>
#include <utility>

#include "base/log.h"
#include "sql/execution/services/services.h"
#include "storage/batch_writer/batch_writer.h"
#include "storage/durable_tail/statement_guard.h"
#include "storage/durable_tail/tail_files.h"
#include "storage/memtable/key_index.h"
#include "storage/memtable/store.h"
#include "storage/segment_writer/write_helpers.h"

namespace korvel::sql::execution::dml_delete {

namespace {

namespace fs = std::filesystem;
namespace log = common::log;
namespace tail = storage::durable_tail;

constexpr std::string_view kRemovalTarget = "korvel::sql::execution::dml_delete";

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

std::vector<MemtableDeletion> plan_memtable_removal(
    engine::EngineServices& engine, std::string_view database, std::string_view table,
    std::span<const replace::ConflictKeySet> conflict_key_sets) {
    std::vector<MemtableDeletion> plan;
    if (conflict_key_sets.empty()) return plan;
    std::vector<storage::memtable::KeyProbe> probes;
    probes.reserve(conflict_key_sets.size());
    for (const replace::ConflictKeySet& set : conflict_key_sets) probes.push_back({set.positions, set.keys});
    const storage::segment::StorageContext& ctx = *engine.context();
    storage::memtable::MemtableStore& store = *engine.memtables();
    for (const storage::memtable::MemtablePtr& m : store.table_memtables(std::string(database), std::string(table))) {
        if (m->owner_txn() != 0 || m->visibility().kind != storage::memtable::MemtableVisibility::Kind::Committed) {
            continue;
        }
        // A failed reload is thrown: passing the memtable by would keep rows whose keys the REPLACE takes.
        storage::memtable::Memtable::BatchPtr data = m->share_batch(ctx);
        if (!data || data->num_rows() == 0) continue;
        std::vector<std::uint32_t> gone = store.find_key_rows(*m, probes, *data);
        if (gone.empty()) continue;
        auto keep = std::make_shared<const std::vector<std::uint32_t>>(removal_complement(gone, data->num_rows()));
        auto surviving = std::make_shared<types::RecordBatch>(data->take_shared(std::move(keep)));
        plan.push_back(MemtableDeletion{std::move(gone), m, std::move(data), std::move(surviving)});
    }
    return plan;
}

std::optional<DbError> rollback_replace_delete(engine::EngineServices& engine,
                                               const storage::batch_writer::HeldTableLocks& locks,
                                               const replace::RowDeleteRecord& record) {
    std::optional<DbError> first;
    auto remember = [&](DbError e) {
        if (!first) first = std::move(e);
    };
    const storage::segment::StorageContext& ctx = *engine.context();
    for (auto it = record.memtable_restores.rbegin(); it != record.memtable_restores.rend(); ++it) {
        const replace::MemtableRestore& restore = *it;
        const storage::memtable::Memtable& m = *restore.memtable;
        if (!restore.memtable->reinstall_pending_batch(ctx, restore.batch_before)) {
            log::error(kRemovalTarget, "REPLACE rollback: memtable left pending state before restore",
                       {{"db", m.database()}, {"table", m.table()}});
            remember(DbError::internal("REPLACE rollback could not restore a flushed memtable"));
            continue;
        }
        // A transaction's rows must not reach a tail before it commits: the removal wrote none either.
        if (m.owner_txn() != 0) continue;
        const fs::path table_dir = storage::segment_manager::join_table_dir(engine.data_dir(), m.database(), m.table());
        try {
            tail::api::write_tail_file(ctx, table_dir, m.id(), m.partition(), *restore.batch_before);
            tail::sidecar::remove_statement_guards(ctx, table_dir, m.id());
        } catch (const DbError& tail_error) {
            // Its own removal record taken back leaves the tail as the removal found it; the guard must go
            // with it, or a later statement's cleanup would leave that record unguarded.
            if (tail::sidecar::retire_guarded_sidecars(ctx, table_dir, m.id(), restore.guard)) {
                log::warn(kRemovalTarget, "REPLACE rollback: failed to restore durable tail; removal record taken back",
                          {{"db", m.database()}, {"table", m.table()}, {"error", tail_error.display()}});
                continue;
            }
            log::warn(kRemovalTarget, "REPLACE rollback: failed to restore durable tail; flushing memtable",
                      {{"db", m.database()}, {"table", m.table()}, {"error", tail_error.display()}});
            try {
                engine.batch_writer()->flush_memtable_and_clear_tail(locks, restore.memtable);
                remember(tail_error);
            } catch (const DbError& flush_error) {
                log::error(kRemovalTarget, "REPLACE rollback: fallback flush failed",
                           {{"db", m.database()}, {"table", m.table()}, {"error", flush_error.display()}});
                remember(flush_error);
            }
        }
    }
    return first;
}

}  // namespace korvel::sql::execution::dml_delete
