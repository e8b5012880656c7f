#pragma once
// The settings records the engine reads below the server (storage limits, lock waits, the storage values it
// opens with) and the once-set cells that hold the process-wide ones. `common/config/settings.h` fills them
// from the configuration record; this header does not see that record, so a new configuration field
// recompiles none of the files that only read these values. Installers and getters are thread-safe and never
// fail; a value offered to a cell that is already set is dropped.

#include <cstdint>
#include <string>

namespace korvel::common::config {

struct ServerConfig;

// The number of logical processors available to the process (4 when it cannot be obtained).
std::uint64_t processor_count();
// The processor count, at most `cap`: the default of the per-query parallelism limits.
inline std::uint64_t processor_count_up_to(std::uint64_t cap) {
    const std::uint64_t n = processor_count();
    return n < cap ? n : cap;
}

// Query execution limits. A default-constructed value is the fallback of `buffer_settings`.
struct ExecutionLimits {
    std::uint64_t query_memory_limit_mb = 4096;
    std::uint64_t max_message_size = 67108864;
    std::uint64_t max_aggregate_groups = 1000000;
    std::uint64_t max_parallel_row_groups = processor_count_up_to(8);
    std::uint64_t parallel_scan_min_row_groups = 4;
    std::uint64_t spill_batch_rows = 4096;
    std::uint64_t join_spill_partitions = 16;
    std::uint64_t max_parallel_segments = processor_count_up_to(8);
    std::uint64_t global_io_permits = processor_count_up_to(16);
    std::uint64_t global_cpu_permits = processor_count();
    bool hybrid_hot_scan_enabled = true;

    // The `buffer` section with `server.max_message_size` and `storage.hybrid_hot_scan_enabled`, with the
    // lower bounds applied (at least 1; `join_spill_partitions` at least 2).
    static ExecutionLimits from_config(const ServerConfig& config);

    bool operator==(const ExecutionLimits&) const = default;
};

// Waits on mutation locks and durable-tail commits, in seconds.
struct LockTimeouts {
    std::uint64_t mutation_lock_timeout_secs = 60;
    std::uint64_t mutation_lock_warn_secs = 1;
    std::uint64_t tail_commit_timeout_secs = 120;
    std::uint64_t tail_commit_warn_secs = 2;

    bool operator==(const LockTimeouts&) const = default;
};

// The storage values the engine opens with, bounded and converted from the `storage` section.
struct EngineStorageSettings {
    std::string data_dir;
    std::string default_database;
    // From `delete_bitmap_cleanup_interval_secs` when present, else `delete_cleanup_interval_ms`; at least 1
    // ms.
    std::uint64_t delete_cleanup_interval_ms = 0;
    double delete_cleanup_min_deleted_ratio = 0;
    std::uint64_t delete_cleanup_min_deleted_rows = 0;
    std::uint64_t delete_cleanup_max_segments_per_run = 0;
    std::uint64_t fragmentation_min_row_groups = 0;
    double fragmentation_max_overhead_ratio = 0;
    double fragmentation_min_small_row_group_ratio = 0;
    std::uint64_t fragmentation_cooldown_secs = 0;
    std::uint64_t fragmentation_scan_interval_secs = 0;
    std::uint64_t low_rate_memtable_max_rows = 0;
    std::uint64_t low_rate_memtable_max_age_secs = 0;
    std::uint64_t hot_store_memory_limit_bytes = 0;
    std::uint64_t min_segment_seal_size_bytes = 0;
    std::uint64_t max_segment_size_bytes = 0;
    std::uint64_t row_group_target_rows = 0;
    bool hot_warmup_enabled = false;
    bool tail_async_fsync = false;
    bool delete_cleanup_enabled = false;
    bool fragmentation_cleanup_enabled = false;

    bool operator==(const EngineStorageSettings&) const = default;
};

// When the memtable store hands memtables to a flush, and how old one must be for the spill pass.
struct MemtableThresholds {
    std::uint64_t max_rows = 0;
    std::uint64_t max_age_secs = 0;
    std::uint64_t low_rate_max_rows = 0;
    std::uint64_t low_rate_max_age_secs = 0;
    std::uint64_t spill_min_age_secs = 0;
    bool operator==(const MemtableThresholds&) const = default;
};
// The thresholds the engine builds its memtable store and batch writer with. A low-rate memtable is never
// cut below a full row group less one row, nor flushed sooner than a busy one.
MemtableThresholds memtable_thresholds(const EngineStorageSettings& settings);

// ---- installers ----
void install_buffer_settings(ExecutionLimits limits);
void install_lock_timeouts(LockTimeouts timeouts);
// The level clamped to 1..22 and the reader cache capacity raised to at least 1, each cell set independently.
void install_zstd_level(std::int32_t level, std::uint64_t reader_cache_capacity);
void install_tail_archive(bool enabled);
void install_insert_profile(bool enabled);

// ---- getters: a built-in fallback before installation, no lock once the cell is set ----
ExecutionLimits buffer_settings();
// The first read of an empty cell stores the fallback (60, 1, 120, 2) for the life of the process.
LockTimeouts lock_timeouts();
std::int32_t bulk_zstd_level();
std::uint64_t reader_cache_capacity();
bool tail_archive_enabled();
bool insert_profile_enabled();

}  // namespace korvel::common::config
