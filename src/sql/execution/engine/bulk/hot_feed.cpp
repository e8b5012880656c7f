// The resident-store side of the direct writes: the engine's steps around the feed guard.

#include "sql/execution/services/hot_feed_guard.h"

#include <unordered_set>

#include "base/ascii.h"
#include "base/log.h"
#include "base/saturating.h"
#include "sql/execution/engine/engine.h"
#include "storage/hot_store/keys.h"
#include "storage/hot_store/manager.h"
#include "storage/memtable/memtable.h"
#include "storage/memtable/store.h"
#include "storage/partition/partition_function.h"
#include "storage/segment_manager/manager_core.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::engine {

namespace hs = storage::hot_store;
namespace log = common::log;

namespace {
constexpr std::string_view kHotFeedTarget = "korvel::sql::execution::engine::bulk";
}  // namespace

// Works in a fixed order: write guard, snapshot, clear. A table without a hot key column gets a
// guard with neither snapshot nor write guard, and its store is left alone. Otherwise the coverage
// found here travels in the returned guard until the feed ends.
bulk::HotFeedGuard bulk::BulkLoader::begin_hot_feed(std::string_view database, std::string_view table,
                                          const storage::catalog::schema::TableMeta& meta) {
    std::string db(database), name(table);
    if (!hs::hot_key_column(meta)) return bulk::HotFeedGuard(engine_, std::move(db), std::move(name));
    auto write = std::make_unique<hs::HotWriteGuard>(*hot_store_, db, name);
    std::optional<hs::HotCoverage> snapshot;
    if (std::shared_ptr<hs::HotStore> store = hot_store_->get(db, name))
        snapshot = store->coverage_snapshot();
    // Has to follow the snapshot: the other way round the guard would carry coverage that is
    // already cleared.
    write->clear_coverage();
    return bulk::HotFeedGuard(engine_, std::move(db), std::move(name), std::move(snapshot), std::move(write));
}

// Settles the coverage that begin_hot_feed took away. The feed ends uncovered only when three
// things hold together: the table had rows before, its "" partition is marked, and the store has
// resident rows. If one is missing, as with an absent or empty store, the guard restores.
void bulk::BulkLoader::finish_hot_feed(bulk::HotFeedGuard& guard, bool table_was_empty) {
    if (!table_was_empty && !memtables()->is_partition_unmarked(guard.database(), guard.table(), "")) {
        const std::shared_ptr<hs::HotStore> store = hot_store_->get(guard.database(), guard.table());
        if (store && store->resident_rows() > 0) {
            guard.finish_uncovered();
            return;
        }
    }
    guard.restore();
}

bool bulk::BulkLoader::feed_hot_store_with_relief(const storage::catalog::schema::TableMeta& meta,
                                        const types::RecordBatch& batch, bulk::HotFeedGuard& ticket) {
    try {
        rebuild_hot_store(ticket, meta, batch);
        return true;
    } catch (const DbError& e) {
        // Only ResourceBusy earns a second attempt; other kinds go straight to the caller without
        // any relief.
        if (e.kind() != ErrorKind::ResourceBusy) throw;
    }
    relieve_hot_store_pressure(ticket.database(), ticket.table());
    // The relief's reclaim moved the generation on; a concurrent invalidation instead leaves the table
    // stale, which the rebuild does not feed.
    ticket.bump_generation();
    // Runs outside the try block, so a second ResourceBusy reaches the caller instead of starting
    // another round.
    rebuild_hot_store(ticket, meta, batch);
    return false;
}

