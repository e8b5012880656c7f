#pragma once
// How a query reads one memtable: the few facts of the scan the memtable needs (layout, projection, the
// pushed order and the plan shape above it), the outcome, and the batch helpers of the in-memory scan.
// The pushed conjuncts are evaluated by the scan executor: it hands its row filter in as a function, so
// this module never depends on the predicate evaluator.
//
//   MemtableScanSpec spec{.schema = cols, .projection = std::vector<std::size_t>{0}};
//   MemtableScanOutcome out = m->scan_with_predicate(ctx, spec, std::nullopt, filter);
//
// Plain values; any thread.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "storage/memtable/txn_mutations.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::storage::memtable {

struct PushedOrderKey {
    std::size_t column = 0;
    bool descending = false;
};

// The table's columns, the projection, the pushed order and what the plan does above the scan.
struct MemtableScanSpec {
    std::vector<types::ColumnDef> schema;
    std::optional<std::vector<std::size_t>> projection;
    std::vector<PushedOrderKey> order_keys;
    std::optional<std::vector<std::string>> cluster_key;
    // Column positions of the pushed equality conjuncts.
    std::vector<std::size_t> equality_columns;
    bool has_residual = false;
    bool ordering_requested = false;
    bool has_aggregation = false;
    bool has_grouping = false;
    // A further plan shape that forbids the scan's limit shortcut (and so the order hint).
    bool limit_shortcut_disabled = false;
};

// The pushed conjuncts applied to a batch: the rows that pass, in order (may throw `DbError`). An empty
// function means nothing was pushed.
using RowFilter = std::function<types::RecordBatch(const types::RecordBatch&)>;

struct MemtableScanOutcome {
    enum class Kind : std::uint8_t { HasRows, NoRows, Skipped };
    Kind kind = Kind::Skipped;
    // For `HasRows`: the surviving rows, often the memtable's own batch shared, never empty.
    std::shared_ptr<const types::RecordBatch> batch;

    static MemtableScanOutcome has_rows(std::shared_ptr<const types::RecordBatch> b) {
        return {Kind::HasRows, std::move(b)};
    }
    static MemtableScanOutcome no_rows() { return {Kind::NoRows, nullptr}; }
    static MemtableScanOutcome skipped() { return {Kind::Skipped, nullptr}; }
};

// The columns at `positions`, in list order; positions past the last column are skipped.
types::RecordBatch project_batch(const types::RecordBatch& batch, const std::vector<std::size_t>& positions);

namespace memtable_scan {

struct OrderHint {
    std::size_t column = 0;
    bool descending = false;
    friend bool operator==(const OrderHint&, const OrderHint&) = default;
};

// The order the batch should come out in, when the rows can only be in that order or its reverse: one
// pushed order key on a cluster-key column whose preceding cluster-key columns are all fixed by equalities,
// and nothing above the scan that reorders or cuts rows.
std::optional<OrderHint> order_hint(const types::Schema& batch_schema, const MemtableScanSpec& spec);
// The batch reversed when its hint column runs wholly against the hint (ties allowed), else unchanged.
types::RecordBatch apply_order_hint(types::RecordBatch batch, const MemtableScanSpec& spec);
// Rows n - 1 down to 0; none when the reversed columns do not form a batch.
std::optional<types::RecordBatch> reverse_rows(const types::RecordBatch& batch);

// The scan of a batch the memtable still shares (copied only where filtering, projection or reversal
// make new columns) and of a private one (after alignment). Throw what the exclusion or the filter throws.
MemtableScanOutcome scan_shared_batch(std::shared_ptr<const types::RecordBatch> batch,
                                      const MemtableScanSpec& spec, const RowPositions* exclusions,
                                      const RowFilter& filter);
MemtableScanOutcome scan_owned_batch(types::RecordBatch batch, const MemtableScanSpec& spec,
                                     const RowPositions* exclusions, const RowFilter& filter);

}  // namespace memtable_scan
}  // namespace korvel::storage::memtable
