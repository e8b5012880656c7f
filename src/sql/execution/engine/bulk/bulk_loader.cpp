// The loader's own state: its handles on the engine's stores and the bulk-import sessions, whose end
// flushes the tables they loaded.

#include "sql/execution/engine/bulk/bulk_loader.h"

#include <mutex>
#include <utility>

#include "base/log.h"
#include "base/saturating.h"
#include "base/scope_exit.h"
#include "sql/execution/engine/engine.h"
#include "storage/index/index_manager.h"

namespace korvel::sql::execution::engine {

namespace log = common::log;

namespace {
constexpr std::string_view kFlushTarget = "korvel::sql::execution::engine";
}  // namespace

bulk::BulkLoader::BulkLoader(Engine& engine, std::string replication_role)
    : engine_(engine),
      data_dir_(engine.data_dir()),
      ctx_(engine.context()),
      catalogs_(engine.catalogs()),
      segments_(engine.segment_manager()),
      pubsub_(engine.pubsub()),
      auto_increment_(engine.auto_increment()),
      index_manager_(engine.index_manager()),
      hot_store_(engine.hot_store()),
      replication_role_(std::move(replication_role)) {}

const platform::FileLayer& bulk::BulkLoader::files() const { return engine_.files(); }
const std::shared_ptr<storage::memtable::MemtableStore>& bulk::BulkLoader::memtables() const {
    return engine_.memtables();
}
bool bulk::BulkLoader::read_only() const { return engine_.read_only(); }
std::shared_ptr<const storage::catalog::schema::TableMeta> bulk::BulkLoader::table_meta(std::string_view database,
                                                                                        std::string_view table) const {
    return engine_.table_meta(database, table);
}
void bulk::BulkLoader::check_table_privilege(const Session& session, storage::catalog::auth::PermissionType permission,
                                             std::string_view database, std::string_view table) const {
    engine_.check_table_privilege(session, permission, database, table);
}
void bulk::BulkLoader::record_inserted_rows(std::string_view database, std::string_view table, std::int64_t delta,
                                            bool force_save, bool use_throttle) {
    engine_.record_inserted_rows(database, table, delta, force_save, use_throttle);
}
void bulk::BulkLoader::sync_auto_increment(std::string_view database, std::string_view table, bool save) {
    engine_.sync_auto_increment(database, table, save);
}
std::uint64_t bulk::BulkLoader::flush_table_buffers(std::string_view database, std::string_view table) {
    return engine_.flush_table_buffers(database, table);
}
void bulk::BulkLoader::save_catalog_locked(std::string_view database) { engine_.save_catalog_locked(database); }
void bulk::BulkLoader::invalidate_hot_store(std::string_view database, std::string_view table) {
    engine_.invalidate_hot_store(database, table);
}

void bulk::BulkLoader::start_bulk_import() {
    active_bulk_imports_.fetch_add(1);
    index_manager_->pause_compaction();
}

std::optional<std::uint64_t> bulk::BulkLoader::end_bulk_import() {
    std::uint64_t n = 0;
    {
        // The end and its owed resume are one step for the call that finishes: otherwise its resume could
        // be taken before this one is added, and this pause would stand until the next session ends.
        std::lock_guard lock(bulk_loaded_mu_);
        if (active_bulk_imports_.load() == 0) return std::nullopt;
        n = active_bulk_imports_.fetch_sub(1);
        owed_compaction_resumes_.fetch_add(1);
    }
    if (n > 1) return std::nullopt;
    return finish_bulk_import();
}

std::uint64_t bulk::BulkLoader::finish_bulk_import() {
    // Every ended session's pause is given back, also those of sessions that began and ended while an
    // earlier call flushed: resuming only when no session is open would leave their pauses standing.
    ScopeExit resume([this] {
        std::uint64_t owed = 0;
        {
            std::lock_guard lock(bulk_loaded_mu_);
            owed = owed_compaction_resumes_.exchange(0);
        }
        for (; owed > 0; --owed) {
            try {
                index_manager_->resume_compaction();
            } catch (...) {
                log::error(kFlushTarget, "resuming unique-index compaction after bulk import failed");
            }
        }
    });
    std::set<std::pair<std::string, std::string>> tables;
    {
        std::lock_guard lock(bulk_loaded_mu_);
        tables = bulk_loaded_tables_;
    }
    std::uint64_t total = 0;
    for (const auto& pair : tables) {
        const std::uint64_t rows = flush_table_buffers(pair.first, pair.second);
        {
            std::lock_guard lock(bulk_loaded_mu_);
            bulk_loaded_tables_.erase(pair);
        }
        total = base::saturating_add(total, rows);
    }
    return total;
}

}  // namespace korvel::sql::execution::engine
