#pragma once
// Plain records the table writer and the statements over it share: the stores a write reaches, the rows a
// statement located, the undo record of its removals and what a removal came to. Owned by one statement;
// not synchronised. The memtables and batches they name are shared, so a record keeps them alive.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/durable_tail/sidecar.h"
#include "storage/index/unique_key.h"
#include "storage/memtable/memtable.h"
#include "types/record_batch.h"

namespace korvel::storage::segment {
class StorageContext;
}  // namespace korvel::storage::segment
namespace korvel::storage::segment_manager {
class SegmentManager;
}  // namespace korvel::storage::segment_manager
namespace korvel::storage::batch_writer {
class BatchWriter;
}  // namespace korvel::storage::batch_writer
namespace korvel::storage::memtable {
class MemtableStore;
class TxnMutations;
}  // namespace korvel::storage::memtable

namespace korvel::storage::table_write {

// The stores a table write reaches; the caller's, which must outlive every writer made over them.
struct WriteStores {
    const std::filesystem::path& data_dir;
    const segment::StorageContext& context;
    segment_manager::SegmentManager& segments;
    batch_writer::BatchWriter& batch_writer;
    memtable::MemtableStore& memtables;
    memtable::TxnMutations& txn_mutations;
};

// Immediate: the change is the table's once the call returns. Deferred: an open transaction's, staged
// until its COMMIT applies it.
enum class WriteMode { Immediate, Deferred };

// A memtable that received a statement's rows: the leg a statement guard names (its partition key, id and
// the rows it must hold durably).
using StatementLeg = durable_tail::GuardLeg;

// One memtable's part of a removal: the rows that go and the batch that stays, located before anything
// changes.
struct MemtableDeletion {
    // Positions within `batch_before`, ascending and distinct.
    std::vector<std::uint32_t> deleted_positions;
    memtable::MemtablePtr memtable;
    // The batch the memtable held when it was matched.
    memtable::Memtable::BatchPtr batch_before;
    // The rows that stay, in their order: gather views over `batch_before`.
    std::shared_ptr<types::RecordBatch> surviving;
};

// One sealed segment's part of a removal: its bitmap with the located rows added.
struct SegmentDeletion {
    // As the directory listing named it.
    std::filesystem::path path;
    // ceil(rows / 8) bytes: the stored bits with the located rows set (bit r mod 8 of byte r / 8).
    std::vector<std::uint8_t> bitmap;
    std::uint64_t deleted_before = 0;
    // deleted_before plus the rows newly set.
    std::uint64_t deleted_after = 0;
};

// The change a rewrite makes to one sealed segment: the delete bitmap that hides the old versions of its
// rewritten rows, and what it had before, so that a statement failing later can put the segment back.
// One per segment with at least one newly matched row.
struct StagedSegmentDelete {
    // As the directory listing named it.
    std::filesystem::path path;
    // ceil(rows / 8) bytes: the previous bits with the matched rows added (bit r mod 8 of byte r / 8).
    std::vector<std::uint8_t> new_bitmap;
    // deleted_before plus the rows newly marked.
    std::uint64_t deleted_after = 0;
    // As the reader had it, unresized (rows past its end are live).
    std::vector<std::uint8_t> previous_bitmap;
    std::uint64_t deleted_before = 0;

    friend bool operator==(const StagedSegmentDelete&, const StagedSegmentDelete&) = default;
};

// One memtable's rows rewritten in place: the batch with the new values and the cells its durable
// sidecar records.
struct MemtableRewrite {
    // Positions within the memtable's batch, ascending and distinct.
    std::vector<std::uint32_t> positions;
    memtable::MemtablePtr memtable;
    std::shared_ptr<types::RecordBatch> updated;
    std::vector<durable_tail::UpdateCell> cells;
    // Set by the rewrite once its tail holds the change.
    bool durable = false;
};

// Crash points of a rewrite, in the order it reaches them.
inline constexpr std::string_view kCrashAfterNewVersions = "update.after_new_versions";
inline constexpr std::string_view kCrashAfterSegmentDeletes = "update.after_segment_deletes";
inline constexpr std::string_view kCrashAfterCommit = "update.after_commit";
inline constexpr std::string_view kCrashAfterMemtableSidecars = "update.after_memtable_sidecars";

// ---- the undo record of a statement's removals, which a REPLACE needs to put every row back

// One segment whose delete bitmap a statement changed.
struct SegmentRestore {
    std::filesystem::path segment_path;
    std::vector<std::uint8_t> old_bitmap;  // as it was, unresized
    std::vector<std::uint8_t> new_bitmap;  // as the statement wrote it
    std::uint64_t deleted_before = 0;
    std::uint64_t deleted_after = 0;
};

// One segment row a statement deleted.
struct ReplacedSegmentRow {
    std::filesystem::path segment_path;
    std::uint64_t row_id = 0;
};

// A memtable whose data was replaced, with the batch it held before.
struct MemtableRestore {
    memtable::MemtablePtr memtable;
    memtable::Memtable::BatchPtr batch_before;
    // The legs of the guard its removal's sidecar went under; empty when the removal wrote no guarded one.
    std::vector<StatementLeg> guard;
};

// The keys the removed rows held in one index (the primary location one included). A key an index entry
// of a memtable row stands for stays taken until it is withdrawn by key, so the statement withdraws these
// once it is durable.
struct RemovedKeys {
    std::string index;
    index::KeySet keys;
};

// An index whose keys a removal notes: its name and its key columns' places in the batches read.
struct RemovedKeyIndex {
    std::string name;
    std::vector<std::size_t> places;
};

struct RowDeleteRecord {
    std::vector<SegmentRestore> segment_restores;
    std::vector<ReplacedSegmentRow> replaced_segment_rows;
    // In application order; undone in reverse.
    std::vector<MemtableRestore> memtable_restores;
    std::uint64_t rows_removed = 0;
    // One entry per index the removals were asked to note keys for; none for DELETE.
    std::vector<RemovedKeys> removed_keys;
};

// What an immediate removal came to. The rows counted are durable even when `failure` is set: the caller
// settles its caches and counts by them, then rethrows the failure.
struct DeleteOutcome {
    std::uint64_t rows_deleted = 0;
    // The positions, in the list given, of the segments whose removal is in; in list order.
    std::vector<std::size_t> applied_segments;
    std::exception_ptr failure;
};

}  // namespace korvel::storage::table_write
