#pragma once
// The query memory budget: one pool of bytes that every memory-hungry consumer (sorts, joins, aggregates,
// windows, the unique-index build) takes reservations from and gives them back to. The storage context owns
// the process's pool, sized from the settings it was built with.
//
//   common::MemoryReservation r("index build", limit, ctx.query_memory());
//   r.try_resize(bytes);  // ResourceBusy when the pool or the local limit refuses; nothing changes then
//   // destroying `r` gives its bytes back
//
// Reservations and spill files credit what they hold to the calling thread's innermost profile frame, which a
// profiled operator pushes around each of its calls; without a frame the credits go nowhere.

#include <atomic>
#include <cstdint>
#include <string>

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

  private:
    friend class MemoryReservation;
    const std::uint64_t limit_bytes_;
    std::atomic<std::uint64_t> used_bytes_{0};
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

namespace profile {

// What one profiled operator is credited with from inside its calls. Owned by the operator's profile,
// which outlives every frame that points at it; written by the thread that drives the operator.
struct FrameCounters {
    std::uint64_t peak_memory_bytes = 0;
    std::uint64_t spill_files = 0;
    std::uint64_t spill_rows = 0;
    std::uint64_t spill_bytes = 0;
};

// Raises the innermost frame's peak to `bytes` when larger; nothing without a frame.
void record_current_peak_memory(std::uint64_t bytes);
// One spill file of `rows` rows and `bytes` bytes on the innermost frame (each figure saturating); nothing
// without a frame.
void record_current_spill(std::uint64_t rows, std::uint64_t bytes);

// The calling thread's frame stack: `push_frame` makes `frame` the innermost until the matching
// `pop_frame`. Popping an empty stack does nothing.
void push_frame(FrameCounters& frame);
void pop_frame() noexcept;

// Pushes a frame for its lifetime, so an error or a fault leaving the call pops it too.
class FrameScope {
  public:
    explicit FrameScope(FrameCounters& frame) { push_frame(frame); }
    FrameScope(const FrameScope&) = delete;
    FrameScope& operator=(const FrameScope&) = delete;
    ~FrameScope() { pop_frame(); }
};

}  // namespace profile

}  // namespace korvel::common
