/*
 * Turns the sections of a ServerConfig into bounded runtime values and keeps the process-wide ones
 * in set-once cells. At start-up, install_startup_settings fills the cells read while the engine
 * opens, and install_execution_limits fills the execution limits later; the getters then copy from
 * the same cells or answer with a fallback. Bounds are applied on the way, in from_config,
 * normalize or the installer itself. The engine_* functions and memtable_thresholds are plain
 * conversions that touch no cell, so their results must be handed on by the caller.
 */
#include "common/config/settings.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "common/config/once_cell.h"
#include "common/config/settings_reset.h"
#include "common/version.h"

namespace korvel::common::config {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// MiB to bytes; 2^44 MiB and more do not fit and give the greatest value.
std::uint64_t mib_to_bytes(std::uint64_t mib) {
    // The test comes before the shift because 2^44 << 20 would be 2^64, which wraps to 0 and would
    // turn a huge limit into none. For example, 500 MiB gives 524288000 bytes.
    return mib >= (std::uint64_t{1} << 44) ? kU64Max : mib << 20;
}

// One generation of installed values. Each cell is set independently, so some may hold a value
// while others still answer with their fallback.
struct Cells {
    OnceCell<ExecutionLimits> limits;
    OnceCell<ReplicationSettings> replication;
    OnceCell<PerformanceBaselineConfig> performance;
    OnceCell<LockTimeouts> locks;
    OnceCell<std::int32_t> zstd_level;
    OnceCell<std::uint64_t> reader_cache_capacity;
    OnceCell<bool> tail_archive;
    OnceCell<bool> insert_profile;
    const Cells* replaced = nullptr;  // the cells these took the place of, kept (and reachable) for good
};

// Never destroyed: threads that outlive `main` (an abandoned supervised thread) may still read the cells,
// and so may a thread of an earlier test after `reset_installed_settings` put fresh ones in their place.
std::atomic<Cells*>& current_cells() {
    static std::atomic<Cells*> instance{new Cells};
    return instance;
}
Cells& cells() {
    // The acquire load pairs with the release store in reset_installed_settings, so a thread that
    // sees a new pointer also sees the fully built cells behind it. The pointer is fetched anew on
    // each call, so callers pick up a replacement.
    return *current_cells().load(std::memory_order_acquire);
}

// ---- text normalisation ----

// Decodes the UTF-8 scalar at `i`; a malformed byte counts as one scalar of its own.
char32_t decode(std::string_view s, std::size_t i, std::size_t& length) {
    auto b = static_cast<unsigned char>(s[i]);
    // The leading bits give the sequence length: 110 starts two bytes, 1110 three and 11110 four.
    // A stray continuation byte or other lead gives 0. The two bytes C3 A9 give 3 from the lead,
    // then (3 << 6) | 0x29 = 0xE9.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    // Checking i + n against the size keeps the loop below from reading past a sequence cut off at
    // the end of the text. Length is at least 1 on every path, which is what lets the loops in
    // normalize_label advance.
    if (n == 0 || i + n > s.size()) {
        length = 1;
        return 0xFFFD;
    }
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
        auto cont = static_cast<unsigned char>(s[i + k]);
        if ((cont >> 6) != 0x2) {
            // Only the lead byte is consumed, so the byte that broke the sequence is decoded again
            // on its own: C3 41 yields U+FFFD and then 'A'.
            length = 1;
            return 0xFFFD;
        }
        c = (c << 6) | (cont & 0x3F);
    }
    length = n;
    return c;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Trims Unicode white space, takes `fallback` for nothing left, else keeps the first 128 scalars.
std::string normalize_label(std::string_view text, std::string_view fallback) {
    // These start values mean "nothing found": begin is lowered to the first non-blank scalar and
    // end moves past the last one. For "  ab " they finish as 2 and 4; empty or all-blank text
    // leaves begin >= end and takes the fallback.
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 0;
        char32_t c = decode(text, i, len);
        if (!is_white_space(c)) {
            begin = std::min(begin, i);
            end = i + len;
        }
        i += len;
    }
    if (begin >= end) return std::string(fallback);
    std::string_view trimmed = text.substr(begin, end - begin);
    std::size_t cut = 0;
    // Counts scalars rather than bytes, so the cut never splits a decoded character and the result
    // can be longer than 128 bytes.
    for (std::size_t count = 0; cut < trimmed.size() && count < 128; ++count) {
        std::size_t len = 0;
        decode(trimmed, cut, len);
        cut += len;
    }
    return std::string(trimmed.substr(0, cut));
}

