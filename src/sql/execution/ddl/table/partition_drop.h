#pragma once
// ALTER TABLE ... DROP PARTITION and ... TRUNCATE PARTITION, each the only operation of its statement:
// under the catalog write lock and every mutation lock of the table, the partition's rows are written out
// to segments, the table's metadata journalled in `<db>/.korvel-partition-tombstones/<table>`, the
// partition's segment files moved there and the catalog saved with the partition removed or zeroed (the
// commit point); the moved files are deleted once every lock is let go. The partition's rows reach a
// subscriber as deletions once the save committed. Free functions on the statement's thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "sql/execution/services/query_result.h"

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::storage::catalog::schema {
struct TableMeta;
}  // namespace korvel::storage::catalog::schema

namespace korvel::sql::execution::ddl {

class TablePlace;

// The key the statement means: `given` when the catalog's partitions, the resident memtables' keys or
// the table directory's partition segment names know it, else `given` less a leading "p" or "P" when
// that is known; none otherwise. A directory that cannot be listed is `Io`.
std::optional<std::string> resolve_partition_key(const platform::FileLayer& files,
                                                 const storage::catalog::schema::TableMeta& meta,
                                                 const std::filesystem::path& table_dir, const std::string& given,
                                                 const std::vector<std::string>& memtable_keys);

// Moves the partition's ".dat" segment files and their ".meta" companions from the table directory into
// the partition entry's `data`, both directories synced after; the files moved, by their former paths. A
// failed move puts back what moved (`restore_staged_partitions`) and throws its error.
std::vector<std::filesystem::path> stage_partition_files(const platform::FileLayer& files, const TablePlace& place,
                                                         const std::string& key);

namespace table {

// Crash points, in the order a partition change reaches them.
inline constexpr std::string_view kPartitionJournaled = "partition_change.journaled";
inline constexpr std::string_view kPartitionStaged = "partition_change.staged";
inline constexpr std::string_view kPartitionCommitted = "partition_change.committed";
inline constexpr std::string_view kPartitionCleared = "partition_change.cleared";

// `drop`: DROP PARTITION, else TRUNCATE PARTITION. `Storage` "table '{}.{}' has a pending partition
// recovery at '{}'" before any lock and again under them (an entry an earlier statement is still deleting
// is waited for); `Sql` "database '{}' does not exist", "table '{}.{}' does not exist",
// "partition '{}' does not exist in table '{}.{}'"; the refusal of a table an open transaction still
// names; the errors of the steps before the commit with the table as it was. After the commit, `Storage`
// "{} for '{}.{}' committed, but cleanup of staged partition data at '{}' failed: {}; cleanup will be
// retried when the engine restarts" (the statement's words first).
engine::QueryResult alter_partition(engine::EngineServices& engine, const std::string& database,
                                    const std::string& table, const std::string& partition_key, bool drop);

}  // namespace table

}  // namespace korvel::sql::execution::ddl
