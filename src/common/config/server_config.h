#pragma once
// The configuration record and its nine sections, holding exactly what the YAML document says or the
// defaults. Member initialisers are the defaults of a missing key, so a default-constructed record is the
// section's default (the processor-derived ones are asked of the system at construction). No bounds are
// applied here: values are clamped where they are installed or handed to their users. Plain values, copied
// freely.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/config/engine_settings.h"

namespace korvel::platform {
class FileLayer;
}  // namespace korvel::platform

namespace korvel::common::config {

// The default of `server.max_concurrent_requests`: the processor count clamped to 4..8.
std::uint64_t default_max_concurrent_requests();

struct ServerSettings {
    std::string host = "0.0.0.0";
    std::uint16_t port = 5151;
    std::uint64_t max_message_size = 67108864;
    std::uint64_t max_bulk_message_size = 134217728;
    std::uint64_t max_connections = 1024;
    std::uint64_t max_concurrent_requests = default_max_concurrent_requests();
    std::uint64_t reserved_bulk_slots = 2;
    std::uint64_t connection_idle_timeout_secs = 300;
    std::uint64_t bulk_import_idle_timeout_secs = 3600;
    std::uint64_t tls_handshake_timeout_secs = 10;
    std::uint64_t request_queue_timeout_secs = 30;
    // 0 means no statement timeout.
    std::uint64_t statement_timeout_secs = 0;

    // "host:port", the address the listener binds and the start-up log shows.
    std::string listen_addr() const;

    bool operator==(const ServerSettings&) const = default;
};

struct TlsConfigYaml {
    bool enabled = false;
    std::string cert_path;
    std::string key_path;

    bool operator==(const TlsConfigYaml&) const = default;
};

struct LogSettings {
    std::string level = "info";
    std::optional<std::string> file;
    std::optional<std::string> query_file;
    std::uint64_t query_max_size_mb = 1024;
    bool insert_profile = false;

    bool operator==(const LogSettings&) const = default;
};

struct CompressionSettings {
    bool enabled = true;
    // Stored as read; bounded to 1..22 when installed.
    std::int32_t bulk_zstd_level = 3;

    bool operator==(const CompressionSettings&) const = default;
};

struct StorageSettings {
    std::string data_dir = "./data";
    std::string default_database = "main";
    std::uint32_t flush_threshold_rows = 65536;
    std::uint32_t min_segment_seal_size_mb = 500;
    std::uint32_t max_segment_size_mb = 2048;
    bool delete_cleanup_enabled = true;
    double delete_cleanup_min_deleted_ratio = 0.3;
    std::uint64_t delete_cleanup_min_deleted_rows = 8192;
    std::uint64_t delete_cleanup_interval_ms = 60000;
    // When present, replaces `delete_cleanup_interval_ms`.
    std::optional<std::uint64_t> delete_bitmap_cleanup_interval_secs;
    std::uint64_t delete_cleanup_max_segments_per_run = 8;
    bool fragmentation_cleanup_enabled = true;
    std::uint64_t fragmentation_min_row_groups = 32;
    double fragmentation_max_overhead_ratio = 2.0;
    double fragmentation_min_small_row_group_ratio = 0.5;
    std::uint64_t fragmentation_cooldown_secs = 3600;
    std::uint64_t fragmentation_scan_interval_secs = 300;
    std::uint64_t low_rate_memtable_max_rows = 1024;
    std::uint64_t low_rate_memtable_max_age_secs = 3600;
    std::uint64_t hot_store_memory_limit_mb = 8192;
    bool hot_warmup_enabled = true;
    bool hybrid_hot_scan_enabled = true;
    std::uint64_t row_group_target_rows = 8192;
    bool tail_async_fsync = false;
    bool tail_archive = false;
    std::uint64_t reader_cache_capacity = 1024;
    std::uint64_t mutation_lock_timeout_secs = 60;
    std::uint64_t mutation_lock_warn_secs = 1;
    std::uint64_t tail_commit_timeout_secs = 120;
    std::uint64_t tail_commit_warn_secs = 2;