// NaN and both infinities take the fallback instead of the nearest bound, since clamping cannot
// order a NaN. For ewma_alpha, 5.0 becomes 1.0 but infinity becomes 0.2.
double bounded(double v, double lo, double hi, double non_finite) {
    return std::isfinite(v) ? std::clamp(v, lo, hi) : non_finite;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

// Draws on three sections: the message size comes from `server`, the hot-scan switch from
// `storage` and the rest from `buffer`. Parallelism, permits and batch rows are raised to at least
// 1 and join partitions to at least 2, while the memory, message and group limits pass through as
// read, zero included.
ExecutionLimits ExecutionLimits::from_config(const ServerConfig& config) {
    const BufferSettings& b = config.buffer;
    ExecutionLimits l;
    l.query_memory_limit_mb = b.query_memory_limit_mb;
    l.max_message_size = config.server.max_message_size;
    l.max_aggregate_groups = b.max_aggregate_groups;
    l.max_parallel_row_groups = std::max<std::uint64_t>(b.max_parallel_row_groups, 1);
    l.parallel_scan_min_row_groups = std::max<std::uint64_t>(b.parallel_scan_min_row_groups, 1);
    l.spill_batch_rows = std::max<std::uint64_t>(b.spill_batch_rows, 1);
    l.join_spill_partitions = std::max<std::uint64_t>(b.join_spill_partitions, 2);
    l.max_parallel_segments = std::max<std::uint64_t>(b.max_parallel_segments, 1);
    l.global_io_permits = std::max<std::uint64_t>(b.global_io_permits, 1);
    l.global_cpu_permits = std::max<std::uint64_t>(b.global_cpu_permits, 1);
    l.hybrid_hot_scan_enabled = config.storage.hybrid_hot_scan_enabled;
    return l;
}

PerformanceBaselineConfig PerformanceBaselineConfig::from_settings(const PerformanceBaselineSettings& s) {
    PerformanceBaselineConfig c;
    c.environment = s.environment;
    // A label that is present but blank also ends up as kVersion, through the fallback in
    // normalize.
    c.version_label = s.version_label ? *s.version_label : std::string(kVersion);
    c.memory_regression_min_bytes = mib_to_bytes(s.memory_regression_min_mb);
    c.max_entries = s.max_entries;
    c.warmup_samples = s.warmup_samples;
    c.ewma_alpha = s.ewma_alpha;
    c.elapsed_regression_ratio = s.elapsed_regression_ratio;
    c.elapsed_regression_min_ms = s.elapsed_regression_min_ms;
    c.memory_regression_ratio = s.memory_regression_ratio;
    c.spill_regression_ratio = s.spill_regression_ratio;
    c.row_error_regression_ratio = s.row_error_regression_ratio;
    c.row_error_regression_min = s.row_error_regression_min;
    return normalize(std::move(c));
}

PerformanceBaselineConfig PerformanceBaselineConfig::normalize(PerformanceBaselineConfig c) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    c.max_entries = std::max<std::uint64_t>(c.max_entries, 1);
    c.warmup_samples = std::max<std::uint64_t>(c.warmup_samples, 1);
    c.ewma_alpha = bounded(c.ewma_alpha, 0.01, 1.0, 0.2);
    c.elapsed_regression_ratio = bounded(c.elapsed_regression_ratio, 1.0, 1000.0, 1.5);
    c.memory_regression_ratio = bounded(c.memory_regression_ratio, 1.0, 1000.0, 1.5);
    c.spill_regression_ratio = bounded(c.spill_regression_ratio, 1.0, 1000.0, 2.0);
    c.row_error_regression_ratio = bounded(c.row_error_regression_ratio, 1.0, 1000.0, 2.0);
    // With infinity as the upper bound, a finite value is limited only from below; an infinite one
    // still becomes 5.0.
    c.elapsed_regression_min_ms = bounded(c.elapsed_regression_min_ms, 0.0, kInf, 5.0);
    c.row_error_regression_min = bounded(c.row_error_regression_min, 0.0, kInf, 2.0);
    c.environment = normalize_label(c.environment, "default");
    c.version_label = normalize_label(c.version_label, kVersion);
    return c;
}

