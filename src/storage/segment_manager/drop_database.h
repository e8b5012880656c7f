#pragma once
// DROP DATABASE under the catalog write lock: the locks of every table of a database taken at once, in one
// attempt (`state::with_database_tables_locked`, busy at once, in the manner of the DDL attempts) or waiting
// (`SegmentManager::with_database_tables_locked`, after many busy attempts; see ddl_retry.h), and the removal
// work run under them (`database_auth::drop_database_locked`). Tables are locked in ascending byte order
// of their keys "<database>:<table>", a table named twice once; within a table as every table-wide writer.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/segment_manager/write_sections.h"

namespace korvel::storage::segment_manager {

namespace detail {

// The states of the listed tables, by ascending key, without repeats.
struct DatabaseTables {
    std::vector<std::string> keys;
    std::vector<std::shared_ptr<TableState>> states;
};
DatabaseTables collect_database_tables(SegmentManager& manager, std::string_view database,
                                       std::span<const std::string> tables);

// One attempt at the table locks, partition-lock maps (kept for writing until the end) and partition locks
// of every table, busy when any is held or a seal is in flight. Not copyable; the calling thread only.
class DatabaseLockAttempt {
  public:
    DatabaseLockAttempt(SegmentManager& manager, std::string_view database, std::span<const std::string> tables);
    DatabaseLockAttempt(const DatabaseLockAttempt&) = delete;
    DatabaseLockAttempt& operator=(const DatabaseLockAttempt&) = delete;
    ~DatabaseLockAttempt();

    bool acquired() const { return acquired_; }
    void finish() noexcept { release(false); }

  private:
    // Partition locks, then maps, then table locks.
    void release(bool poisoned) noexcept;

    DatabaseTables tables_;
    std::vector<MutationGuard> table_guards_;
    std::vector<std::unique_lock<platform::RwLock>> maps_;
    std::vector<std::shared_ptr<PartitionLock>> locks_;
    std::vector<MutationGuard> partitions_;
    bool acquired_ = false;
};

// The waiting form: table locks in ticket order, the table-wide writer flags, every partition lock, no seal
// in flight. On a `DbError` nothing is left held and no flag up. Not copyable; the calling thread only.
class DatabaseSection {
  public:
    DatabaseSection(SegmentManager& manager, std::string_view database, std::span<const std::string> tables);
    DatabaseSection(const DatabaseSection&) = delete;
    DatabaseSection& operator=(const DatabaseSection&) = delete;
    ~DatabaseSection();

    void finish() noexcept { release(Release::Clean); }

  private:
    enum class Release { Clean, Unwinding, Poisoned };
    void release(Release how) noexcept;

    DatabaseTables tables_;
    std::vector<MutationGuard> table_guards_;
    bool flags_ = false;
    std::vector<std::shared_ptr<PartitionLock>> locks_;
    std::vector<MutationGuard> partitions_;
};

}  // namespace detail

template <class F>
std::invoke_result_t<F&> SegmentManager::with_database_tables_locked(std::string_view database,
                                                                     std::span<const std::string> tables,
                                                                     F&& work) {
    detail::DatabaseSection section(*this, database, tables);
    return detail::run_held(section, work);
}

namespace state {

// None: busy, nothing run and nothing held. Neither the removed flag nor the table-wide flag is looked at.
template <class F>
std::optional<WorkValue<F>> with_database_tables_locked(SegmentManager& manager, std::string_view database,
                                                        std::span<const std::string> tables, F&& work) {
    detail::DatabaseLockAttempt attempt(manager, database, tables);
    if (!attempt.acquired()) return std::nullopt;
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            work();
            attempt.finish();
            return std::optional<std::monostate>(std::in_place);
        } else {
            std::optional<WorkValue<F>> out(work());
            attempt.finish();
            return out;
        }
    } catch (const DbError&) {
        attempt.finish();
        throw;
    }
}

}  // namespace state

// ---- the removal work

// What the removal calls beyond the manager: the batch writer's tail drains and the engine's catalog map,
// which the caller holds for writing. Implemented by the engine; any thread.
class DropDatabaseServices {
  public:
    virtual ~DropDatabaseServices() = default;
    // Waits until every durable-tail append of the table is acknowledged; the committer's error unchanged.
    virtual void drain_table_tail(std::string_view database, std::string_view table) = 0;
    // Drains again and removes the table's memtables; a failed drain is logged and leaves them. Never fails.
    virtual void drain_tail_before_clear(std::string_view database, std::string_view table) = 0;
    // Removes the database's entry from the catalog map. Never fails.
    virtual void remove_catalog_entry(std::string_view database) = 0;
};

struct DropDatabaseInputs {
    std::string database;
    std::vector<std::string> tables;  // as the caller read them from the catalog, catalog order
    fs::path database_dir;            // <data>/<database>
    fs::path catalog_file;            // <data>/meta/catalogs/<database>.json
    std::vector<std::string> catalog_tables;  // the catalog's table entries, by name

    // The paths for `database` under the manager's data directory.
    static DropDatabaseInputs for_database(const SegmentManager& manager, std::string database,
                                           std::vector<std::string> tables);
};

// The crash point reached right after the database directory moved to the staging area.
inline constexpr std::string_view kDropDatabaseStagedStep = "drop_database.after_stage";
// The crash point reached right after the catalog file's removal, the drop's commit point, was synced.
inline constexpr std::string_view kDropDatabaseCommittedStep = "drop_database.after_catalog_removal";

namespace database_auth {

// Run with every table of the database locked: drains each table's tail, drops cached readers below the
// database directory, moves the directory to "<data>/.korvel-drop-databases/<database>", deletes the catalog
// file (putting the directory back when that fails), removes the catalog entry, discards the tables' active
// segments unsealed, unregisters the tables and clears their memtables. Returns the staged directory, none
// without one. Errors: the drain's unchanged; `Storage` "failed to stage database '{}' for DROP: {}" (also
// for a name that is not one plain directory name, before anything is touched); the catalog file's `Io`
// error; `Storage` "failed to remove catalog for database '{}': {}; additionally failed to restore '{}': {}";
// after the commit, `Storage` "database '{}' was removed from the catalog, but syncing '{}' failed: {}" once
// the rest of the drop is done. The staged move and the catalog file's removal are synced before it returns.
// Buffered rows are discarded only once the catalog file is gone, so a failed drop keeps them.
std::optional<fs::path> drop_database_locked(SegmentManager& manager, DropDatabaseServices& services,
                                             const DropDatabaseInputs& inputs);

}  // namespace database_auth

}  // namespace korvel::storage::segment_manager
