/*
 * Takes the mutation locks by polling `try_lock` instead of blocking, so that a waiter can look at
 * its time limit, the query's cancellation and the table-writer flag between tries. The table lock
 * and the single-partition path share one shape: a fast path while nobody queues, otherwise a
 * ticket whose holder tries the mutex only when its turn comes. Table-wide writers poll a
 * partition's mutex directly, without a ticket. The mutex itself gives exclusion and the queue
 * only gives order. Success hands the caller a guard that owns the mutex, and the ticket leaves
 * the queue by its destructor on return and on throw alike.
 */
#include "storage/segment_manager/mutation_lock.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "common/query_cancel.h"

namespace korvel::storage::segment_manager {

namespace log = common::log;

namespace {

constexpr std::string_view kMutationLockTarget = "korvel::storage::segment_manager::mutation_lock";
using Clock = std::chrono::steady_clock;

// 1, 2, 4, 8, 16, 16, ... ms between polls.
class Backoff {
  public:
    void sleep() {
        std::this_thread::sleep_for(step_);
        step_ = std::min(step_ * 2, std::chrono::milliseconds(16));
    }

  private:
    std::chrono::milliseconds step_{1};
};

std::uint64_t limit_millis(std::chrono::seconds s) {
    return static_cast<std::uint64_t>(s.count()) * 1000;
}

}  // namespace

LockLimits LockLimits::from(const common::config::LockTimeouts& timeouts) {
    auto secs = [](std::uint64_t v) {
        const std::uint64_t capped = std::min<std::uint64_t>(std::max<std::uint64_t>(v, 1), 1ull << 40);
        return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(capped));
    };
    return {secs(timeouts.mutation_lock_timeout_secs), secs(timeouts.mutation_lock_warn_secs)};
}

