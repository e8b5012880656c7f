#pragma once
// The memtable side of a REPLACE over the engine's stores: which committed memtable rows carry a
// conflicting key, and the undo of applied memtable removals. Callers hold the table's mutation locks.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sql/execution/base/conflict_key_set.h"
#include "sql/execution/base/row_delete_record.h"
#include "sql/execution/dml_delete/memtable_deletion.h"

namespace korvel::storage::batch_writer {
class HeldTableLocks;
}  // namespace korvel::storage::batch_writer
namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::dml_delete {

// `table_write::locate_memtable_keys` over the key sets.
std::vector<MemtableDeletion> plan_memtable_removal(
    engine::EngineServices& engine, std::string_view database, std::string_view table,
    std::span<const replace::ConflictKeySet> conflict_key_sets);

// `TableWriter::restore_memtable_rows` over the engine's stores.
std::optional<DbError> rollback_replace_delete(engine::EngineServices& engine,
                                               const storage::batch_writer::HeldTableLocks& locks,
                                               const replace::RowDeleteRecord& record);

}  // namespace korvel::sql::execution::dml_delete
