/*
 * Both functions only swap the engine for its write stores and pass everything else through
 * unchanged, so the record the delete returns is what the undo later takes, and exceptions from
 * the table writer reach the caller.
 */
#include "sql/execution/replace/segment_conflicts.h"

#include "sql/execution/services/write_stores.h"

namespace korvel::sql::execution::replace {

RowDeleteRecord delete_segment_conflicts(engine::EngineServices& engine, const SegmentConflictInput& input) {
    return storage::table_write::delete_segment_conflicts(engine::write_stores(engine), input);
}

std::optional<DbError> restore_deleted_rows(engine::EngineServices& engine,
                                            const storage::batch_writer::HeldTableLocks& locks,
                                            const RowDeleteRecord& record) {
    return storage::table_write::restore_conflict_deletes(engine::write_stores(engine), locks, record);
}

}  // namespace korvel::sql::execution::replace
