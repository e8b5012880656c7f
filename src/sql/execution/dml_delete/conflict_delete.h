#pragma once
// Applying prepared memtable removals (DELETE, and REPLACE's conflict delete) and merging the undo records
// of one statement. The caller holds the mutation locks of every partition whose memtables it changes and
// passes their proof (a memtable outside them is an `InternalFault` before anything changes); the batch
// writer's flush is the only other actor, and it is detected, not excluded.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/execution/base/row_delete_record.h"
#include "sql/execution/dml_delete/memtable_deletion.h"
#include "types/column_array.h"

namespace korvel::storage::batch_writer {
class HeldTableLocks;
}  // namespace korvel::storage::batch_writer
namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::replace {

// An index whose keys a removal notes: its name and its key columns' places in the batches read.
struct RemovedKeyIndex {
    std::string name;
    std::vector<std::size_t> places;
};

// Fills `key` with the row's values at `places`; false when a place lies beyond the columns or the row, or
// a value is NULL: such a row holds no key.
bool row_key_at(std::span<const types::ColumnArray> columns, std::size_t row, std::span<const std::size_t> places,
                storage::index::KeyTuple& key);

// Adds the row's key over each index to `record.removed_keys` (one entry per index, in order); a key with
// a NULL or a place beyond the columns is no key.
void note_removed_keys(RowDeleteRecord& record, std::span<const RemovedKeyIndex> indexes,
                       std::span<const types::ColumnArray> columns, std::size_t row);

// Replaces each memtable's data by its surviving batch, in list order, and makes each removal durable
// (delete sidecar, rewritten tail or clear marker; nothing for a memtable a transaction owns). The record
// lists the memtables changed and the rows removed. On any failure every memtable this call changed is
// put back first, then the error is thrown. `statement_record` is empty for DELETE. The removed rows'
// keys over `key_indexes` (places are table positions) are noted in the record.
RowDeleteRecord delete_conflicts(engine::EngineServices& engine,
                                 const storage::batch_writer::HeldTableLocks& locks,
                                 std::string_view database, std::string_view table,
                                 std::span<const dml_delete::MemtableDeletion> deletions,
                                 std::span<const StagedMemtable> statement_record,
                                 std::span<const RemovedKeyIndex> key_indexes = {});

// Appends the source's lists to the target's, in order, and adds its rows; removed keys join those of the
// same index.
void merge_delete_records(RowDeleteRecord& target, RowDeleteRecord&& source);

}  // namespace korvel::sql::execution::replace
