/*
 * Learns what a query normally costs and judges each new run against that. A store is built by
 * `load`, which reads the saved state and prunes it; after that `record`, `list` and `reset` work
 * on the one map under `mu_`, and the two that change it write the whole state out before they let
 * go of the lock. In `record` a run first averages into the baselines during warm-up, and later is
 * compared with them before it may move them. Run figures and computed baselines pass through
 * clamps so that what gets stored is finite and can be saved.
 */
#include "common/performance_baseline/baseline_store.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "base/ascii.h"
#include "base/error.h"
#include "base/log.h"

namespace korvel::common::performance_baseline {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStoreLogTarget = "korvel::common::performance_baseline";
constexpr double kLargestFinite = std::numeric_limits<double>::max();

std::int64_t system_unix_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return std::max<std::int64_t>(seconds, 0);
}

// The file cannot hold a value that is not finite and every later save would fail on it: a figure too
// large to hold saturates, as the profile counters do, and one that is no number at all counts as `nan_as`.
double held(double v, double nan_as) {
    // NaN has to be tested first, because `std::clamp` compares false on both sides for it and
    // would hand it back unchanged. Infinities need no test of their own: they clamp to the
    // largest finite double of their sign.
    if (std::isnan(v)) return nan_as;
    return std::clamp(v, -kLargestFinite, kLargestFinite);
}

// Negative times, minus infinity included, become 0. NaN fails the comparison and so reaches
// `held`, which also turns it into 0.
double measured_elapsed(double ms) {
    return ms < 0.0 ? 0.0 : held(ms, 0.0);
}
double measured_row_error(double e) {
    return e < 1.0 ? 1.0 : held(e, 1.0);
}

// The larger of two thresholds, ignoring a side that is not a number.
double larger(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::max(a, b);
}

// A run must pass both the relative and the absolute limit, and reaching one exactly is not
// enough. With baseline 10, ratio 1.5 and minimum increase 20 the limits are 15 and 30, so 25
// passes as normal and 31 is reported. With baseline 100 they are 150 and 120, and the ratio
// decides. The absolute part keeps tiny baselines from raising alarms over noise.
bool above_threshold(double last, double baseline, double ratio, double min_increase) {
    return last > larger(baseline * ratio, baseline + min_increase);
}

// `n` is the number of runs already in `baseline`, without `last`. Baseline 10 over 2 runs and a
// new 16 give (20 + 16) / 3 = 12. The fallback form reaches the same value, 10 + 6 / 3, without
// the large product.
double cumulative_mean(double baseline, std::uint64_t n, double last) {
    const double count = static_cast<double>(n);
    double mean = (baseline * count + last) / (count + 1.0);
    if (!std::isfinite(mean)) mean = baseline + (last - baseline) / (count + 1.0);  // the sum overflowed
    return held(mean, 0.0);
}

// `alpha` is the weight of the newest run: with 0.2, a run of 200 against a baseline of 100 gives
// 40 + 80 = 120.
double moving_average(double alpha, double last, double baseline) {
    return held(alpha * last + (1.0 - alpha) * baseline, 0.0);
}

// Higher ranks list first. A status text that is neither of the two, as a file might contain,
// ranks with the stable entries.
int status_rank(std::string_view status) {
    if (status == "regression") return 2;
    if (status == "warming") return 1;
    return 0;
}

// Replaces the extension `.json` by `.json.bak`. The name has to agree with the one `save_file`
// gives its backup, or `load` would not find it.
fs::path backup_path(fs::path path) {
    path.replace_extension("json.bak");
    return path;
}

// The entry belongs to `database` (ASCII case ignored) and to the settings' environment and version label
// (exactly).
bool entry_matches(const PerformanceBaselineEntry& entry, std::string_view database,
                   const config::PerformanceBaselineConfig& settings) {
    return common::ascii_iequals(entry.database, database) && entry.environment == settings.environment &&
           entry.version == settings.version_label;
}

// Copies of the matching entries, in the map's order.
std::vector<PerformanceBaselineEntry> filter_entries(const PerformanceBaselineState& state,
                                                     std::string_view database,
                                                     const config::PerformanceBaselineConfig& settings) {
    // The entries are copied while the caller holds the lock, so the result stays valid after
    // later changes to the map.
    std::vector<PerformanceBaselineEntry> out;
    for (const auto& [key, entry] : state.entries) {
        if (entry_matches(entry, database, settings)) out.push_back(entry);
    }
    return out;
}

}  // namespace

