#pragma once
// The entry to compaction (OPTIMIZE TABLE, close-of-day and automatic compaction): every partition of a
// table, or one named partition, prepared one at a time under the process-wide compaction lock and
// committed under the partition's mutation lock. Runs on the caller's thread; several callers may run.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/catalog/schema/table_meta.h"
#include "storage/compaction/records.h"

namespace korvel::storage::compaction::compactor {

using catalog::schema::TableMeta;

CompactionStats optimize_table(CompactionContext& ctx, std::string_view db, std::string_view table,
                               const TableMeta& meta, bool sort_by_cluster_key, bool seal_active_segments);
// Always sorts by a declared cluster key and seals the partition's active segment first.
CompactionStats optimize_partition(CompactionContext& ctx, std::string_view db, std::string_view table,
                                   const TableMeta& meta, std::string_view requested_partition);

// `Sql` "cluster key column '{}' not found" for the first unknown name.
std::vector<std::uint64_t> cluster_key_columns(const std::vector<std::string>& names,
                                               const std::vector<types::ColumnDef>& schema);
// The trimmed text, and for "p<digit>..." (either case) the text without its first letter too.
std::vector<std::string> partition_selector(std::string_view requested);
// Paths by the partition key of their file names, keys ascending bytewise, no key first.
std::map<std::optional<std::string>, std::vector<fs::path>> group_segments_by_partition(
    const std::vector<fs::path>& segments);

// Under the candidates' partition locks: the first candidate that is a partition key, with its segments;
// `Sql` "partition '{}' not found for table '{}.{}'" with the keys found.
std::pair<std::string, std::vector<fs::path>> resolve_partition_segments(CompactionContext& ctx, std::string_view db,
                                                                     std::string_view table, const fs::path& table_dir,
                                                                     const std::vector<std::string>& candidates,
                                                                     std::string_view requested);

// Commit of one prepared partition; the caller holds the partition's mutation lock.
CompactionStats finish_partition_compaction(CompactionContext& ctx, std::string_view db, std::string_view table,
                                            const fs::path& table_dir, const std::optional<std::string>& partition_key,
                                            CompactionOutcome outcome);
// True when the outcome must not be committed: an input is gone or changed, or a transaction pins the table.
bool check_inputs_unchanged(CompactionContext& ctx, std::string_view db, std::string_view table,
                            std::string_view partition, const std::vector<fs::path>& inputs,
                            const std::vector<InputFingerprint>& fingerprints, std::string_view reason);

}  // namespace korvel::storage::compaction::compactor
