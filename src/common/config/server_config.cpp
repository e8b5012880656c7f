/*
 * Turns the YAML text of the configuration into a ServerConfig, and supplies the processor-based
 * defaults and the listen address. Each section has a static table that pairs a key with the
 * function storing its value. read_section passes the keys to yaml::read_record, which calls back
 * with a key's index and node, and the table entry at that index writes into a record that began
 * with the defaults. parse_server_config uses the same mechanism one level up, where an entry
 * reads a whole section. Nothing is caught here, so read errors reach ServerConfig::load.
 */
#include "common/config/server_config.h"

#include <array>

#include <fmt/format.h>

#include "common/config/yaml_reader.h"
#include "platform/system.h"

namespace korvel::common::config {

std::uint64_t processor_count() {
    return static_cast<std::uint64_t>(platform::available_parallelism());
}

// Follows the processor count between 4 and 8: 2 processors give 4, 6 give 6 and 32 give 8.
std::uint64_t default_max_concurrent_requests() {
    return std::clamp<std::uint64_t>(processor_count(), 4, 8);
}

// The host goes in as it stands. An override such as --addr [::1]:6000 is split at its last colon
// into [::1] and 6000, and is joined here to the same text.
std::string ServerSettings::listen_addr() const {
    return fmt::format("{}:{}", host, port);
}

namespace {

using yaml::Node;

// One key of a record with the reader that stores its value.
template <class R>
struct Field {
    // The key's name and whether it is required, as the two macros below fill it.
    yaml::Key key;
    // A plain function pointer: the reader may not capture anything, so it gets the record and the
    // node as arguments.
    void (*read)(R&, const Node&);
};

// Reads `node` into `record`, which holds the defaults of the keys that the document leaves out.
template <class R, std::size_t N>
R read_section(const Node* node, std::string_view expecting, const std::array<Field<R>, N>& fields,
               R record) {
    // Copied in table order, so that the index handed back by read_record also selects the right
    // entry of fields.
    std::array<yaml::Key, N> keys;
    for (std::size_t i = 0; i < N; ++i) keys[i] = fields[i].key;
    yaml::read_record(node, expecting, keys,
                      [&](std::size_t index, const Node& value) { fields[index].read(record, value); });
    // The record was taken by value, so the caller's starting values are never changed and a read
    // that throws leaves no half-filled result behind.
    return record;
}

// The name serves both as the YAML key and as the struct member, so renaming a member also renames
// the key that configuration files must use.
#define KORVEL_FIELD(R, name, reader)                                         \
    Field<R> {                                                                \
        {#name, false}, [](R& r, const Node& n) { r.name = yaml::reader(n); } \
    }
// Differs only in the required flag. It matters only when the section itself is present, because
// the section table marks no section as required.
#define KORVEL_REQUIRED(R, name, reader)                                     \
    Field<R> {                                                               \
        {#name, true}, [](R& r, const Node& n) { r.name = yaml::reader(n); } \
    }

// Only host is marked required, so a present server section has to name it even when it is there
// to change just the port.
ServerSettings read_server(const Node& node) {
    using R = ServerSettings;
    // Built once, on the first call. The array size must follow the list: one too small does not
    // compile, while one too large compiles and leaves entries whose read pointer is null.
    static const std::array<Field<R>, 12> fields{
        KORVEL_REQUIRED(R, host, read_text),
        KORVEL_FIELD(R, port, read_u16),
        KORVEL_FIELD(R, max_message_size, read_u64),
        KORVEL_FIELD(R, max_bulk_message_size, read_u64),
        KORVEL_FIELD(R, max_connections, read_u64),
        KORVEL_FIELD(R, max_concurrent_requests, read_u64),
        KORVEL_FIELD(R, reserved_bulk_slots, read_u64),
        KORVEL_FIELD(R, connection_idle_timeout_secs, read_u64),
        KORVEL_FIELD(R, bulk_import_idle_timeout_secs, read_u64),
        KORVEL_FIELD(R, tls_handshake_timeout_secs, read_u64),
        KORVEL_FIELD(R, request_queue_timeout_secs, read_u64),
        KORVEL_FIELD(R, statement_timeout_secs, read_u64),
    };
    return read_section(&node, "struct ServerSettings", fields, R{});
}

// All three keys are marked required, whatever the value of enabled: a section that switches TLS
// off still has to carry both paths.
TlsConfigYaml read_tls(const Node& node) {
    using R = TlsConfigYaml;
    static const std::array<Field<R>, 3> fields{
        KORVEL_REQUIRED(R, enabled, read_bool),
        KORVEL_REQUIRED(R, cert_path, read_text),
        KORVEL_REQUIRED(R, key_path, read_text),
    };
    return read_section(&node, "struct TlsConfigYaml", fields, R{});
}

LogSettings read_log(const Node& node) {
    using R = LogSettings;
    static const std::array<Field<R>, 5> fields{
        KORVEL_FIELD(R, level, read_text),
        KORVEL_FIELD(R, file, read_optional_text),
        KORVEL_FIELD(R, query_file, read_optional_text),
        KORVEL_FIELD(R, query_max_size_mb, read_u64),
        KORVEL_FIELD(R, insert_profile, read_bool),
    };
    return read_section(&node, "struct LogSettings", fields, R{});
}

// The level is signed and is not clamped here; install_zstd_level limits it to 1..22 when it is
// installed.
CompressionSettings read_compression(const Node& node) {
    using R = CompressionSettings;
    static const std::array<Field<R>, 2> fields{
        KORVEL_REQUIRED(R, enabled, read_bool),
        KORVEL_FIELD(R, bulk_zstd_level, read_i32),
    };
    return read_section(&node, "struct CompressionSettings", fields, R{});
}

// Values are stored in the units of the file, without bounds; the engine's own settings record
// holds the bounded and converted ones. delete_bitmap_cleanup_interval_secs is read as optional
// because its mere presence makes it win over delete_cleanup_interval_ms. A relative data_dir
// stays relative until ServerConfig::load resolves it.
StorageSettings read_storage(const Node& node) {
    using R = StorageSettings;
    static const std::array<Field<R>, 30> fields{
        KORVEL_FIELD(R, data_dir, read_text),
        KORVEL_FIELD(R, default_database, read_text),
        KORVEL_FIELD(R, flush_threshold_rows, read_u32),
        KORVEL_FIELD(R, min_segment_seal_size_mb, read_u32),
        KORVEL_FIELD(R, max_segment_size_mb, read_u32),
        KORVEL_FIELD(R, delete_cleanup_enabled, read_bool),
        KORVEL_FIELD(R, delete_cleanup_min_deleted_ratio, read_f64),
        KORVEL_FIELD(R, delete_cleanup_min_deleted_rows, read_u64),
        KORVEL_FIELD(R, delete_cleanup_interval_ms, read_u64),
        KORVEL_FIELD(R, delete_bitmap_cleanup_interval_secs, read_optional_u64),
        KORVEL_FIELD(R, delete_cleanup_max_segments_per_run, read_u64),
        KORVEL_FIELD(R, fragmentation_cleanup_enabled, read_bool),
        KORVEL_FIELD(R, fragmentation_min_row_groups, read_u64),
        KORVEL_FIELD(R, fragmentation_max_overhead_ratio, read_f64),
        KORVEL_FIELD(R, fragmentation_min_small_row_group_ratio, read_f64),
        KORVEL_FIELD(R, fragmentation_cooldown_secs, read_u64),
        KORVEL_FIELD(R, fragmentation_scan_interval_secs, read_u64),
        KORVEL_FIELD(R, low_rate_memtable_max_rows, read_u64),
        KORVEL_FIELD(R, low_rate_memtable_max_age_secs, read_u64),
        KORVEL_FIELD(R, hot_store_memory_limit_mb, read_u64),
        KORVEL_FIELD(R, hot_warmup_enabled, read_bool),
        KORVEL_FIELD(R, hybrid_hot_scan_enabled, read_bool),
        KORVEL_FIELD(R, row_group_target_rows, read_u64),
        KORVEL_FIELD(R, tail_async_fsync, read_bool),
        KORVEL_FIELD(R, tail_archive, read_bool),
        KORVEL_FIELD(R, reader_cache_capacity, read_u64),
        KORVEL_FIELD(R, mutation_lock_timeout_secs, read_u64),
        KORVEL_FIELD(R, mutation_lock_warn_secs, read_u64),
        KORVEL_FIELD(R, tail_commit_timeout_secs, read_u64),
        KORVEL_FIELD(R, tail_commit_warn_secs, read_u64),
    };
    return read_section(&node, "struct StorageSettings", fields, R{});
}

// Lower bounds come later, in ExecutionLimits::from_config: a join_spill_partitions of 0 stored
// here becomes 2 there, and a spill_batch_rows of 0 becomes 1.
BufferSettings read_buffer(const Node& node) {
    using R = BufferSettings;
    static const std::array<Field<R>, 11> fields{
        KORVEL_FIELD(R, batch_size, read_u64),
        KORVEL_FIELD(R, query_memory_limit_mb, read_u64),
        KORVEL_FIELD(R, max_aggregate_groups, read_u64),
        KORVEL_FIELD(R, execution_threads, read_u64),
        KORVEL_FIELD(R, max_parallel_row_groups, read_u64),
        KORVEL_FIELD(R, parallel_scan_min_row_groups, read_u64),
        KORVEL_FIELD(R, spill_batch_rows, read_u64),
        KORVEL_FIELD(R, join_spill_partitions, read_u64),
        KORVEL_FIELD(R, max_parallel_segments, read_u64),
        KORVEL_FIELD(R, global_io_permits, read_u64),
        KORVEL_FIELD(R, global_cpu_permits, read_u64),
    };
    return read_section(&node, "struct BufferSettings", fields, R{});
}

// No key is required, so a section that gives only enabled keeps the defaults of the other nine.
PubSubSettings read_pubsub(const Node& node) {
    using R = PubSubSettings;
    static const std::array<Field<R>, 10> fields{
        KORVEL_FIELD(R, enabled, read_bool),
        KORVEL_FIELD(R, event_channel_capacity, read_u64),
        KORVEL_FIELD(R, max_subscriptions, read_u64),
        KORVEL_FIELD(R, notification_channel_capacity, read_u64),
        KORVEL_FIELD(R, compress_threshold, read_u64),
        KORVEL_FIELD(R, commit_ring_capacity, read_u64),
        KORVEL_FIELD(R, poll_interval_ms, read_u64),
        KORVEL_FIELD(R, log_max_batches, read_u64),
        KORVEL_FIELD(R, log_max_bytes_mb, read_u64),
        KORVEL_FIELD(R, max_batches_per_frame, read_u64),
    };
    return read_section(&node, "struct PubSubSettings", fields, R{});
}

// Unlike the other section readers, this one does not start from the plain defaults: the role is
// emptied first, while the remaining five fields keep theirs.
ReplicationSettings read_replication(const Node& node) {
    using R = ReplicationSettings;
    static const std::array<Field<R>, 6> fields{
        KORVEL_FIELD(R, role, read_text),         KORVEL_FIELD(R, primary_addr, read_text),
        KORVEL_FIELD(R, user, read_text),         KORVEL_FIELD(R, password, read_text),
        KORVEL_FIELD(R, ring_capacity, read_u64), KORVEL_FIELD(R, tls_ca_file, read_text),
    };
    // A present section without `role` has the empty role; only a missing section means "none".
    R start;
    start.role.clear();
    return read_section(&node, "struct ReplicationSettings", fields, std::move(start));
}

// The ratios and ewma_alpha are read as floating point, and no range is checked here.
// version_label goes through the optional reader, like the log paths.
PerformanceBaselineSettings read_performance(const Node& node) {
    using R = PerformanceBaselineSettings;
    static const std::array<Field<R>, 12> fields{
        KORVEL_FIELD(R, max_entries, read_u64),
        KORVEL_FIELD(R, warmup_samples, read_u64),
        KORVEL_FIELD(R, ewma_alpha, read_f64),
        KORVEL_FIELD(R, elapsed_regression_ratio, read_f64),
        KORVEL_FIELD(R, elapsed_regression_min_ms, read_f64),
        KORVEL_FIELD(R, memory_regression_ratio, read_f64),
        KORVEL_FIELD(R, memory_regression_min_mb, read_u64),
        KORVEL_FIELD(R, spill_regression_ratio, read_f64),
        KORVEL_FIELD(R, row_error_regression_ratio, read_f64),
        KORVEL_FIELD(R, row_error_regression_min, read_f64),
        KORVEL_FIELD(R, environment, read_text),
        KORVEL_FIELD(R, version_label, read_optional_text),
    };
    return read_section(&node, "struct PerformanceBaselineSettings", fields, R{});
}

// The reader returns a complete record that replaces the whole section. A section left out is
// never assigned and keeps what ServerConfig itself starts with, which for replication differs
// from an empty section.
#define KORVEL_SECTION(name, reader)                                               \
    Field<ServerConfig> {                                                          \
        {#name, false}, [](ServerConfig& c, const Node& n) { c.name = reader(n); } \
    }

}  // namespace

// The result is still as written in the file: paths are not resolved and command-line overrides
// are not applied. ServerConfig::load does the first, apply_overrides the second.
ServerConfig parse_server_config(std::string_view yaml_text) {
    static const std::array<Field<ServerConfig>, 9> sections{
        KORVEL_SECTION(server, read_server),
        KORVEL_SECTION(storage, read_storage),
        KORVEL_SECTION(buffer, read_buffer),
        KORVEL_SECTION(compression, read_compression),
        KORVEL_SECTION(tls, read_tls),
        KORVEL_SECTION(log, read_log),
        KORVEL_SECTION(performance, read_performance),
        KORVEL_SECTION(pubsub, read_pubsub),
        KORVEL_SECTION(replication, read_replication),
    };
    // Held in a local so that the document outlives every node used during the read.
    yaml::Document doc = yaml::parse(yaml_text);
    std::optional<yaml::Node> root = doc.root();
    // A document without a root is passed on as a null pointer, which read_section hands to
    // read_record unchanged.
    return read_section(root ? &*root : nullptr, "struct ServerConfig", sections, ServerConfig{});
}

#undef KORVEL_FIELD
#undef KORVEL_REQUIRED
#undef KORVEL_SECTION

}  // namespace korvel::common::config
