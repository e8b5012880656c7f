#pragma once
// A table's unique and primary-location indexes brought back in line with its segments after a compaction
// rewrote them: rebuilt from the segments (OPTIMIZE TABLE and the auto-compaction thread), or, when that
// cannot be done, invalidated. Free functions; any thread, no lock held by the caller.

#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "storage/catalog/schema/table_meta.h"
#include "types/column_def.h"

namespace korvel::storage::index {
class IndexManager;
}  // namespace korvel::storage::index
namespace korvel::storage::memtable {
class Memtable;
class MemtableStore;
}  // namespace korvel::storage::memtable
namespace korvel::storage::segment_manager {
class SegmentManager;
}  // namespace korvel::storage::segment_manager

namespace korvel::sql::execution::ddl::table {

// Scans the sealed segments once per index outside any table lock into external-sort builds, then under
// the table's mutation lock completes them with what arrived meanwhile (or redoes them when the scanned
// segments or the flush epoch changed) and installs the new index files. Nothing for a table without
// unique indexes and primary key. The first listing, open, scan or build error passes through.
void compact_and_rebuild_indexes(storage::index::IndexManager& indexes,
                                 storage::segment_manager::SegmentManager& segments,
                                 storage::memtable::MemtableStore& memtables, const std::filesystem::path& data_dir,
                                 std::string_view database, std::string_view table,
                                 const storage::catalog::schema::TableMeta& meta,
                                 const std::vector<types::ColumnDef>& columns);

// Every unique and primary-location index rebuilt from the table's segments and `memtables`, the index
// manager's cached states of the table dropped after. The caller holds the table's mutation lock, so the
// files read are the files indexed. The first build error passes through.
void rebuild_indexes_locked(storage::index::IndexManager& indexes, storage::segment_manager::SegmentManager& segments,
                            const std::filesystem::path& data_dir, std::string_view database, std::string_view table,
                            const storage::catalog::schema::TableMeta& meta, std::span<const types::ColumnDef> columns,
                            std::span<const std::shared_ptr<storage::memtable::Memtable>> memtables);

// The fallback: cached states dropped, the primary-location index invalid when it has a snapshot, every
// unique index marked invalid until REBUILD UNIQUE INDEX.
void invalidate_indexes(storage::index::IndexManager& indexes, std::string_view database, std::string_view table,
                        const storage::catalog::schema::TableMeta& meta);

}  // namespace korvel::sql::execution::ddl::table
