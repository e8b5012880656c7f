/*
 * Holds the steps that DML statements in an explicit transaction share. Before matching, a
 * statement has its table checked for unsupported features, runs under the locks its plan asks
 * for, and is refused if another transaction has the table pinned. Candidate segments are sealed,
 * listed and pruned, in that order, so that the rows to be matched are in files that can take a
 * deferred delete. The last functions deal with those deletes: one estimates their memory charge,
 * one records them as a unit, and one withdraws them again.
 */
#include "sql/execution/txn_dml/txn_entry.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/saturating.h"
#include "sql/execution/dml_delete/row_matching.h"
#include "sql/execution/services/services.h"
#include "sql/execution/services/write_stores.h"
#include "sql/execution/txn_dml/update_view.h"
#include "storage/table_write/row_locator.h"
#include "storage/table_write/table_writer.h"
#include "storage/table_write/txn_writer.h"

namespace korvel::sql::execution::txn_dml {

namespace {

namespace table_write = storage::table_write;

// The reason goes in brackets, as in "(UNIQUE index)". Both names are read through plan.meta,
// which must therefore be set.
[[noreturn]] void refuse_txn_dml(const DmlPlan& plan, std::string_view reason) {
    throw DbError::sql(
        fmt::format("DML on table '{}.{}' inside an explicit transaction is not supported ({}); commit or roll back first",
                    plan.meta->database, plan.meta->name, reason));
}

}  // namespace

// The first obstacle found is the one reported, in the order written here: a table with both a
// primary key column and a TTL is refused for "PRIMARY KEY".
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

// The question is put through this transaction's own view of the table, so that its own earlier
// writes do not block it.
void refuse_if_pinned_by_other(const engine::EngineServices& engine, std::uint64_t txn,
                               std::string_view database, std::string_view table) {
    if (table_write::TxnTableWrites(engine::write_stores(engine), txn, database, table).pinned_by_other()) {
        throw DbError::resource_busy(fmt::format(
            "table '{}.{}' is being modified by another open transaction; retry after it commits or rolls back",
            database, table));
    }
}

// The step's count leaves the callback through a captured local. An exception from the step passes
// to the caller and no count is returned. The lock set is derived from the plan, so the step must
// not touch partitions outside it.
std::uint64_t with_txn_dml_lock_scope(engine::EngineServices& engine, const DmlPlan& plan,
                                      std::string_view database, std::string_view table,
                                      const std::function<std::uint64_t()>& step) {
    std::uint64_t result = 0;
    table_write::with_statement_locks(engine::write_stores(engine), database, table, partitions_to_lock(plan),
                                      [&] { result = step(); });
    return result;
}

// An engine without a hub has no listeners, so the answer is false and statements build no images.
bool change_events_wanted(const engine::EngineServices& engine, std::string_view database,
                          std::string_view table) {
    const auto& hub = engine.pubsub();
    return hub && hub->wants_changes(database, table);
}

fs::path txn_table_dir(const engine::EngineServices& engine, std::string_view database,
                       std::string_view table) {
    return table_write::table_directory(engine::write_stores(engine), database, table);
}

// The active writers take no delete bitmap: their rows are sealed first, so that every row the statement
// may change sits in a sealed segment. With a target partition only that partition's writer.
void seal_active_segments(engine::EngineServices& engine, std::string_view database, std::string_view table,
                          const std::optional<std::string>& target) {
    storage::table_write::seal_active_segments(*engine.segment_manager(), database, table, target);
}

// Sealing must come before listing, or rows still buffered at that moment would be missing from
// the files returned. The result may hold segments without a single matching row, as pruning works
// on whole files; the row test is left to the caller.
std::vector<fs::path> txn_candidate_segments(engine::EngineServices& engine, const DmlPlan& plan,
                                             const fs::path& table_dir) {
    const std::string_view database = plan.meta->database;
    const std::string_view table = plan.meta->name;
    // Rows an active writer still buffers are in no file a reader sees, and its segment takes no deferred
    // delete at COMMIT: sealing changes nothing anyone sees and leaves every row in a sealed segment.
    seal_active_segments(engine, database, table, plan.fixed_partition);
    // A table without a directory has no segments, which is an empty result and not an error.
    if (!dml_delete::table_dir_present(engine, table_dir)) return {};
    std::vector<fs::path> segments = table_write::list_table_segments(engine::write_stores(engine), table_dir);
    // A listed file outside the sealed scope (one without a partition key while a partition is targeted).
    for (const fs::path& path : segments) {
        table_write::seal_if_active(*engine.segment_manager(), database, table, path);
    }
    // Null when the statement has no WHERE clause. Otherwise it points into the plan, which
    // outlives this call.
    const parser::Expr* predicate = plan.predicate ? &*plan.predicate : nullptr;
    segments = dml_delete::prune_segments_by_partition(std::move(segments), predicate, plan.schema, plan);
    // Cluster key pruning needs ranges drawn from the WHERE clause. Without them the list stays as
    // partition pruning left it.
    if (plan.column_ranges) {
        segments = dml_delete::prune_segments_by_cluster_key(engine, std::move(segments), plan.schema, plan,
                                                             *plan.column_ranges);
    }
    return segments;
}

// The charge depends on the number of rows alone. Two memtables with 3 and 4 positions and a
// segment with 5 rows give 12, which is then turned into bytes. Saturating sums keep an enormous
// count from wrapping round to a small charge.
std::uint64_t estimate_deferred_charge(const std::vector<DeferredMemtableDelete>& memtable_deletes,
                                       std::span<const SegmentDeleteEntry> segment_deletes) {
    std::uint64_t rows = 0;
    for (const DeferredMemtableDelete& d : memtable_deletes) rows = base::saturating_add(rows, d.positions.size());
    for (const SegmentDeleteEntry& s : segment_deletes) rows = base::saturating_add(rows, s.rows.size());
    return table_write::deferred_charge_bytes(rows);
}

// Makes no charge itself, unlike the staged DELETE, which charges its stage before deferring
// anything. If an entry fails halfway, the stage is destroyed unkept and the entries before it go
// too.
void record_deferred_deletes(engine::EngineServices& engine, std::uint64_t txn, std::string_view database,
                             std::string_view table,
                             const std::optional<std::vector<std::string>>& partitions,
                             std::span<const SegmentDeleteEntry> segment_deletes,
                             const std::vector<DeferredMemtableDelete>& memtable_deletes) {
    const table_write::TxnTableWrites writes(engine::write_stores(engine), txn, database, table);
    // The stage takes back what it recorded unless every entry is in.
    table_write::TxnDeleteStage stage(writes, partitions);
    for (const SegmentDeleteEntry& s : segment_deletes) stage.defer_segment(s.path, s.bitmap, s.rows);
    for (const DeferredMemtableDelete& d : memtable_deletes) stage.defer_memtable(d.memtable, d.positions);
    stage.keep();
}

// The counterpart of record_deferred_deletes. It needs the same paths, memtables and rows that
// were recorded, because entries are named by them; the segment bitmap plays no part. No stage
// guards the loops, so a failure midway leaves the remaining entries recorded.
void withdraw_deferred_deletes(engine::EngineServices& engine, std::uint64_t txn, std::string_view database,
                               std::string_view table, std::span<const SegmentDeleteEntry> segment_deletes,
                               const std::vector<DeferredMemtableDelete>& memtable_deletes) {
    const table_write::TxnTableWrites writes(engine::write_stores(engine), txn, database, table);
    for (const SegmentDeleteEntry& s : segment_deletes) writes.forget_segment(s.path, s.rows);
    for (const DeferredMemtableDelete& d : memtable_deletes) writes.forget_memtable(d.memtable, d.positions);
}

}  // namespace korvel::sql::execution::txn_dml
