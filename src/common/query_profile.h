#pragma once
// The operator profile of one query run: the operator-tree builder registers each operator before its
// children, so the list reads in pre-order with depths, and the operator's wrapper credits it with time,
// output and memory while the pipeline drains.
//
//   auto profile = std::make_shared<common::QueryProfile>();
//   common::OperatorProfileHandle h = profile->register_operator(depth, "Sort", estimate);
//   // ... h goes to the wrapper; after the run:
//   for (const common::OperatorProfileSnapshot& op : profile->snapshot_all()) ...
//
// Reservations and spill files reach an operator through the calling thread's stack of current operators,
// which the operator's wrapper pushes around each call: code deep inside an operator credits it without
// holding its handle, and a thread that runs no profiled operator credits nothing.
//
//   profile::CurrentScope current(handle);   // `handle` is the innermost until the scope ends
//   profile::record_current_spill(rows, bytes);

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvel::common {

// A length of time as whole seconds and nanoseconds; adding stops at the largest instead of wrapping.
struct ProfileDuration {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;  // below 1,000,000,000

    // A negative length counts 0.
    static ProfileDuration from(std::chrono::nanoseconds d);
    static constexpr ProfileDuration max() { return {~std::uint64_t{0}, 999'999'999}; }

    // a + b; the largest duration at most. Nanoseconds of 10^9 or more carry into the seconds. Found by
    // argument lookup only, so it hides no other `saturating_add`.
    friend constexpr ProfileDuration saturating_add(ProfileDuration a, ProfileDuration b) {
        constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
        const std::uint64_t nanos = std::uint64_t{a.nanos} + b.nanos;
        std::uint64_t seconds = 0;
        if (__builtin_add_overflow(a.seconds, b.seconds, &seconds) ||
            __builtin_add_overflow(seconds, nanos / kNanosPerSecond, &seconds)) {
            return max();
        }
        return {seconds, static_cast<std::uint32_t>(nanos % kNanosPerSecond)};
    }

    friend bool operator==(const ProfileDuration&, const ProfileDuration&) = default;
};

// A plain copy of one registered operator, for reporting.
struct OperatorProfileSnapshot {
    std::string name;
    ProfileDuration elapsed;
    std::uint64_t id = 0;
    std::uint64_t depth = 0;
    std::uint64_t estimated_rows = 0;
    std::uint64_t actual_rows = 0;
    std::uint64_t batches = 0;
    std::uint64_t peak_memory = 0;
    std::uint64_t spill_files = 0;
    std::uint64_t spill_rows = 0;
    std::uint64_t spill_bytes = 0;
};

struct OperatorStats;
class OperatorProfileHandle;

namespace profile {
void push_current(const OperatorProfileHandle& handle);
}  // namespace profile

// One registered operator. Copies share the same counters, which live as long as any copy; the profile
// keeps one, so it can be read after the operator tree is gone. Counters saturate instead of wrapping.
// Any thread: the record operations and `snapshot` take the counters' own lock.
class OperatorProfileHandle {
  public:
    const std::string& name() const { return name_; }
    std::uint64_t id() const { return id_; }
    std::uint64_t depth() const { return depth_; }
    std::uint64_t estimated_rows() const { return estimated_rows_; }

    // ---- credits
    // Time spent inside the operator's calls, its children's included.
    void record_elapsed(ProfileDuration d);
    // One output batch of `rows` rows whose columns take `memory_bytes` (a batch without columns: 0).
    void record_batch(std::uint64_t rows, std::uint64_t memory_bytes);
    // Raises the peak memory to `bytes` when larger.
    void record_peak_memory(std::uint64_t bytes);
    // One spill file finished on the operator's behalf, of `rows` rows and `bytes` bytes on disk.
    void record_spill(std::uint64_t rows, std::uint64_t bytes);

    // ---- reading
    OperatorProfileSnapshot snapshot() const;

  private:
    friend class QueryProfile;
    friend void profile::push_current(const OperatorProfileHandle& handle);
    OperatorProfileHandle(std::string name, std::shared_ptr<OperatorStats> stats, std::uint64_t id,
                          std::uint64_t depth, std::uint64_t estimated_rows);

    std::string name_;
    std::shared_ptr<OperatorStats> stats_;
    std::uint64_t id_;
    std::uint64_t depth_;
    std::uint64_t estimated_rows_;
};

// The operators of one profiled run in registration order. Shared (`std::shared_ptr`) between the run that
// reads it and the builder that fills it; handles do not refer back to it. Any thread. Lock order: the
// list's lock before an operator's counters' lock, never the other way.
class QueryProfile {
  public:
    QueryProfile() = default;
    QueryProfile(const QueryProfile&) = delete;
    QueryProfile& operator=(const QueryProfile&) = delete;

    // A new entry with zeroed counters; its id is the number of operators registered before it.
    OperatorProfileHandle register_operator(std::uint64_t depth, std::string name,
                                            std::uint64_t estimated_rows);

    // One copy per operator, by id; each consistent in itself, not across operators while a run goes on.
    std::vector<OperatorProfileSnapshot> snapshot_all() const;

  private:
    mutable std::mutex mu_;
    std::vector<OperatorProfileHandle> operators_;
};

namespace profile {

// The calling thread's stack of current operators; each thread sees only its own, empty at first.
// `push_current` makes `handle` the innermost without copying it, so the handle must outlive its frame;
// `pop_current` drops the innermost, nothing when the stack is empty.
void push_current(const OperatorProfileHandle& handle);
void pop_current() noexcept;

// Credits to the innermost current operator of the calling thread; nothing when there is none.
void record_current_peak_memory(std::uint64_t bytes);
void record_current_spill(std::uint64_t rows, std::uint64_t bytes);

// Pushes `handle` for its lifetime, so an error or a fault leaving the call pops it too.
class CurrentScope {
  public:
    explicit CurrentScope(const OperatorProfileHandle& handle) { push_current(handle); }
    explicit CurrentScope(OperatorProfileHandle&&) = delete;  // a temporary would be gone before the pop
    CurrentScope(const CurrentScope&) = delete;
    CurrentScope& operator=(const CurrentScope&) = delete;
    ~CurrentScope() { pop_current(); }
};

}  // namespace profile

}  // namespace korvel::common
