#pragma once
// Process-wide settings: values that components deep inside the engine need, installed once at start-up into
// once-set cells and read anywhere through getters that answer with a built-in fallback before installation.
// A value offered to a cell that is already set is dropped. Installers and getters are thread-safe and never
// fail; getters copy the value and take no lock once the cell is set. The cells and records the storage layer
// reads are declared in engine_settings.h; this header adds the ones that need the configuration record.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/config/engine_settings.h"
#include "common/config/server_config.h"

namespace korvel::common::config {

// The runtime form of the `performance` section, as the baseline store uses it. A default-constructed value
// is the normalised form of the section's defaults.
struct PerformanceBaselineConfig {
    std::uint64_t max_entries = 1024;
    std::uint64_t warmup_samples = 3;
    double ewma_alpha = 0.2;
    double elapsed_regression_ratio = 1.5;
    double elapsed_regression_min_ms = 5.0;
    double memory_regression_ratio = 1.5;
    std::uint64_t memory_regression_min_bytes = 1048576;
    double spill_regression_ratio = 2.0;
    double row_error_regression_ratio = 2.0;
    double row_error_regression_min = 2.0;
    std::string environment = "default";
    std::string version_label = "0.2.7";

    static PerformanceBaselineConfig defaults() { return PerformanceBaselineConfig{}; }
    // Converts the section (version label defaulting to the server version, MiB to bytes saturating) and
    // normalises the result.
    static PerformanceBaselineConfig from_settings(const PerformanceBaselineSettings& settings);
    // Brings every value into its valid range; idempotent.
    static PerformanceBaselineConfig normalize(PerformanceBaselineConfig config);

    bool operator==(const PerformanceBaselineConfig&) const = default;
};

// ---- installers ----
void install_replication_settings(ReplicationSettings settings);
// Normalises before offering.
void install_performance_settings(PerformanceBaselineConfig config);

// ---- getters ----
ReplicationSettings replication_settings();
PerformanceBaselineConfig performance_settings();

// ASCII-case-insensitive comparison with "primary" / "standby"; no trimming.
bool is_primary_role(std::string_view role);
bool is_standby_role(std::string_view role);

// ---- start-up ----

// The storage values handed to the engine; both clean-ups are off on a standby (`replication.role`).
EngineStorageSettings engine_storage_settings(const ServerConfig& config);

// The `pubsub` copy handed to the engine: nothing is compressed when `compression.enabled` is false.
PubSubSettings engine_pubsub_settings(const ServerConfig& config);

// Installs, in this order, the performance baselines, the insert profile, the bulk compression level with
// the reader cache capacity, the lock time limits, the tail archive switch and the replication settings: the
// cells the engine reads while it opens.
void install_startup_settings(const ServerConfig& config);
// Installs the execution limits; the start-up routine calls it only after the engine has opened.
void install_execution_limits(const ServerConfig& config);

}  // namespace korvel::common::config
