#pragma once
// `TableState`: what the segment manager coordinates for one table. The registry holds one per table key
// ("<database>:<table>") and hands out shared handles; a state outlives its removal from the registry
// while work on it still runs, and the removed flag then keeps write sections from running.
// Every member is shared between threads and guarded as its comment says.
//
// Lock order inside a table: table mutation lock, partition-lock map, partition locks ascending by key,
// active writer map, in-flight seal list.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/rw_lock.h"
#include "storage/segment_manager/active_writer.h"
#include "storage/segment_manager/helpers.h"
#include "storage/segment_manager/mutation_lock.h"

namespace korvel::storage::segment_manager {

namespace fs = std::filesystem;

// Hash of string keys that also takes a `std::string_view`, so lookups build no string.
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

using PartitionSeqMap = StringMap<std::uint32_t>;
using PartitionLockMap = StringMap<std::shared_ptr<PartitionLock>>;
using ActiveWriterMap = StringMap<std::unique_ptr<ActiveSegmentWriter>>;

// A table's partitions ascending by key (bytewise), each with its lock.
struct PartitionSnapshot {
    std::vector<std::string> keys;
    std::vector<std::shared_ptr<PartitionLock>> locks;
};

// ---- active writer names published for the cache lookups (segment_cache.cpp)
// Shared by a table state and the per-thread memos of the caches, which may outlive it. Any thread.
struct ActiveWriterSummary {
    std::atomic<bool> removed{false};  // the state's removed flag
    // One bit per writer for its ASCII file name; all bits once a name is not ASCII or there are many.
    std::atomic<std::uint64_t> name_bits{0};
};
// The bits `ActiveWriterSummary::name_bits` holds for the map.
std::uint64_t active_writer_name_bits(const ActiveWriterMap& writers);
// The bit of one ASCII file name.
std::uint64_t active_writer_name_bit(std::string_view file_name);
// ---- end active writer names

class TableState {
  public:
    // `TableState::new`: every member at its initial value, with the given sequence seeds.
    static std::shared_ptr<TableState> create(std::uint32_t segment_seq, PartitionSeqMap partition_seqs = {});

    TableState(std::uint32_t segment_seq, PartitionSeqMap partition_seqs);
    TableState(const TableState&) = delete;
    TableState& operator=(const TableState&) = delete;

    // ---- in-flight seals: segments whose seal runs outside the table's locks
    void begin_inflight_seal(fs::path segment);
    // Removes every entry equal to `segment` (as paths) and wakes all waiters, also when none was removed.
    void end_inflight_seal(const fs::path& segment);
    bool has_inflight_seals() const;
    PathSet inflight_seal_paths() const;
    // Waits until no seal is in flight. `ResourceBusy` "in-flight segment seals did not finish within {} ms;
    // the sealing disk I/O is stalled or slow" (the timeout given) when it passes first. An empty list
    // succeeds at once, also with a zero timeout.
    void wait_inflight_seals(std::chrono::nanoseconds timeout) const;

    // ---- mutation locks
    MutationGuard lock_table_mutation(std::string_view label, const LockLimits& limits) {
        return segment_manager::lock_table_mutation(table_queue_, table_mutex_, label, limits);
    }
    MutationMutex& table_mutex() { return table_mutex_; }
    LockQueue& table_queue() { return table_queue_; }
    // The partition's lock, created on first use.
    std::shared_ptr<PartitionLock> partition_lock(std::string_view key);
    // Guards the partition-lock map; writer-preferring.
    platform::RwLock& partition_map_lock() const { return partition_map_lock_; }
    // The caller holds `partition_map_lock()`.
    PartitionSnapshot sorted_partition_locks() const;
    // Up while a table-wide writer holds the table lock: single-partition writers stand back.
    const std::atomic<bool>& table_writer_flag() const { return table_writer_; }
    bool table_writer_active() const { return table_writer_.load(std::memory_order_acquire); }
    void set_table_writer_active(bool up) { table_writer_.store(up, std::memory_order_release); }

    // ---- removal from the registry (set once, never cleared)
    bool removed() const { return removed_.load(std::memory_order_acquire); }
    void mark_removed() {
        removed_.store(true, std::memory_order_release);
        writer_summary_->removed.store(true, std::memory_order_release);
    }

