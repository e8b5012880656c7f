#include "sql/execution/txn_dml/txn_entry.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/saturating.h"
#include "sql/execution/dml_delete/row_matching.h"
#include "sql/execution/services/services.h"
#include "sql/execution/txn_dml/update_view.h"
#include "storage/batch_writer/batch_writer.h"
#include "storage/memtable/txn_mutations.h"
#include "storage/segment/snapshot.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_writer/write_helpers.h"
#include "storage/table_write/table_writer.h"

namespace korvel::sql::execution::txn_dml {

namespace {

using memtable_buffer = storage::memtable::TxnMutations;

[[noreturn]] void refuse_txn_dml(const DmlPlan& plan, std::string_view reason) {
    throw DbError::sql(
        fmt::format("DML on table '{}.{}' inside an explicit transaction is not supported ({}); commit or roll back first",
                    plan.meta->database, plan.meta->name, reason));
}

void txn_entry_forget(memtable_buffer& buffer, std::uint64_t txn, std::string_view database, std::string_view table,
                      std::span<const SegmentDeleteEntry> segment_deletes,
                      std::span<const DeferredMemtableDelete> memtable_deletes) {
    for (const SegmentDeleteEntry& s : segment_deletes) buffer.forget_segment_deletes(txn, database, table, s.path, s.rows);
    for (const DeferredMemtableDelete& d : memtable_deletes) {
        buffer.forget_memtable_deletes(txn, database, table, d.memtable->id(), d.positions);
    }
}

}  // namespace

void check_txn_dml_supported(const DmlPlan& plan) {
    const storage::catalog::schema::TableMeta& meta = *plan.meta;
    for (const types::ColumnDef& c : meta.columns) {
        if (c.primary_key) refuse_txn_dml(plan, "PRIMARY KEY");
    }
    if (!meta.unique_indexes.empty()) refuse_txn_dml(plan, "UNIQUE index");
    if (!meta.secondary_indexes.empty()) refuse_txn_dml(plan, "secondary index");
    if (meta.hot_time_column) refuse_txn_dml(plan, "HOT table");
    if (meta.ttl) refuse_txn_dml(plan, "TTL table");
}

void refuse_if_pinned_by_other(const engine::EngineServices& engine, std::uint64_t txn,
                               std::string_view database, std::string_view table) {
    if (engine.txn_mutations()->pinned_by_other_txn(txn, database, table)) {
        throw DbError::resource_busy(fmt::format(
            "table '{}.{}' is being modified by another open transaction; retry after it commits or rolls back",
            database, table));
    }
}

std::uint64_t with_txn_dml_lock_scope(engine::EngineServices& engine, const DmlPlan& plan,
                                      std::string_view database, std::string_view table,
                                      const std::function<std::uint64_t()>& step) {
    std::uint64_t result = 0;
    const auto body = [&](const storage::batch_writer::HeldTableLocks& locks) {
        // A flush that claimed memtables before the locks has their rows in neither the memtables nor the
        // segments until it lands: the statement would miss them.
        engine.batch_writer()->wait_claimed_flushes(locks);
        result = step();
    };
    if (std::optional<std::vector<std::string>> partitions = partitions_to_lock(plan)) {
        engine.batch_writer()->with_partition_locks(database, table, std::move(*partitions), body);
    } else {
        engine.batch_writer()->with_table_locks(database, table, body);
    }
    return result;
}

bool change_events_wanted(const engine::EngineServices& engine, std::string_view database,
                          std::string_view table) {
    const auto& hub = engine.pubsub();
    return hub && hub->wants_changes(database, table);
}

fs::path txn_table_dir(const engine::EngineServices& engine, std::string_view database,
                       std::string_view table) {
    return storage::segment_manager::join_table_dir(engine.data_dir(), database, table);
}

// The active writers take no delete bitmap: their rows are sealed first, so that every row the statement
// may change sits in a sealed segment. With a target partition only that partition's writer.
void seal_active_segments(engine::EngineServices& engine, std::string_view database, std::string_view table,
                          const std::optional<std::string>& target) {
    storage::table_write::seal_active_segments(*engine.segment_manager(), database, table, target);
}

std::vector<fs::path> txn_candidate_segments(engine::EngineServices& engine, const DmlPlan& plan,
                                             const fs::path& table_dir) {
    const std::string_view database = plan.meta->database;
    const std::string_view table = plan.meta->name;
    // Rows an active writer still buffers are in no file a reader sees, and its segment takes no deferred
    // delete at COMMIT: sealing changes nothing anyone sees and leaves every row in a sealed segment.
    seal_active_segments(engine, database, table, plan.fixed_partition);
    if (!dml_delete::table_dir_present(engine, table_dir)) return {};
    std::vector<fs::path> segments = storage::segment::snapshot::list_segments(*engine.context(), table_dir);
    // A listed file outside the sealed scope (one without a partition key while a partition is targeted).
    for (const fs::path& path : segments) dml_delete::seal_if_active(engine, database, table, path);
    const parser::Expr* predicate = plan.predicate ? &*plan.predicate : nullptr;
    segments = dml_delete::prune_segments_by_partition(std::move(segments), predicate, plan.schema, plan);
    if (plan.column_ranges) {
        segments = dml_delete::prune_segments_by_cluster_key(engine, std::move(segments), plan.schema, plan,
                                                             *plan.column_ranges);
    }
    return segments;
}

std::uint64_t estimate_deferred_charge(const std::vector<DeferredMemtableDelete>& memtable_deletes,
                                       std::span<const SegmentDeleteEntry> segment_deletes) {
    std::uint64_t rows = 0;
    for (const DeferredMemtableDelete& d : memtable_deletes) rows = base::saturating_add(rows, d.positions.size());
    for (const SegmentDeleteEntry& s : segment_deletes) rows = base::saturating_add(rows, s.rows.size());
    return base::saturating_mul(rows, storage::memtable::kDeferredPositionBytes);
}

void record_deferred_deletes(engine::EngineServices& engine, std::uint64_t txn, std::string_view database,
                             std::string_view table,
                             const std::optional<std::vector<std::string>>& partitions,
                             std::span<const SegmentDeleteEntry> segment_deletes,
                             const std::vector<DeferredMemtableDelete>& memtable_deletes) {
    storage::memtable::TxnMutations& buffer = *engine.txn_mutations();
    std::size_t segments_done = 0;
    std::size_t memtables_done = 0;
    try {
        for (const SegmentDeleteEntry& s : segment_deletes) {
            buffer.record_segment_deletes(txn, database, table, partitions, s.path, s.bitmap, s.rows);
            ++segments_done;
        }
        for (const DeferredMemtableDelete& d : memtable_deletes) {
            buffer.record_memtable_deletes(txn, database, table, partitions, d.memtable, d.positions);
            ++memtables_done;
        }
    } catch (...) {
        txn_entry_forget(buffer, txn, database, table, segment_deletes.first(segments_done),
                         std::span<const DeferredMemtableDelete>(memtable_deletes).first(memtables_done));
        throw;
    }
}

void withdraw_deferred_deletes(engine::EngineServices& engine, std::uint64_t txn, std::string_view database,
                               std::string_view table, std::span<const SegmentDeleteEntry> segment_deletes,
                               const std::vector<DeferredMemtableDelete>& memtable_deletes) {
    txn_entry_forget(*engine.txn_mutations(), txn, database, table, segment_deletes, memtable_deletes);
}

}  // namespace korvel::sql::execution::txn_dml
