/*
 * Passes an insert's batch on to the storage layer's partition router, adding only a callback that
 * reports elapsed time and row count.
 */
#include "sql/execution/dml_insert/partition_route.h"

#include <chrono>

#include "sql/execution/dml_insert/column_values.h"

namespace korvel::sql::execution::dml_insert {

void write::partition_route(const storage::catalog::schema::TableMeta& meta, types::RecordBatch batch,
                            const PartitionBatchWrite& write) {
    // Counted before the batch is moved away below, since the callback reports it.
    const std::size_t rows = batch.num_rows();
    const auto start = std::chrono::steady_clock::now();
    storage::table_write::route_partitions(meta, std::move(batch), write, [&] {
        fast::profile_stage("partition_route", rows, std::chrono::steady_clock::now() - start);
    });
}

}  // namespace korvel::sql::execution::dml_insert