fs::path baseline_file_path(const fs::path& data_dir) {
    return data_dir / "meta" / "performance_baselines.json";
}

PerformanceBaselineStore::PerformanceBaselineStore(fs::path path, config::PerformanceBaselineConfig settings,
                                                   StoreServices services, PerformanceBaselineState state)
    : path_(std::move(path)),
      settings_(std::move(settings)),
      services_(std::move(services)),
      state_(std::move(state)) {}

std::shared_ptr<PerformanceBaselineStore> PerformanceBaselineStore::open(const fs::path& data_dir,
                                                                         StoreServices services) {
    return load(data_dir, config::performance_settings(), std::move(services));
}

std::shared_ptr<PerformanceBaselineStore> PerformanceBaselineStore::load(
    const fs::path& data_dir, config::PerformanceBaselineConfig settings, StoreServices services) {
    // Normalizing comes first because `max_entries` is used for the pruning below and the store
    // keeps these settings unchanged for its lifetime.
    settings = config::PerformanceBaselineConfig::normalize(std::move(settings));
    fs::path path = baseline_file_path(data_dir);
    std::optional<PerformanceBaselineState> state = PerformanceBaselineState::read_file(path);
    // The backup name exists while a save is in progress, so it can still hold the previous state
    // if that save was cut short.
    if (!state) state = PerformanceBaselineState::read_file(backup_path(path));
    if (!state) state.emplace();
    state->prune(settings.max_entries);
    // The constructor is private, which rules out `std::make_shared`. The path and settings are
    // moved only here, after their last use above.
    return std::shared_ptr<PerformanceBaselineStore>(new PerformanceBaselineStore(
        std::move(path), std::move(settings), std::move(services), std::move(*state)));
}

std::int64_t PerformanceBaselineStore::now() const {
    // Only the system clock is held at 0 or above; an injected clock's value is stored as it
    // comes.
    return services_.now_unix_seconds ? services_.now_unix_seconds() : system_unix_seconds();
}

