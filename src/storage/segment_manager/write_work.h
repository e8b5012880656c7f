#pragma once
// Work that runs inside a table's write section: the deferred DELETE and UPDATE effects of a COMMIT, the
// unique-index rebuild from rewritten segments, and the bodies of ALTER TABLE column changes, REBUILD UNIQUE
// INDEX, the OPTIMIZE grouping, the REPLACE checkpoint selection and the index rebuild after a compaction.
// Each runs on the calling thread while the caller's section holds the locks; none takes a mutation lock.
// The services of later subsystems they call are `WriteWorkNeighbours`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "storage/catalog/schema/table_meta.h"
#include "storage/index/stream_build.h"
#include "storage/memtable/memtable.h"
#include "storage/memtable/store.h"
#include "storage/memtable/txn_mutations.h"
#include "storage/pubsub/change_sink.h"
#include "storage/segment/delete_journal.h"
#include "storage/segment_manager/executor_closures.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::storage::segment {
class SegmentReader;
}  // namespace korvel::storage::segment

namespace korvel::storage::segment_manager {

namespace fs = std::filesystem;
class SegmentManager;

using StatementJournal = std::span<const segment::StatementJournalEntry>;
using KeyCallback = index::stream_build::NextStage;

// The services of other subsystems the work calls, grouped by owner. The engine implements them; every
// method throws its `DbError`. Each caller serves only the calls its work makes: a call it does not serve
// is a broken invariant, an `InternalFault` naming the call.
class WriteWorkNeighbours {
  public:
    virtual ~WriteWorkNeighbours() = default;

