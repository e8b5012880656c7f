#pragma once
// What the statements that move or rewrite a table as a whole (DROP, TRUNCATE, RENAME TO, SET HOT, DROP and
// TRUNCATE PARTITION) share: the catalog-first loop over the table's mutation locks, the refusal of a table
// an open transaction still names, and the segment manager's per-table options given back after its state
// was dropped. Free functions on the statement's thread.
//
//   CatalogWriteLock write(engine.catalogs()->lock);
//   std::optional<fs::path> staged = run_table_lock_loop(engine, write, ddl_retry::kDropTableOperation, db,
//                                                        table, [&] { return resolve(); }, [&] { return step(); });

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/rw_lock.h"
#include "sql/execution/services/services.h"
#include "storage/segment_manager/ddl_retry.h"
#include "storage/segment_manager/write_sections.h"

namespace korvel::common {
class DbError;
}  // namespace korvel::common

namespace korvel::storage::catalog::schema {
struct TableMeta;
struct DatabaseCatalog;
}  // namespace korvel::storage::catalog::schema

namespace korvel::sql::execution::ddl {
class TablePlace;
enum class TombstoneKind;
}  // namespace korvel::sql::execution::ddl

namespace korvel::sql::execution::ddl::table {

inline constexpr std::string_view kTableDdlTarget = "korvel::sql::execution::ddl::table";

using CatalogWriteLock = std::unique_lock<platform::RwLock>;

// `ResourceBusy` "table '{}.{}' is pinned by an open transaction; retry after it commits or rolls back"
// while a transaction holds deferred deletes of the table or owns one of its live memtables: its COMMIT
// would apply them to whatever then carries the name. Run under the table's locks.
void refuse_pinned_table(engine::EngineServices& engine, std::string_view database, std::string_view table);

// The compression override and the partitioned flag of `meta`, for a table whose segment-manager state
// was just dropped (TRUNCATE) or which appears under a new name (RENAME).
void restore_table_storage_options(engine::EngineServices& engine, std::string_view database,
                                   std::string_view table, const storage::catalog::schema::TableMeta& meta);

// Drops the cached readers of the table's segments before any lock is taken: closing thousands of them
// would otherwise lengthen the time the catalogs stay locked. The locked step drops what came back since.
void evict_table_readers_early(engine::EngineServices& engine, const std::filesystem::path& table_dir);

// Saves the database's catalog first, so the file holds what the journal will (a throttled row count
// would otherwise look like a committed change to the next start), then writes the table's record as it
// stands into the journal of `entry` and returns that record. Under the catalog write lock.
std::shared_ptr<const storage::catalog::schema::TableMeta> journal_table_before(
    engine::EngineServices& engine, storage::catalog::schema::DatabaseCatalog& catalog,
    const ddl::TablePlace& place, ddl::TombstoneKind kind, const std::filesystem::path& entry,
    const std::string& database, const std::string& table);

// Saves the catalog after `table`'s record was changed in it. When the save fails the record is `before`
// again and `undo_files` (when given) puts the staged files back; it may throw an error of its own in
// place of the save's.
void save_table_change(engine::EngineServices& engine, storage::catalog::schema::DatabaseCatalog& catalog,
                       const std::string& table,
                       std::shared_ptr<const storage::catalog::schema::TableMeta> before,
                       const std::function<void(const common::DbError&)>& undo_files = {});

// Removes the key and unique-index files of the table's unique indexes as `meta` lists them.
void remove_unique_index_files(engine::EngineServices& engine, std::string_view database,
                               std::string_view table, const storage::catalog::schema::TableMeta& meta);

// The loop: with `write` held, `resolve()` (again at every attempt, since the catalog lock was let go in
// between; false ends the loop with none, nothing locked), then `step()` under the table's mutation and
// partition locks. Busy attempts let the catalog lock go for 50 ms, warning "{operation}: table mutation
// lock busy; retrying without the catalog lock"; after 1200 the locks are waited for. `write` is held on
// return; errors of `resolve`, the locks and `step` pass through.
template <class Resolve, class Step>
auto run_table_lock_loop(engine::EngineServices& engine, CatalogWriteLock& write, std::string_view operation,
                         const std::string& database, const std::string& table, Resolve&& resolve,
                         Step&& step) -> std::optional<decltype(step())> {
    using Value = decltype(step());
    storage::segment_manager::SegmentManager& manager = *engine.segment_manager();
    const storage::segment_manager::ddl_retry::CatalogLock lock{[&] { write.unlock(); }, [&] { write.lock(); }, {}};
    return storage::segment_manager::ddl_retry::run(
        storage::segment_manager::ddl_retry::table_busy_warning(operation, database, table), lock,
        [&]() -> std::optional<std::optional<Value>> {
            if (!resolve()) return std::optional<std::optional<Value>>(std::in_place, std::nullopt);
            std::optional<Value> done =
                storage::segment_manager::state::with_table_and_partition_locks(manager, database, table, step);
            if (!done) return std::nullopt;
            return std::optional<std::optional<Value>>(std::in_place, std::move(*done));
        },
        [&]() -> std::optional<Value> {
            if (!resolve()) return std::nullopt;
            return manager.with_table_mutation_lock(database, table, step);
        });
}

}  // namespace korvel::sql::execution::ddl::table
