#pragma once
// A REPLACE's conflict delete in segment files: the stored rows holding a new key are marked deleted, each
// changed segment keeping what gives it its old bitmap back, and each delete journal carrying the staged
// memtables so that recovery settles the statement whole. Rows come from index locations (read back and
// checked: an index may name a row that lost its key) or, for key sets no index answers, from reading every
// live segment. Callers hold the table-wide mutation locks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sql/execution/base/conflict_key_set.h"
#include "sql/execution/base/row_delete_record.h"
#include "sql/execution/dml_delete/conflict_delete.h"
#include "storage/table_write/row_appender.h"
#include "types/column_array.h"
#include "types/column_def.h"

namespace korvel::storage::batch_writer {
class HeldTableLocks;
}  // namespace korvel::storage::batch_writer
namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::replace {

// A conflict key set whose positions are places in the columns read from segments.
struct ProjectedKeySet {
    std::vector<std::size_t> positions;
    const storage::memtable::KeyTupleSet* keys = nullptr;
    // For a one-column set of INT64 keys: the same keys sorted, so a row is tested without building a
    // tuple. Empty otherwise.
    std::vector<std::int64_t> int_keys;
};

// What the segment stage works from; every span outlives the call.
struct SegmentConflictInput {
    std::string_view database;
    std::string_view table;
    std::span<const types::ColumnDef> columns;
    std::span<const storage::index::RowLocation> locations;
    std::span<const ConflictKeySet> conflict_key_sets;
    std::vector<bool> needs_scan;  // one per conflict key set; missing ones are false
    std::span<const StagedMemtable> staged;
    // The indexes whose keys the removed rows' record notes, places being table positions; none noted
    // without them.
    std::span<const RemovedKeyIndex> key_indexes;
};

// Key sets of more than this many keys prune row groups through their bounds instead of key by key.
inline constexpr std::size_t kKeyByKeyPruneLimit = 64;

// The segment part of the statement's delete record (restores, deleted rows, their count). On failure
// every segment it changed gets its old bitmap back before the error leaves.
RowDeleteRecord delete_segment_conflicts(engine::EngineServices& engine, const SegmentConflictInput& input);

// True when the row's key over some set is one of the set's keys; a key with a NULL never is.
bool row_has_replaced_key(std::span<const types::ColumnArray> columns, std::size_t row,
                          std::span<const ProjectedKeySet> key_sets);

// Memtables put back first, then each changed segment's old bitmap in reverse order (its journal removed).
// Every entry is attempted; the first error is returned, none when all went back.
std::optional<DbError> restore_deleted_rows(engine::EngineServices& engine,
                                            const storage::batch_writer::HeldTableLocks& locks,
                                            const RowDeleteRecord& record);

}  // namespace korvel::sql::execution::replace
