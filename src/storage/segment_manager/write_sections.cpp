/*
 * Takes and gives back the mutation locks of one table around a piece of work: table-wide, for one
 * partition, for a list of partitions, or as a DDL attempt that tries each lock once. The
 * constructors do the locking and either succeed, throw, or (DDL) report busy with nothing left
 * held. The caller then runs its work and calls finish; a destructor reached without finish
 * releases the guards as unwinding. The removed check comes after the locks are held, so work does
 * not start on a table dropped during the wait.
 */
#include "storage/segment_manager/write_sections.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"

namespace korvel::storage::segment_manager::detail {

namespace log = common::log;

namespace {

constexpr std::string_view kWriteSectionsTarget = "korvel::storage::segment_manager::write_sections";
using Clock = std::chrono::steady_clock;

DbError removed_error(std::string_view database, std::string_view table) {
    return DbError::storage(
        fmt::format("table '{}.{}' was removed while a write was waiting", database, table));
}

// Clearing the vector makes a second pass harmless: a destructor that runs after finish loops over
// nothing.
void release_all(std::vector<MutationGuard>& guards, bool poisoned) noexcept {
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

// ---- table-wide

TableSection::TableSection(SegmentManager& manager, std::string_view database, std::string_view table)
    : state_(manager.table_state(SegmentManager::table_key(database, table))),
      key_(SegmentManager::table_key(database, table)),
      warn_(manager.lock_limits().warn) {
    const LockLimits& limits = manager.lock_limits();
    // Taken before the try block: if this wait throws, there is no flag or partition lock to undo
    // yet.
    table_ = state_->lock_table_mutation(key_, limits);
    // The clock starts once the lock is granted, so time spent waiting for it does not count
    // towards the slow-hold warning.
    hold_start_ = Clock::now();
    state_->set_table_writer_active(true);
    flag_ = true;
    try {
        PartitionSnapshot snapshot;
        {
            std::unique_lock map(state_->partition_map_lock());
            // The map lock covers just this copy. The waits on the partition locks below can be
            // long, and they run with the map free.
            snapshot = state_->sorted_partition_locks();
        }
        locks_ = std::move(snapshot.locks);
        partitions_.reserve(locks_.size());
        for (std::size_t i = 0; i < locks_.size(); ++i) {
            partitions_.push_back(locks_[i]->lock_for_table_writer(key_, snapshot.keys[i], limits.timeout));
        }
        state_->wait_inflight_seals(limits.timeout);
        // Checked last, because the table may have been removed during one of the waits above.
        if (state_->removed()) throw removed_error(database, table);
    } catch (const DbError&) {
        // A constructor that throws gets no destructor call, so what was taken so far has to be
        // given back here.
        release(Release::Clean);
        throw;
    } catch (...) {
        release(Release::Poisoned);
        throw;
    }
}

TableSection::~TableSection() {
    release(Release::Unwinding);
}

void TableSection::finish() noexcept {
    release(Release::Clean);
}

void TableSection::release(Release how) noexcept {
    // The table guard tells whether the section still holds anything, so the destructor stops here
    // after finish.
    if (!table_.holds()) return;
    for (MutationGuard& g : partitions_) {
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
    }
    partitions_.clear();
    locks_.clear();
    if (flag_) {
        // Lowered while the table lock is still held; otherwise this could clear the flag that the
        // next table-wide writer has just raised.
        state_->set_table_writer_active(false);
        flag_ = false;
    }
    const auto held = Clock::now() - hold_start_;
    if (held >= warn_) {
        try {
            log::warn(kWriteSectionsTarget, "table mutation lock held for a long critical section",
                      {{"table", key_}, {"hold_ms", whole_millis(held)}});
        } catch (...) {
            // A failed warning must not keep the table locked.
        }
    }
    switch (how) {
        case Release::Clean:
            table_.release();
            break;
        case Release::Unwinding:
            table_.release_unwinding();
            break;
        case Release::Poisoned:
            table_.release_poisoned();
            break;
    }
}

// ---- partitions

SinglePartitionSection::SinglePartitionSection(SegmentManager& manager, std::string_view database,
                                               std::string_view table, std::string_view partition_key) {
    const std::string key = SegmentManager::table_key(database, table);
    state_ = manager.table_state(key);
    lock_ = state_->partition_lock(partition_key);
    guard_ = lock_->lock_partition_mutation(state_->table_writer_flag(), key, partition_key,
                                            manager.lock_limits());
    if (state_->removed()) {
        guard_.release();
        throw removed_error(database, table);
    }
}

PartitionSection::PartitionSection(SegmentManager& manager, std::string_view database, std::string_view table,
                                   std::vector<std::string> keys)
    : state_(manager.table_state(SegmentManager::table_key(database, table))),
      key_(SegmentManager::table_key(database, table)) {
    // Sorting gives sections with overlapping lists the same lock order, so they cannot wait for
    // each other in a circle. Dropping duplicates keeps one thread from asking twice for the same
    // lock: "b", "a", "b" becomes "a", "b".
    std::stable_sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    locks_.reserve(keys.size());
    for (const std::string& k : keys) locks_.push_back(state_->partition_lock(k));
    guards_.reserve(keys.size());
    try {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            guards_.push_back(locks_[i]->lock_partition_mutation(state_->table_writer_flag(), key_, keys[i],
                                                                 manager.lock_limits()));
        }
        if (state_->removed()) throw removed_error(database, table);
    } catch (const DbError&) {
        release_all(guards_, false);
        throw;
    } catch (...) {
        release_all(guards_, true);
        throw;
    }
}

PartitionSection::~PartitionSection() {
    for (MutationGuard& g : guards_) g.release_unwinding();
}

void PartitionSection::finish() noexcept {
    release_all(guards_, false);
}

// ---- DDL attempts

TableLockAttempt::TableLockAttempt(SegmentManager& manager, std::string_view database, std::string_view table)
    : state_(manager.table_state(SegmentManager::table_key(database, table))) {
    MutationMutex& table_mutex = state_->table_mutex();
    if (!table_mutex.try_lock()) return;
    // The guard takes over a mutex that is already locked, so from here on release gives it back.
    table_ = MutationGuard(table_mutex);
    try {
        if (table_mutex.poisoned()) {
            throw InternalFault(fmt::format("table mutation lock poisoned: {}", kPoisonedLockText));
        }
        // Unlike the table-wide section, the map lock is kept until release, so the set of
        // partitions cannot change while the work runs.
        map_ = std::unique_lock(state_->partition_map_lock(), std::try_to_lock);
        if (!map_.owns_lock()) {
            release(false);
            return;
        }
        PartitionSnapshot snapshot = state_->sorted_partition_locks();
        locks_ = std::move(snapshot.locks);
        partitions_.reserve(locks_.size());
        for (std::size_t i = 0; i < locks_.size(); ++i) {
            MutationMutex& m = locks_[i]->mutex();
            if (!m.try_lock()) {
                release(false);
                return;
            }
            // The guard is stored before the poison check, so the throw below also unlocks this
            // mutex.
            partitions_.emplace_back(m);
            if (m.poisoned()) {
                throw InternalFault(fmt::format("partition mutation lock poisoned: {}", kPoisonedLockText));
            }
        }
        if (state_->has_inflight_seals()) {
            release(false);
            return;
        }
        if (state_->removed()) throw removed_error(database, table);
    } catch (const DbError&) {
        release(false);
        throw;
    } catch (...) {
        release(true);
        throw;
    }
    acquired_ = true;
}

TableLockAttempt::~TableLockAttempt() {
    for (MutationGuard& g : partitions_) g.release_unwinding();
    partitions_.clear();
    if (map_.owns_lock()) map_.unlock();
    // This also runs after finish and after a failed first try, so it must do nothing on a guard
    // that holds no lock.
    table_.release_unwinding();
}

void TableLockAttempt::finish() noexcept {
    release(false);
}

void TableLockAttempt::release(bool poisoned) noexcept {
    release_all(partitions_, poisoned);
    locks_.clear();
    if (map_.owns_lock()) map_.unlock();
    if (poisoned) {
        table_.release_poisoned();
    } else {
        table_.release();
    }
}

}  // namespace korvel::storage::segment_manager::detail
