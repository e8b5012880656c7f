#pragma once
// The records of `meta/performance_baselines.json`: one baseline per query identity, keyed by the entry key,
// and the write of that file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json/reader.h"
#include "common/json/writer.h"
#include "platform/fs.h"

namespace korvel::common::performance_baseline {

struct PerformanceBaselineEntry {
    std::string database;
    std::string environment;
    std::string version;
    std::string fingerprint;
    std::string query_shape;
    std::uint64_t samples = 0;
    double baseline_elapsed_ms = 0.0;
    double last_elapsed_ms = 0.0;
    double baseline_peak_memory_bytes = 0.0;
    std::uint64_t last_peak_memory_bytes = 0;
    double baseline_spill_bytes = 0.0;
    std::uint64_t last_spill_bytes = 0;
    double baseline_row_error = 0.0;
    double last_row_error = 0.0;
    std::string status;
    std::vector<std::string> regression_reasons;
    std::int64_t updated_at = 0;

    // Throws the `Internal` DbError for a NaN or infinite float, which the reader could not read back.
    void serialize(json::Writer& w) const;
    static PerformanceBaselineEntry deserialize(json::Reader& r);

    friend bool operator==(const PerformanceBaselineEntry&, const PerformanceBaselineEntry&) = default;
};

// The whole document; its lock belongs to the store that owns it.
struct PerformanceBaselineState {
    // Keyed by `entry_key`; written in byte order of the keys.
    std::unordered_map<std::string, PerformanceBaselineEntry> entries;

    // The member `entries` of the open top-level object.
    void write_entries(json::Writer& w) const;
    void read_entries(json::Reader& r);

    // The pretty document; a writer failure is the `Internal` DbError "serialize baselines: {}".
    std::string serialize() const;
    // Reads the whole document; throws json::Error.
    static PerformanceBaselineState deserialize(std::string_view text);
    // The state in the file, or none when the file cannot be read or does not read as a state.
    static std::optional<PerformanceBaselineState> read_file(const std::filesystem::path& path);

    // Evicts the least recently updated entries (ties: the byte-wise smallest key) until at most
    // `max_entries` remain.
    void prune(std::uint64_t max_entries);

    friend bool operator==(const PerformanceBaselineState&, const PerformanceBaselineState&) = default;
};

// The database name in ASCII lower case, the environment, the version label and the plan fingerprint,
// joined by U+0000.
std::string entry_key(std::string_view database, std::string_view environment, std::string_view version_label,
                      std::string_view fingerprint);

// Replaces the file through the atomic replace with the temporary `<name>.json.tmp`; that one name is safe
// because the store saves while it holds its mutex. The previous file stays readable as `<name>.json.bak`
// (a second link to it) until the new one is in place, then the backup goes. File-system failures are `Io`
// DbErrors; the previous file is untouched by a failure.
void save_file(const platform::FileLayer& files, const std::filesystem::path& path,
               const PerformanceBaselineState& state);

}  // namespace korvel::common::performance_baseline
