#pragma once
// The one road every row-inserting statement takes to store a batch of new rows in one table: key checks
// under the table's constraint insert lock, the resident-store feed, the write (direct into segments or
// routed per partition into the batch writer), index publishing, the durability wait and the row count.
// Any thread; the caller holds no engine lock (with `caller_holds_table_lock`, the table's mutation lock).

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "storage/catalog/schema/table_meta.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::engine {
class Engine;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::dml_insert::write {

// How one statement kind writes; INSERT and the fast path use the defaults with their own
// `bulk_import` and `generated_columns`.
struct InsertOptions {
    bool bulk_import = false;
    bool check_constraints = true;
    bool probe_unique_indexes = true;
    bool caller_holds_table_lock = false;
    std::vector<std::size_t> generated_columns;  // positions whose values came from the counter
    bool publish_index_entries = true;
    bool record_row_count = true;
};

// `batch` holds the table's columns in table order; `txn` is 0 outside an explicit transaction. The rows
// written (the batch's row count).
std::uint64_t insert_batch(engine::Engine& engine, std::string_view database, std::string_view table,
                           const storage::catalog::schema::TableMeta& meta, std::vector<types::ColumnDef> columns,
                           types::RecordBatch batch, std::uint64_t txn, const InsertOptions& options);

}  // namespace korvel::sql::execution::dml_insert::write
