#pragma once
// A REPLACE's conflict delete in segment files and its undo over the engine's stores; the table writer
// does the work (`storage/table_write/conflict_rows.h`). Callers hold the table-wide mutation locks.

#include <optional>

#include "base/error.h"
#include "sql/execution/base/conflict_key_set.h"
#include "sql/execution/base/row_delete_record.h"

namespace korvel::storage::batch_writer {
class HeldTableLocks;
}  // namespace korvel::storage::batch_writer
namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::replace {

using storage::table_write::ProjectedKeySet;
using storage::table_write::RemovedKeyIndex;
using storage::table_write::row_has_replaced_key;
using storage::table_write::SegmentConflictInput;

// `table_write::delete_segment_conflicts` over the engine's stores.
RowDeleteRecord delete_segment_conflicts(engine::EngineServices& engine, const SegmentConflictInput& input);

// `table_write::restore_conflict_deletes` over the engine's stores.
std::optional<DbError> restore_deleted_rows(engine::EngineServices& engine,
                                            const storage::batch_writer::HeldTableLocks& locks,
                                            const RowDeleteRecord& record);

}  // namespace korvel::sql::execution::replace
