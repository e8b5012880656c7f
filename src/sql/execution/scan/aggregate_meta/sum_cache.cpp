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

struct CacheEntryKey {
    std::string path;  // `CacheKey` form
    std::string column;
    std::uint64_t rows = 0;
    std::uint64_t stamp = 0;
    bool is_float = false;
    friend bool operator==(const CacheEntryKey&, const CacheEntryKey&) = default;
};

struct CacheEntryHash {
    std::size_t operator()(const CacheEntryKey& k) const {
        // The path hash is keyed per process, which is what keeps chosen names from colliding.
        std::size_t h = storage::segment_manager::key_hash(k.path);
        const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
        mix(std::hash<std::string>{}(k.column));
        mix(static_cast<std::size_t>(k.rows));
        mix(static_cast<std::size_t>(k.stamp));
        mix(k.is_float ? 1u : 0u);
        return h;
    }
};

struct SumCache {
    std::mutex mu;
    std::unordered_map<CacheEntryKey, CachedSum, CacheEntryHash> entries;
};

// Never freed: callers may run during static destruction of other files.
SumCache& cache_instance() {
    static SumCache* cache = new SumCache;
    return *cache;
}

CacheEntryKey cache_key_of(std::string_view path, const SumCacheColumn& column, std::uint64_t rows,
                           std::uint64_t stamp) {
    return CacheEntryKey{std::string(path), column.name, rows, stamp, column.is_float};
}

}  // namespace

void store(const std::filesystem::path& segment, std::uint64_t rows, std::uint64_t stamp,
           std::span<const SumCacheColumn> columns, std::span<const CachedSum> values) {
    const CacheKey path(segment);
    const std::size_t n = std::min(columns.size(), values.size());
    std::vector<CacheEntryKey> keys;
    keys.reserve(n);
    for (std::size_t i = 0; i < n; ++i) keys.push_back(cache_key_of(path.text(), columns[i], rows, stamp));
    SumCache& c = cache_instance();
    std::lock_guard lock(c.mu);
    if (c.entries.size() >= kCapacity) c.entries.clear();
    for (std::size_t i = 0; i < n; ++i) c.entries.insert_or_assign(std::move(keys[i]), values[i]);
}

std::optional<std::vector<CachedSum>> lookup(const std::filesystem::path& segment, std::uint64_t rows,
                                             std::uint64_t stamp, std::span<const SumCacheColumn> columns) {
    const CacheKey path(segment);
    std::vector<CacheEntryKey> keys;
    keys.reserve(columns.size());
    for (const SumCacheColumn& column : columns)
        keys.push_back(cache_key_of(path.text(), column, rows, stamp));
    std::vector<CachedSum> out;
    out.reserve(keys.size());
    SumCache& c = cache_instance();
    std::lock_guard lock(c.mu);
    for (const CacheEntryKey& key : keys) {
        const auto it = c.entries.find(key);
        if (it == c.entries.end()) return std::nullopt;
        out.push_back(it->second);
    }
    return out;
}

void invalidate_prefix(const std::filesystem::path& path) {
    const CacheKey dir(path);
    SumCache& c = cache_instance();
    std::lock_guard lock(c.mu);
    std::erase_if(c.entries, [&](const auto& e) {
        return storage::segment_manager::key_under(e.first.path, dir.text());
    });
}

}  // namespace korvel::sql::execution::scan::aggregate_meta::sum_cache
