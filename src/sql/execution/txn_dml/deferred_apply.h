#pragma once
// COMMIT's removal of a transaction's deferred rows from one committed memtable: recorded durably in the
// memtable's tail first, then taken out of its data. Runs under the lock scope the transaction's
// statements recorded for the table; one memtable per call.

#include <span>

#include "storage/memtable/memtable.h"
#include "storage/memtable/txn_mutations.h"
#include "storage/segment/delete_journal.h"

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::txn_dml {

// `guard_legs` are the transaction's own pending memtables of the table: the delete sidecar stays guarded
// until their rows are durable too, so that a crash before then takes the delete back with them.
// `Internal` "deferred-DELETE memtable lost its batch before COMMIT" without data, `Internal`
// "deferred-DELETE memtable left pending state before COMMIT (a flush raced the transaction)" when a flush
// took the memtable over (the sidecar or tail written stays); tail, sidecar and row-selection errors as
// they come. The memtable is unchanged on any error.
void apply_deferred_delete(engine::EngineServices& engine, storage::memtable::Memtable& memtable,
                           const storage::memtable::RowPositions& positions,
                           std::span<const storage::segment::StatementJournalEntry> guard_legs);

}  // namespace korvel::sql::execution::txn_dml
