#pragma once
// Mutation locks: a plain mutex with a poisoned mark, a first-come-first-served ticket queue in front of
// it, and the polling waits that take it within a time limit while watching the query's cancellation.
// A table has one (in its `TableState`), and so does each of its partitions (`PartitionLock`). Waiters
// poll with a back-off of 1 ms doubling to 16 ms, so timeouts, cancellation and the table-wide writer
// flag are seen within 16 ms; the smallest waiting ticket goes first.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "common/config/engine_settings.h"

namespace korvel::storage::segment_manager {

// The text every poisoned-lock fault ends with.
inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

// The wait limits of one acquisition, in whole seconds, each at least 1.
struct LockLimits {
    std::chrono::seconds timeout{60};
    std::chrono::seconds warn{1};

    // A configured 0 counts as 1.
    static LockLimits from(const common::config::LockTimeouts& timeouts);
};

// A mutation lock proper. Held only through `MutationGuard`; not copyable; any thread.
class MutationMutex {
  public:
    MutationMutex() = default;
    MutationMutex(const MutationMutex&) = delete;
    MutationMutex& operator=(const MutationMutex&) = delete;

    bool try_lock() noexcept { return mu_.try_lock(); }
    // Set when a holder's critical section ended by a fault unwinding through it; never cleared.
    bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
    void unlock(bool poison) noexcept {
        if (poison) poisoned_.store(true, std::memory_order_release);
        mu_.unlock();
    }

  private:
    std::mutex mu_;
    std::atomic<bool> poisoned_{false};
};

// Holds a `MutationMutex` that its thread locked. `release` gives it back clean; the destructor poisons
// it when a fault is unwinding that was not yet when the lock was taken. The write sections release
// explicitly on a `DbError`, so only other exceptions poison. Move-only; the locking thread only.
class MutationGuard {
  public:
    MutationGuard() = default;
    // `mutex` is locked by the calling thread.
    explicit MutationGuard(MutationMutex& mutex) noexcept
        : mutex_(&mutex), exceptions_(std::uncaught_exceptions()) {}
    MutationGuard(MutationGuard&& other) noexcept : mutex_(other.mutex_), exceptions_(other.exceptions_) {
        other.mutex_ = nullptr;
    }
    MutationGuard& operator=(MutationGuard&& other) noexcept;
    MutationGuard(const MutationGuard&) = delete;
    MutationGuard& operator=(const MutationGuard&) = delete;
    ~MutationGuard() { release_unwinding(); }

    bool holds() const noexcept { return mutex_ != nullptr; }
    void release() noexcept {
        if (mutex_) std::exchange(mutex_, nullptr)->unlock(false);
    }
    // As the destructor: poisons when a fault unwinds through the critical section.
    void release_unwinding() noexcept {
        if (mutex_) std::exchange(mutex_, nullptr)->unlock(std::uncaught_exceptions() > exceptions_);
    }
    // For a handler that caught a fault and rethrows it.
    void release_poisoned() noexcept {
        if (mutex_) std::exchange(mutex_, nullptr)->unlock(true);
    }

  private:
    MutationMutex* mutex_ = nullptr;
    int exceptions_ = 0;
};

class LockQueueTicket;

// The ticket queue of one mutation lock: tickets are handed out in increasing order and never reused.
// Not copyable; any thread.
class LockQueue {
  public:
    LockQueue() = default;
    LockQueue(const LockQueue&) = delete;
    LockQueue& operator=(const LockQueue&) = delete;

    LockQueueTicket enqueue();
    // True when the ticket is the smallest one waiting.
    bool is_my_turn(const LockQueueTicket& ticket) const;
    // How many tickets wait; the fast path only looks at this.
    std::size_t waiting() const noexcept { return waiting_.load(std::memory_order_acquire); }

  private:
    friend class LockQueueTicket;
    void release(std::uint64_t ticket);

    mutable std::mutex mu_;
    std::set<std::uint64_t> tickets_;
    std::atomic<std::uint64_t> next_{0};
    std::atomic<std::size_t> waiting_{0};
};

// A waiter's place in a queue, given back when it goes. Move-only; the waiting thread only.
class LockQueueTicket {
  public:
    LockQueueTicket(LockQueueTicket&& other) noexcept
        : queue_(std::exchange(other.queue_, nullptr)), number_(other.number_) {}
    LockQueueTicket(const LockQueueTicket&) = delete;
    LockQueueTicket& operator=(const LockQueueTicket&) = delete;
    LockQueueTicket& operator=(LockQueueTicket&&) = delete;
    ~LockQueueTicket() { release(); }

    std::uint64_t number() const { return number_; }
    bool armed() const { return queue_ != nullptr; }
    void release() {
        if (queue_) std::exchange(queue_, nullptr)->release(number_);
    }

  private:
    friend class LockQueue;
    LockQueueTicket(LockQueue* queue, std::uint64_t number) : queue_(queue), number_(number) {}

    LockQueue* queue_;
    std::uint64_t number_;
};

// One partition's mutation lock with its queue. Shared by the table state's partition-lock map and the
// writers using it; any thread.
class PartitionLock {
  public:
    PartitionLock() = default;
    PartitionLock(const PartitionLock&) = delete;
    PartitionLock& operator=(const PartitionLock&) = delete;

    // For single-partition writers: in ticket order, standing back while `table_writer_active` is set.
    // `ResourceBusy` "partition mutation lock timeout after {}ms waiting on {} partition {}" past the
    // limit; the cancellation check's error; an `InternalFault` when the lock is poisoned.
    MutationGuard lock_partition_mutation(const std::atomic<bool>& table_writer_active,
                                          std::string_view label, std::string_view key,
                                          const LockLimits& limits);
    // For table-wide writers, which hold the table lock: no ticket, no slow warning. `ResourceBusy`
    // "table-wide mutation gate timed out after {}ms waiting on {} partition {}; a long partition mutation
    // is in flight" past `timeout`.
    MutationGuard lock_for_table_writer(std::string_view label, std::string_view key,
                                        std::chrono::nanoseconds timeout);

    MutationMutex& mutex() { return mutex_; }
    LockQueue& queue() { return queue_; }

  private:
    LockQueue queue_;
    MutationMutex mutex_;
};

// The table's own lock: in ticket order; `ResourceBusy` "table mutation lock timeout after {}ms waiting
// on {}" past the limit; the cancellation check's error; an `InternalFault` when poisoned.
MutationGuard lock_table_mutation(LockQueue& queue, MutationMutex& mutex, std::string_view label,
                                  const LockLimits& limits);

// Whole milliseconds of a duration: seconds x 1000 + nanoseconds / 1,000,000.
std::uint64_t whole_millis(std::chrono::nanoseconds d);

}  // namespace korvel::storage::segment_manager
