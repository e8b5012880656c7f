#pragma once
// Applying prepared memtable removals (DELETE, and REPLACE's conflict delete) and merging the undo records
// of one statement. The caller holds the mutation locks of every partition whose memtables it changes and
// passes their proof (a memtable outside them is an `InternalFault` before anything changes); the batch
// writer's flush is the only other actor, and it is detected, not excluded.

#include <span>
#include <string_view>

#include "sql/execution/dml_delete/memtable_deletion.h"
#include "sql/execution/replace/row_delete_record.h"

namespace korvel::storage::batch_writer {
class HeldTableLocks;
}  // namespace korvel::storage::batch_writer
namespace korvel::sql::execution::engine {
class Engine;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::replace {

// Replaces each memtable's data by its surviving batch, in list order, and makes each removal durable
// (delete sidecar, rewritten tail or clear marker; nothing for a memtable a transaction owns). The record
// lists the memtables changed and the rows removed. On any failure every memtable this call changed is
// put back first, then the error is thrown. `statement_record` is empty for DELETE.
RowDeleteRecord delete_conflicts(engine::Engine& engine, const storage::batch_writer::HeldTableLocks& locks,
                                 std::string_view database, std::string_view table,
                                 std::span<const dml_delete::MemtableDeletion> deletions,
                                 std::span<const StagedMemtable> statement_record);

// Appends the source's lists to the target's, in order, and adds its rows.
void merge_delete_records(RowDeleteRecord& target, RowDeleteRecord&& source);

}  // namespace korvel::sql::execution::replace
