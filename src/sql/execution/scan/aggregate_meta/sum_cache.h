#pragma once
// The column-sum cache: what a SUM over one sealed segment's column contributed, remembered after the
// first metadata aggregate had to decode the segment (no footer sums, or a float column), so that later
// ones answer it without reading a chunk. One process-wide map behind one mutex, created on first use;
// a store into a full map (4096 entries) empties it first. Any thread.
//
// Entries are keyed by the segment's path (in the segment caches' key form), the column's name and id, its
// float kind and the segment's row count, so a segment that grows or is rewritten with another row count
// misses, and so does a column ALTER TABLE added under a dropped one's name. A file written again under a
// name and row count seen before is another matter: the segment manager hands every invalidation it is
// told of (flushes, compaction, OPTIMIZE, delete cleanup, retired and removed files) to
// `invalidate_segment` or `invalidate_prefix`, and TRUNCATE, RENAME, DROP TABLE, close of day, the TTL
// purge and DROP DATABASE call them as well.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvel::sql::execution::scan::aggregate_meta {

// One segment's share of a SUM: the integer total (integer and DECIMAL inputs) or the float total.
struct CachedSum {
    std::optional<std::int64_t> int_sum;
    std::optional<double> float_sum;
    friend bool operator==(const CachedSum&, const CachedSum&) = default;
};

// A SUM's argument as the cache keys it; an argument that is not a table column has an empty name. The id
// is the catalog column's (0 for a column from before ids).
struct SumCacheColumn {
    std::string name;
    bool is_float = false;
    std::uint32_t column_id = 0;
    friend bool operator==(const SumCacheColumn&, const SumCacheColumn&) = default;
};

namespace sum_cache {

inline constexpr std::size_t kCapacity = 4096;

// Entry i of `columns` gets value i, up to the shorter list; an entry of the same key is replaced.
void store(const std::filesystem::path& segment, std::uint64_t rows, std::uint64_t stamp,
           std::span<const SumCacheColumn> columns, std::span<const CachedSum> values);
// The values in request order when every key is present; none when one is missing. Empty asks give an
// empty list.
std::optional<std::vector<CachedSum>> lookup(const std::filesystem::path& segment, std::uint64_t rows,
                                             std::uint64_t stamp, std::span<const SumCacheColumn> columns);
// Drops every entry of a segment at or below `path`, component by component ("/" and "\" both separate),
// so a table directory leaves a sibling whose name only begins like it alone.
void invalidate_prefix(const std::filesystem::path& path);
// Drops the entries of that one segment: a lookup of its path, cheap enough for every write that tells the
// segment manager of a file.
void invalidate_segment(const std::filesystem::path& segment);

}  // namespace sum_cache
}  // namespace korvel::sql::execution::scan::aggregate_meta
