#pragma once
// The one road every row-inserting statement takes to store a batch of new rows in one table: key checks
// under the table's constraint insert lock, the resident-store feed, the write (direct into segments or
// routed per partition into the batch writer), index publishing, the durability wait and the row count.
// Any thread; the caller holds no engine lock (with `caller_holds_table_lock`, the table's mutation lock).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sql/execution/dml_insert/constraints.h"
#include "storage/catalog/schema/table_meta.h"
#include "storage/table_write/row_appender.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::dml_insert::write {

// Crash points of a statement's write: the table read and nothing checked yet, its checks done and nothing
// written; then the appender's (its rows in the memtables, its keys in the indexes, its acknowledgement back
// from the durable tail).
inline constexpr std::string_view kCrashBeforeChecks = "insert.before_checks";
inline constexpr std::string_view kCrashBeforeWrite = "insert.before_write";
inline constexpr std::string_view kCrashAfterWrite = storage::table_write::kCrashAfterWrite;
inline constexpr std::string_view kCrashAfterIndexPublish = storage::table_write::kCrashAfterIndexPublish;
inline constexpr std::string_view kCrashAfterDurableWait = storage::table_write::kCrashAfterDurableWait;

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

// The pending durable-tail acknowledgements of one statement's partition writes, in write order.
using AckList = storage::table_write::AckList;

// The engine's stores as the appender takes them.
storage::table_write::AppendStores append_stores(engine::EngineServices& engine);

// `batch` holds the table's columns in table order; `txn` is 0 outside an explicit transaction. The rows
// written (the batch's row count). On a standby, `Sql` "server is running as a replication standby and is
// read-only" before anything else.
std::uint64_t insert_batch(engine::EngineServices& engine, std::string_view database, std::string_view table,
                           const storage::catalog::schema::TableMeta& meta,
                           std::vector<types::ColumnDef> columns, types::RecordBatch batch, std::uint64_t txn,
                           const InsertOptions& options);

// Every key of every set encoded first (the first encoding error appends nothing), then appended to the
// indexes in one call; the index whose append failed is marked invalid and the error returned.
void publish_unique_index_entries(engine::EngineServices& engine, std::string_view database,
                                  std::string_view table,
                                  const std::vector<constraints::IndexKeySet>& key_sets);

}  // namespace korvel::sql::execution::dml_insert::write