    // ---- sequence counters: the last number handed out; hints, the directory decides
    std::uint32_t segment_seq() const { return segment_seq_.load(std::memory_order_acquire); }
    // Wrapping increment; the new value.
    std::uint32_t increment_segment_seq() { return segment_seq_.fetch_add(1, std::memory_order_acq_rel) + 1; }
    // Never lowers the counter.
    void raise_segment_seq(std::uint32_t at_least);
    // A key without an entry counts as 0.
    std::uint32_t increment_partition_seq(std::string_view key);
    // Raises the key's entry; inserts `at_least` for a missing key only when `insert_missing`.
    void raise_partition_seq(std::string_view key, std::uint32_t at_least, bool insert_missing);
    std::optional<std::uint32_t> partition_seq(std::string_view key) const;

    // ---- COMPRESSION_LEVEL override, 0 for none
    std::uint32_t compression_override() const { return compression_.load(std::memory_order_acquire); }
    void set_compression_override(std::uint32_t level) {
        compression_.store(level, std::memory_order_release);
    }

    // ---- partitioning: a partitioned table's rows without a key go to "p_NNNN.dat", not "seg_NNNNN.dat"
    bool partitioned() const { return partitioned_.load(std::memory_order_acquire); }
    void set_partitioned(bool partitioned) { partitioned_.store(partitioned, std::memory_order_release); }

    // ---- active writers, one per partition key ("" for an unpartitioned table)
    // Every change of the map happens under one of these; its end publishes the map's size, so a reader can
    // tell a table without active writers (the common case) without taking the mutex.
    struct LockedWriters {
        std::unique_lock<std::mutex> lock;
        ActiveWriterMap& writers;
        std::atomic<std::size_t>& published_size;
        ActiveWriterSummary& summary;
        ~LockedWriters() {
            if (lock.owns_lock()) {
                published_size.store(writers.size(), std::memory_order_release);
                summary.name_bits.store(active_writer_name_bits(writers), std::memory_order_release);
            }
        }
    };
    LockedWriters lock_active_writers() {
        return {std::unique_lock(writers_mu_), writers_, writer_count_, *writer_summary_};
    }
    // False only when no writer was registered at the last change of the map.
    bool may_have_active_writers() const { return writer_count_.load(std::memory_order_acquire) != 0; }
    std::shared_ptr<const ActiveWriterSummary> writer_summary() const { return writer_summary_; }

    // ---- content gate: scans read, the publication of flushed groups writes; writer-preferring
    platform::RwLock& content_gate() const { return content_gate_; }

    // ---- writers whose seal failed while their key had a new writer; kept (under the active-writer lock,
    // which `locked` proves) until the flush thread seals them (segment_writer/active_files.h)
    struct FailedSeal {
        std::string partition_key;
        std::unique_ptr<ActiveSegmentWriter> writer;
    };
    std::vector<FailedSeal>& failed_seals(LockedWriters& locked) {
        (void)locked;
        return failed_seals_;
    }

    // ---- sealed segments a compaction is rewriting, from its fingerprints to the end of its commit
    // (compaction_inputs.cpp); the resumption of unsealed files passes them by as it does in-flight seals.
    void begin_compaction_inputs(const std::vector<fs::path>& segments);
    // Removes one entry per path given.
    void end_compaction_inputs(const std::vector<fs::path>& segments);
    bool is_compaction_input(const fs::path& segment) const;

  private:
    mutable std::mutex seals_mu_;
    mutable std::condition_variable seals_cv_;
    std::vector<fs::path> seals_;

    LockQueue table_queue_;
    MutationMutex table_mutex_;
    mutable platform::RwLock partition_map_lock_;
    PartitionLockMap partition_locks_;

    mutable std::mutex partition_seq_mu_;
    PartitionSeqMap partition_seqs_;
    std::atomic<std::uint32_t> segment_seq_;

    std::mutex writers_mu_;
    ActiveWriterMap writers_;
    std::atomic<std::size_t> writer_count_{0};
    std::shared_ptr<ActiveWriterSummary> writer_summary_ = std::make_shared<ActiveWriterSummary>();
    std::vector<FailedSeal> failed_seals_;

    std::atomic<std::uint32_t> compression_{0};
    std::atomic<bool> partitioned_{false};
    mutable platform::RwLock content_gate_;
    std::atomic<bool> table_writer_{false};
    std::atomic<bool> removed_{false};

    mutable std::mutex compaction_inputs_mu_;
    std::vector<fs::path> compaction_inputs_;
};

}  // namespace korvel::storage::segment_manager
