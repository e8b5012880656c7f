// A transaction's removals as its COMMIT applies them: the tail records the removal before the data
// changes.

#include <memory>
#include <vector>

#include "base/error.h"
#include "storage/batch_writer/batch_writer.h"
#include "storage/durable_tail/sidecar.h"
#include "storage/durable_tail/tail_files.h"
#include "storage/memtable/txn_mutations.h"
#include "storage/segment/delete_journal.h"
#include "storage/segment_writer/write_helpers.h"
#include "storage/table_write/table_writer.h"

namespace korvel::storage::table_write {

void apply_deferred_delete(const WriteStores& stores, memtable::Memtable& memtable,
                           const memtable::RowPositions& positions,
                           std::span<const segment::StatementJournalEntry> guard_legs) {
    namespace tail = durable_tail;
    const segment::StorageContext& ctx = stores.context;
    const memtable::Memtable::BatchPtr data = memtable.shared_data(ctx);
    if (!data) throw DbError::internal("deferred-DELETE memtable lost its batch before COMMIT");
    auto remaining = std::make_shared<types::RecordBatch>(memtable::txn_mutations::select_pending_rows(*data, positions));

    const std::filesystem::path table_dir =
        segment_manager::join_table_dir(stores.data_dir, memtable.database(), memtable.table());
    // Sidecar positions count the rows of the tail: appends still in flight must be in it first.
    stores.batch_writer.drain_table_tail(memtable.database(), memtable.table());
    const std::vector<std::uint32_t> rows(positions.begin(), positions.end());
    std::vector<tail::GuardLeg> legs;
    legs.reserve(guard_legs.size());
    for (const segment::StatementJournalEntry& e : guard_legs) legs.push_back({e.memtable_id, e.label, e.min_durable});
    if (!tail::sidecar::write_delete_sidecar(ctx, table_dir, memtable.id(), rows, legs)) {
        // Without a tail to carry the sidecar, the remaining rows become the memtable's whole tail.
        tail::api::write_tail_file(ctx, table_dir, memtable.id(), memtable.partition(), *remaining);
        tail::api::announce_unshipped_rewrite(ctx, table_dir, "deferred delete");
    }
    if (!memtable.replace_pending_batch(ctx, std::move(remaining))) {
        throw DbError::internal(
            "deferred-DELETE memtable left pending state before COMMIT (a flush raced the transaction)");
    }
}

}  // namespace korvel::storage::table_write