    bool operator==(const StorageSettings&) const = default;
};

struct BufferSettings {
    std::uint64_t batch_size = 4096;
    std::uint64_t query_memory_limit_mb = 4096;
    std::uint64_t max_aggregate_groups = 1000000;
    std::uint64_t execution_threads = processor_count();
    std::uint64_t max_parallel_row_groups = std::min<std::uint64_t>(processor_count(), 8);
    std::uint64_t parallel_scan_min_row_groups = 4;
    std::uint64_t spill_batch_rows = 4096;
    std::uint64_t join_spill_partitions = 16;
    std::uint64_t max_parallel_segments = std::min<std::uint64_t>(processor_count(), 8);
    std::uint64_t global_io_permits = std::min<std::uint64_t>(processor_count(), 16);
    std::uint64_t global_cpu_permits = processor_count();

    bool operator==(const BufferSettings&) const = default;
};

struct PubSubSettings {
    bool enabled = true;
    std::uint64_t event_channel_capacity = 65536;
    std::uint64_t max_subscriptions = 1024;
    std::uint64_t notification_channel_capacity = 1024;
    std::uint64_t compress_threshold = 4096;
    std::uint64_t commit_ring_capacity = 65536;
    std::uint64_t poll_interval_ms = 50;
    std::uint64_t log_max_batches = 1024;
    std::uint64_t log_max_bytes_mb = 64;
    std::uint64_t max_batches_per_frame = 32;

    bool operator==(const PubSubSettings&) const = default;
};

// `password` is a secret: no diagnostic, log or error text of this record or of `ServerConfig` shows it.
struct ReplicationSettings {
    // "none" when the section is missing; a present section without `role` gives the empty text.
    std::string role = "none";
    std::string primary_addr;
    std::string user;
    std::string password;
    std::uint64_t ring_capacity = 65536;
    // PEM certificates a standby checks its primary's against (TLS); empty: the link is plain TCP.
    std::string tls_ca_file;

    bool operator==(const ReplicationSettings&) const = default;
};

struct PerformanceBaselineSettings {
    std::uint64_t max_entries = 1024;
    std::uint64_t warmup_samples = 3;
    double ewma_alpha = 0.2;
    double elapsed_regression_ratio = 1.5;
    double elapsed_regression_min_ms = 5.0;
    double memory_regression_ratio = 1.5;
    std::uint64_t memory_regression_min_mb = 1;
    double spill_regression_ratio = 2.0;
    double row_error_regression_ratio = 2.0;
    double row_error_regression_min = 2.0;
    std::string environment = "default";
    std::optional<std::string> version_label;

    bool operator==(const PerformanceBaselineSettings&) const = default;
};

// Why a configuration file could not be used: "Failed to read config file {}: {}" or
// "Failed to parse config file {}: {}". A plain message, not a DbError: it is reported before anything runs.
class LoadError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ServerConfig {
    ServerSettings server;
    StorageSettings storage;
    BufferSettings buffer;
    CompressionSettings compression;
    TlsConfigYaml tls;
    LogSettings log;
    PerformanceBaselineSettings performance;
    PubSubSettings pubsub;
    ReplicationSettings replication;

    // The built-in configuration, without any path resolution.
    static ServerConfig defaults() { return ServerConfig{}; }
    // Reads the file, resolves its relative paths against the file's directory and derives the query-log path
    // (load.cpp), through `files` when given (a test's faults). Throws LoadError.
    static ServerConfig load(const std::string& path);
    static ServerConfig load(const std::string& path, const platform::FileLayer& files);

    bool operator==(const ServerConfig&) const = default;
};

// Reads one YAML document into a ServerConfig by the reading rules; throws yaml::ReadError with the
// missing-field, duplicate-field, invalid-type or invalid-value text, or the YAML syntax error.
ServerConfig parse_server_config(std::string_view yaml_text);

}  // namespace korvel::common::config
