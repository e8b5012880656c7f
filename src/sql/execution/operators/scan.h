#pragma once
// The scan operator, the leaf that hands one table's rows to an operator tree, in one of three modes fixed
// when it is built: a streaming cursor that returns batches as it reads them; a materialized scan (below an
// ORDER BY) that reads the whole table on its first pull and then hands the batches out; or batches loaded
// before the tree was built. Until rows are read a hash join may hand it an IN list, which joins the
// scan's conditions.
//
//   ScanExec scan = ScanExec::create(spec, storage, meta.columns, meta, "db");   // `ScanExec::new`
//   scan.push_in_list_filter({.column = 2, .values = keys});
//   ScanExec loaded = ScanExec::preloaded(batches).with_output_positions({2, 0});
//
// Owned by its operator tree; used by the query's thread only. Move-only.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "sql/execution/base/operator.h"
#include "sql/execution/scan/cursor.h"
#include "sql/execution/scan/scan_spec.h"
#include "sql/execution/scan/scan_storage.h"
#include "sql/planner/plan.h"
#include "storage/catalog/schema/table_meta.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::operators {

class ScanExec final : public Operator {
  public:
    // A batch of a queue, shared read-only with whoever else holds it; the scan moves it out only as its
    // last holder.
    using QueuedBatch = std::shared_ptr<types::RecordBatch>;

    // The materialized mode: what the scan executor reads from, and the queue of its batches once read.
    struct Materialized {
        scan::ScanSpec spec;
        storage::catalog::schema::TableMeta table_meta;
        scan::ScanStorage storage;
        std::vector<types::ColumnDef> schema;
        std::string database;
        std::optional<std::deque<QueuedBatch>> batches;
    };

    // `ScanExec::new`: the streaming mode unless the `ScanSpec` sits below an ORDER BY; the output columns
    // are `schema`. Never fails.
    static ScanExec create(scan::ScanSpec spec, scan::ScanStorage storage,
                           std::vector<types::ColumnDef> schema,
                           storage::catalog::schema::TableMeta table_meta, std::string database);
    // Whether a scan below an ORDER BY streams all the same: below a top-N that shares its cut
    // (`ScanSpec::top_n_cut`) when no clustering-key order gives the top-N's, so that the cut reaches the row
    // groups still to be read, and the limit, which the scan cannot use, stays unused.
    static bool streams_for_top_n(const scan::ScanSpec& spec, std::span<const types::ColumnDef> schema);
    // The streaming mode alone: none when the `ScanSpec` may not be streamed (`has_order`, unless it
    // streams for a top-N).
    static std::optional<ScanExec> create_streaming(scan::ScanSpec spec, scan::ScanStorage storage,
                                                    std::vector<types::ColumnDef> schema,
                                                    storage::catalog::schema::TableMeta table_meta,
                                                    std::string database);
    // The preloaded mode: hands `batches` out front to back and reads nothing; no output columns.
    static ScanExec preloaded(std::vector<QueuedBatch> batches);

    // The sort that orders the scan's rows when the order its `ScanSpec` assumes (`assumed_order`) does
    // not hold for what the scan read: given the rows' schema, the keys bound to it and the rows.
    using OrderFallback =
        std::function<OperatorPtr(types::Schema schema, std::vector<planner::SortKey> keys, OperatorPtr rows)>;
    ScanExec with_order_fallback(OrderFallback sort) &&;

    // Replaces the output column definitions (the planned schema; the definitions of added NULL columns).
    ScanExec with_output_columns(std::vector<types::ColumnDef> columns) &&;
    // The queued modes then hand out, per batch, its columns at these positions in this order (repeats
    // allowed); a position past the batch's columns is an all-NULL column of the output definition there,
    // or is left out when there is none. A batch with fewer columns than the output definitions holds only
    // the columns a scan read: each position then takes the batch's column of that definition's name (an
    // all-NULL column when it has none). The streaming mode returns its cursor's batches as they are.
    ScanExec with_output_positions(std::vector<std::uint64_t> positions) &&;

    // ---- rows
    // Checks the query's cancellation first, before any work.
    std::optional<types::RecordBatch> next_batch() override;
    // ---- filters handed down by a hash join
    // An empty list is refused; the streaming mode asks its cursor (which takes it until it opens); the
    // materialized mode takes it until its first pull; the preloaded mode never does.
    bool push_in_list_filter(InListFilter filter) override;
    // ---- rows fed inside the reading tasks
    // The streaming mode before its first pull: its cursor's `drain_row_groups`. The other modes refuse.
    bool drain_row_groups(scan::RowGroupSink& sink) override;
    bool drains_in_place() const override { return is_streaming(); }

    bool is_streaming() const { return std::holds_alternative<scan::ScanCursor>(mode_); }
    // Null for the other modes.
    const scan::ScanCursor* cursor() const { return std::get_if<scan::ScanCursor>(&mode_); }
    const Materialized* materialized() const { return std::get_if<Materialized>(&mode_); }
    const std::optional<std::vector<types::ColumnDef>>& output_columns() const { return output_columns_; }
    const std::optional<std::vector<std::uint64_t>>& output_positions() const { return output_positions_; }

  private:
    using Queue = std::deque<QueuedBatch>;
    // The streaming mode once its open found the assumed order unproven: the cursor's rows through a sort.
    struct Reordered {
        OperatorPtr sort;
    };
    using Mode = std::variant<scan::ScanCursor, Materialized, Queue, Reordered>;
    ScanExec(Mode mode, std::optional<std::vector<types::ColumnDef>> output_columns)
        : output_columns_(std::move(output_columns)), mode_(std::move(mode)) {}

    // The front batch, moved or copied out; none when the queue is empty.
    static std::optional<types::RecordBatch> take_front(Queue& queue);
    types::RecordBatch adapt(types::RecordBatch batch) const;
    // The keys of `assumed_order` bound to `schema` by name; an `InternalFault` when a key was not read.
    std::vector<planner::SortKey> assumed_keys(const scan::ScanSpec& spec, const types::Schema& schema) const;
    // Moves the cursor, `first` its batch already taken, below the fallback sort; the sort's first batch.
    std::optional<types::RecordBatch> reorder_stream(std::optional<types::RecordBatch> first);
    // The materialized rows in the assumed order: as they are when they hold it, else sorted.
    std::vector<types::RecordBatch> in_assumed_order(const scan::ScanSpec& spec, std::vector<types::RecordBatch> rows) const;

    OrderFallback order_fallback_;

    std::optional<std::vector<std::uint64_t>> output_positions_;
    std::optional<std::vector<types::ColumnDef>> output_columns_;
    Mode mode_;
};

}  // namespace korvel::sql::execution::operators