    // ---- transactions: removes the rows at `positions` from the memtable and records it in its durable tail;
    // `journal` lists the transaction's own memtables of the table, whose rows the removal waits on
    virtual void apply_deferred_delete(memtable::Memtable& memtable, const memtable::RowPositions& positions,
                                       StatementJournal journal);
    // ---- segment deletes: writes the segment's new delete bitmap (earlier deletes included)
    virtual void apply_segment_deletes(const fs::path& segment, std::span<const std::uint8_t> bitmap,
                                       std::uint64_t deleted, StatementJournal journal);
    // ---- engine and hot store; the first two never fail
    virtual void hot_store_invalidate(std::string_view database, std::string_view table);
    // The hot store's resident data and the memtable store's marks of the table.
    virtual void engine_invalidate_hot_store(std::string_view database, std::string_view table);
    virtual void record_deleted_rows(std::string_view database, std::string_view table, std::uint64_t rows,
                                     bool throttled);
    // ---- batch writer: every memtable of the table into segments
    virtual void flush_table(std::string_view database, std::string_view table);
    // Inside the table's mutation locks: returns once no flush that claimed memtables before them is still
    // appending to, resuming or sealing the table's segments. Nothing to wait for without a batch writer.
    virtual void wait_claimed_flushes(std::string_view database, std::string_view table);
    // ---- DDL: an index's key column positions; "index must contain at least one column", ...
    virtual std::vector<std::uint64_t> validate_index_columns(std::span<const types::ColumnDef> columns,
                                                              std::span<const std::string> names);
    // ---- indexes
    virtual void build_for_segment_rewrite(const dml_insert::UniqueKeySpec& index, const fs::path& table_dir,
                                           std::span<const memtable::MemtablePtr> memtables);
    virtual void build_for_rebuild_statement(std::string_view database, std::string_view table,
                                             std::string_view index, std::span<const std::string> columns,
                                             std::span<const std::uint64_t> positions);
    // Merges the build's runs into the index's key file and writes fresh delta and progress files.
    virtual void build_unique_index(std::string_view database, std::string_view table, std::string_view index,
                                    std::span<const std::string> columns, optimize::IndexBuild& build);
    virtual void evict_table_states(std::string_view database, std::string_view table);
    // ---- memtable store: positions of the memtable's rows that the key rows match
    virtual std::vector<std::uint32_t> capture_row_images(const memtable::Memtable& memtable,
                                                          const types::RecordBatch& data,
                                                          const types::RecordBatch& key_rows);
};

// ---- COMMIT of deferred DML

// COMMIT's follow-up work, applied once the transaction's rows are durable: the statement guards of each
// changed memtable removed, each rewritten segment's delete journal finalised.
struct ChangedMemtable {
    std::string database;
    std::string table;
    segment::MemtableId id{};
};

struct AppliedSegmentDelete {
    std::string database;
    std::string table;
    fs::path path;
    std::vector<std::uint8_t> bitmap;
    std::uint64_t deleted = 0;
};

struct DeferredCommitOutputs {
    std::vector<ChangedMemtable> memtables;
    std::vector<AppliedSegmentDelete> segments;
    // A table whose deletes have no rows of the transaction to wait on waits on a memtable id no file has
    // (so a restart takes them back) until the COMMIT's intent says otherwise: these ids, by table.
    std::vector<ChangedMemtable> anchors;
    // The change events of what was applied, published once the COMMIT is durable and settled, in order.
    std::vector<pubsub::HeldChange> changes;
};

namespace txn_dml {

// One table's deferred effects of a transaction: memtable deletes (a memtable staged by id alone is found
// among the table's live ones), segment delete bitmaps (the union with earlier deletes; rows past the
// segment's end ignored), deleted then updated rows held in `out` for publishing, hot store and marks dropped, the catalog row
// count lowered. Each deletion, event batch and the deleted-row count leaves `record` as it is applied, and
// each applied deletion is listed in `out`: after the first error, which ends it, `record` holds exactly the
// work not yet done.
void commit_table_deferred_mutations(SegmentManager& manager, WriteWorkNeighbours& neighbours,
                                     memtable::MemtableStore& store, memtable::TxnTableEntry& record,
                                     StatementJournal journal, DeferredCommitOutputs& out);

// The same inside the write section COMMIT uses: the listed partitions' section, else the table-wide one.
void commit_deferred_in_section(SegmentManager& manager, WriteWorkNeighbours& neighbours,
                                memtable::MemtableStore& store, memtable::TxnTableEntry& record,
                                StatementJournal journal, DeferredCommitOutputs& out);

}  // namespace txn_dml

// ---- unique-index rebuilds

namespace optimize {

// Rebuilds every unique-key index (and the primary location) from the table's segments and `memtables`,
// then drops the index manager's cached states of the table. Nothing without such indexes.
void index_rebuild_closure(WriteWorkNeighbours& neighbours, const fs::path& data_dir, std::string_view database,
                           std::string_view table, const catalog::schema::TableMeta& meta,
                           std::span<const types::ColumnDef> schema, std::span<const memtable::MemtablePtr> memtables);

}  // namespace optimize

namespace write {

// What tells a compaction output from a file put in its place later.
struct OutputIdentity {
    std::uint64_t inode = 0;
    std::uint64_t data_end = 0;
    friend bool operator==(const OutputIdentity&, const OutputIdentity&) = default;
};
using CompactionOutputs = std::unordered_map<std::string, OutputIdentity>;  // keyed by path text

OutputIdentity output_identity(const segment::SegmentReader& reader);

// True when every output is among the sealed paths (by text) and its cached reader shows the same
// identity; true for no outputs. A reader that cannot be opened is an error.
bool load_segments_locked(SegmentManager& manager, const CompactionOutputs& outputs,
                          std::span<const fs::path> sealed);

}  // namespace write

// ---- bodies of table-wide sections

namespace write_bodies {

// ALTER TABLE with ADD or DROP COLUMN. `alter_table` applies the caller's action list (its argument: also
// register the altered table with the memtable store). `Sql` "cannot ALTER the column layout of '{}.{}' while
// a transaction has written to it; commit or rollback first" while a transaction holds rows or plans.
void alter_column_layout(SegmentManager& manager, WriteWorkNeighbours& neighbours, memtable::MemtableStore& store,
                         std::string_view database, std::string_view table,
                         const std::function<void(bool register_with_store)>& alter_table);

struct UniqueIndexDef {
    std::string name;
    std::vector<std::string> columns;
};

// REBUILD UNIQUE INDEX [name]: each matching index (ASCII case ignored; all without a name), counting each.
void rebuild_unique_indexes(WriteWorkNeighbours& neighbours, std::string_view database, std::string_view table,
                            std::span<const UniqueIndexDef> indexes, std::optional<std::string_view> requested,
                            std::span<const types::ColumnDef> columns, std::uint64_t& rebuilt);

// (partition key or none, paths in listing order), the no-partition group first, keys by their bytes.
using SegmentGroups = std::vector<std::pair<std::optional<std::string>, std::vector<fs::path>>>;

// The sealed segments of the table grouped by partition; emits "starting table optimization" when any.
SegmentGroups group_table_segments(SegmentManager& manager, std::string_view database, std::string_view table,
                                   const fs::path& table_dir, std::string_view cluster_key, bool sort_by_cluster_key);

// A REPLACE's profile, as the checkpoint selection marks its phases.
class ReplaceProfile {
  public:
    virtual ~ReplaceProfile() = default;
    // Closes the current phase and makes `phase` current. Never fails.
    virtual void log_phase_start(std::string_view phase) = 0;
};

using MemtableIdSet = std::unordered_set<segment::MemtableId, memtable::MemtableIdHash>;

// The committed memtables of at least 4096 rows, outside transactions, where the REPLACE's key rows match
// fewer than a quarter of the rows but some. `ResourceBusy` "table '{}.{}' is pinned by an open transaction;
// retry after it commits or rolls back"; the cancellation check's error; `Storage` "cannot read memtable {}
// for REPLACE checkpoint".
MemtableIdSet select_replace_checkpoint(SegmentManager& manager, WriteWorkNeighbours& neighbours,
                                        std::string_view database, std::string_view table, ReplaceProfile& profile,
                                        std::span<const memtable::MemtablePtr> candidates,
                                        const types::RecordBatch& key_rows);

// One unique index's build after a compaction: its keys of the outputs are in `build` already.
struct UniqueIndexBuild {
    std::string name;
    std::vector<std::string> columns;
    std::vector<std::uint64_t> positions;
    std::unique_ptr<optimize::IndexBuild> build;
};

struct CompactionRebuild {
    std::string database;
    std::string table;
    fs::path table_dir;
    fs::path data_dir;
    write::CompactionOutputs outputs;
    std::uint64_t flush_epoch = 0;  // read before the section was asked for
    std::vector<UniqueIndexBuild> builds;
    const catalog::schema::TableMeta* meta = nullptr;  // for the full rebuild
    std::span<const types::ColumnDef> schema;
};

// Finishes the builds with the keys outside the outputs, or takes the full rebuild when an output changed or
// the flush epoch moved since the keys were collected.
void finish_index_rebuild_after_compaction(SegmentManager& manager, WriteWorkNeighbours& neighbours,
                                           memtable::MemtableStore& store, CompactionRebuild& job);

}  // namespace write_bodies

namespace compactor {
// Groups paths by the partition key of their file names (none for other names), keys ascending, none first.
write_bodies::SegmentGroups group_segments_by_partition(std::vector<fs::path> paths);
}  // namespace compactor

}  // namespace korvel::storage::segment_manager