// Truncates, so 1,999,999 ns gives 1. Zero and negative durations return 0 first, because the
// unsigned cast would turn a negative count into a huge one.
std::uint64_t whole_millis(std::chrono::nanoseconds d) {
    if (d.count() <= 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A lock already held is given back first, poisoned if a fault is unwinding. The exception count
// moves along with the mutex, since it is the baseline from when that mutex was locked.
MutationGuard& MutationGuard::operator=(MutationGuard&& other) noexcept {
    if (this != &other) {
        release_unwinding();
        mutex_ = std::exchange(other.mutex_, nullptr);
        exceptions_ = other.exceptions_;
    }
    return *this;
}

LockQueueTicket LockQueue::enqueue() {
    const std::uint64_t ticket = next_.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard lock(mu_);
        tickets_.insert(ticket);
        // Stored under `mu_` so that the count follows the set; outside it, a late store could
        // overwrite a newer size. The fast paths read it without `mu_`.
        waiting_.store(tickets_.size(), std::memory_order_release);
    }
    return LockQueueTicket(this, ticket);
}

bool LockQueue::is_my_turn(const LockQueueTicket& ticket) const {
    std::lock_guard lock(mu_);
    return !tickets_.empty() && *tickets_.begin() == ticket.number();
}

// Nobody is woken here: the next ticket finds out that it is the smallest at its own next poll.
void LockQueue::release(std::uint64_t ticket) {
    std::lock_guard lock(mu_);
    tickets_.erase(ticket);
    waiting_.store(tickets_.size(), std::memory_order_release);
}

MutationGuard lock_table_mutation(LockQueue& queue, MutationMutex& mutex, std::string_view label,
                                  const LockLimits& limits) {
    if (queue.waiting() == 0 && mutex.try_lock()) {
        if (!mutex.poisoned()) return MutationGuard(mutex);
        // `unlock(false)` leaves the poisoned mark standing, so the queued path below meets it
        // again and throws the fault.
        mutex.unlock(false);
    }
    const Clock::time_point start = Clock::now();
    LockQueueTicket ticket = queue.enqueue();
    Backoff backoff;
    for (;;) {
        // The turn is tested first, so later tickets leave the mutex alone. The first in line can
        // still fail while an earlier holder has it.
        if (queue.is_my_turn(ticket) && mutex.try_lock()) {
            MutationGuard guard(mutex);
            if (mutex.poisoned()) {
                throw InternalFault(fmt::format("table mutation lock poisoned: {}", kPoisonedLockText));
            }
            const auto waited = Clock::now() - start;
            if (waited >= limits.warn) {
                log::warn(kMutationLockTarget, "table mutation lock acquisition was slow",
                          {{"table", label}, {"wait_ms", whole_millis(waited)}});
            }
            return guard;
        }
        // Tested only after a failed try, so a free lock is still taken past the limit. Counting
        // sleeps alone, polls fall at 0, 1, 3, 7, 15, 31, 47 ... 991 and 1007 ms, so a 1 s limit
        // gives up at 1007 ms, while the message reports the limit, 1000.
        if (Clock::now() - start >= limits.timeout) {
            throw DbError::resource_busy(fmt::format("table mutation lock timeout after {}ms waiting on {}",
                                                     limit_millis(limits.timeout), label));
        }
        common::query_cancel::check_current();
        backoff.sleep();
    }
}

MutationGuard PartitionLock::lock_partition_mutation(const std::atomic<bool>& table_writer_active,
                                                     std::string_view label, std::string_view key,
                                                     const LockLimits& limits) {
    auto flag_up = [&] { return table_writer_active.load(std::memory_order_acquire); };
    if (queue_.waiting() == 0 && !flag_up() && mutex_.try_lock()) {
        // The flag can go up between the first look and `try_lock`, so it is read again with the
        // mutex held; if it is up, the mutex goes back and this writer queues.
        if (!mutex_.poisoned() && !flag_up()) return MutationGuard(mutex_);
        mutex_.unlock(false);
    }
    const Clock::time_point start = Clock::now();
    LockQueueTicket ticket = queue_.enqueue();
    Backoff backoff;
    for (;;) {
        if (!flag_up() && queue_.is_my_turn(ticket) && mutex_.try_lock()) {
            MutationGuard guard(mutex_);
            // Poison is tested before the flag, so a poisoned partition fails at once even while a
            // table-wide writer is active.
            if (mutex_.poisoned()) {
                throw InternalFault(fmt::format("partition mutation lock poisoned: {}", kPoisonedLockText));
            }
            if (!flag_up()) {
                const auto waited = Clock::now() - start;
                if (waited >= limits.warn) {
                    log::warn(kMutationLockTarget, "partition mutation lock acquisition was slow",
                              {{"table", label}, {"partition", key}, {"wait_ms", whole_millis(waited)}});
                }
                return guard;
            }
            // Only the mutex is given back. The ticket stays queued, so the writer keeps its
            // place, and the time spent standing back counts towards its timeout.
            guard.release();
        }
        if (Clock::now() - start >= limits.timeout) {
            throw DbError::resource_busy(
                fmt::format("partition mutation lock timeout after {}ms waiting on {} partition {}",
                            limit_millis(limits.timeout), label, key));
        }
        common::query_cancel::check_current();
        backoff.sleep();
    }
}

MutationGuard PartitionLock::lock_for_table_writer(std::string_view label, std::string_view key,
                                                   std::chrono::nanoseconds timeout) {
    const Clock::time_point start = Clock::now();
    Backoff backoff;
    // The first try comes before any clock check, so a zero `timeout` still takes a free lock and
    // otherwise throws after one failed try.
    while (!mutex_.try_lock()) {
        if (Clock::now() - start >= timeout) {
            throw DbError::resource_busy(fmt::format(
                "table-wide mutation gate timed out after {}ms waiting on {} partition {}; a long partition "
                "mutation is in flight",
                whole_millis(timeout), label, key));
        }
        common::query_cancel::check_current();
        backoff.sleep();
    }
    // The guard is made before the poison check so that the throw below also unlocks the mutex.
    MutationGuard guard(mutex_);
    if (mutex_.poisoned()) {
        throw InternalFault(fmt::format("partition mutation lock poisoned on {} partition {}: {}", label, key,
                                        kPoisonedLockText));
    }
    return guard;
}

}  // namespace korvel::storage::segment_manager
