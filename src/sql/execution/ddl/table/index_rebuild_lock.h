#pragma once
// The close of day's index rebuild, run inside the table's mutation lock: no write, flush or compaction
// can change the memtables or segments it reads while it runs.

#include <span>
#include <string_view>

#include "storage/catalog/schema/table_meta.h"
#include "types/column_def.h"

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::dml_insert::write {

// The table's primary-location and unique index files rebuilt from its segments and live memtables. The
// caller holds `SegmentManager::with_table_mutation_lock`; the rebuild's error passes through unchanged.
void index_rebuild_under_table_lock(engine::EngineServices& engine, std::string_view database,
                                    std::string_view table, const storage::catalog::schema::TableMeta& meta,
                                    std::span<const types::ColumnDef> columns);

}  // namespace korvel::sql::execution::dml_insert::write
