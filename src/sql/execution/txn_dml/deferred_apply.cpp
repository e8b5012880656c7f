/*
 * Adapts the storage layer's deferred delete to callers that hold the engine, by deriving the
 * write stores it needs.
 */
#include "sql/execution/txn_dml/deferred_apply.h"

#include "sql/execution/services/write_stores.h"

namespace korvel::sql::execution::txn_dml {

void apply_deferred_delete(engine::EngineServices& engine, storage::memtable::Memtable& memtable,
                           const storage::memtable::RowPositions& positions,
                           std::span<const storage::segment::StatementJournalEntry> guard_legs) {
    // Positions and guard legs pass through unchanged, and an error thrown here reaches the
    // caller.
    storage::table_write::apply_deferred_delete(engine::write_stores(engine), memtable, positions, guard_legs);
}

}  // namespace korvel::sql::execution::txn_dml
