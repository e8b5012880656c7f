#pragma once
// COMMIT's removal of a transaction's deferred rows from one committed memtable, over the engine's stores.

#include <span>

#include "storage/table_write/table_writer.h"

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::txn_dml {

// `table_write::apply_deferred_delete` with the engine's stores.
void apply_deferred_delete(engine::EngineServices& engine, storage::memtable::Memtable& memtable,
                           const storage::memtable::RowPositions& positions,
                           std::span<const storage::segment::StatementJournalEntry> guard_legs);

}  // namespace korvel::sql::execution::txn_dml
