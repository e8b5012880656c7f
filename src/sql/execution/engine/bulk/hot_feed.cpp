// The resident-store side of the direct writes: the feed guard and the engine's steps around it.

#include "sql/execution/engine/bulk/hot_feed.h"

#include "base/log.h"
#include "sql/execution/engine/engine.h"
#include "storage/hot_store/keys.h"
#include "storage/hot_store/manager.h"
#include "storage/memtable/store.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::engine {

namespace hs = storage::hot_store;
namespace log = common::log;

namespace {
constexpr std::string_view kHotFeedTarget = "korvel::sql::execution::engine::bulk";
}  // namespace

namespace bulk {

HotFeedGuard::HotFeedGuard(Engine& engine, std::string database, std::string table)
    : engine_(&engine), database_(std::move(database)), table_(std::move(table)) {}

HotFeedGuard::HotFeedGuard(Engine& engine, std::string database, std::string table,
                           std::optional<hs::HotCoverage> snapshot, std::unique_ptr<hs::HotWriteGuard> write)
    : engine_(&engine),
      database_(std::move(database)),
      table_(std::move(table)),
      snapshot_(std::move(snapshot)),
      write_(std::move(write)) {}

HotFeedGuard::HotFeedGuard(HotFeedGuard&& other) noexcept
    : engine_(other.engine_),
      database_(std::move(other.database_)),
      table_(std::move(other.table_)),
      snapshot_(std::move(other.snapshot_)),
      write_(std::move(other.write_)),
      done_(other.done_) {
    other.done_ = true;
}

HotFeedGuard::~HotFeedGuard() {
    if (done_ || !write_) return;
    // The feed did not finish: whatever the store holds may lack rows that reached the segments.
    try {
        engine_->invalidate_hot_store(database_, table_);
    } catch (...) {
        log::error(kHotFeedTarget, "discarding the resident store failed",
                   {{"db", database_}, {"table", table_}});
    }
}

void HotFeedGuard::restore() {
    if (snapshot_ && write_) write_->restore_coverage(std::move(*snapshot_));
    done_ = true;
}

void HotFeedGuard::bump_generation() {
    if (write_) write_->bump_generation();
}

bool HotFeedGuard::generation_unchanged() const {
    return write_ && write_->generation_unchanged();
}

}  // namespace bulk

bulk::HotFeedGuard Engine::begin_hot_feed(std::string_view database, std::string_view table,
                                          const storage::catalog::schema::TableMeta& meta) {
    std::string db(database), name(table);
    if (!hs::hot_key_column(meta)) return bulk::HotFeedGuard(*this, std::move(db), std::move(name));
    auto write = std::make_unique<hs::HotWriteGuard>(*hot_store_, db, name);
    std::optional<hs::HotCoverage> snapshot;
    if (std::shared_ptr<hs::HotStore> store = hot_store_->get(db, name))
        snapshot = store->coverage_snapshot();
    write->clear_coverage();
    return bulk::HotFeedGuard(*this, std::move(db), std::move(name), std::move(snapshot), std::move(write));
}

void Engine::finish_hot_feed(bulk::HotFeedGuard& guard, bool table_was_empty) {
    if (!table_was_empty && !memtables()->is_partition_unmarked(guard.database(), guard.table(), "")) {
        const std::shared_ptr<hs::HotStore> store = hot_store_->get(guard.database(), guard.table());
        if (store && store->resident_rows() > 0) {
            guard.finish_uncovered();
            return;
        }
    }
    guard.restore();
}

void Engine::add_hot_rows(bulk::HotFeedGuard& guard) {
    guard.bump_generation();
}

void Engine::feed_hot_store_with_relief(const storage::catalog::schema::TableMeta& meta,
                                        const types::RecordBatch& batch, bulk::HotFeedGuard& ticket) {
    try {
        rebuild_hot_store(ticket, meta, batch);
        return;
    } catch (const DbError& e) {
        if (e.kind() != ErrorKind::ResourceBusy) throw;
    }
    relieve_hot_store_pressure(ticket.database(), ticket.table());
    rebuild_hot_store(ticket, meta, batch);
}

// Stand-in: the INSERT road builds the real rebuild, which also catches a stale store up from segments.
void Engine::rebuild_hot_store(bulk::HotFeedGuard& ticket, const storage::catalog::schema::TableMeta& meta,
                               const types::RecordBatch& batch) {
    if (batch.num_rows() == 0 || !ticket.generation_unchanged()) return;
    if (std::shared_ptr<hs::HotStore> store =
            hot_store_->get_or_create(ticket.database(), ticket.table(), meta)) {
        store->append_batch(batch);
    }
}

// Stand-in: the write foundations build the real relief, which keeps rows not yet in segments.
void Engine::relieve_hot_store_pressure(std::string_view database, std::string_view table) {
    const std::string db(database), name(table);
    const std::shared_ptr<hs::HotStore> store = hot_store_->get(db, name);
    if (!store) return;
    // Every resident row of a direct write's table reached its segments before the feed began.
    if (store->reclaim_prefix(store->resident_rows()) > 0) {
        memtables()->record_reclaimed(db, name);
        log::info(kHotFeedTarget, "hot store backpressure: reclaimed persisted prefix",
                  {{"db", db}, {"table", name}});
    }
}

// Stand-in: the write foundations mark only the partitions the batch touches.
void Engine::mark_bulk_partitions(std::string_view database, std::string_view table,
                                  const types::RecordBatch& batch) {
    if (batch.num_rows() == 0) return;
    memtables()->set_table_mark(std::string(database), std::string(table), batch.num_rows());
}

}  // namespace korvel::sql::execution::engine
