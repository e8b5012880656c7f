#include "sql/execution/dml_insert/constraint_lock.h"

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include "common/query_cancel.h"
#include "common/siphash.h"
#include "common/thread_memo.h"

namespace korvel::sql::execution::dml_insert {

struct ConstraintInsertGuard::Stripe {
    std::mutex mu;
    std::atomic<bool> poisoned{false};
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
    static std::array<Stripe, kConstraintLockStripes> stripes;
    return stripes[stripe];
}

std::size_t constraint_lock_stripe(std::string_view database, std::string_view table) {
    std::string bytes;
    bytes.reserve(database.size() + table.size() + 2);
    bytes.append(database);
    bytes.push_back('\xFF');
    bytes.append(table);
    bytes.push_back('\xFF');
    return static_cast<std::size_t>(common::siphash::siphash13(bytes.data(), bytes.size(), 0, 0) & 0xFF);
}

ConstraintInsertGuard& ConstraintInsertGuard::operator=(ConstraintInsertGuard&& other) noexcept {
    if (this != &other) {
        release();
        stripe_ = std::exchange(other.stripe_, nullptr);
    }
    return *this;
}

void ConstraintInsertGuard::poison() {
    if (stripe_) stripe_->poisoned.store(true, std::memory_order_release);
}

void ConstraintInsertGuard::release() {
    if (Stripe* s = std::exchange(stripe_, nullptr)) s->mu.unlock();
}

ConstraintInsertGuard constraint_insert_lock(std::string_view database, std::string_view table) {
    const std::size_t at = memoised_stripe(database, table);
    ConstraintInsertGuard::Stripe& stripe = ConstraintInsertGuard::stripe_slot(at);
    // Polling instead of blocking: a waiter must see its statement's cancellation.
    for (;;) {
        common::query_cancel::check_current();
        if (stripe.mu.try_lock()) {
            if (stripe.poisoned.load(std::memory_order_acquire)) {
                stripe.mu.unlock();
                throw DbError::internal("constraint insert lock poisoned");
            }
            return ConstraintInsertGuard(at);
        }
        std::this_thread::sleep_for(kConstraintLockPoll);
    }
}

}  // namespace korvel::sql::execution::dml_insert