// Makes every setting installable again by publishing empty cells. The old set is linked from the
// new one and not freed, because another thread may still hold a reference into it.
void reset_installed_settings() {
    auto* fresh = new Cells;
    fresh->replaced = current_cells().load(std::memory_order_acquire);
    current_cells().store(fresh, std::memory_order_release);
}

void install_buffer_settings(ExecutionLimits limits) {
    cells().limits.set(std::move(limits));
}
// The stored record includes the replication password, and replication_settings returns it with
// the copy, so callers must keep the value out of logs and error texts.
void install_replication_settings(ReplicationSettings settings) {
    cells().replication.set(std::move(settings));
}
void install_performance_settings(PerformanceBaselineConfig config) {
    cells().performance.set(PerformanceBaselineConfig::normalize(std::move(config)));
}
void install_lock_timeouts(LockTimeouts timeouts) {
    cells().locks.set(timeouts);
}
// Fills two separate cells, each keeping its own first value. A level of 0 is stored as 1 and 30
// as 22; a cache capacity of 0 is stored as 1.
void install_zstd_level(std::int32_t level, std::uint64_t reader_cache_capacity) {
    cells().zstd_level.set(std::clamp<std::int32_t>(level, 1, 22));
    cells().reader_cache_capacity.set(std::max<std::uint64_t>(reader_cache_capacity, 1));
}
void install_tail_archive(bool enabled) {
    cells().tail_archive.set(enabled);
}
void install_insert_profile(bool enabled) {
    cells().insert_profile.set(enabled);
}

// Reading before installation leaves the cell empty, so a later install_buffer_settings still
// takes effect.
ExecutionLimits buffer_settings() {
    if (const auto* v = cells().limits.get()) return *v;
    return ExecutionLimits{};
}

ReplicationSettings replication_settings() {
    if (const auto* v = cells().replication.get()) return *v;
    return ReplicationSettings{};
}

PerformanceBaselineConfig performance_settings() {
    if (const auto* v = cells().performance.get()) return *v;
    return PerformanceBaselineConfig::defaults();
}

// Unlike the other getters, this one fills an empty cell with the defaults. install_lock_timeouts
// must therefore run before the first read, or its values are dropped.
LockTimeouts lock_timeouts() {
    return cells().locks.get_or_init([] { return LockTimeouts{}; });
}

// The fallback 3 equals the default of bulk_zstd_level in CompressionSettings; keep the two in
// step. The same holds for 1024 in reader_cache_capacity.
std::int32_t bulk_zstd_level() {
    const auto* v = cells().zstd_level.get();
    return v ? *v : 3;
}

std::uint64_t reader_cache_capacity() {
    const auto* v = cells().reader_cache_capacity.get();
    return v ? *v : 1024;
}

bool tail_archive_enabled() {
    const auto* v = cells().tail_archive.get();
    return v ? *v : false;
}

bool insert_profile_enabled() {
    const auto* v = cells().insert_profile.get();
    return v ? *v : false;
}

bool is_primary_role(std::string_view role) {
    return equals_ignoring_ascii_case(role, "primary");
}
bool is_standby_role(std::string_view role) {
    return equals_ignoring_ascii_case(role, "standby");
}

