#pragma once
// Write sections: a caller's work (the body) run once, on the calling thread, while the section holds the
// table's mutation locks, which it takes and releases itself on every path.
//   - table-wide (`SegmentManager::with_table_mutation_lock`): the table lock in ticket order, the
//     table-wide writer flag, every partition lock ascending by key, no seal of the table in flight;
//   - single and listed partitions (`with_partition_lock`, `with_partitions_locked`): those partition
//     locks only, in ascending key order, each in ticket order;
//   - DDL attempts (`state::with_table_and_partition_locks`): one try at each lock, busy at once.
// A table removed from the registry meanwhile gives `Storage` "table '{}.{}' was removed while a write was
// waiting" and the body does not run. A `DbError` of a wait or of the body releases the locks clean; any
// other exception unwinding through a section poisons the mutation locks it held.
//
//   std::uint64_t n = manager.with_partition_lock(db, table, key, [&] { return append(batch); });
//   auto done = state::with_table_and_partition_locks(manager, db, table, [&] { drop_files(); });
//   if (!done) { /* busy: nothing ran, nothing held */ }

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::storage::segment_manager {

namespace detail {

// Holds what a table-wide section took, from its constructor until `finish` or the destructor.
// Not copyable; the calling thread only.
class TableSection {
  public:
    // Takes everything up to the body; on a `DbError` nothing is left held.
    TableSection(SegmentManager& manager, std::string_view database, std::string_view table);
    TableSection(const TableSection&) = delete;
    TableSection& operator=(const TableSection&) = delete;
    // Unfinished means a fault is unwinding: the guards go poisoned.
    ~TableSection();

    // Partition locks in the order taken, the flag, the slow-hold warning, the table lock.
    void finish() noexcept;

  private:
    enum class Release { Clean, Unwinding, Poisoned };
    void release(Release how) noexcept;

    std::shared_ptr<TableState> state_;
    std::string key_;
    std::chrono::seconds warn_;
    MutationGuard table_;
    std::chrono::steady_clock::time_point hold_start_;
    bool flag_ = false;
    std::vector<std::shared_ptr<PartitionLock>> locks_;
    std::vector<MutationGuard> partitions_;
};

// Holds the lock of a single-partition section (no heap use on the common path). Not copyable; the
// calling thread only.
class SinglePartitionSection {
  public:
    SinglePartitionSection(SegmentManager& manager, std::string_view database, std::string_view table,
                           std::string_view partition_key);
    SinglePartitionSection(const SinglePartitionSection&) = delete;
    SinglePartitionSection& operator=(const SinglePartitionSection&) = delete;
    ~SinglePartitionSection() { guard_.release_unwinding(); }

    void finish() noexcept { guard_.release(); }

  private:
    std::shared_ptr<TableState> state_;
    std::shared_ptr<PartitionLock> lock_;
    MutationGuard guard_;
};

// Holds the partition locks of a listed-partition section. Not copyable; the calling thread only.
class PartitionSection {
  public:
    // `keys` not empty; sorted and made unique here.
    PartitionSection(SegmentManager& manager, std::string_view database, std::string_view table,
                     std::vector<std::string> keys);
    PartitionSection(const PartitionSection&) = delete;
    PartitionSection& operator=(const PartitionSection&) = delete;
    ~PartitionSection();

    void finish() noexcept;

  private:
    std::shared_ptr<TableState> state_;
    std::string key_;
    std::vector<std::shared_ptr<PartitionLock>> locks_;
    std::vector<MutationGuard> guards_;
};

// One attempt at every lock a DDL statement needs, without tickets and without waiting. Not copyable; the
// calling thread only.
class TableLockAttempt {
  public:
    TableLockAttempt(SegmentManager& manager, std::string_view database, std::string_view table);
    TableLockAttempt(const TableLockAttempt&) = delete;
    TableLockAttempt& operator=(const TableLockAttempt&) = delete;
    ~TableLockAttempt();

    // False: some lock was busy or a seal is in flight; nothing is held.
    bool acquired() const { return acquired_; }
    void finish() noexcept;

  private:
    void release(bool poisoned) noexcept;

    std::shared_ptr<TableState> state_;
    MutationGuard table_;
    std::unique_lock<platform::RwLock> map_;
    std::vector<std::shared_ptr<PartitionLock>> locks_;
    std::vector<MutationGuard> partitions_;
    bool acquired_ = false;
};

// Runs the body inside a held section: finished on success and on a `DbError`; any other exception leaves
// the section to its destructor.
template <class Held, class F>
std::invoke_result_t<F&> run_held(Held& held, F& body) {
    using R = std::invoke_result_t<F&>;
    try {
        if constexpr (std::is_void_v<R>) {
            body();
            held.finish();
        } else {
            R result = body();
            held.finish();
            return result;
        }
    } catch (const DbError&) {
        held.finish();
        throw;
    }
}

}  // namespace detail

template <class F>
std::invoke_result_t<F&> SegmentManager::with_table_mutation_lock(std::string_view database,
                                                                  std::string_view table, F&& body) {
    detail::TableSection section(*this, database, table);
    return detail::run_held(section, body);
}

template <class F>
std::invoke_result_t<F&> SegmentManager::with_partition_lock(std::string_view database,
                                                             std::string_view table,
                                                             std::string_view partition_key, F&& body) {
    detail::SinglePartitionSection section(*this, database, table, partition_key);
    return detail::run_held(section, body);
}

template <class F>
std::invoke_result_t<F&> SegmentManager::with_partitions_locked(std::string_view database,
                                                                std::string_view table,
                                                                std::vector<std::string> partition_keys,
                                                                F&& body) {
    if (partition_keys.empty()) return body();
    detail::PartitionSection section(*this, database, table, std::move(partition_keys));
    return detail::run_held(section, body);
}

namespace state {

// The value of a work: its result, or `std::monostate` for a work that returns nothing.
template <class F>
using WorkValue =
    std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate, std::invoke_result_t<F&>>;

// One attempt: runs `work` with the table lock, the partition-lock map (for writing, for the whole work)
// and every partition lock held, or answers busy (none) at once with nothing run and nothing held. The
// work's `DbError` passes through; so does the removed-table `Storage` error.
template <class F>
std::optional<WorkValue<F>> with_table_and_partition_locks(SegmentManager& manager, std::string_view database,
                                                           std::string_view table, F&& work) {
    detail::TableLockAttempt attempt(manager, database, table);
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

}  // namespace korvel::storage::segment_manager
