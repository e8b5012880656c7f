#pragma once
// One memtable's part of a DELETE (or of a REPLACE's conflict delete): the rows that go and the batch that
// stays, prepared before anything changes. A plain record; the memtable and both batches are shared, so the
// record keeps them alive until it is dropped. Not synchronised.

#include <cstdint>
#include <memory>
#include <vector>

#include "storage/memtable/memtable.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::dml_delete {

struct MemtableDeletion {
    // Positions within `batch_before`, ascending and distinct.
    std::vector<std::uint32_t> deleted_positions;
    storage::memtable::MemtablePtr memtable;
    // The batch the memtable held when it was matched.
    storage::memtable::Memtable::BatchPtr batch_before;
    // The rows that stay, in their order: gather views over `batch_before`.
    std::shared_ptr<types::RecordBatch> surviving;
};

}  // namespace korvel::sql::execution::dml_delete
