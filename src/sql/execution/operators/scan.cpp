/*
 * Serves a table's rows from one of four sources held in mode_: a streaming cursor, a materialised
 * read done on the first pull, a queue of ready batches, or a sort placed over the cursor. Where
 * the plan relies on the scan's own order, order_fallback_ can restore it: a stream is judged
 * once, at its opening pull, and a materialised read by comparing its rows. Queued and
 * materialised batches pass through adapt, which arranges them by output position; batches from
 * the cursor or the sort go out as they come.
 */
#include "sql/execution/operators/scan.h"

#include <utility>

#include "base/error.h"
#include "common/query_cancel.h"
#include "sql/execution/operators/schema_adapter.h"
#include "sql/execution/scan/executor.h"
#include "sql/execution/scan/read_plan.h"
#include "sql/execution/sort/row_order.h"

namespace korvel::sql::execution::operators {

namespace {

// The rows of a cursor for the sort above it, the batch the cursor's open already returned first.
class CursorRows final : public Operator {
  public:
    CursorRows(scan::ScanCursor cursor, types::RecordBatch first) : cursor_(std::move(cursor)), first_(std::move(first)) {}
    std::optional<types::RecordBatch> next_batch() override {
        if (first_) {
            std::optional<types::RecordBatch> out = std::move(first_);
            // A moved-from optional still counts as filled, so without the reset the next pull
            // would return the emptied batch again.
            first_.reset();
            return out;
        }
        return cursor_.next_batch();
    }

  private:
    scan::ScanCursor cursor_;
    std::optional<types::RecordBatch> first_;
};

// Batches already read, handed out in turn.
class ListedRows final : public Operator {
  public:
    explicit ListedRows(std::vector<types::RecordBatch> rows) : rows_(std::move(rows)) {}
    std::optional<types::RecordBatch> next_batch() override {
        if (next_ >= rows_.size()) return std::nullopt;
        // Moves the batch out of its slot, so the list can be read only once.
        return std::move(rows_[next_++]);
    }

