/*
 * Implements the shared bookkeeping of one table: the list of seals in flight, the locks of its
 * partitions and its sequence counters. Seals are announced and ended in pairs, and waiters sleep
 * on a condition variable until the list is empty. Methods take the mutex of the data they touch,
 * except that the sorted lock snapshot relies on the caller's lock and the table-wide counter is
 * atomic.
 */
#include "storage/segment_manager/table_state.h"

#include <algorithm>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/error.h"

namespace korvel::storage::segment_manager {

using Clock = std::chrono::steady_clock;

std::shared_ptr<TableState> TableState::create(std::uint32_t segment_seq, PartitionSeqMap partition_seqs) {
    return std::make_shared<TableState>(segment_seq, std::move(partition_seqs));
}

TableState::TableState(std::uint32_t segment_seq, PartitionSeqMap partition_seqs)
    : partition_seqs_(std::move(partition_seqs)), segment_seq_(segment_seq) {}

void TableState::begin_inflight_seal(fs::path segment) {
    std::lock_guard lock(seals_mu_);
    seals_.push_back(std::move(segment));
}

void TableState::end_inflight_seal(const fs::path& segment) {
    {
        std::lock_guard lock(seals_mu_);
        // A path announced twice has two entries, and the first end removes both.
        std::erase_if(seals_, [&](const fs::path& p) { return paths_equal(p, segment); });
    }
    seals_cv_.notify_all();
}

bool TableState::has_inflight_seals() const {
    std::lock_guard lock(seals_mu_);
    return !seals_.empty();
}

// A copy that may be out of date once the mutex is released; a caller that acts on it must rule
// out new seals by other means, as the delete path does by asking again under the writers' mutex.
PathSet TableState::inflight_seal_paths() const {
    std::lock_guard lock(seals_mu_);
    PathSet out;
    out.reserve(seals_.size());
    for (const fs::path& p : seals_) out.insert(p);
    return out;
}

void TableState::wait_inflight_seals(std::chrono::nanoseconds timeout) const {
    std::unique_lock lock(seals_mu_);
    if (seals_.empty()) return;
    const Clock::time_point now = Clock::now();
    const Clock::time_point deadline = timeout > Clock::time_point::max() - now
                                           ? now
                                           : now + std::chrono::duration_cast<Clock::duration>(timeout);
    for (;;) {
        // Looked at before the deadline, so a list that empties at the last moment still counts as
        // success. Seals that begin during the wait prolong it, because the whole list must be
        // empty.
        if (seals_.empty()) return;
        if (Clock::now() >= deadline) {
            throw DbError::resource_busy(
                fmt::format("in-flight segment seals did not finish within {} ms; the sealing disk I/O is "
                            "stalled or slow",
                            whole_millis(timeout)));
        }
        seals_cv_.wait_until(lock, deadline);
    }
}

std::shared_ptr<PartitionLock> TableState::partition_lock(std::string_view key) {
    {
        std::shared_lock read(partition_map_lock_);
        auto it = partition_locks_.find(key);
        if (it != partition_locks_.end()) return it->second;
    }
    std::unique_lock write(partition_map_lock_);
    // Another thread may have added the key between the two locks; `try_emplace` then returns that
    // entry, so both threads share one lock. A new entry is filled before the write lock is
    // released, so no reader finds it null.
    auto [it, inserted] = partition_locks_.try_emplace(std::string(key));
    if (inserted) it->second = std::make_shared<PartitionLock>();
    return it->second;
}

PartitionSnapshot TableState::sorted_partition_locks() const {
    PartitionSnapshot out;
    out.keys.reserve(partition_locks_.size());
    for (const auto& entry : partition_locks_) out.keys.push_back(entry.first);
    // std::string compares as unsigned bytes, a prefix first.
    std::stable_sort(out.keys.begin(), out.keys.end());
    out.locks.reserve(out.keys.size());
    // Built in key order, so `locks[i]` belongs to `keys[i]` and taking them front to back follows
    // the table's lock order. The look-up cannot miss while the caller holds the map lock.
    for (const std::string& k : out.keys) out.locks.push_back(partition_locks_.find(k)->second);
    return out;
}

void TableState::raise_segment_seq(std::uint32_t at_least) {
    std::uint32_t current = segment_seq_.load(std::memory_order_acquire);
    // A failed exchange reloads `current`. Raising 5 to 9 while another thread sets 7 tries again
    // from 7; had it set 12, the loop would end and 12 stay.
    while (current < at_least &&
           !segment_seq_.compare_exchange_weak(current, at_least, std::memory_order_acq_rel)) {
    }
}

std::uint32_t TableState::increment_partition_seq(std::string_view key) {
    std::lock_guard lock(partition_seq_mu_);
    // A missing key starts at 0, so its first number is 1; a key seeded with 4 yields 5.
    auto [it, inserted] = partition_seqs_.try_emplace(std::string(key), 0);
    return ++it->second;
}

void TableState::raise_partition_seq(std::string_view key, std::uint32_t at_least, bool insert_missing) {
    std::lock_guard lock(partition_seq_mu_);
    auto it = partition_seqs_.find(key);
    if (it == partition_seqs_.end()) {
        // Without `insert_missing` an unknown key stays unknown, and `partition_seq` keeps
        // returning nothing for it.
        if (insert_missing) partition_seqs_.emplace(std::string(key), at_least);
        return;
    }
    it->second = std::max(it->second, at_least);
}

std::optional<std::uint32_t> TableState::partition_seq(std::string_view key) const {
    std::lock_guard lock(partition_seq_mu_);
    auto it = partition_seqs_.find(key);
    if (it == partition_seqs_.end()) return std::nullopt;
    return it->second;
}

}  // namespace korvel::storage::segment_manager
