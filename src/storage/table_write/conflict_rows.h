#pragma once
// The stored rows a REPLACE removes for its new keys, and their undo. In segment files the rows holding a
// new key are marked deleted, each changed segment keeping what gives it its old bitmap back, and each
// delete journal carrying the staged memtables so that recovery settles the statement whole. Rows come
// from index locations (read back and checked: an index may name a row that lost its key) or, for key sets
// no index answers, from reading every live segment. Callers hold the table-wide mutation locks; the
// statement's thread only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "storage/index/types.h"
#include "storage/memtable/key_index.h"
#include "storage/table_write/write_types.h"
#include "types/column_array.h"
#include "types/column_def.h"

namespace korvel::storage::batch_writer {
class HeldTableLocks;
}  // namespace korvel::storage::batch_writer

namespace korvel::storage::table_write {

// The keys of the new rows over one list of key columns: the stored rows that carry one of them go.
struct ConflictKeySet {
    // Batch column positions of the key columns, in key order.
    std::vector<std::uint64_t> positions;
    // One value per key column; a key with a NULL never matches a stored row.
    memtable::KeyTupleSet keys;
};

// A conflict key set whose positions are places in the columns read from segments.
struct ProjectedKeySet {
    std::vector<std::size_t> positions;
    const memtable::KeyTupleSet* keys = nullptr;
    // For a one-column set of INT64 keys: the same keys sorted, so a row is tested without building a
    // tuple. Empty otherwise.
    std::vector<std::int64_t> int_keys;
};

// What the segment stage works from; every span outlives the call.
struct SegmentConflictInput {
    std::string_view database;
    std::string_view table;
    std::span<const types::ColumnDef> columns;
    std::span<const index::RowLocation> locations;
    std::span<const ConflictKeySet> conflict_key_sets;
    std::vector<bool> needs_scan;  // one per conflict key set; missing ones are false
    std::span<const StatementLeg> staged;
    // The indexes whose keys the removed rows' record notes, places being table positions; none noted
    // without them.
    std::span<const RemovedKeyIndex> key_indexes;
};

// Key sets of more than this many keys prune row groups through their bounds instead of key by key.
inline constexpr std::size_t kKeyByKeyPruneLimit = 64;

// The segment part of the statement's delete record (restores, deleted rows, their count). On failure
// every segment it changed gets its old bitmap back before the error leaves.
RowDeleteRecord delete_segment_conflicts(const WriteStores& stores, const SegmentConflictInput& input);

// True when the row's key over some set is one of the set's keys; a key with a NULL never is.
bool row_has_replaced_key(std::span<const types::ColumnArray> columns, std::size_t row,
                          std::span<const ProjectedKeySet> key_sets);

// Memtables put back first, then each changed segment's old bitmap in reverse order (its journal removed).
// Every entry is attempted; the first error is returned, none when all went back.
std::optional<DbError> restore_conflict_deletes(const WriteStores& stores,
                                                const batch_writer::HeldTableLocks& locks,
                                                const RowDeleteRecord& record);

// The staged memtables a commit already gave away (owner 0), found by id: the table's tail drained, their
// data dropped and a clear marker written for each, so that no restart sees them beside the rows put
// back. Every marker is attempted; the errors of those that failed are returned.
std::vector<DbError> drop_committed_staged(const WriteStores& stores, std::string_view database,
                                           std::string_view table, std::span<const StatementLeg> staged);

// Once the statement is durable: the delete journal of every changed segment settled against the bitmap
// the statement wrote, inside one table-wide mutation section. Errors are dropped: a journal left behind
// is settled at the next start.
void settle_conflict_journals(const WriteStores& stores, std::string_view database, std::string_view table,
                              const RowDeleteRecord& record);

// After the journals are settled: the statement guards of every memtable the removal changed removed, so
// that their removal sidecars stand alone. A guard left behind is judged at the next start.
void release_statement_guards(const WriteStores& stores, std::string_view database, std::string_view table,
                              const RowDeleteRecord& record);

}  // namespace korvel::storage::table_write
