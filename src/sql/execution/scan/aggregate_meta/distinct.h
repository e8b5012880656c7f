#pragma once
// SELECT DISTINCT of one column answered without the general scan: a row group whose statistics show one
// value gives it (and NULL when the group has NULLs) without being decoded, any other row group decodes that
// column alone, and the rows still in memory are added last. Values are keyed as the row operators' DISTINCT
// keys them (`eval::key_from_scalar`: every NaN one key, -0.0 equal to 0.0), the first value met kept for the
// output. Runs on the query's thread under the table's content read gate, so segments and in-memory rows are
// one state.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sql/execution/scan/scan_spec.h"
#include "storage/catalog/schema/table_meta.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::storage::segment_manager {
class SegmentManager;
}
namespace korvel::storage::memtable {
class MemtableStore;
}
namespace korvel::storage::hot_store {
class HotStoreManager;
}

namespace korvel::sql::execution::scan::aggregate_meta {

// Where the rows of one table are.
struct DistinctSources {
    // Empty: no segments. A directory that is not there has none either.
    std::filesystem::path table_dir;
    storage::segment_manager::SegmentManager& segments;
    const storage::memtable::MemtableStore& memtables;
    const storage::hot_store::HotStoreManager& hot_stores;
    std::string database;
    // The catalog's name of the table, which the in-memory stores are keyed by.
    std::string table;
};

// The distinct values of `column` (matched against the current column names, ASCII case ignored) in the
// order first met, as a batch of one column whose definition is the table's; none when the answer cannot
// be exact: the `ScanSpec` has a condition, a segment lacks the column or holds it under another type, a
// segment vanished or its footer does not read, an in-memory batch lacks the column. Chunk read errors of a
// file still there, listing and in-memory read errors are thrown.
std::optional<types::RecordBatch> distinct_from_metadata(const ScanSpec& spec,
                                                         const storage::catalog::schema::TableMeta& meta,
                                                         std::span<const types::ColumnDef> columns,
                                                         const DistinctSources& sources,
                                                         std::string_view column);

}  // namespace korvel::sql::execution::scan::aggregate_meta
