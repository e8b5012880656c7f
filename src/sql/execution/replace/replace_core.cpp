// The REPLACE core: seven stages under the table's mutation lock, each undone when a later one fails.

#include "sql/execution/replace/replace_core.h"

#include "base/error.h"
#include "sql/execution/engine/engine.h"

namespace korvel::sql::execution::replace {

ConflictLookup lookup_conflict_locations(engine::Engine&, std::string_view, std::string_view,
                                         const storage::catalog::schema::TableMeta&, std::span<const types::ColumnDef>,
                                         std::span<const ConflictKeySet>) {
    throw InternalFault("not built yet");
}

ReplaceCoreOutcome replace_rows_locked(engine::Engine&, const storage::batch_writer::HeldTableLocks&,
                                       ReplaceCoreRequest) {
    throw InternalFault("not built yet");
}

ReplaceCoreOutcome run_replace_core(engine::Engine&, ReplaceCoreRequest) { throw InternalFault("not built yet"); }

}  // namespace korvel::sql::execution::replace

namespace korvel::sql::execution::dml_insert::write {

void rollback_replace(engine::Engine&, const storage::batch_writer::HeldTableLocks&, std::string_view,
                      std::string_view, const storage::catalog::schema::TableMeta&, std::uint64_t,
                      std::span<const replace::StagedMemtable>, const replace::RowDeleteRecord&) {
    throw InternalFault("not built yet");
}

void run_replace_rollback(engine::Engine&, std::string_view, std::string_view,
                          const storage::catalog::schema::TableMeta&, std::uint64_t,
                          std::span<const replace::StagedMemtable>, const replace::RowDeleteRecord&) {
    throw InternalFault("not built yet");
}

void finalize_replace_delete(engine::Engine&, std::string_view, std::string_view, const replace::RowDeleteRecord&) {
    throw InternalFault("not built yet");
}

}  // namespace korvel::sql::execution::dml_insert::write
