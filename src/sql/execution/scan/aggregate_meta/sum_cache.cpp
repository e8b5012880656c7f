/*
 * Keeps sums of whole segments in one process-wide table, so a later query can take them instead
 * of folding the rows again. The table has two levels, segment path first and then column identity
 * with row count and stamp, and one mutex guards both levels and the entry count. Storing and
 * looking up build their keys the same way before taking the lock, so a changed row count or stamp
 * simply misses. Entries leave by path, through the two invalidation calls, or all at once when
 * the table is full.
 */
#include "sql/execution/scan/aggregate_meta/sum_cache.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "storage/segment_manager/reader_cache.h"

namespace korvel::sql::execution::scan::aggregate_meta::sum_cache {

namespace {

using storage::segment_manager::CacheKey;

// One column's entry of a segment.
struct ColumnEntryKey {
    std::string column;
    std::uint64_t rows = 0;
    std::uint64_t stamp = 0;
    std::uint32_t column_id = 0;
    bool is_float = false;
    friend bool operator==(const ColumnEntryKey&, const ColumnEntryKey&) = default;
};

// Mixes the same five fields that equality compares, so a field added to the key belongs here too
// if it is to spread entries.
struct ColumnEntryHash {
    std::size_t operator()(const ColumnEntryKey& k) const {
        std::size_t h = std::hash<std::string>{}(k.column);
        const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
        mix(static_cast<std::size_t>(k.rows));
        mix(static_cast<std::size_t>(k.stamp));
        mix(static_cast<std::size_t>(k.column_id));
        mix(k.is_float ? 1u : 0u);
        return h;
    }
};

// The path hash is keyed per process, which is what keeps chosen names from colliding.
struct PathHash {
    std::size_t operator()(const std::string& path) const { return storage::segment_manager::key_hash(path); }
};

using SegmentEntries = std::unordered_map<ColumnEntryKey, CachedSum, ColumnEntryHash>;

// Entries by segment path (`CacheKey` form), so one segment goes with one lookup.
struct SumCache {
    std::mutex mu;
    std::unordered_map<std::string, SegmentEntries, PathHash> segments;
    // Equals the summed sizes of the inner maps; code that adds or drops entries must adjust it
    // under `mu`.
    std::size_t entries = 0;
};

// Never freed: callers may run during static destruction of other files.
SumCache& cache_instance() {
    static SumCache* cache = new SumCache;
    return *cache;
}

ColumnEntryKey entry_key_of(const SumCacheColumn& column, std::uint64_t rows, std::uint64_t stamp) {
    return ColumnEntryKey{column.name, rows, stamp, column.column_id, column.is_float};
}

}  // namespace

// Pairs columns and values by index; surplus elements of the longer span are ignored.
void store(const std::filesystem::path& segment, std::uint64_t rows, std::uint64_t stamp,
           std::span<const SumCacheColumn> columns, std::span<const CachedSum> values) {
    const CacheKey path(segment);
    const std::size_t n = std::min(columns.size(), values.size());
    if (n == 0) return;
    std::vector<ColumnEntryKey> keys;
    keys.reserve(n);
    for (std::size_t i = 0; i < n; ++i) keys.push_back(entry_key_of(columns[i], rows, stamp));
    std::string text(path.text());
    SumCache& c = cache_instance();
    std::lock_guard lock(c.mu);
    // Checked once per call, before inserting, so the limit is soft: at `kCapacity` - 1 entries,
    // storing three new columns ends at `kCapacity` + 2.
    if (c.entries >= kCapacity) {
        c.segments.clear();
        c.entries = 0;
    }
    SegmentEntries& mine = c.segments[std::move(text)];
    for (std::size_t i = 0; i < n; ++i) {
        // Overwriting an existing key, or a column listed twice, leaves the count alone.
        if (mine.insert_or_assign(std::move(keys[i]), values[i]).second) ++c.entries;
    }
}

// All or nothing: sums come back in the order of `columns`, and one missing column gives none. An
// empty `columns` gives an empty vector, not none.
std::optional<std::vector<CachedSum>> lookup(const std::filesystem::path& segment, std::uint64_t rows,
                                             std::uint64_t stamp, std::span<const SumCacheColumn> columns) {
    const CacheKey path(segment);
    std::vector<ColumnEntryKey> keys;
    keys.reserve(columns.size());
    for (const SumCacheColumn& column : columns) keys.push_back(entry_key_of(column, rows, stamp));
    std::vector<CachedSum> out;
    out.reserve(keys.size());
    if (keys.empty()) return out;
    SumCache& c = cache_instance();
    std::lock_guard lock(c.mu);
    const auto mine = c.segments.find(std::string(path.text()));
    if (mine == c.segments.end()) return std::nullopt;
    for (const ColumnEntryKey& key : keys) {
        const auto it = mine->second.find(key);
        if (it == mine->second.end()) return std::nullopt;
        out.push_back(it->second);
    }
    return out;
}

void invalidate_prefix(const std::filesystem::path& path) {
    const CacheKey dir(path);
    SumCache& c = cache_instance();
    std::lock_guard lock(c.mu);
    std::erase_if(c.segments, [&](const auto& e) {
        if (!storage::segment_manager::key_under(e.first, dir.text())) return false;
        // Must run before the predicate returns true, while the inner map still exists.
        c.entries -= e.second.size();
        return true;
    });
}

void invalidate_segment(const std::filesystem::path& segment) {
    SumCache& c = cache_instance();
    std::lock_guard lock(c.mu);
    if (c.segments.empty()) return;
    const CacheKey path(segment);
    const auto it = c.segments.find(std::string(path.text()));
    if (it == c.segments.end()) return;
    // The count is read through `it`, which the erase below invalidates.
    c.entries -= it->second.size();
    c.segments.erase(it);
}

}  // namespace korvel::sql::execution::scan::aggregate_meta::sum_cache
