/*
 * Gives a write exclusive or shared hold of its table's stripe, a process-wide mutex chosen by
 * hashing the database and table names, through a movable guard that unlocks when dropped. Both
 * entry points run `take_constraint_lock`, which polls the stripe and tests its poison flag once
 * the mutex is held. Tables that hash alike share one stripe's mutex, flag and counters, so a
 * thread must not take a second table's stripe while it holds the same one.
 */
#include "sql/execution/dml_insert/constraint_lock.h"

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>

#include "base/scope_exit.h"
#include "common/query_cancel.h"
#include "common/siphash.h"
#include "common/thread_memo.h"

namespace korvel::sql::execution::dml_insert {

struct ConstraintInsertGuard::Stripe {
    std::shared_mutex mu;
    std::atomic<bool> poisoned{false};
    std::atomic<std::size_t> waiters{0};
    // Exclusive takers waiting: shared takers stand back meanwhile, so a stream of writes into a table
    // without keys cannot keep a new key's check out for good.
    std::atomic<std::size_t> exclusive_waiters{0};
};

namespace {

constexpr auto kConstraintLockPoll = std::chrono::milliseconds(10);

// A table's stripe never changes, so the memo's owner keeps one generation for good.
using StripeMemo = common::ThreadMemo<struct ConstraintStripeTag, std::tuple<std::string, std::string>, std::size_t, 4>;
const std::uint64_t kStripeMemoOwner = common::next_memo_owner_id();

std::size_t memoised_stripe(std::string_view database, std::string_view table) {
    const std::tuple<std::string_view, std::string_view> key{database, table};
    if (const std::size_t* at = StripeMemo::find(kStripeMemoOwner, 0, key)) return *at;
    return StripeMemo::put(kStripeMemoOwner, 0, key, constraint_lock_stripe(database, table));
}

}  // namespace

ConstraintInsertGuard::Stripe& ConstraintInsertGuard::stripe_slot(std::size_t stripe) {
    // Built on the first call and never moved, so a guard can keep a plain pointer to its stripe.
    static std::array<Stripe, kConstraintLockStripes> stripes;
    return stripes[stripe];
}

std::size_t constraint_lock_stripe(std::string_view database, std::string_view table) {
    std::string bytes;
    bytes.reserve(database.size() + table.size() + 2);
    bytes.append(database);
    // The separator keeps the name boundary in the hash: "ab" with "c" and "a" with "bc" would
    // otherwise both hash as "abc".
    bytes.push_back('\xFF');
    bytes.append(table);
    bytes.push_back('\xFF');
    // The mask yields 0 to 255 and has to change together with `kConstraintLockStripes`.
    return static_cast<std::size_t>(common::siphash::siphash13(bytes.data(), bytes.size(), 0, 0) & 0xFF);
}

ConstraintInsertGuard& ConstraintInsertGuard::operator=(ConstraintInsertGuard&& other) noexcept {
    if (this != &other) {
        release();
        stripe_ = std::exchange(other.stripe_, nullptr);
        shared_ = other.shared_;
    }
    return *this;
}

void ConstraintInsertGuard::poison() {
    if (stripe_) stripe_->poisoned.store(true, std::memory_order_release);
}

void ConstraintInsertGuard::release() {
    // Clearing the pointer first makes a second release, such as the destructor's after an
    // explicit one, do nothing.
    if (Stripe* s = std::exchange(stripe_, nullptr)) {
        if (shared_) {
            s->mu.unlock_shared();
        } else {
            s->mu.unlock();
        }
    }
}

ConstraintInsertGuard take_constraint_lock(std::string_view database, std::string_view table, bool shared);

ConstraintInsertGuard take_constraint_lock(std::string_view database, std::string_view table, bool shared) {
    const std::size_t at = memoised_stripe(database, table);
    ConstraintInsertGuard::Stripe& stripe = ConstraintInsertGuard::stripe_slot(at);
    const auto try_take = [&] {
        if (!shared) return stripe.mu.try_lock();
        return stripe.exclusive_waiters.load(std::memory_order_acquire) == 0 && stripe.mu.try_lock_shared();
    };
    bool waiting = false;
    // Runs on return and on a throw alike, so a cancelled waiter leaves no count behind; a
    // leftover exclusive count would shut shared takers out for good.
    const ScopeExit counted([&] {
        if (!waiting) return;
        stripe.waiters.fetch_sub(1, std::memory_order_relaxed);
        if (!shared) stripe.exclusive_waiters.fetch_sub(1, std::memory_order_release);
    });
    // Polling instead of blocking: a waiter must see its statement's cancellation.
    for (;;) {
        common::query_cancel::check_current();
        if (try_take()) {
            ConstraintInsertGuard guard(at, shared);
            // Tested with the mutex held: a holder poisons before it unlocks, so the next taker
            // sees the flag.
            if (stripe.poisoned.load(std::memory_order_acquire)) {
                guard.release();
                throw DbError::internal("constraint insert lock poisoned");
            }
            return guard;
        }
        // Counted once, after the first failed try, so a taker that gets the stripe at once
        // touches no counter.
        if (!waiting) {
            waiting = true;
            stripe.waiters.fetch_add(1, std::memory_order_relaxed);
            if (!shared) stripe.exclusive_waiters.fetch_add(1, std::memory_order_release);
        }
        std::this_thread::sleep_for(kConstraintLockPoll);
    }
}

ConstraintInsertGuard constraint_insert_lock(std::string_view database, std::string_view table) {
    return take_constraint_lock(database, table, false);
}

ConstraintInsertGuard constraint_insert_lock_shared(std::string_view database, std::string_view table) {
    return take_constraint_lock(database, table, true);
}

// Counts shared and exclusive takers of the whole stripe, including those waiting for another
// table that hashes to it.
std::size_t constraint_lock_waiters(std::string_view database, std::string_view table) {
    return ConstraintInsertGuard::stripe_slot(memoised_stripe(database, table)).waiters.load(std::memory_order_relaxed);
}

}  // namespace korvel::sql::execution::dml_insert