EngineStorageSettings engine_storage_settings(const ServerConfig& config) {
    const StorageSettings& s = config.storage;
    bool standby = is_standby_role(config.replication.role);
    EngineStorageSettings e;
    e.data_dir = s.data_dir;
    e.default_database = s.default_database;
    std::uint64_t interval_ms = 0;
    // A seconds value that is present wins even when it is 0, which the floor below then turns
    // into 1 ms. Products too large for 64 bits saturate; 60 seconds gives 60000 ms.
    if (s.delete_bitmap_cleanup_interval_secs) {
        std::uint64_t secs = *s.delete_bitmap_cleanup_interval_secs;
        interval_ms = secs > kU64Max / 1000 ? kU64Max : secs * 1000;
    } else {
        interval_ms = s.delete_cleanup_interval_ms;
    }
    e.delete_cleanup_interval_ms = std::max<std::uint64_t>(interval_ms, 1);
    e.delete_cleanup_min_deleted_ratio = s.delete_cleanup_min_deleted_ratio;
    e.delete_cleanup_min_deleted_rows = s.delete_cleanup_min_deleted_rows;
    e.delete_cleanup_max_segments_per_run = std::max<std::uint64_t>(s.delete_cleanup_max_segments_per_run, 1);
    e.fragmentation_min_row_groups = std::max<std::uint64_t>(s.fragmentation_min_row_groups, 2);
    e.fragmentation_max_overhead_ratio = std::max(s.fragmentation_max_overhead_ratio, 1.0);
    e.fragmentation_min_small_row_group_ratio =
        std::clamp(s.fragmentation_min_small_row_group_ratio, 0.0, 1.0);
    e.fragmentation_cooldown_secs = s.fragmentation_cooldown_secs;
    e.fragmentation_scan_interval_secs = std::max<std::uint64_t>(s.fragmentation_scan_interval_secs, 1);
    e.low_rate_memtable_max_rows = std::max<std::uint64_t>(s.low_rate_memtable_max_rows, 1);
    e.low_rate_memtable_max_age_secs = std::max<std::uint64_t>(s.low_rate_memtable_max_age_secs, 30);
    e.hot_store_memory_limit_bytes = mib_to_bytes(s.hot_store_memory_limit_mb);
    e.min_segment_seal_size_bytes = mib_to_bytes(s.min_segment_seal_size_mb);
    // Needs the seal size computed just above, so that the maximum is never below it: a maximum of
    // 100 MiB with a seal size of 500 MiB becomes 500 MiB.
    e.max_segment_size_bytes = std::max(mib_to_bytes(s.max_segment_size_mb), e.min_segment_seal_size_bytes);
    e.row_group_target_rows = std::max<std::uint64_t>(s.row_group_target_rows, 1);
    e.hot_warmup_enabled = s.hot_warmup_enabled;
    e.tail_async_fsync = s.tail_async_fsync;
    // The standby role overrides the configured switch here and for fragmentation; the intervals
    // and ratios are still filled in.
    e.delete_cleanup_enabled = s.delete_cleanup_enabled && !standby;
    e.fragmentation_cleanup_enabled = s.fragmentation_cleanup_enabled && !standby;
    return e;
}

// Repeats the floors of engine_storage_settings, so settings built some other way are bounded too.
MemtableThresholds memtable_thresholds(const EngineStorageSettings& settings) {
    MemtableThresholds t;
    t.max_rows = std::max<std::uint64_t>(settings.row_group_target_rows, 1);
    t.max_age_secs = 30;
    // max_rows is already at least 1, so the subtraction cannot wrap. With the defaults of 8192
    // and 1024 rows the result is 8191; a configured 20000 would stay 20000.
    t.low_rate_max_rows = std::max(std::max<std::uint64_t>(settings.low_rate_memtable_max_rows, 1), t.max_rows - 1);
    t.low_rate_max_age_secs = std::max<std::uint64_t>(settings.low_rate_memtable_max_age_secs, 30);
    t.spill_min_age_secs = 60;
    return t;
}

PubSubSettings engine_pubsub_settings(const ServerConfig& config) {
    PubSubSettings p = config.pubsub;
    // Compression is switched off through the threshold, raised to the largest 64-bit value; the
    // other fields pass through unchanged.
    if (!config.compression.enabled) p.compress_threshold = kU64Max;
    return p;
}

void install_startup_settings(const ServerConfig& config) {
    install_performance_settings(PerformanceBaselineConfig::from_settings(config.performance));
    install_insert_profile(config.log.insert_profile);
    install_zstd_level(config.compression.bulk_zstd_level, config.storage.reader_cache_capacity);
    const StorageSettings& s = config.storage;
    install_lock_timeouts(LockTimeouts{s.mutation_lock_timeout_secs, s.mutation_lock_warn_secs,
                                       s.tail_commit_timeout_secs, s.tail_commit_warn_secs});
    install_tail_archive(s.tail_archive);
    install_replication_settings(config.replication);
}

// Until this runs, buffer_settings answers with a default ExecutionLimits, not with the configured
// limits.
void install_execution_limits(const ServerConfig& config) {
    install_buffer_settings(ExecutionLimits::from_config(config));
}

}  // namespace korvel::common::config
