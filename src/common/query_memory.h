#pragma once
// The query memory budget: one pool of bytes that every memory-hungry consumer (sorts, joins, aggregates,
// windows, the unique-index build) takes reservations from and gives them back to. The storage context owns
// the process's pool, sized from the settings it was built with.
//
//   common::MemoryReservation r("index build", limit, ctx.query_memory());
//   r.try_resize(bytes);  // ResourceBusy when the pool or the local limit refuses; nothing changes then
//   // destroying `r` gives its bytes back
//
// Reservations credit the size they reach to the calling thread's current profiled operator
// (common/query_profile.h); on a thread that runs none the credit goes nowhere.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/query_profile.h"

namespace korvel::common {

// The bytes every live reservation holds, against a limit fixed at creation. Any thread.
class QueryMemoryPool {
  public:
    explicit QueryMemoryPool(std::uint64_t limit_bytes) : limit_bytes_(limit_bytes) {}
    QueryMemoryPool(const QueryMemoryPool&) = delete;
    QueryMemoryPool& operator=(const QueryMemoryPool&) = delete;

    // mb x 2^20; 0, or 2^44 MiB and more, is no limit (the largest u64). Every budget of a query's memory
    // (the scan sink, parallel reads, decode-ahead, this pool) turns the setting into bytes here.
    static std::uint64_t limit_for(std::uint64_t query_memory_limit_mb);

    std::uint64_t limit_bytes() const { return limit_bytes_; }
    std::uint64_t used_bytes() const { return used_bytes_.load(std::memory_order_acquire); }
    // The most `used_bytes` has been since the pool was made.
    std::uint64_t peak_bytes() const { return peak_bytes_.load(std::memory_order_acquire); }

  private:
    friend class MemoryReservation;
    const std::uint64_t limit_bytes_;
    // A line of its own: every growth and shrink of every query writes it, and the limit beside it would
    // be fetched again after each of those writes.
    alignas(64) std::atomic<std::uint64_t> used_bytes_{0};
    std::atomic<std::uint64_t> peak_bytes_{0};
};

// One consumer's share of a pool; gives its bytes back when destroyed. The pool must outlive it.
// Move-only; one thread at a time.
class MemoryReservation {
  public:
    // 0 bytes; a local limit of 0 becomes 1.
    MemoryReservation(std::string name, std::uint64_t local_limit_bytes, QueryMemoryPool& pool);
    MemoryReservation(MemoryReservation&& other) noexcept;
    MemoryReservation& operator=(MemoryReservation&& other) noexcept;
    MemoryReservation(const MemoryReservation&) = delete;
    MemoryReservation& operator=(const MemoryReservation&) = delete;
    ~MemoryReservation() { release(); }

    // `ResourceBusy` "<name> exceeded the query memory budget (<n> bytes, local limit <limit> bytes)" when n
    // is above the local limit or the growth would take the pool past its limit; nothing changes then.
    // On success the new size is credited as a peak to the thread's current operator.
    void try_resize(std::uint64_t n);
    // The same refusal as a plain no, for a consumer that answers it by spilling.
    bool try_resize_within(std::uint64_t n) noexcept;
    // Gives every reserved byte back; the reservation holds 0 afterwards.
    void release() noexcept;
    // Hands every reserved byte to `to`, which holds them from now on: the pool is not asked, since it
    // counts them already, and `to`'s local limit is not checked. Both must draw on one pool.
    void give_to(MemoryReservation& to);

    std::uint64_t reserved_bytes() const { return reserved_bytes_; }
    std::uint64_t local_limit_bytes() const { return local_limit_bytes_; }
    const std::string& name() const { return name_; }
    const QueryMemoryPool& pool() const { return *pool_; }

  private:
    QueryMemoryPool* pool_;
    std::uint64_t reserved_bytes_ = 0;
    std::string name_;
    std::uint64_t local_limit_bytes_;
};

// Memory a statement holds outside its operators (the values of an IN subquery live in the rewritten
// statement and its plan until the statement ends): the request's scope keeps such reservations and gives
// them back when it closes, also on error. Per thread; scopes nest, the innermost takes the reservations.
class ScopedStatementMemory {
  public:
    ScopedStatementMemory();
    ~ScopedStatementMemory();
    ScopedStatementMemory(const ScopedStatementMemory&) = delete;
    ScopedStatementMemory& operator=(const ScopedStatementMemory&) = delete;

  private:
    friend void hold_for_statement(MemoryReservation reservation);
    std::vector<MemoryReservation> held_;
    ScopedStatementMemory* previous_;
};

// Keeps the reservation until the calling thread's statement scope closes; without a scope it is given
// back at once (the growth was still checked against the pool when it was made).
void hold_for_statement(MemoryReservation reservation);

}  // namespace korvel::common