// Reclaims what is left of the resident rows after three deductions, then tries a flush. With 1000
// resident rows, 300 in memtables, 1 active writer and 199 rows in active segments, candidates are
// 699 and 500 rows are asked for. Returns whether a reclaim ran, whatever became of the flush.
bool bulk::BulkLoader::relieve_hot_store_pressure(std::string_view database, std::string_view table) {
    const std::string db(database), name(table);
    const std::shared_ptr<hs::HotStore> store = hot_store_->get(db, name);
    const std::uint64_t resident = store ? store->resident_rows() : 0;
    std::uint64_t unflushed = 0;
    for (const auto& m : memtables()->table_memtables(db, name)) unflushed = base::saturating_add(unflushed, m->row_count());
    // The counts come from separate calls and can disagree. Plain unsigned subtraction would wrap
    // to a huge number and reclaim rows that must stay, so the result stops at 0.
    const auto minus = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
    // Rows of open feeds may not have reached the store's order yet: they stay.
    const std::uint64_t candidates = minus(minus(resident, unflushed), hot_store_->active_writers(db, name));
    // Rows of unsealed segments may still be rewritten by their writer: they stay too.
    const std::uint64_t active = segments_->active_segment_rows(db, name);
    bool reclaimed = false;
    if (candidates > active) {
        const std::uint64_t dropped = hot_store_->reclaim(db, name, candidates - active);
        // After a reclaim the store lacks rows it used to hold, so a coverage claim must not
        // outlive it.
        hot_store_->clear_coverage(db, name);
        memtables()->record_reclaimed(db, name);
        log::warn(kHotFeedTarget, "hot store backpressure: reclaimed persisted prefix",
                  {{"db", db}, {"table", name}, {"dropped", dropped}});
        reclaimed = true;
    }
    try {
        // Tried even when nothing was reclaimed. A DbError is only logged, so the feed still gets
        // its retry.
        flush_table_buffers(db, name);
    } catch (const DbError& e) {
        log::warn(kHotFeedTarget, "hot store backpressure: checkpoint flush failed",
                  {{"db", db}, {"table", name}, {"error", e.display()}});
    }
    return reclaimed;
}

void bulk::BulkLoader::mark_bulk_partitions(std::string_view database, std::string_view table,
                                  const storage::catalog::schema::TableMeta& meta, const types::RecordBatch& batch) {
    const std::uint64_t rows = batch.num_rows();
    if (rows == 0 || !hs::hot_key_column(meta)) return;
    const std::string db(database), name(table);
    // An unpartitioned table is marked under the key "", the same key finish_hot_feed asks about.
    if (meta.partition_type == storage::catalog::schema::PartitionType::None) {
        memtables()->set_partition_mark(db, name, "", rows);
        return;
    }
    // Every partition the batch reached lacks the whole batch's rows in the store, as far as it knows.
    for (const std::string& key : batch_partition_keys(meta, batch)) memtables()->set_partition_mark(db, name, key, rows);
}

// Gives each distinct partition key of the batch once, in no particular order. The result is empty
// when the table has no partition function or the key column cannot be located in the batch.
std::vector<std::string> bulk::BulkLoader::batch_partition_keys(const storage::catalog::schema::TableMeta& meta,
                                                      const types::RecordBatch& batch) {
    using storage::catalog::schema::PartitionType;
    const std::optional<storage::partition_function::PartitionFunction> function =
        storage::partition_function::from_table(meta.partition_type, meta.partition_param);
    if (!function) return {};
    std::optional<std::size_t> position;
    // A stored index wins; the search by name, blind to ASCII case, runs only when the index is
    // negative.
    if (meta.partition_key_idx >= 0) {
        position = static_cast<std::size_t>(meta.partition_key_idx);
    } else {
        for (std::size_t i = 0; i < meta.columns.size(); ++i) {
            if (common::ascii_iequals(meta.columns[i].name, meta.partition_key)) {
                position = i;
                break;
            }
        }
    }
    // The position comes from the table's columns but is used on the batch, so the batch must have
    // its columns in table order. The bound check covers a batch with fewer columns.
    if (!position || *position >= batch.columns().size()) return {};
    const types::ColumnArray& column = batch.columns()[*position];
    const bool date_kind = meta.partition_type == PartitionType::Day || meta.partition_type == PartitionType::Year ||
                           meta.partition_type == PartitionType::Month;
    storage::partition_function::PartitionRouter router(*function, column);
    std::unordered_set<std::string> keys;
    for (std::size_t r = 0; r < column.len(); ++r) {
        if (column.is_null(r)) continue;
        const std::string_view key = router.key_for_row(r);
        // An empty key is dropped only for day, month and year partitioning; for other types it
        // counts as a partition key.
        if (date_kind && key.empty()) continue;
        keys.emplace(key);
    }
    return {keys.begin(), keys.end()};
}

}  // namespace korvel::sql::execution::engine
