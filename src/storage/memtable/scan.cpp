/*
 * Turns a memtable's pending batch into the result of one query scan. Rows pass through fixed
 * stages: reload if spilled, exclusion by row position, the pushed filter, reversal to the hinted
 * order, and projection last. `scan_with_predicate` enters here and goes through the shared path
 * when the batch already has the query's layout, or the owned path after alignment. Paths that
 * build new rows meet in `finish_batch`, while a shared batch that needs no change is handed on as
 * it is. No state is kept between calls.
 */
#include "storage/memtable/scan.h"
#include "base/ascii.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/error.h"
#include "storage/memtable/memtable.h"

namespace korvel::storage::memtable {

namespace {

bool has_pushed_predicate(const RowFilter& filter) { return static_cast<bool>(filter); }

}  // namespace

types::RecordBatch project_batch(const types::RecordBatch& batch, const std::vector<std::size_t>& positions) {
    const auto& defs = batch.schema().columns;
    types::Schema schema;
    std::vector<types::ColumnArray> columns;
    for (std::size_t p : positions) {
        if (p >= defs.size()) continue;
        schema.columns.push_back(defs[p]);
        columns.push_back(batch.columns()[p]);
    }
    // The row count is passed explicitly because a projection may leave no columns to derive it
    // from: an empty position list over 5 rows still gives a batch of 5 rows.
    return types::RecordBatch::try_new_with_rows(std::make_shared<const types::Schema>(std::move(schema)),
                                                 std::move(columns), batch.num_rows());
}

namespace memtable_scan {

std::optional<OrderHint> order_hint(const types::Schema& batch_schema, const MemtableScanSpec& spec) {
    // A hint is given only when each check passes, and a missing one costs nothing but the
    // reversal, so any doubt ends in `nullopt`.
    if (!spec.ordering_requested || spec.has_aggregation || spec.has_grouping || spec.limit_shortcut_disabled)
        return std::nullopt;
    if (spec.has_residual || spec.order_keys.size() != 1) return std::nullopt;
    const PushedOrderKey key = spec.order_keys.front();
    if (key.column >= batch_schema.columns.size() || !spec.cluster_key) return std::nullopt;
    const std::vector<std::string>& cluster = *spec.cluster_key;
    const std::string& name = batch_schema.columns[key.column].name;
    auto at = std::find_if(cluster.begin(), cluster.end(),
                           [&](const std::string& c) { return common::ascii_iequals(c, name); });
    // An order key on the first cluster column gets no hint. With cluster key (a, b, c) and order
    // key b, `at` stops at b and the loop below has only a to check.
    if (at == cluster.end() || at == cluster.begin()) return std::nullopt;
    // Only a prefix fixed by equalities leaves the order column monotone within the memtable's rows.
    for (auto it = cluster.begin(); it != at; ++it) {
        // Equality columns are positions while the cluster key holds names, so each prefix name is
        // resolved against the batch schema first. A name the batch lacks cannot be shown to be
        // fixed and ends the hint.
        std::optional<std::size_t> q = batch_schema.column_index(*it);
        if (!q) return std::nullopt;
        if (std::find(spec.equality_columns.begin(), spec.equality_columns.end(), *q) == spec.equality_columns.end())
            return std::nullopt;
    }
    return OrderHint{key.column, key.descending};
}

std::optional<types::RecordBatch> reverse_rows(const types::RecordBatch& batch) {
    const std::size_t n = batch.num_rows();
    std::vector<std::uint32_t> rows(n);
    // For n = 3 the row list becomes 2, 1, 0. Positions are 32 bits wide, so a batch must stay
    // within that range.
    for (std::size_t k = 0; k < n; ++k) rows[k] = static_cast<std::uint32_t>(n - 1 - k);
    try {
        return types::RecordBatch::try_new_with_rows(batch.schema_ptr(),
                                                     types::ColumnArray::take_all(batch.columns(), rows), n);
    } catch (const DbError&) {
        return std::nullopt;
    }
}

namespace {

// True when some adjacent pair runs against the hint and none runs with it.
bool wholly_reversed(const types::RecordBatch& batch, const OrderHint& hint) {
    const types::ColumnArray& col = batch.columns()[hint.column];
    bool against = false;
    for (std::size_t i = 0; i + 1 < batch.num_rows(); ++i) {
        const std::weak_ordering c = col.compare_rows(i, i + 1);
        // Ties say nothing about direction. Under an ascending hint 5, 3, 3, 1 is wholly reversed,
        // 5, 3, 4 is not because 3, 4 runs with the hint, and 2, 2, 2 is not because no pair runs
        // against it.
        if (c == std::weak_ordering::equivalent) continue;
        const bool ascending_pair = c == std::weak_ordering::less;
        if (ascending_pair == !hint.descending) return false;
        against = true;
    }
    return against;
}

MemtableScanOutcome finish_batch(types::RecordBatch batch, const MemtableScanSpec& spec) {
    // The filter or the exclusion may have removed the last row, and a `HasRows` outcome must not
    // carry an empty batch.
    if (batch.num_rows() == 0) return MemtableScanOutcome::no_rows();
    // Ordering comes before projection because the hint's column is a position in the full batch;
    // after projection that position could name another column or none.
    batch = apply_order_hint(std::move(batch), spec);
    if (spec.projection) batch = project_batch(batch, *spec.projection);
    return MemtableScanOutcome::has_rows(std::make_shared<const types::RecordBatch>(std::move(batch)));
}

MemtableScanOutcome filter_owned_batch(types::RecordBatch batch, const MemtableScanSpec& spec,
                                       const RowFilter& filter) {
    // The filter is called only when one was pushed, since calling an empty `std::function`
    // throws.
    if (has_pushed_predicate(filter)) batch = filter(batch);
    return finish_batch(std::move(batch), spec);
}

}  // namespace

types::RecordBatch apply_order_hint(types::RecordBatch batch, const MemtableScanSpec& spec) {
    if (batch.num_rows() < 2) return batch;
    const std::optional<OrderHint> hint = order_hint(batch.schema(), spec);
    if (!hint || !wholly_reversed(batch, *hint)) return batch;
    std::optional<types::RecordBatch> reversed = reverse_rows(batch);
    // A failed reversal leaves the rows as they were. The hint is an optimization here, so it must
    // not turn a readable batch into an error.
    if (!reversed) return batch;
    return std::move(*reversed);
}

MemtableScanOutcome scan_shared_batch(std::shared_ptr<const types::RecordBatch> batch,
                                      const MemtableScanSpec& spec, const RowPositions* exclusions,
                                      const RowFilter& filter) {
    if (exclusions) {
        // Exclusions are positions in the unfiltered batch, so they are applied before the filter,
        // which would renumber the rows.
        return filter_owned_batch(txn_mutations::select_pending_rows(*batch, *exclusions), spec, filter);
    }
    if (has_pushed_predicate(filter)) return finish_batch(filter(*batch), spec);
    const std::optional<OrderHint> hint = order_hint(batch->schema(), spec);
    // The reversal test is repeated here on the shared batch so that a copy is made only when it
    // is needed. `finish_batch` tests the reversed rows again and leaves them alone, because their
    // first unequal pair now runs with the hint.
    if (hint && batch->num_rows() >= 2 && wholly_reversed(*batch, *hint)) {
        if (std::optional<types::RecordBatch> reversed = reverse_rows(*batch))
            return finish_batch(std::move(*reversed), spec);
    }
    if (batch->num_rows() == 0) return MemtableScanOutcome::no_rows();
    if (spec.projection) {
        return MemtableScanOutcome::has_rows(
            std::make_shared<const types::RecordBatch>(project_batch(*batch, *spec.projection)));
    }
    // The memtable's own batch never changes once shared, so the scan hands it on without a copy.
    return MemtableScanOutcome::has_rows(std::move(batch));
}

MemtableScanOutcome scan_owned_batch(types::RecordBatch batch, const MemtableScanSpec& spec,
                                     const RowPositions* exclusions, const RowFilter& filter) {
    if (exclusions) {
        return filter_owned_batch(txn_mutations::select_pending_rows(batch, *exclusions), spec, filter);
    }
    return filter_owned_batch(std::move(batch), spec, filter);
}

}  // namespace memtable_scan

MemtableScanOutcome Memtable::scan_with_predicate(const StorageContext& ctx, const MemtableScanSpec& spec,
                                                  const RowPositions* exclusions, const RowFilter& filter) {
    try {
        // Spilled rows must be back in memory before the snapshot is taken. A failed reload
        // becomes `Skipped`, not `NoRows`, so the caller does not mistake unread rows for an empty
        // memtable.
        materialize_spilled(ctx);
    } catch (const DbError&) {
        return MemtableScanOutcome::skipped();  // logged by the reload
    }
    BatchPtr batch = pending_snapshot();
    if (!batch) return MemtableScanOutcome::skipped();
    if (batch->num_rows() == 0) return MemtableScanOutcome::no_rows();
    // Alignment builds a private batch, so it is done only when the layouts differ; otherwise the
    // snapshot can be shared to the end.
    if (!needs_alignment(batch->schema(), spec.schema)) {
        return memtable_scan::scan_shared_batch(std::move(batch), spec, exclusions, filter);
    }
    return memtable_scan::scan_owned_batch(align_batch_to_schema(*batch, spec.schema), spec, exclusions, filter);
}

}  // namespace korvel::storage::memtable
