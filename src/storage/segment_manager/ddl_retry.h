#pragma once
// The retry loop of the DDL statements that hold the catalog write lock and only try a table's (or a
// database's) mutation locks: while an attempt answers busy, let the catalog lock go for 50 ms and try
// again, warning on the first busy attempt and every 200th; after 1200 busy attempts wait for the locks
// instead, still under the catalog lock (each wait bounded by the mutation-lock limit). The caller passes
// the release and retake of its catalog lock. Runs on the statement's thread.
//
//   auto staged = ddl_retry::run(
//       {"drop database: mutation locks busy; retrying without the catalog lock", db, std::nullopt}, lock,
//       [&] { return state::with_database_tables_locked(m, db, read_tables(), work); },
//       [&] { return m.with_database_tables_locked(db, read_tables(), work); });

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace korvel::storage::segment_manager::ddl_retry {

inline constexpr std::uint64_t kBusyAttemptsBeforeWaiting = 1200;
inline constexpr std::uint64_t kWarnEveryBusyAttempts = 200;
inline constexpr std::chrono::milliseconds kCatalogLockPause{50};

// The caller's catalog write lock, as the loop lets go of it and takes it back.
struct CatalogLock {
    std::function<void()> release;
    std::function<void()> retake;
    std::function<void(std::chrono::milliseconds)> sleep;  // empty: sleep the thread
};

// The table statements' names in their busy warning.
inline constexpr std::string_view kDropTableOperation = "drop table";
inline constexpr std::string_view kTruncateTableOperation = "truncate table";
inline constexpr std::string_view kRenameTableOperation = "rename table";
inline constexpr std::string_view kSetHotOperation = "set hot";
inline constexpr std::string_view kPartitionChangeOperation = "partition change";

// The busy warning: its message names the statement; `table` is absent for a whole database.
struct BusyWarning {
    std::string message;
    std::string db;
    std::optional<std::string> table;
};

// "{operation}: table mutation lock busy; retrying without the catalog lock" for the table.
BusyWarning table_busy_warning(std::string_view operation, std::string db, std::string table);

// Emits the warn event with the fields `db`, `table` (when given) and `lock_attempts` when `busy_attempts`
// is 1 or a multiple of 200; nothing otherwise.
void warn_busy(const BusyWarning& warning, std::uint64_t busy_attempts);

// `attempt` resolves what the statement needs under the (re)taken catalog lock and tries the table's locks
// (`state::with_table_and_partition_locks`): an optional value, none for busy with nothing held. `wait`
// resolves again and waits for them (`SegmentManager::with_table_mutation_lock`). Errors of either pass
// through unchanged; the caller's lock is held on every exit.
template <class Attempt, class Wait>
auto run(const BusyWarning& warning, const CatalogLock& lock, Attempt&& attempt, Wait&& wait) -> decltype(wait()) {
    for (std::uint64_t busy = 0; busy < kBusyAttemptsBeforeWaiting;) {
        auto outcome = attempt();
        if (outcome) return std::move(*outcome);
        ++busy;
        warn_busy(warning, busy);
        lock.release();
        if (lock.sleep) {
            lock.sleep(kCatalogLockPause);
        } else {
            std::this_thread::sleep_for(kCatalogLockPause);
        }
        lock.retake();
    }
    return wait();
}

}  // namespace korvel::storage::segment_manager::ddl_retry
