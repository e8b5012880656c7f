/*
 * Answers yes-or-no questions about partitions and column groups for callers that do the dropping
 * and analyzing themselves. The expiry tests build on each other: the catalog walk skips
 * partitions that have files, and the rest are judged by the end of their period plus the TTL. The
 * group functions share one set of normalized names, which lets a run recognise a repeated group
 * whatever its letter case. Inputs are passed in by the caller; what moves on between calls is the
 * caller's span or set.
 */
#include "sql/execution/services/maintenance_callbacks.h"

#include <utility>

#include "base/ascii.h"
#include "base/error.h"
#include "base/saturating.h"
#include "storage/segment/file_names.h"
#include "storage/partition/ttl.h"
#include "storage/segment/path_text.h"

namespace korvel::sql::execution::engine {

namespace fs = std::filesystem;
namespace schema = storage::catalog::schema;

namespace {

constexpr std::int64_t kMaintenanceMicrosPerSecond = 1'000'000;

}  // namespace

bool partition_has_files(const platform::FileLayer& files, const fs::path& dir, std::string_view key,
                         UnlistedDirectory unlisted) {
    const bool unlisted_answer = unlisted == UnlistedDirectory::HoldsFiles;
    const platform::StatResult st = files.stat_or_error(dir);
    // A directory known to be absent is a definite no, whatever `unlisted` says; only a failed
    // look at it falls to the caller's choice.
    if (st.absent()) return false;
    if (!st.stat) return unlisted_answer;
    std::vector<fs::path> entries;
    try {
        entries = files.list(dir);
    } catch (const DbError&) {
        // The directory may have gone or become unreadable since the check above, so a failed
        // listing gets the same answer as a failed stat.
        return unlisted_answer;
    }
    for (const fs::path& entry : entries) {
        const std::optional<std::string> name = storage::segment::path_text::utf8_file_name(entry);
        if (!name) continue;
        const std::optional<std::string> found =
            storage::segment::file_names::partition_key_from_file_name(*name);
        // The whole key is compared, not a prefix: a file of partition 202401 does not count for
        // key 2024.
        if (found && *found == key) return true;
    }
    return false;
}

bool purged_partition_has_files(const platform::FileLayer& files, const fs::path& dir, std::string_view key) {
    return partition_has_files(files, dir, key, UnlistedDirectory::HoldsNone);
}

bool partition_expired(const schema::TtlInfo& ttl, const schema::TableMeta& meta, std::int64_t now_us,
                       std::string_view key) {
    if (meta.partition_key.empty() || meta.columns.empty()) return false;
    const std::int32_t column = schema::column_position(meta.columns, meta.partition_key);
    // The TTL applies to one column; when that is not the partition column, the key says nothing
    // about the age of the rows.
    if (column < 0 || ttl.column_idx < 0 || column != ttl.column_idx) return false;
    const std::optional<std::int64_t> end = storage::ttl::partition_key_to_date(meta.partition_type, key);
    if (!end) return false;
    // With a duration of 86400 seconds this is 86,400,000,000 microseconds, and a partition
    // expires at exactly its end plus that. Saturation keeps a huge duration from wrapping to a
    // negative number, which would make fresh partitions look expired.
    const std::int64_t ttl_us = base::saturating_mul_signed(ttl.duration_secs, kMaintenanceMicrosPerSecond);
    return base::saturating_add_signed(*end, ttl_us) <= now_us;
}

bool partition_expired_without_files(const PartitionFileMap& files, const schema::TtlInfo& ttl,
                                     const schema::TableMeta& meta, std::int64_t now_us, std::string_view key) {
    if (files.contains(key)) return false;
    return partition_expired(ttl, meta, now_us, key);
}

std::optional<std::string> next_expired_catalog_partition(std::span<const schema::PartitionInfo>& rest,
                                                          const ExpiredPartitionContext& context) {
    while (!rest.empty()) {
        std::string key = rest.front().key;
        // The span is the caller's own, so moving it on before the test means the next call
        // resumes after this partition, accepted or not.
        rest = rest.subspan(1);
        if (partition_expired_without_files(context.files, context.ttl, context.meta, context.now_us, key)) {
            return key;
        }
    }
    return std::nullopt;
}

std::optional<CompositeGroup> resolve_composite_group(std::unordered_set<std::string>& seen,
                                                      const std::vector<types::ColumnDef>& columns,
                                                      CompositeCandidate candidate) {
    std::string group_key;
    for (std::size_t i = 0; i < candidate.columns.size(); ++i) {
        // The separator keeps name boundaries apart: (ab, c) and (a, bc) would otherwise both give
        // `abc`. Order counts, so (a, b) and (b, a) are different groups.
        if (i > 0) group_key.push_back('\0');
        for (char c : candidate.columns[i]) group_key.push_back(common::ascii_lower(c));
    }
    // A group that names a dropped column stays seen: a later spelling of it is no new group either.
    if (!seen.insert(std::move(group_key)).second) return std::nullopt;
    const std::optional<std::vector<std::size_t>> at = schema::column_positions(candidate.columns, columns);
    if (!at) return std::nullopt;
    std::vector<std::uint64_t> positions(at->begin(), at->end());
    return CompositeGroup{std::move(candidate.columns), std::move(positions), candidate.unique};
}

std::vector<CompositeGroup> resolve_composite_groups(const std::vector<types::ColumnDef>& columns,
                                                     std::vector<CompositeCandidate> candidates) {
    std::unordered_set<std::string> seen;
    std::vector<CompositeGroup> out;
    for (CompositeCandidate& candidate : candidates) {
        // Only resolved groups count toward the limit; duplicates and groups naming an unknown
        // column use up none of it.
        if (out.size() == kMaxCompositeGroups) break;
        if (std::optional<CompositeGroup> group = resolve_composite_group(seen, columns, std::move(candidate))) {
            out.push_back(std::move(*group));
        }
    }
    return out;
}

}  // namespace korvel::sql::execution::engine
