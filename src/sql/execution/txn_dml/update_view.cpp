/*
 * Stages the memtable side of a transactional UPDATE. Each visible batch of the table is matched
 * and rewritten, then sorted by who owns its memtable. The transaction's own pending batches
 * become whole-batch rewrites, while rows of other memtables become a deferred deletion plus a new
 * version. Nothing is written here: the results land in the caller's lists, and every image is
 * charged to a running total that ends the statement once it passes the mutation budget.
 */
#include "sql/execution/txn_dml/update_view.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/saturating.h"
#include "sql/execution/dml_delete/image_bytes.h"
#include "sql/execution/services/services.h"
#include "sql/execution/services/write_stores.h"
#include "sql/execution/txn_dml/row_images.h"
#include "storage/table_write/row_locator.h"

namespace korvel::sql::execution::txn_dml {

namespace memtable = storage::memtable;

namespace {

// Transaction id 0 never owns a memtable, even a pending one that carries 0.
bool update_view_owned_by(const memtable::Memtable& m, std::uint64_t txn) {
    const memtable::MemtableVisibility v = m.visibility();
    return txn != 0 && v.kind == memtable::MemtableVisibility::Kind::Pending && v.txn == txn;
}

}  // namespace

// The total is raised before the check and stays raised when this throws. Exactly reaching the
// budget is allowed: with a budget of 100, a 50-byte batch passes and one more byte of images
// fails.
void charge_materialized_images(std::uint64_t& staged_bytes, const types::RecordBatch& images) {
    const std::uint64_t budget = storage::table_write::mutation_budget_bytes();
    // Counted twice: the images now, and the rows they become in the transaction's memtable.
    const std::uint64_t bytes = base::saturating_mul(storage::table_write::batch_memory_bytes(images), 2);
    staged_bytes = base::saturating_add(staged_bytes, bytes);
    if (staged_bytes > budget) {
        throw DbError::resource_busy(fmt::format(
            "transaction UPDATE materialized {} bytes of updated row images, exceeding the {} byte "
            "in-memory mutation budget before write-back; commit or roll back and split the work",
            staged_bytes, budget));
    }
}

void stage_update_view(engine::EngineServices& engine, std::string_view database, std::string_view table,
                       std::span<const types::ColumnDef> schema, std::uint64_t txn,
                       const std::optional<std::string>& fixed_partition, UpdateViewStaging& staging) {
    const std::uint64_t budget = storage::table_write::mutation_budget_bytes();
    UpdateViewLists& lists = staging.lists;
    const auto stage = [&](storage::table_write::MemtableView& v) {
        const memtable::MemtablePtr& m = v.memtable;
        memtable::Memtable::BatchPtr& batch = v.batch;
        std::shared_ptr<const types::RecordBatch> view = std::move(v.visible);
        std::optional<MatchedMemtableBatch> match =
            dml_update::match_memtable_batch(staging.assignments, staging.predicate, schema, std::move(view));
        if (!match) return;
        staging.matched_rows = base::saturating_add(staging.matched_rows, match->positions.size());

        // Own pending rows are charged once for their images, as they replace a batch in place and
        // add no second set of rows.
        if (update_view_owned_by(*m, txn)) {
            staging.staged_bytes =
                base::saturating_add(staging.staged_bytes, dml_delete::image_bytes(*match->updated, *batch));
            if (staging.staged_bytes > budget) {
                throw DbError::resource_busy("transaction UPDATE view staging exceeded mutation budget");
            }
            // The old batch is moved out only now, after its size was needed for the charge above.
            lists.own_rewrites.push_back({m, std::move(batch), std::move(match->updated)});
            return;
        }

        // Committed rows stay as they are for everyone else until COMMIT: the old version goes then, the
        // new one is the transaction's own insert.
        std::vector<std::uint32_t> positions = match->positions;
        // Matches are numbered within the visible view, but a deletion needs row numbers of the
        // memtable's batch. If the view shows batch rows {0, 3, 5}, a match at 1 becomes row 3.
        // `match->positions` stays unmapped because the images below are picked from the view.
        if (v.positions) {
            for (std::uint32_t& p : positions) p = (*v.positions)[p];
        }
        types::RecordBatch versions = types::RecordBatch::try_new(
            match->updated->schema_ptr(), collect_row_images(match->updated->columns(), match->positions));
        // Comes before both lists are extended, so a batch over the budget adds neither a deletion
        // nor a new version.
        charge_materialized_images(staging.staged_bytes, versions);
        lists.deferred_deletes.push_back({m, std::move(positions)});
        // Filed under the old row's partition, so the update doesn't move rows between partitions.
        lists.new_versions.push_back({m->partition(), std::move(versions)});
    };
    storage::table_write::for_each_memtable_view(engine::write_stores(engine), database, table, txn, schema,
                                                 fixed_partition, stage);
}

}  // namespace korvel::sql::execution::txn_dml
