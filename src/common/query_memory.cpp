/*
 * Accounts for query memory by bookkeeping, without allocating any. Each reservation records its
 * share of a pool's shared byte count; growing claims bytes by compare-and-swap against the pool
 * limit, and shrinking or releasing gives them back. A reservation can also pass its bytes to
 * another, or be parked in the thread's innermost statement scope.
 */
#include "common/query_memory.h"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/saturating.h"

namespace korvel::common {

namespace {

constexpr std::uint64_t kMaxBytes = std::numeric_limits<std::uint64_t>::max();

thread_local ScopedStatementMemory* t_statement = nullptr;

}  // namespace

std::uint64_t QueryMemoryPool::limit_for(std::uint64_t query_memory_limit_mb) {
    // 2^44 MiB is 2^64 bytes, the first value the shift below could not hold. So 0 and anything
    // that large mean no limit, while 64 becomes 67108864.
    if (query_memory_limit_mb == 0 || query_memory_limit_mb >= (std::uint64_t{1} << 44)) return kMaxBytes;
    return query_memory_limit_mb << 20;
}

// A local limit of 0 becomes 1 byte, so it does not mean unlimited. The pool is kept by pointer
// and must outlive the reservation.
MemoryReservation::MemoryReservation(std::string name, std::uint64_t local_limit_bytes, QueryMemoryPool& pool)
    : pool_(&pool), name_(std::move(name)), local_limit_bytes_(local_limit_bytes == 0 ? 1 : local_limit_bytes) {}

// The source is left with 0 bytes, so the same bytes cannot be returned to the pool twice.
MemoryReservation::MemoryReservation(MemoryReservation&& other) noexcept
    : pool_(other.pool_),
      reserved_bytes_(std::exchange(other.reserved_bytes_, 0)),
      name_(std::move(other.name_)),
      local_limit_bytes_(other.local_limit_bytes_) {}

MemoryReservation& MemoryReservation::operator=(MemoryReservation&& other) noexcept {
    if (this != &other) {
        // The old bytes must go back before `pool_` changes, or they would be subtracted from the
        // wrong pool.
        release();
        pool_ = other.pool_;
        reserved_bytes_ = std::exchange(other.reserved_bytes_, 0);
        name_ = std::move(other.name_);
        local_limit_bytes_ = other.local_limit_bytes_;
    }
    return *this;
}

void MemoryReservation::try_resize(std::uint64_t n) {
    if (!try_resize_within(n)) {
        throw DbError::resource_busy(fmt::format("{} exceeded the query memory budget ({} bytes, local limit {} bytes)",
                                                 name_, n, local_limit_bytes_));
    }
}

// `n` is the new total, not an increase. Going from 100 to 160 claims 60: with 900 used, a pool
// limit of 950 refuses it and changes nothing, while 1000 accepts it and the pool stands at 960.
bool MemoryReservation::try_resize_within(std::uint64_t n) noexcept {
    if (n > local_limit_bytes_) return false;
    if (n > reserved_bytes_) {
        const std::uint64_t growth = n - reserved_bytes_;
        const std::uint64_t limit = pool_->limit_bytes_;
        std::uint64_t used = pool_->used_bytes_.load(std::memory_order_acquire);
        for (;;) {
            const std::uint64_t target = base::saturating_add(used, growth);
            if (target > limit) return false;
            // A failed exchange reloads `used`, so the limit is tested again on the fresh value
            // and concurrent growth cannot jointly exceed it.
            if (pool_->used_bytes_.compare_exchange_weak(used, target, std::memory_order_acq_rel)) {
                std::uint64_t peak = pool_->peak_bytes_.load(std::memory_order_relaxed);
                // Stops as soon as another thread has recorded a peak at least as high, so the
                // peak never goes down here.
                while (target > peak &&
                       !pool_->peak_bytes_.compare_exchange_weak(peak, target, std::memory_order_acq_rel)) {
                }
                break;
            }
        }
    } else {
        pool_->used_bytes_.fetch_sub(reserved_bytes_ - n, std::memory_order_acq_rel);
    }
    reserved_bytes_ = n;
    // Reports this reservation's size, not the pool's total.
    profile::record_current_peak_memory(n);
    return true;
}

void MemoryReservation::release() noexcept {
    if (reserved_bytes_ == 0) return;
    pool_->used_bytes_.fetch_sub(reserved_bytes_, std::memory_order_acq_rel);
    reserved_bytes_ = 0;
}

void MemoryReservation::give_to(MemoryReservation& to) {
    if (&to == this) return;
    // The pool's count stays the same in a handover, which is right only if both reservations draw
    // on the same pool. The receiver's local limit is not consulted.
    if (to.pool_ != pool_) throw InternalFault("reserved bytes handed to a reservation of another pool");
    to.reserved_bytes_ = base::saturating_add(to.reserved_bytes_, std::exchange(reserved_bytes_, 0));
    profile::record_current_peak_memory(to.reserved_bytes_);
}

// Scopes form a stack per thread, so they must end in reverse order on the thread that opened
// them.
ScopedStatementMemory::ScopedStatementMemory() : previous_(t_statement) { t_statement = this; }

ScopedStatementMemory::~ScopedStatementMemory() { t_statement = previous_; }

void hold_for_statement(MemoryReservation reservation) {
    // With no scope open, nothing keeps the reservation and it ends with this call.
    if (t_statement != nullptr) t_statement->held_.push_back(std::move(reservation));
}

}  // namespace korvel::common
