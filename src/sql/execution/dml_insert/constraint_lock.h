#pragma once
// The constraint insert lock: a constraint-checked write tests its keys and publishes its new keys under its
// table's stripe, so two writes of the same new key cannot both pass. 256 stripes, made once for the
// process; a table's stripe comes from a hash of its database and table names, so unrelated tables rarely
// wait for each other. Taken before any table or partition lock. Any thread.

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
    ConstraintInsertGuard(ConstraintInsertGuard&& other) noexcept : stripe_(std::exchange(other.stripe_, nullptr)) {}
    ConstraintInsertGuard& operator=(ConstraintInsertGuard&& other) noexcept;
    ConstraintInsertGuard(const ConstraintInsertGuard&) = delete;
    ConstraintInsertGuard& operator=(const ConstraintInsertGuard&) = delete;
    ~ConstraintInsertGuard() { release(); }

    bool held() const { return stripe_ != nullptr; }
    // A holder that ended abnormally: every later taker of the stripe fails until the process restarts.
    void poison();
    void release();

  private:
    friend ConstraintInsertGuard constraint_insert_lock(std::string_view database, std::string_view table);
    explicit ConstraintInsertGuard(std::size_t stripe) : stripe_(&stripe_slot(stripe)) {}
    struct Stripe;
    static Stripe& stripe_slot(std::size_t stripe);

    Stripe* stripe_ = nullptr;
};

// Waits for the table's stripe, polling every 10 ms and checking the running statement's cancellation before
// each try (its error ends the wait). Internal "constraint insert lock poisoned" for a poisoned stripe.
ConstraintInsertGuard constraint_insert_lock(std::string_view database, std::string_view table);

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
