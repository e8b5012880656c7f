#pragma once
// Selection steps the maintenance paths of other subsystems call: whether a table directory still holds
// segment files of a partition, the TTL purge's expiry tests and its walk over the catalog partitions, and
// ANALYZE's choice of composite column groups. Each looks at one item and decides; none keeps state or
// takes a lock, so any thread may call them over data it holds.
//
//   std::span<const PartitionInfo> rest = meta.partitions;
//   while (auto key = next_expired_catalog_partition(rest, {files, *meta.ttl, meta, now_us})) drop(*key);

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/fs.h"
#include "storage/catalog/schema/descriptors.h"
#include "storage/catalog/schema/table_meta.h"
#include "storage/segment_manager/analyze.h"
#include "types/column_def.h"

namespace korvel::sql::execution::engine {

// ---- partition segment files

// What a directory that cannot be looked at or listed answers.
enum class UnlistedDirectory { HoldsFiles, HoldsNone };

// Whether `dir` holds a partition segment file ("p<key>_<sequence>.dat") of exactly `key`, the first one
// found ending the listing; names that are not UTF-8 are passed over. A missing directory holds none.
bool partition_has_files(const platform::FileLayer& files, const std::filesystem::path& dir, std::string_view key,
                         UnlistedDirectory unlisted);
// The TTL purge's test before it drops a catalog entry: a directory it cannot list holds none.
bool purged_partition_has_files(const platform::FileLayer& files, const std::filesystem::path& dir,
                                std::string_view key);

// ---- TTL expiry (times in CLOCK_REALTIME microseconds since the Unix epoch)

// The TTL purge's segment files by partition key; only the keys are read here.
using PartitionFileMap = std::map<std::string, std::vector<std::filesystem::path>, std::less<>>;

// True once the period the key names (DAY, MONTH or YEAR partitioning) ended `ttl.duration_secs` before
// `now_us` or earlier, both steps saturating at the signed 64-bit limits. False unless the partition column
// (the first column named `partition_key`, ASCII case ignored) stands at `ttl.column_idx`, and for a key
// that names no period of the partition type.
bool partition_expired(const storage::catalog::schema::TtlInfo& ttl, const storage::catalog::schema::TableMeta& meta,
                       std::int64_t now_us, std::string_view key);
// The same for a catalog partition, false when `files` holds the key: one with files is judged through the
// map already.
bool partition_expired_without_files(const PartitionFileMap& files, const storage::catalog::schema::TtlInfo& ttl,
                                     const storage::catalog::schema::TableMeta& meta, std::int64_t now_us,
                                     std::string_view key);

// What the walk over a table's catalog partitions tests each key against.
struct ExpiredPartitionContext {
    const PartitionFileMap& files;
    const storage::catalog::schema::TtlInfo& ttl;
    const storage::catalog::schema::TableMeta& meta;
    std::int64_t now_us = 0;
};
// The key of the next partition in `rest` that `partition_expired_without_files` accepts, `rest` advanced
// past it; none once `rest` is used up.
std::optional<std::string> next_expired_catalog_partition(std::span<const storage::catalog::schema::PartitionInfo>& rest,
                                                          const ExpiredPartitionContext& context);

// ---- ANALYZE's composite column groups

using storage::segment_manager::analyze::CompositeGroup;

// A group of columns as the table's metadata names them.
struct CompositeCandidate {
    std::vector<std::string> columns;
    bool unique = false;
};

// ANALYZE keeps at most this many groups.
inline constexpr std::size_t kMaxCompositeGroups = 32;

// The candidate resolved to the positions of the first columns of its names (ASCII case ignored), or none
// when a group of the same names (ASCII case ignored, same order) was seen before in this run or when a
// name matches no column. `seen` gains the group's key either way.
std::optional<CompositeGroup> resolve_composite_group(std::unordered_set<std::string>& seen,
                                                      const std::vector<types::ColumnDef>& columns,
                                                      CompositeCandidate candidate);
// One ANALYZE run's groups: the candidates resolved in order until `kMaxCompositeGroups` came out; the
// rest are not examined.
std::vector<CompositeGroup> resolve_composite_groups(const std::vector<types::ColumnDef>& columns,
                                                     std::vector<CompositeCandidate> candidates);

}  // namespace korvel::sql::execution::engine