  private:
    std::vector<types::RecordBatch> rows_;
    std::size_t next_ = 0;
};

}  // namespace

using storage::catalog::schema::TableMeta;
using types::ColumnArray;
using types::ColumnDef;
using types::RecordBatch;

// Under an ORDER BY a scan streams only when it carries a top-N cut and cluster_key_order finds no
// order to use.
bool ScanExec::streams_for_top_n(const scan::ScanSpec& spec, std::span<const ColumnDef> schema) {
    return spec.top_n_cut && !scan::read_plan::cluster_key_order(spec, schema);
}

ScanExec ScanExec::create(scan::ScanSpec spec, scan::ScanStorage storage, std::vector<ColumnDef> schema,
                          TableMeta table_meta, std::string database) {
    // Only an ORDER BY above the scan makes the streaming mode decline.
    if (!spec.has_order || streams_for_top_n(spec, schema)) {
        // The dereference is sound because the condition above is the exact opposite of the one on
        // which create_streaming declines.
        return *create_streaming(std::move(spec), std::move(storage), std::move(schema),
                                 std::move(table_meta), std::move(database));
    }
    // Copied before schema is moved into the materialised state. The last member starts as none,
    // which marks the read as not yet done.
    std::vector<ColumnDef> output = schema;
    Materialized m{std::move(spec),   std::move(table_meta), std::move(storage),
                   std::move(schema), std::move(database),   std::nullopt};
    return ScanExec(Mode(std::move(m)), std::move(output));
}

std::optional<ScanExec> ScanExec::create_streaming(scan::ScanSpec spec, scan::ScanStorage storage,
                                                   std::vector<ColumnDef> schema, TableMeta table_meta,
                                                   std::string database) {
    if (spec.has_order && !streams_for_top_n(spec, schema)) return std::nullopt;
    scan::ScanCursor c;
    // The plan must be built while spec, schema and table_meta are still whole; the lines below
    // move or copy them into the cursor.
    c.read_plan = scan::ReadPlan::build(spec, schema, table_meta);
    c.remaining = c.read_plan.limit;
    c.spec = std::move(spec);
    c.table_meta = std::move(table_meta);
    c.storage = std::move(storage);
    c.schema = schema;
    c.database = std::move(database);
    return ScanExec(Mode(std::move(c)), std::move(schema));
}

// No output definitions are given, so adapt falls back on each batch's own schema. The batches are
// shared handles and may have other holders, which take_front respects.
ScanExec ScanExec::preloaded(std::vector<QueuedBatch> batches) {
    return ScanExec(
        Mode(Queue(std::make_move_iterator(batches.begin()), std::make_move_iterator(batches.end()))),
        std::nullopt);
}

// This and the two setters below consume the scan they are called on and return it, so they are
// chained on a temporary or a moved scan before the first pull.
ScanExec ScanExec::with_output_columns(std::vector<ColumnDef> columns) && {
    output_columns_ = std::move(columns);
    return std::move(*this);
}

ScanExec ScanExec::with_output_positions(std::vector<std::uint64_t> positions) && {
    output_positions_ = std::move(positions);
    return std::move(*this);
}

// Without a fallback next_batch never checks the assumed order and passes the rows on as read.
ScanExec ScanExec::with_order_fallback(OrderFallback sort) && {
    order_fallback_ = std::move(sort);
    return std::move(*this);
}

// Translates the assumed order, given as positions in spec.schema, into keys on the columns
// actually read. With spec columns id, day, v, an assumed position 1 and a batch holding day, v,
// the key is column 0. spec.assumed_order must be set, as it is dereferenced unchecked.
std::vector<planner::SortKey> ScanExec::assumed_keys(const scan::ScanSpec& spec, const types::Schema& schema) const {
    std::vector<planner::SortKey> keys;
    for (const std::uint64_t p : *spec.assumed_order) {
        const std::optional<std::size_t> at =
            p < spec.schema.size() ? schema.column_index(spec.schema[p].name) : std::nullopt;
        // Going on would mean returning rows whose order can be neither checked nor restored.
        if (!at) throw InternalFault("a scan assumed an order on a column it did not read");
        keys.push_back(planner::SortKey{planner::PlanExpr::column(*at), false});
    }
    return keys;
}

// Puts the fallback sort over the cursor after its opening batch was already pulled, and answers
// with the sort's first batch. An empty stream has nothing to sort and leaves the mode as it is.
std::optional<RecordBatch> ScanExec::reorder_stream(std::optional<RecordBatch> first) {
    if (!first) return std::nullopt;
    scan::ScanCursor& cursor = std::get<scan::ScanCursor>(mode_);
    const types::Schema schema = first->schema();
    // The keys are read from the cursor's spec, so they must be made before the cursor is moved
    // away on the next line.
    std::vector<planner::SortKey> keys = assumed_keys(cursor.spec, schema);
    OperatorPtr rows = std::make_unique<CursorRows>(std::move(cursor), std::move(*first));
    // Replaces the cursor inside mode_, so the reference taken above is dead from here on; later
    // pulls go straight to the sort.
    mode_ = Reordered{order_fallback_(schema, std::move(keys), std::move(rows))};
    return std::get<Reordered>(mode_).sort->next_batch();
}

// Returns the rows untouched if they already follow the assumed keys, and sorts them only at the
// first row found out of place. All batches must share the first one's schema, since the keys are
// resolved against that alone.
std::vector<RecordBatch> ScanExec::in_assumed_order(const scan::ScanSpec& spec, std::vector<RecordBatch> rows) const {
    if (rows.empty()) return rows;
    const types::Schema schema = rows.front().schema();
    const std::vector<planner::SortKey> keys = assumed_keys(spec, schema);
    std::vector<types::ScalarValue> previous;
    std::vector<types::ScalarValue> current;
    bool ordered = true;
    for (const RecordBatch& b : rows) {
        for (std::size_t r = 0; ordered && r < b.num_rows(); ++r) {
            current.clear();
            for (const planner::SortKey& k : keys) {
                current.push_back(b.columns()[k.expr.as_if<planner::PlanExpr::Column>()->index].scalar(r));
            }
            // The first differing key decides: (1, 5) then (2, 3) is in order, while (2, 3) then
            // (2, 1) is not. For the very first row previous is empty and nothing is compared. It
            // lives outside both loops, so the step from one batch to the next is checked too.
            for (std::size_t i = 0; i < previous.size(); ++i) {
                const std::weak_ordering c = sort::compare_key_values(current[i], previous[i], false);
                if (c < 0) ordered = false;
                if (c != 0) break;
            }
            // Swapping keeps both buffers' storage; the old keys left in current are cleared at
            // the next row.
            std::swap(previous, current);
        }
        if (!ordered) break;
    }
    if (ordered) return rows;
    OperatorPtr sorted = order_fallback_(schema, keys, std::make_unique<ListedRows>(std::move(rows)));
    std::vector<RecordBatch> out;
    while (std::optional<RecordBatch> b = sorted->next_batch()) out.push_back(std::move(*b));
    return out;
}

std::optional<RecordBatch> ScanExec::next_batch() {
    common::query_cancel::check_current();
    if (auto* r = std::get_if<Reordered>(&mode_)) return r->sort->next_batch();
    if (auto* c = std::get_if<scan::ScanCursor>(&mode_)) {
        // Has to be read before the pull, which is what opens the cursor.
        const bool opening = !c->started;
        std::optional<RecordBatch> b = c->next_batch();
        // What the open pinned decides whether the order a removed Sort relied on holds.
        if (!opening || c->order_proven || !order_fallback_) return b;
        // Only the opening pull can get here, before any row was handed on, so the sort still sees
        // the whole stream.
        return reorder_stream(std::move(b));
    }
    Queue* queue = std::get_if<Queue>(&mode_);
    if (queue == nullptr) {
        Materialized& m = std::get<Materialized>(mode_);
        if (!m.batches) {
            // Copies: the executor edits its `ScanSpec` (the hot-mirror cut-off). A failure leaves the queue
            // absent.
            scan::MaterializedScan read{m.spec,     m.table_meta, m.schema,     m.storage,
                                        m.database, nullptr,      std::nullopt, false};
            std::vector<RecordBatch> rows = scan::scan_executor::materialize(read);
            // Done before the queue is filled, so that a failing sort also leaves the read to be
            // repeated by the next pull.
            if (m.spec.assumed_order && order_fallback_) rows = in_assumed_order(m.spec, std::move(rows));
            Queue q;
            for (RecordBatch& b : rows) q.push_back(std::make_shared<RecordBatch>(std::move(b)));
            // From here on the rows are fixed, and push_in_list_filter takes no further filters.
            m.batches = std::move(q);
        }
        queue = &*m.batches;
    }
    std::optional<RecordBatch> next = take_front(*queue);
    if (!next) return std::nullopt;
    return adapt(std::move(*next));
}

// The handle leaves the queue first, so a count of one means nobody else holds the batch and it
// can be moved. Otherwise it is copied, leaving the other holders' batch intact.
std::optional<RecordBatch> ScanExec::take_front(Queue& queue) {
    if (queue.empty()) return std::nullopt;
    QueuedBatch front = std::move(queue.front());
    queue.pop_front();
    if (front.use_count() == 1) return std::move(*front);
    return *front;
}

RecordBatch ScanExec::adapt(RecordBatch batch) const {
    if (!output_positions_) return batch;
    const std::vector<std::uint64_t>& positions = *output_positions_;
    // Held as a shared pointer because the definitions are still needed after the batch has been
    // taken apart, and target may refer to them.
    const std::shared_ptr<const types::Schema> have = batch.schema_ptr();
    const std::size_t n = have->columns.size();
    const std::vector<ColumnDef>& target = output_columns_ ? *output_columns_ : have->columns;
    // A batch narrower than the output definitions holds only the columns its scan read (a materialised
    // table's input): a position then names its column, which is found by that name.
    const bool by_name = target.size() > n;
    constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);
    // With output a, b, c, d and a batch holding only b, d, position 3 names d and is found at 1,
    // while position 0 names a and is absent. When the batch is not narrower the position is used
    // directly.
    auto source_of = [&](std::uint64_t p) -> std::size_t {
        if (!by_name) return p < n ? static_cast<std::size_t>(p) : kAbsent;
        if (p >= target.size()) return kAbsent;
        for (std::size_t i = 0; i < n; ++i) {
            if (have->columns[i].name == target[p].name) return i;
        }
        return kAbsent;
    };
    std::vector<std::size_t> from;
    from.reserve(positions.size());
    // Holds only if every column is used once and in its own place, in which case the batch goes
    // on uncopied.
    bool identity = positions.size() == n;
    for (std::size_t k = 0; k < positions.size(); ++k) {
        from.push_back(source_of(positions[k]));
        identity = identity && from.back() == k;
    }
    if (identity) return batch;

