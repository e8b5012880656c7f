/*
 * Locks all the listed tables of a database, in one non-blocking attempt or by waiting, and
 * removes the database while those locks are held. Both forms start from the same sorted key list
 * and go from table locks to partition locks, then make sure that no seal is in flight. The
 * removal moves the directory aside, deletes the catalog file and only then clears the state in
 * memory. A failure before the catalog file is gone ends the drop, with an attempt to put a moved
 * directory back; a later failed sync is held back until the cleanup is done.
 */
#include "storage/segment_manager/drop_database.h"

#include <algorithm>

#include <fmt/format.h>

#include "storage/catalog/drop_files.h"

namespace korvel::storage::segment_manager {

namespace detail {

namespace {

[[noreturn]] void drop_database_poisoned(std::string_view lock) {
    throw InternalFault(fmt::format("{} poisoned: {}", lock, kPoisonedLockText));
}

void drop_database_release_guards(std::vector<MutationGuard>& guards, bool poisoned) noexcept {
    for (MutationGuard& g : guards) {
        if (poisoned) {
            g.release_poisoned();
        } else {
            g.release();
        }
    }
    guards.clear();
}

}  // namespace

// One shared order keeps two callers with overlapping tables from each holding a lock the other
// wants. Tables {"b", "a", "b"} of "db" become the keys db:a and db:b; the repeat must go, or the
// second try at the same mutex would meet the caller's own lock. `states[i]` belongs to `keys[i]`.
DatabaseTables collect_database_tables(SegmentManager& manager, std::string_view database,
                                       std::span<const std::string> tables) {
    DatabaseTables out;
    out.keys.reserve(tables.size());
    for (const std::string& t : tables) out.keys.push_back(SegmentManager::table_key(database, t));
    std::sort(out.keys.begin(), out.keys.end());
    out.keys.erase(std::unique(out.keys.begin(), out.keys.end()), out.keys.end());
    out.states.reserve(out.keys.size());
    for (const std::string& key : out.keys) out.states.push_back(manager.table_state(key));
    return out;
}

// ---- attempting form

DatabaseLockAttempt::DatabaseLockAttempt(SegmentManager& manager, std::string_view database,
                                         std::span<const std::string> tables)
    : tables_(collect_database_tables(manager, database, tables)) {
    const std::size_t n = tables_.states.size();
    // Room is set aside before the first lock, so recording a table guard or a map lock does not
    // have to allocate while the lock is held but not yet recorded.
    table_guards_.reserve(n);
    maps_.reserve(n);
    std::vector<PartitionSnapshot> partitions(n);
    try {
        for (std::size_t i = 0; i < n; ++i) {
            TableState& state = *tables_.states[i];
            MutationMutex& m = state.table_mutex();
            if (!m.try_lock()) {
                release(false);
                return;
            }
            table_guards_.emplace_back(m);
            // Tested after the guard is recorded, so that the catch blocks below give this lock
            // back too.
            if (m.poisoned()) drop_database_poisoned("table mutation lock");
            std::unique_lock map(state.partition_map_lock(), std::try_to_lock);
            if (!map.owns_lock()) {
                release(false);
                return;
            }
            maps_.push_back(std::move(map));
            // The snapshot is taken under the exclusive map lock, which stays held in `maps_`, so
            // nobody else who needs that lock can change the map before the work ends.
            partitions[i] = state.sorted_partition_locks();
        }
        for (PartitionSnapshot& snapshot : partitions) {
            for (std::shared_ptr<PartitionLock>& lock : snapshot.locks) {
                MutationMutex& m = lock->mutex();
                if (!m.try_lock()) {
                    release(false);
                    return;
                }
                partitions_.emplace_back(m);
                // `locks_` takes over the ownership, which keeps the mutex alive for as long as
                // its guard; `m` stays valid because the lock object itself does not move.
                locks_.push_back(std::move(lock));
                if (m.poisoned()) drop_database_poisoned("partition mutation lock");
            }
        }
        // Looked at last, with every lock held. A seal still running makes the whole attempt busy
        // instead of being waited for.
        for (const std::shared_ptr<TableState>& state : tables_.states) {
            if (state->has_inflight_seals()) {
                release(false);
                return;
            }
        }
    } catch (const DbError&) {
        // A constructor that throws gets no destructor call, so both handlers release here. A
        // `DbError` counts as an ordinary failure and leaves the locks usable; anything else marks
        // them poisoned.
        release(false);
        throw;
    } catch (...) {
        release(true);
        throw;
    }
    acquired_ = true;
}

// Finds nothing to do after `finish()` or a busy attempt, since `release` empties the vectors. It
// matters when the work leaves with something other than a `DbError`: the guards are then let go
// in their unwinding form, in the same order as in `release`.
DatabaseLockAttempt::~DatabaseLockAttempt() {
    for (MutationGuard& g : partitions_) g.release_unwinding();
    partitions_.clear();
    for (auto& map : maps_) {
        if (map.owns_lock()) map.unlock();
    }
    for (MutationGuard& g : table_guards_) g.release_unwinding();
}

// Guards go before `locks_`, which owns the mutexes they refer to; the table mutexes live on in
// `tables_`. Emptying each vector makes a second call harmless.
void DatabaseLockAttempt::release(bool poisoned) noexcept {
    drop_database_release_guards(partitions_, poisoned);
    locks_.clear();
    for (auto& map : maps_) {
        if (map.owns_lock()) map.unlock();
    }
    maps_.clear();
    drop_database_release_guards(table_guards_, poisoned);
}

// ---- waiting form

DatabaseSection::DatabaseSection(SegmentManager& manager, std::string_view database,
                                 std::span<const std::string> tables)
    : tables_(collect_database_tables(manager, database, tables)) {
    const LockLimits& limits = manager.lock_limits();
    const std::size_t n = tables_.states.size();
    try {
        table_guards_.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Each guard is stored as soon as it is taken, so a failure at the third table still
            // gives back the first two.
            table_guards_.push_back(tables_.states[i]->lock_table_mutation(tables_.keys[i], limits));
        }
        // Raised only once all table locks are held; `flags_` tells `release` that there are flags
        // to lower.
        for (const std::shared_ptr<TableState>& state : tables_.states) state->set_table_writer_active(true);
        flags_ = true;
        std::vector<PartitionSnapshot> partitions(n);
        {
            // The map locks are held together only while the snapshots are taken and end with this
            // block. Unlike the attempt, this form may wait long for a partition lock, and the
            // maps should not be blocked meanwhile.
            std::vector<std::unique_lock<platform::RwLock>> maps;
            maps.reserve(n);
            for (std::size_t i = 0; i < n; ++i) {
                maps.emplace_back(tables_.states[i]->partition_map_lock());
                partitions[i] = tables_.states[i]->sorted_partition_locks();
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            PartitionSnapshot& snapshot = partitions[i];
            for (std::size_t p = 0; p < snapshot.locks.size(); ++p) {
                // The limit is handed to each wait anew, so it does not bound the time for the
                // whole database.
                partitions_.push_back(
                    snapshot.locks[p]->lock_for_table_writer(tables_.keys[i], snapshot.keys[p], limits.timeout));
                locks_.push_back(std::move(snapshot.locks[p]));
            }
        }
        for (const std::shared_ptr<TableState>& state : tables_.states) state->wait_inflight_seals(limits.timeout);
    } catch (const DbError&) {
        release(Release::Clean);
        throw;
    } catch (...) {
        release(Release::Poisoned);
        throw;
    }
}

DatabaseSection::~DatabaseSection() {
    release(Release::Unwinding);
}

// The flags come down while the table locks are still held; lowered later, they could wipe out the
// flag of the next table-wide writer. A second call, as from the destructor after `finish()`,
// finds empty vectors and `flags_` false.
void DatabaseSection::release(Release how) noexcept {
    const auto give_back = [how](MutationGuard& g) {
        switch (how) {
            case Release::Clean:
                g.release();
                break;
            case Release::Unwinding:
                g.release_unwinding();
                break;
            case Release::Poisoned:
                g.release_poisoned();
                break;
        }
    };
    for (MutationGuard& g : partitions_) give_back(g);
    partitions_.clear();
    locks_.clear();
    if (flags_) {
        for (const std::shared_ptr<TableState>& state : tables_.states) state->set_table_writer_active(false);
        flags_ = false;
    }
    for (MutationGuard& g : table_guards_) give_back(g);
    table_guards_.clear();
}

}  // namespace detail

// ---- the removal work

DropDatabaseInputs DropDatabaseInputs::for_database(const SegmentManager& manager, std::string database,
                                                    std::vector<std::string> tables) {
    DropDatabaseInputs in;
    in.database_dir = manager.data_dir() / fs::path(database);
    in.catalog_file = manager.data_dir() / "meta" / "catalogs" / fs::path(database + ".json");
    // `database` and `tables` are moved from only after their last other use: the paths and the
    // copy for `catalog_tables` must come first.
    in.database = std::move(database);
    in.catalog_tables = tables;
    in.tables = std::move(tables);
    return in;
}

namespace database_auth {

namespace {

DbError drop_database_stage_error(std::string_view database, std::string_view why) {
    return DbError::storage(fmt::format("failed to stage database '{}' for DROP: {}", database, why));
}

// Forgets the table's active segments unsealed; their writers close their files after the map is let go.
void drop_database_discard_active(SegmentManager& manager, std::string_view database, std::string_view table) {
    std::shared_ptr<TableState> state = manager.table_state(SegmentManager::table_key(database, table));
    ActiveWriterMap dropped;
    {
        TableState::LockedWriters w = state->lock_active_writers();
        dropped.swap(w.writers);
    }
}

}  // namespace

std::optional<fs::path> drop_database_locked(SegmentManager& manager, DropDatabaseServices& services,
                                             const DropDatabaseInputs& in) {
    // The name becomes paths; one that is not a single plain directory name could reach outside.
    if (!catalog::is_valid_identifier(catalog::IdentifierKind::Database, in.database)) {
        throw drop_database_stage_error(in.database, "invalid database name");
    }
    const platform::FileLayer& files = manager.ctx().files();
    // Drains come before any file is touched, so a drain error leaves the directory and the
    // catalog file as they were.
    for (const std::string& table : in.tables) services.drain_table_tail(in.database, table);
    manager.invalidate_table_caches(in.database_dir);

    std::optional<fs::path> staged;
    try {
        staged = catalog::stage_database_drop(files, manager.data_dir(), in.database);
    } catch (const DbError& e) {
        throw drop_database_stage_error(in.database, e.message());
    }
    if (staged) files.crash_point(kDropDatabaseStagedStep);

    try {
        catalog::remove_file_with_retry(files, in.catalog_file);
    } catch (const DbError& e) {
        // Without a staged directory there is nothing to put back, and the removal error goes out
        // as it is.
        if (!staged) throw;
        try {
            files.rename(*staged, in.database_dir);
            // The rename changed two directories, the one that regained the entry and the one that
            // lost it, so both are synced.
            files.sync_directory(manager.data_dir());
            files.sync_directory(staged->parent_path());
        } catch (const DbError& r) {
            throw DbError::storage(fmt::format(
                "failed to remove catalog for database '{}': {}; additionally failed to restore '{}': {}",
                in.database, e.message(), staged->string(), r.message()));
        }
        throw;
    }
    // The commit point is the catalog file's removal; it counts once its directory says so. The drop goes on
    // without it (the file is gone either way) and reports it at the end.
    std::optional<DbError> unsynced;
    try {
        files.sync_directory(in.catalog_file.parent_path());
    } catch (const DbError& e) {
        unsynced = e;
    }
    files.crash_point(kDropDatabaseCommittedStep);

    services.remove_catalog_entry(in.database);
    // Comes before the states are unregistered, because the discard looks each state up through
    // the manager.
    for (const std::string& table : in.tables) drop_database_discard_active(manager, in.database, table);
    manager.remove_database_states(in.database);
    // A scan may have cached a reader of these paths since the first sweep; a database created later under
    // the same name must not meet it.
    manager.invalidate_table_caches(in.database_dir);
    for (const std::string& table : in.catalog_tables) {
        // Caught for each table separately, so one failed drain does not keep the remaining tables
        // from being cleared.
        try {
            services.drain_tail_before_clear(in.database, table);
        } catch (const DbError&) {
            // Its outcome does not change the drop, which is done.
        }
    }
    // Thrown last, so that memory already agrees with the deleted catalog file. The caller then
    // gets this error in place of the staged path.
    if (unsynced) {
        throw DbError::storage(fmt::format("database '{}' was removed from the catalog, but syncing '{}' failed: {}",
                                           in.database, in.catalog_file.parent_path().string(), unsynced->message()));
    }
    return staged;
}

}  // namespace database_auth

}  // namespace korvel::storage::segment_manager
