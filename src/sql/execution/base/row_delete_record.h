#pragma once
// The undo record of a statement's row deletions: what a REPLACE needs to put every removed row back, in
// segments and in memtables. Plain records, owned by the statement; not synchronised.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/durable_tail/sidecar.h"
#include "storage/index/unique_key.h"
#include "storage/memtable/memtable.h"

namespace korvel::sql::execution::replace {

// A memtable owned by a REPLACE's staging transaction: the leg a statement guard names (its partition key,
// id and the rows it must hold durably).
using StagedMemtable = storage::durable_tail::GuardLeg;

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
    storage::memtable::MemtablePtr memtable;
    storage::memtable::Memtable::BatchPtr batch_before;
    // The legs of the guard its removal's sidecar went under; empty when the removal wrote no guarded one.
    std::vector<StagedMemtable> guard;
};

// The keys the removed rows held in one index (the primary location one included). A key an index entry
// of a memtable row stands for stays taken until it is withdrawn by key, so the statement withdraws these
// once it is durable.
struct RemovedKeys {
    std::string index;
    storage::index::KeySet keys;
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

}  // namespace korvel::sql::execution::replace
