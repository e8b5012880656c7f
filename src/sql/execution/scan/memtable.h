#pragma once
// The scans' reads of rows not yet in sealed segments: the memtables a scan may see (committed ones and
// those of its own transaction) or, for a HOT table whose hot store can stand in for them, one batch of
// the hot store; the resident-rows read that answers a whole partition from the hot store; and the hybrid
// read of a hot table's newest rows above a cut-off of the partition column.
//
// Each call works on the calling thread with shared handles held for the call only; the memtable list is
// a snapshot taken at its start. Any thread; many queries at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sql/execution/scan/scan_spec.h"
#include "storage/catalog/schema/table_meta.h"
#include "storage/memtable/scan.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::storage::segment {
class StorageContext;
}
namespace korvel::storage::memtable {
class MemtableStore;
}
namespace korvel::storage::hot_store {
class HotStore;
class HotStoreManager;
}  // namespace korvel::storage::hot_store

namespace korvel::sql::execution::scan {

using SharedBatch = std::shared_ptr<const types::RecordBatch>;

// The hot store's newest rows: segments serve only rows whose `column` (a position in the table
// metadata's columns) is at most `cutoff`.
struct HybridHotRows {
    types::RecordBatch batch;
    std::uint64_t column = 0;
    types::ScalarValue cutoff;
};

namespace memtable {

// The memtable's view of the `ScanSpec`, filled in this one place.
storage::memtable::MemtableScanSpec memtable_scan_spec(const ScanSpec& spec);
// The `ScanSpec`'s conditions over batches in its schema; empty when it has none.
storage::memtable::RowFilter memtable_row_filter(const ScanSpec& spec);

// The rows of the hot store for the `ScanSpec`'s equality on the hot key column, past `row_offset` resident
// rows; none without such an equality or when the conditions cannot be evaluated (logged).
std::optional<types::RecordBatch> hot_store_scan(const storage::hot_store::HotStore& hot,
                                                 const ScanSpec& spec, std::uint64_t row_offset);

}  // namespace memtable

namespace scan_executor {

// One batch per contributing memtable in list order, or the hot store's one batch in their place (even
// one without rows). Memtable batches are shared, not copied. Errors of a memtable read end the scan.
std::vector<SharedBatch> scan_in_memory(const storage::segment::StorageContext& ctx,
                                        const storage::memtable::MemtableStore& memtables,
                                        const storage::hot_store::HotStoreManager& hot_stores,
                                        const std::string& database, const std::string& table,
                                        const ScanSpec& spec);

}  // namespace scan_executor

// The whole scan of one partition from the hot store, when it holds that partition completely.
std::optional<types::RecordBatch> resident_rows_for_scan(
    const storage::hot_store::HotStoreManager& hot_stores, const storage::memtable::MemtableStore& memtables,
    const std::string& database, const storage::catalog::schema::TableMeta& meta, const ScanSpec& spec);

// The hot store's rows of the pinned partition above `hot_mirror_covers_from`.
std::optional<HybridHotRows> hybrid_hot_read(const storage::hot_store::HotStoreManager& hot_stores,
                                             const storage::memtable::MemtableStore& memtables,
                                             const std::string& database,
                                             const storage::catalog::schema::TableMeta& meta,
                                             const ScanSpec& spec);

}  // namespace korvel::sql::execution::scan
