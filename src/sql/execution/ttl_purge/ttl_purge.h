#pragma once
// The TTL purge: whole DAY, MONTH or YEAR partitions whose period ended more than the table's TTL ago are
// dropped, their buffered rows flushed first so that they go with the files, their catalog entries removed
// and the table's row count lowered by the live rows deleted. Expiry is told from file names and keys; a
// deleted file is opened once, for its row counts. Free functions, run by the close-of-day thread; any
// thread may call them.
//
//   std::uint64_t rows = ttl_purge::purge_table(engine);  // one pass over every table
//
// Lock order per table: the partition locks of the expired partitions for the file work, released before
// the catalogs write lock is taken for the metadata change and its save; never both at once.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/execution/services/background_timing.h"

namespace korvel::storage::batch_writer {
class HeldTableLocks;
}  // namespace korvel::storage::batch_writer
namespace korvel::storage::catalog::schema {
struct TableMeta;
}  // namespace korvel::storage::catalog::schema
namespace korvel::storage::segment_manager {
class SegmentManager;
}  // namespace korvel::storage::segment_manager
namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::ttl_purge {

// The named steps crash tests stop a pass at: a segment file (and its sidecar) deleted; the catalog's
// entries and row count changed in memory, not yet saved.
inline constexpr std::string_view kTtlFileRemoved = "ttl_purge.file_removed";
inline constexpr std::string_view kTtlBeforeCatalogSave = "ttl_purge.before_catalog_save";

// How the deletion retries wait; tests pass a recorder.
using RetrySleep = std::function<void(std::chrono::milliseconds)>;

// What a pass removed of one table so far.
struct PurgedFiles {
    std::int64_t rows = 0;    // live rows of the deleted files, saturating
    std::uint64_t files = 0;  // segment files deleted
};

// Whether the purge may ever drop partitions of the table: DAY, MONTH or YEAR partitioning, a TTL, and the
// TTL column being the partition column (the first column named `partition_key`, ASCII case ignored).
bool purge_eligible(const storage::catalog::schema::TableMeta& meta);

// One pass over every eligible table, its now read from `timing`'s wall clock and its retry waits slept
// through `timing`. The live rows removed; the first listing, locked-step or catalog-save error ends the
// pass (tables purged before it stay purged).
std::uint64_t purge_table(engine::EngineServices& engine, const engine::BackgroundTiming& timing = {});

// Inside the partition locks of `keys`: each partition's memtables flushed, its active segment sealed and
// its segment files deleted, in key order; `removed` grows with each file. The first flush, seal or
// listing error is thrown.
void drop_partitions_locked(engine::EngineServices& engine,
                            const storage::batch_writer::HeldTableLocks& locks, std::string_view database,
                            std::string_view table, const std::vector<std::string>& keys,
                            const std::filesystem::path& table_dir, PurgedFiles& removed,
                            const RetrySleep& sleep);

// Deletes the partition's segment files and their sidecars, each deletion tried 5 times while the error
// is a transient one, waiting 50 ms doubling; a file that stays is logged (WARN "ttl purge: failed to
// remove segment file") and kept for the next pass. Standbys are told the deleted names. The live rows and
// the count of the deleted files; `Io` when the directory cannot be listed.
PurgedFiles remove_segment_files(storage::segment_manager::SegmentManager& segments,
                                 const std::filesystem::path& table_dir, std::string_view key,
                                 const RetrySleep& sleep);

// One replacement event without added files naming the removed ones, to the replication log when one is
// attached; nothing for an empty list or a directory whose names are not UTF-8. Never fails.
void publish_removed_segments(const storage::segment_manager::SegmentManager& segments,
                              const std::filesystem::path& table_dir, std::vector<std::string> names);

}  // namespace korvel::sql::execution::ttl_purge
