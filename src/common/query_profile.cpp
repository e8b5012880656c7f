/*
 * Keeps the counters behind operator profiling and the per-thread stack that says which operator
 * is running. Registration creates one shared counter block per operator, and each copy of the
 * handle writes to that block under its own mutex. Credits arrive either through a handle or
 * through the thread's innermost stack entry, and both end in the same helpers. Snapshots copy the
 * counters out, so a reader holds no lock while it reports.
 */
#include "common/query_profile.h"

#include <algorithm>
#include <utility>

#include "base/saturating.h"

namespace korvel::common {

// The counters of one operator, shared by every copy of its handle.
struct OperatorStats {
    std::mutex mu;
    std::uint64_t actual_rows = 0;
    std::uint64_t batches = 0;
    std::uint64_t peak_memory = 0;
    std::uint64_t spill_files = 0;
    std::uint64_t spill_rows = 0;
    std::uint64_t spill_bytes = 0;
    ProfileDuration elapsed;
};

namespace {

// The counters alone: a pushed handle outlives its frame, so the stack needs no copy of its name.
thread_local std::vector<OperatorStats*> t_current;

// Keeps a maximum, not a sum: credits of 100, 60 and 80 bytes leave 100. Batch sizes and
// reservations feed the same field, so it shows the largest single credit, not the total held at
// one time.
void raise_peak_memory(OperatorStats& stats, std::uint64_t bytes) {
    std::lock_guard lock(stats.mu);
    stats.peak_memory = std::max(stats.peak_memory, bytes);
}

// Each call counts as one file, even with 0 rows. The three fields change under one lock, so a
// snapshot never sees the file without its rows and bytes.
void add_spill(OperatorStats& stats, std::uint64_t rows, std::uint64_t bytes) {
    std::lock_guard lock(stats.mu);
    stats.spill_files = base::saturating_add(stats.spill_files, 1);
    stats.spill_rows = base::saturating_add(stats.spill_rows, rows);
    stats.spill_bytes = base::saturating_add(stats.spill_bytes, bytes);
}

}  // namespace


ProfileDuration ProfileDuration::from(std::chrono::nanoseconds d) {
    // Must come before the cast, which would turn a negative count into a huge unsigned one.
    if (d.count() <= 0) return {};
    const auto n = static_cast<std::uint64_t>(d.count());
    // 2,500,000,000 ns becomes 2 s and 500,000,000 ns.
    return {n / 1'000'000'000, static_cast<std::uint32_t>(n % 1'000'000'000)};
}

OperatorProfileHandle::OperatorProfileHandle(std::string name, std::shared_ptr<OperatorStats> stats,
                                             std::uint64_t id, std::uint64_t depth,
                                             std::uint64_t estimated_rows)
    : name_(std::move(name)),
      stats_(std::move(stats)),
      id_(id),
      depth_(depth),
      estimated_rows_(estimated_rows) {}

void OperatorProfileHandle::record_elapsed(ProfileDuration d) {
    std::lock_guard lock(stats_->mu);
    // Carries nanoseconds: 1.6 s plus 0.7 s is stored as 2 s and 300,000,000 ns.
    stats_->elapsed = saturating_add(stats_->elapsed, d);
}

void OperatorProfileHandle::record_batch(std::uint64_t rows, std::uint64_t memory_bytes) {
    std::lock_guard lock(stats_->mu);
    stats_->actual_rows = base::saturating_add(stats_->actual_rows, rows);
    stats_->batches = base::saturating_add(stats_->batches, 1);
    stats_->peak_memory = std::max(stats_->peak_memory, memory_bytes);
}

void OperatorProfileHandle::record_peak_memory(std::uint64_t bytes) { raise_peak_memory(*stats_, bytes); }

void OperatorProfileHandle::record_spill(std::uint64_t rows, std::uint64_t bytes) {
    add_spill(*stats_, rows, bytes);
}

OperatorProfileSnapshot OperatorProfileHandle::snapshot() const {
    std::lock_guard lock(stats_->mu);
    return OperatorProfileSnapshot{
        .name = name_,
        .elapsed = stats_->elapsed,
        .id = id_,
        .depth = depth_,
        .estimated_rows = estimated_rows_,
        .actual_rows = stats_->actual_rows,
        .batches = stats_->batches,
        .peak_memory = stats_->peak_memory,
        .spill_files = stats_->spill_files,
        .spill_rows = stats_->spill_rows,
        .spill_bytes = stats_->spill_bytes,
    };
}

OperatorProfileHandle QueryProfile::register_operator(std::uint64_t depth, std::string name,
                                                      std::uint64_t estimated_rows) {
    // Taken before the size is read, so two threads registering at once can't get the same id, and
    // an id is also the operator's index in the list.
    std::lock_guard lock(mu_);
    OperatorProfileHandle handle(std::move(name), std::make_shared<OperatorStats>(), operators_.size(), depth,
                                 estimated_rows);
    operators_.push_back(handle);
    return handle;
}

std::vector<OperatorProfileSnapshot> QueryProfile::snapshot_all() const {
    std::lock_guard lock(mu_);
    std::vector<OperatorProfileSnapshot> out;
    out.reserve(operators_.size());
    for (const OperatorProfileHandle& op : operators_) out.push_back(op.snapshot());
    return out;
}

namespace profile {

// If growing the stack throws, nothing was pushed; a `CurrentScope` under construction then never
// runs its destructor, so pushes and pops stay matched.
void push_current(const OperatorProfileHandle& handle) { t_current.push_back(handle.stats_.get()); }

void pop_current() noexcept {
    if (!t_current.empty()) t_current.pop_back();
}

void record_current_peak_memory(std::uint64_t bytes) {
    if (!t_current.empty()) raise_peak_memory(*t_current.back(), bytes);
}

void record_current_spill(std::uint64_t rows, std::uint64_t bytes) {
    if (!t_current.empty()) add_spill(*t_current.back(), rows, bytes);
}

}  // namespace profile

}  // namespace korvel::common
