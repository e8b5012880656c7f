#pragma once
// Applying prepared memtable removals (DELETE, and REPLACE's conflict delete) through the table writer and
// merging the undo records of one statement. The caller holds the mutation locks of every partition whose
// memtables it changes and passes their proof (a memtable outside them is an `InternalFault` before
// anything changes); the batch writer's flush is the only other actor, and it is detected, not excluded.

#include <span>
#include <string_view>

#include "sql/execution/base/row_delete_record.h"
#include "sql/execution/dml_delete/memtable_deletion.h"
#include "storage/table_write/table_writer.h"

namespace korvel::storage::batch_writer {
class HeldTableLocks;
}  // namespace korvel::storage::batch_writer
namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::replace {

using storage::table_write::merge_delete_records;
using storage::table_write::note_removed_keys;
using storage::table_write::RemovedKeyIndex;
using storage::table_write::row_key_at;

// `TableWriter::remove_memtable_rows` over the engine's stores. `statement_record` is empty for DELETE.
RowDeleteRecord delete_conflicts(engine::EngineServices& engine,
                                 const storage::batch_writer::HeldTableLocks& locks,
                                 std::string_view database, std::string_view table,
                                 std::span<const dml_delete::MemtableDeletion> deletions,
                                 std::span<const StagedMemtable> statement_record,
                                 std::span<const RemovedKeyIndex> key_indexes = {});

}  // namespace korvel::sql::execution::replace