    const std::size_t rows = batch.num_rows();
    // A column used once moves; a repeated one is copied until its last use.
    std::vector<std::size_t> uses(n, 0);
    for (const std::size_t at : from) {
        if (at != kAbsent) ++uses[at];
    }
    std::vector<ColumnArray> source = std::move(batch).into_columns();
    types::Schema schema;
    std::vector<ColumnArray> columns;
    for (std::size_t k = 0; k < positions.size(); ++k) {
        const std::uint64_t p = positions[k];
        if (const std::size_t at = from[k]; at != kAbsent) {
            schema.columns.push_back(have->columns[at]);
            // For positions 0, 0 the count starts at 2: the first use copies the column and the
            // second, bringing it to 0, moves it.
            columns.push_back(--uses[at] == 0 ? std::move(source[at]) : source[at]);
        } else if (p < target.size()) {
            // An output column the batch does not hold is filled with nulls of its defined type. A
            // position outside the definitions too adds no column.
            schema.columns.push_back(target[p]);
            columns.push_back(null_column(target[p].data_type, rows));
        }
    }
    // The row count is passed on its own, since an empty position list leaves no column to show
    // it.
    return RecordBatch::try_new_with_rows(std::make_shared<const types::Schema>(std::move(schema)),
                                          std::move(columns), rows);
}

bool ScanExec::drain_row_groups(scan::RowGroupSink& sink) {
    auto* c = std::get_if<scan::ScanCursor>(&mode_);
    // Only a cursor can feed a sink; for the other sources false tells the caller that nothing was
    // drained.
    if (c == nullptr) return false;
    common::query_cancel::check_current();
    return c->drain_row_groups(sink);
}

bool ScanExec::push_in_list_filter(InListFilter filter) {
    // An empty list is not taken as a filter, so the scan's rows stay as they are.
    if (filter.values.empty()) return false;
    if (auto* c = std::get_if<scan::ScanCursor>(&mode_))
        return c->add_in_list_filter(filter.column, std::move(filter.values));
    auto* m = std::get_if<Materialized>(&mode_);
    // A queue or a sort already has its source fixed, and a finished materialised read can no
    // longer be narrowed.
    if (m == nullptr || m->batches) return false;
    // The first pull copies the spec into its read, so a filter added before then takes part in
    // it.
    m->spec.in_lists.push_back(scan::ColumnInList{std::move(filter.values), filter.column});
    return true;
}

}  // namespace korvel::sql::execution::operators