PerformanceBaselineEntry PerformanceBaselineStore::record(std::string_view database,
                                                          std::string_view fingerprint,
                                                          std::string_view query_shape,
                                                          const RunSummary& run) {
    // The clock, the key and the clamped figures need no shared state, so they are done before
    // locking, and an injected clock never runs while `mu_` is held.
    const std::int64_t updated_at = now();
    std::string key = entry_key(database, settings_.environment, settings_.version_label, fingerprint);
    const double last_elapsed = measured_elapsed(run.elapsed_ms);
    const double last_row_error = measured_row_error(run.row_error);

    std::lock_guard lock(mu_);
    // An existing entry is left untouched by `try_emplace`. As the key lower-cases the database
    // name, runs for `Sales` and `SALES` share one entry, which keeps the spelling of the first
    // run.
    auto [it, created] = state_.entries.try_emplace(std::move(key));
    PerformanceBaselineEntry& e = it->second;
    if (created) {
        e.database = std::string(database);
        e.environment = settings_.environment;
        e.version = settings_.version_label;
        e.fingerprint = std::string(fingerprint);
        e.samples = 0;
        e.status = "warming";
    }
    // The shape text and the last figures describe the newest run only, so they are overwritten
    // each time, and reasons from an earlier run must not survive into this one.
    e.query_shape = std::string(query_shape);
    e.last_elapsed_ms = last_elapsed;
    e.last_peak_memory_bytes = run.peak_memory_bytes;
    e.last_spill_bytes = run.spill_bytes;
    e.last_row_error = last_row_error;
    e.updated_at = updated_at;
    e.regression_reasons.clear();

    const double memory = static_cast<double>(e.last_peak_memory_bytes);
    const double spill = static_cast<double>(e.last_spill_bytes);
    const std::uint64_t n = e.samples;
    // `n` counts the runs before this one. With `warmup_samples` 3, the first two runs leave the
    // entry warming, the third makes it stable, and the fourth is the first to be compared with
    // the baseline.
    if (n < settings_.warmup_samples) {
        if (n == 0) {
            e.baseline_elapsed_ms = e.last_elapsed_ms;
            e.baseline_peak_memory_bytes = memory;
            e.baseline_spill_bytes = spill;
            e.baseline_row_error = e.last_row_error;
        } else {
            e.baseline_elapsed_ms = cumulative_mean(e.baseline_elapsed_ms, n, e.last_elapsed_ms);
            e.baseline_peak_memory_bytes = cumulative_mean(e.baseline_peak_memory_bytes, n, memory);
            e.baseline_spill_bytes = cumulative_mean(e.baseline_spill_bytes, n, spill);
            e.baseline_row_error = cumulative_mean(e.baseline_row_error, n, e.last_row_error);
        }
        e.samples = n + 1;
        e.status = e.samples < settings_.warmup_samples ? "warming" : "stable";
    } else {
        const config::PerformanceBaselineConfig& s = settings_;
        if (above_threshold(e.last_elapsed_ms, e.baseline_elapsed_ms, s.elapsed_regression_ratio,
                            s.elapsed_regression_min_ms)) {
            e.regression_reasons.emplace_back("elapsed");
        }
        if (above_threshold(memory, e.baseline_peak_memory_bytes, s.memory_regression_ratio,
                            static_cast<double>(s.memory_regression_min_bytes))) {
            e.regression_reasons.emplace_back("memory");
        }
        // Spill has no minimum increase. If the baseline is 0, a single spilled byte counts; with
        // baseline 100 and ratio 2, more than 200 is needed.
        const bool spilled_more = e.baseline_spill_bytes <= 0.0
                                      ? spill > 0.0
                                      : spill > e.baseline_spill_bytes * s.spill_regression_ratio;
        if (spilled_more) e.regression_reasons.emplace_back("spill");
        if (above_threshold(e.last_row_error, e.baseline_row_error, s.row_error_regression_ratio,
                            s.row_error_regression_min)) {
            e.regression_reasons.emplace_back("cardinality");
        }
        // The count stops at its maximum, since wrapping to 0 would send the entry back into
        // warm-up and overwrite its baselines.
        e.samples = n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1;
        // One reason is enough to freeze all four baselines. If slow runs were averaged in, a
        // lasting slowdown would soon become the new normal; this way it is reported for as long
        // as it exceeds the limits.
        if (!e.regression_reasons.empty()) {
            e.status = "regression";
        } else {
            e.status = "stable";
            const double a = s.ewma_alpha;
            e.baseline_elapsed_ms = moving_average(a, e.last_elapsed_ms, e.baseline_elapsed_ms);
            e.baseline_peak_memory_bytes = moving_average(a, memory, e.baseline_peak_memory_bytes);
            e.baseline_spill_bytes = moving_average(a, spill, e.baseline_spill_bytes);
            e.baseline_row_error = moving_average(a, e.last_row_error, e.baseline_row_error);
        }
    }

    // The copy must be taken before pruning, which may evict this very entry and leave `e`
    // dangling.
    PerformanceBaselineEntry result = e;
    state_.prune(settings_.max_entries);
    try {
        save_file(services_.files, path_, state_);
    } catch (const DbError& error) {
        const std::string text = error.display();
        log::warn(kStoreLogTarget, "failed to persist performance baselines", {{"error", text}});
    }
    return result;
}

std::vector<PerformanceBaselineEntry> PerformanceBaselineStore::list(std::string_view database) const {
    std::lock_guard lock(mu_);
    std::vector<PerformanceBaselineEntry> out = filter_entries(state_, database, settings_);
    // The map's order is arbitrary, so the sort is what gives callers a repeatable listing.
    std::stable_sort(out.begin(), out.end(), list_order);
    return out;
}

std::uint64_t PerformanceBaselineStore::reset(std::string_view database) {
    std::lock_guard lock(mu_);
    const std::size_t before = state_.entries.size();
    // Entries of other databases, environments and version labels live in the same map and stay in
    // the rewritten file.
    std::erase_if(state_.entries,
                  [&](const auto& kv) { return entry_matches(kv.second, database, settings_); });
    const std::size_t removed = before - state_.entries.size();
    save_file(services_.files, path_, state_);
    return removed;
}

// Each field decides only when the earlier ones are equal, so an old regression still lists ahead
// of a stable entry updated just now.
bool list_order(const PerformanceBaselineEntry& a, const PerformanceBaselineEntry& b) {
    const int ra = status_rank(a.status);
    const int rb = status_rank(b.status);
    if (ra != rb) return ra > rb;
    if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
    return a.fingerprint < b.fingerprint;
}

}  // namespace korvel::common::performance_baseline
