/*
 * Carries one statement's rows from a private id to its transaction by forwarding to the stores.
 * Rows are appended under the id, then either reassigned to the transaction or rolled back. Rows
 * and registry charges live in separate stores, so each needs its own call to move or drop.
 */
#include "storage/table_write/statement_versions.h"

#include "storage/batch_writer/batch_writer.h"
#include "storage/memtable/store.h"
#include "storage/memtable/txn_mutations.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::storage::table_write {

std::uint64_t next_statement_id(const WriteStores& stores) { return stores.segments.next_txn_id(); }

// The batch is moved in, while the schema span is copied into a vector of its own.
void append_statement_rows(const WriteStores& stores, std::string_view database, std::string_view table,
                           std::string_view partition, types::RecordBatch batch,
                           std::span<const types::ColumnDef> schema, std::uint64_t statement_id) {
    (void)stores.batch_writer.insert_batch(database, table, partition, std::move(batch),
                                           std::vector<types::ColumnDef>(schema.begin(), schema.end()), statement_id,
                                           batch_writer::PartitionMark::Skip);
}

void hand_statement_rows(const WriteStores& stores, std::uint64_t statement_id, std::uint64_t txn) {
    // Marking comes before the reassignment because this lookup finds the memtables by the
    // statement id.
    for (const memtable::MemtablePtr& m : stores.memtables.owned_memtables(statement_id)) {
        m->set_holds_update_images();
    }
    stores.memtables.reassign_transaction(statement_id, txn);
}

void rollback_statement_rows(const WriteStores& stores, std::uint64_t statement_id) {
    (void)stores.batch_writer.rollback_txn(statement_id);
}

// Rolling back the rows does not touch this registry, hence the separate call.
void discard_statement_entries(const WriteStores& stores, std::uint64_t statement_id) {
    stores.txn_mutations.discard_txn(statement_id);
}

std::uint64_t txn_charged_bytes(const WriteStores& stores, std::uint64_t txn) {
    return stores.txn_mutations.charged_bytes(txn);
}

// With 100 bytes charged to the source and an `extra` of 20, 120 move and are returned.
std::uint64_t transfer_txn_charge(const WriteStores& stores, std::uint64_t source, std::uint64_t target,
                                  std::string_view database, std::string_view table, std::uint64_t extra) {
    return stores.txn_mutations.transfer_charge(source, target, database, table, extra);
}

// Takes off just `bytes`, whereas `discard_statement_entries` drops everything under its id.
void release_txn_charge(const WriteStores& stores, std::uint64_t txn, std::uint64_t bytes) {
    stores.txn_mutations.release_charge(txn, bytes);
}

}  // namespace korvel::storage::table_write
