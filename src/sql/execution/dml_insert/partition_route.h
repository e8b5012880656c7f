#pragma once
// Partition routing of the rows an insert writes: one batch becomes one batch per partition key, handed
// to the per-partition write in the order the keys first occur, rows in batch order. Routing takes no
// lock and writes nothing itself. Any thread; the call shares nothing.

#include "storage/catalog/schema/table_meta.h"
#include "storage/table_write/row_appender.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::dml_insert::write {

// The per-partition write of one group (key, rows); its first error ends routing.
using PartitionBatchWrite = storage::table_write::PartitionWrite;

// An unpartitioned table, or a batch without rows, goes once under the empty key, as does a batch whose
// partition column is not resolved. A partitioned batch writes one "partition_route" profile line (the
// time of its single-key scan), then goes whole when all rows share a key, as slices when each key's rows
// are contiguous, else gathered by key. Groups written before an error stay written.
void partition_route(const storage::catalog::schema::TableMeta& meta, types::RecordBatch batch,
                     const PartitionBatchWrite& write);

}  // namespace korvel::sql::execution::dml_insert::write
