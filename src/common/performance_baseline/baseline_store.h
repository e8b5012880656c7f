#pragma once
// The performance baseline store: per query shape (database, environment, version label, plan fingerprint)
// what a normal run costs, learned from EXPLAIN ANALYZE runs, and whether the latest run cost markedly more.
// The whole state lives in `<data_dir>/meta/performance_baselines.json`, rewritten after every change.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/config/settings.h"
#include "common/performance_baseline/baseline_records.h"
#include "platform/fs.h"

namespace korvel::common::performance_baseline {

// The figures of one profiled run.
struct RunSummary {
    double elapsed_ms = 0.0;              // wall time of the run
    std::uint64_t peak_memory_bytes = 0;  // the largest operator peak
    std::uint64_t spill_bytes = 0;        // all operators together
    double row_error = 1.0;               // largest estimate/actual disagreement; 1 is none
};

// What the store reaches outside itself: the file layer of its saves and the wall clock of `updated_at`
// (whole seconds since the Unix epoch). An empty clock is the system clock, read as 0 before the epoch.
struct StoreServices {
    platform::FileLayer files;
    std::function<std::int64_t()> now_unix_seconds;
};

// Shared by every connection of one engine, which opens it once; all members may be called from any thread.
// One mutex serialises `record`, `list` and `reset`, each held across its whole file rewrite, so two saves
// never overlap. Callers get copies: no reference into the map outlives the lock.
class PerformanceBaselineStore {
  public:
    PerformanceBaselineStore(const PerformanceBaselineStore&) = delete;
    PerformanceBaselineStore& operator=(const PerformanceBaselineStore&) = delete;

    // With the installed performance settings (`config::performance_settings`). Never fails.
    static std::shared_ptr<PerformanceBaselineStore> open(const std::filesystem::path& data_dir,
                                                          StoreServices services = {});
    // Reads the file, else its `.json.bak`, else starts empty; prunes to `max_entries`; writes nothing.
    // Never fails, logs nothing.
    static std::shared_ptr<PerformanceBaselineStore> load(const std::filesystem::path& data_dir,
                                                          config::PerformanceBaselineConfig settings,
                                                          StoreServices services = {});

    // Folds one run into the entry of its shape and returns the entry as updated. Never fails: a failed save
    // is logged as a warning and the update stays in memory for the next save.
    PerformanceBaselineEntry record(std::string_view database, std::string_view fingerprint,
                                    std::string_view query_shape, const RunSummary& run);
    // The entries of `database` (ASCII case ignored) under this store's environment and version label, in
    // `list_order`.
    std::vector<PerformanceBaselineEntry> list(std::string_view database) const;
    // Removes what `list` would return and rewrites the file, also when nothing matched. Returns the count
    // removed; a failed save throws its DbError, the removals staying in memory.
    std::uint64_t reset(std::string_view database);

    const std::filesystem::path& path() const { return path_; }
    const config::PerformanceBaselineConfig& settings() const { return settings_; }

  private:
    PerformanceBaselineStore(std::filesystem::path path, config::PerformanceBaselineConfig settings,
                             StoreServices services, PerformanceBaselineState state);
    std::int64_t now() const;

    const std::filesystem::path path_;
    const config::PerformanceBaselineConfig settings_;
    const StoreServices services_;
    mutable std::mutex mu_;
    PerformanceBaselineState state_;  // guarded by `mu_`
};

// The file's place under a data directory.
std::filesystem::path baseline_file_path(const std::filesystem::path& data_dir);

// True when `a` lists before `b`: regressions, then warming entries, then stable ones; the most recently
// updated first; then by fingerprint, byte-wise.
bool list_order(const PerformanceBaselineEntry& a, const PerformanceBaselineEntry& b);

}  // namespace korvel::common::performance_baseline
