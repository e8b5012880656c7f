#pragma once
// The memtable side of a REPLACE: which committed memtable rows carry a conflicting key, and the undo of
// applied memtable removals. Callers hold the table's mutation locks.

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

// One `MemtableDeletion` per live, committed, unowned memtable of the table holding a row with one of the
// keys, in store order; nothing is changed. Empty without key sets. A failed reload is thrown.
std::vector<MemtableDeletion> plan_memtable_removal(
    engine::EngineServices& engine, std::string_view database, std::string_view table,
    std::span<const replace::ConflictKeySet> conflict_key_sets);

// Puts each recorded memtable back to its batch before removal, the last removed first, with a tail that
// holds it (or, when that tail cannot be written, its guarded removal record taken back, or else flushed
// to segments inside `locks`); a transaction's memtable gets no tail before its transaction commits. Every
// memtable is attempted; the first error met is returned, none when all went back.
std::optional<DbError> rollback_replace_delete(engine::EngineServices& engine,
                                               const storage::batch_writer::HeldTableLocks& locks,
                                               const replace::RowDeleteRecord& record);

}  // namespace korvel::sql::execution::dml_delete
