#pragma once
// The constraint insert lock: a constraint-checked write tests its keys and publishes its new keys under its
// table's stripe, so two writes of the same new key cannot both pass. 256 stripes, made once for the
// process; a table's stripe comes from a hash of its database and table names, so unrelated tables rarely
// wait for each other. Taken before any table or partition lock. Any thread.
// A write into a table without keys takes its stripe shared, so such writes never wait for each other, yet
// a new unique key's check of the stored rows (which holds the stripe) cannot miss the rows of a write that
// read the table before that key was saved.

#include <cstddef>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace korvel::sql::execution::dml_insert {

inline constexpr std::size_t kConstraintLockStripes = 256;

// Low 8 bits of SipHash-1-3 (zero key) over database, 0xFF, table, 0xFF.
std::size_t constraint_lock_stripe(std::string_view database, std::string_view table);

// Holds one stripe until dropped. Movable, not copyable.
class ConstraintInsertGuard {
  public:
    ConstraintInsertGuard() = default;
    ConstraintInsertGuard(ConstraintInsertGuard&& other) noexcept
        : stripe_(std::exchange(other.stripe_, nullptr)), shared_(other.shared_) {}
    ConstraintInsertGuard& operator=(ConstraintInsertGuard&& other) noexcept;
    ConstraintInsertGuard(const ConstraintInsertGuard&) = delete;
    ConstraintInsertGuard& operator=(const ConstraintInsertGuard&) = delete;
    ~ConstraintInsertGuard() { release(); }

    bool held() const { return stripe_ != nullptr; }
    bool shared() const { return stripe_ != nullptr && shared_; }
    // A holder that ended abnormally: every later taker of the stripe fails until the process restarts.
    void poison();
    void release();

  private:
    friend ConstraintInsertGuard take_constraint_lock(std::string_view database, std::string_view table, bool shared);
    friend std::size_t constraint_lock_waiters(std::string_view database, std::string_view table);
    ConstraintInsertGuard(std::size_t stripe, bool shared) : stripe_(&stripe_slot(stripe)), shared_(shared) {}
    struct Stripe;
    static Stripe& stripe_slot(std::size_t stripe);

    Stripe* stripe_ = nullptr;
    bool shared_ = false;
};

// Waits for the table's stripe, polling every 10 ms and checking the running statement's cancellation before
// each try (its error ends the wait). Internal "constraint insert lock poisoned" for a poisoned stripe.
ConstraintInsertGuard constraint_insert_lock(std::string_view database, std::string_view table);
// The same, shared with the other writes into tables without keys.
ConstraintInsertGuard constraint_insert_lock_shared(std::string_view database, std::string_view table);
// How many takers wait for the table's stripe now, for tests that must see a write wait.
std::size_t constraint_lock_waiters(std::string_view database, std::string_view table);

// Runs `body` under the table's stripe; an `InternalFault` leaving it poisons the stripe on its way out.
template <class Body>
decltype(auto) with_constraint_insert_lock(std::string_view database, std::string_view table, Body&& body) {
    ConstraintInsertGuard guard = constraint_insert_lock(database, table);
    try {
        return std::forward<Body>(body)();
    } catch (const InternalFault&) {
        guard.poison();
        throw;
    }
}

}  // namespace korvel::sql::execution::dml_insert
