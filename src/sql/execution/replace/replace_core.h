#pragma once
// The change of one REPLACE statement under the table's mutation lock: the stored rows holding a new key
// are found, the new rows staged invisibly, the conflicting rows deleted in segments and memtables, the
// staged rows committed and their index entries published. Up to the commit every stage is undone when a
// later one fails. The driver waits for durability afterwards and then finalises the segment journals or
// undoes the whole statement with `write::rollback_replace`. Runs on the request's thread.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/execution/base/conflict_key_set.h"
#include "sql/execution/base/row_delete_record.h"
#include "sql/execution/dml_insert/constraints.h"
#include "sql/execution/dml_insert/insert_batch.h"
#include "storage/catalog/schema/table_meta.h"
#include "storage/table_write/replace_writer.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::replace {

// Crash points of the core: the conflicting segment rows marked deleted, the memtable rows removed, the
// staged rows committed.
inline constexpr std::string_view kCrashAfterSegmentDelete = "replace.after_segment_delete";
inline constexpr std::string_view kCrashAfterMemtableDelete = "replace.after_memtable_delete";
inline constexpr std::string_view kCrashAfterCommitSubmit = "replace.after_commit_submit";

// A stored row an index names for a new key: its segment file and its row counted across row groups.
using ConflictLocation = storage::index::RowLocation;

// The statement's profile as the core marks it: the phase face the checkpoint uses, plus the instant the
// table lock was obtained. Owned by the driver; the core's thread only.
class ReplaceCoreProfile : public storage::table_write::ReplacePhases {
  public:
    // Records now as the start of the table hold. Never fails.
    virtual void start_table_hold() = 0;
};

// What the driver hands the core; consumed by it.
struct ReplaceCoreRequest {
    std::string database;
    std::string table;
    std::shared_ptr<const storage::catalog::schema::TableMeta> meta;
    // The table's columns; the batch holds them in this order, so batch positions are table positions.
    std::vector<types::ColumnDef> columns;
    types::RecordBatch batch;
    std::vector<std::uint64_t> generated_columns;
    // Published in "index_publish".
    std::vector<dml_insert::constraints::IndexKeySet> index_key_sets;
    std::vector<ConflictKeySet> conflict_key_sets;
    std::uint64_t staging_txn_id = 0;
    ReplaceCoreProfile* profile = nullptr;  // not null
};

struct ReplaceCoreOutcome {
    // The segment part first, then the memtable part.
    RowDeleteRecord delete_record;
    std::uint64_t replaced_rows = 0;
    // What the commit left for the durable tail to acknowledge, and the committed rows' change events,
    // published once the acknowledgements came back.
    storage::table_write::ReplaceCommit commit;
    // The staging transaction's memtables, committed now: a rollback after the commit finds them only here.
    // Their hold keeps them out of flushes until the driver has settled the journals and guards that wait
    // on them.
    storage::table_write::StagedReplaceRows staged;
};

// The indexes' answer for the new keys, one scan flag per conflict key set.
using ConflictLookup = storage::table_write::KeyLocations;

// Every unique index and the primary location asked for its key set's locations; an index without a usable
// state is built first ("replace location index bootstrap"). Errors of the lookups and builds are thrown.
ConflictLookup lookup_conflict_locations(engine::EngineServices& engine, std::string_view database,
                                         std::string_view table,
                                         const storage::catalog::schema::TableMeta& meta,
                                         std::span<const types::ColumnDef> columns,
                                         std::span<const ConflictKeySet> conflict_key_sets);

// The seven stages, inside the caller's table-wide locks. On failure the stages done are undone and the
// failing stage's error is thrown (after a failed commit, the rollback's error when that fails too).
ReplaceCoreOutcome replace_rows_locked(engine::EngineServices& engine,
                                       const storage::batch_writer::HeldTableLocks& locks,
                                       ReplaceCoreRequest request);

// `replace_rows_locked` inside the table-wide write section it takes and releases.
ReplaceCoreOutcome run_replace_core(engine::EngineServices& engine, ReplaceCoreRequest request);

}  // namespace korvel::sql::execution::replace

namespace korvel::sql::execution::dml_insert::write {

// Undoes a REPLACE before or after its staging transaction was committed, inside the caller's table-wide
// locks: staged rows removed (by transaction, then by the ids of `staged`, their clear markers written),
// deleted rows put back, the table's unique-index files removed (rebuilt on next use), the transaction's
// buffered mutations dropped. Every step is tried; `Internal` "REPLACE rollback failed: {}" names those
// that failed.
void rollback_replace(engine::EngineServices& engine, const storage::batch_writer::HeldTableLocks& locks,
                      std::string_view database, std::string_view table,
                      const storage::catalog::schema::TableMeta& meta, std::uint64_t staging_txn_id,
                      std::span<const replace::StagedMemtable> staged,
                      const replace::RowDeleteRecord& record);

// `rollback_replace` inside the table-wide write section it takes and releases.
void run_replace_rollback(engine::EngineServices& engine, std::string_view database, std::string_view table,
                          const storage::catalog::schema::TableMeta& meta, std::uint64_t staging_txn_id,
                          std::span<const replace::StagedMemtable> staged,
                          const replace::RowDeleteRecord& record);

// Once the statement is durable: the delete journal of every changed segment settled against the bitmap
// the statement wrote, inside one table-wide write section. Errors are dropped: a journal left behind is
// settled at the next start.
void finalize_replace_delete(engine::EngineServices& engine, std::string_view database,
                             std::string_view table, const replace::RowDeleteRecord& record);

}  // namespace korvel::sql::execution::dml_insert::write
