/*
 * Computes window functions over the whole input at once and returns it as a single batch with one
 * added column per function. `WindowExec::run` gathers the batches, from the scan's tasks where
 * the input allows it and then by `next_batch`, and joins them into one. For each function it
 * rebinds the expressions, sorts row numbers by partition and order keys, and walks the sorted
 * numbers partition by partition. Results are written back at the original row numbers, so the
 * input's rows are never reordered. One reservation, resized before each costly step, covers
 * input, working space and finished columns.
 */
#include "sql/execution/operators/window.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <span>
#include <utility>
#include <variant>

#include "base/error.h"
#include "base/saturating.h"
#include "common/config/engine_settings.h"
#include "common/exec_permits.h"
#include "common/exec_pool.h"
#include "common/query_cancel.h"
#include "sql/execution/filter/rebind_expr.h"
#include "sql/execution/operators/project/evaluate_column.h"
#include "sql/execution/operators/window/frame.h"
#include "sql/execution/operators/window/key_order.h"
#include "sql/execution/operators/window/output_column.h"
#include "sql/execution/scan/row_group_sink.h"
#include "sql/execution/sort/keys.h"
#include "types/column_array.h"

namespace korvel::sql::execution::operators {

namespace {

using base::saturating_add;
using base::saturating_mul;
using planner::WindowFuncKind;
using planner::WindowFuncPlan;
using types::ColumnArray;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;
using window::RowOrder;

// Row numbers are 4 bytes.
constexpr std::uint64_t kMaxWindowRows = std::numeric_limits<std::uint32_t>::max();
// The reservation per row and key, and per row, while a function is computed.
constexpr std::uint64_t kKeyBytesPerRow = 32;
constexpr std::uint64_t kWorkBytesPerRow = 224;
// Counted in rows within a partition; index 0 passes the test too, so each partition checks at
// least once.
constexpr std::size_t kCancelEvery = 1024;
// From this many input batches on, the input's columns are joined side by side on the pool.
constexpr std::size_t kParallelJoinBatches = 64;

// The function with its expressions moved from the planned input onto the joined batch, as the sort's keys
// are.
WindowFuncPlan wi_bind(const WindowFuncPlan& f, const types::Schema& planned, const RecordBatch& batch) {
    // Works on a copy, so the planned function keeps its original bindings.
    WindowFuncPlan out = f;
    const auto rebind = [&](planner::Box<planner::PlanExpr>& e) {
        // An aggregate's argument or a LEAD/LAG default may be absent, and an empty box is left
        // empty.
        if (e) *e = filter::rebind_expr(*e, planned, batch);
    };
    for (planner::PlanExpr& e : out.partition_by) e = filter::rebind_expr(e, planned, batch);
    out.order_by = sort::bind_keys(f.order_by, planned, batch);
    std::visit(
        [&]<class K>(K& kind) {
            if constexpr (std::is_same_v<K, WindowFuncKind::Lead> || std::is_same_v<K, WindowFuncKind::Lag>) {
                rebind(kind.arg);
                rebind(kind.default_value);
            } else if constexpr (std::is_same_v<K, WindowFuncKind::Aggregate>) {
                rebind(kind.arg);
            }
        },
        out.kind.value);
    return out;
}

// Evaluates the keys over the whole batch before any sorting. Partition keys take no direction:
// they only have to bring equal rows together, and the order of partitions does not show because
// results go back to their original rows. Order keys do carry their `desc` flag.
RowOrder wi_row_order(const WindowFuncPlan& f, const RecordBatch& batch) {
    std::vector<window::KeyColumn> partition;
    partition.reserve(f.partition_by.size());
    for (const planner::PlanExpr& e : f.partition_by) partition.push_back(window::KeyColumn::evaluate(e, batch, false));
    std::vector<window::KeyColumn> order;
    order.reserve(f.order_by.size());
    for (const planner::SortKey& k : f.order_by) order.push_back(window::KeyColumn::evaluate(k.expr, batch, k.desc));
    return RowOrder(std::move(partition), std::move(order));
}

// Calls `partition(ps, pe)` for the sorted indexes [ps, pe) of every partition in turn.
template <class F>
void wi_each_partition(const RowOrder& order, std::span<const std::uint32_t> positions, F&& partition) {
    // Sorting has made every partition one contiguous run, so the end of one is the start of the
    // next. No positions means no calls.
    for (std::size_t ps = 0; ps < positions.size();) {
        const std::size_t pe = window::partition_end(order, positions, ps);
        partition(ps, pe);
        ps = pe;
    }
}

// `k` is the row's index in its partition, not in the batch, so many small partitions check more
// often than one large one.
void wi_check_cancel(std::size_t k) {
    if (k % kCancelEvery == 0) common::query_cancel::check_current();
}

// ROW_NUMBER, RANK and DENSE_RANK.
ColumnArray wi_ranking(const WindowFuncKind& kind, const RowOrder& order, std::span<const std::uint32_t> positions) {
    // Filled by original row number, not in sorted order, so it must have its full size before the
    // walk. The ranking functions give no NULLs, hence the cleared bitmap.
    types::Int64Array out;
    out.values.resize(positions.size());
    out.nulls = types::Bitmap::new_cleared(positions.size());
    const bool row_number = std::holds_alternative<WindowFuncKind::RowNumber>(kind.value);
    const bool dense_rank = std::holds_alternative<WindowFuncKind::DenseRank>(kind.value);
    wi_each_partition(order, positions, [&](std::size_t ps, std::size_t pe) {
        std::int64_t rank = 1;
        std::int64_t dense = 1;
        for (std::size_t p = ps; p < pe; ++p) {
            // Position within the partition, from 0; the numbering restarts with each partition.
            const std::size_t k = p - ps;
            wi_check_cancel(k);
            if (row_number) {
                out.values[positions[p]] = static_cast<std::int64_t>(k) + 1;
                continue;
            }
            // Rank jumps to the row's own position at each new peer group, while dense rank moves
            // by one. Order keys 10, 20, 20, 30 give row numbers 1, 2, 3, 4, ranks 1, 2, 2, 4 and
            // dense ranks 1, 2, 2, 3.
            if (k > 0 && !window::rows_are_peers(order, positions, p - 1, p)) {
                rank = static_cast<std::int64_t>(k) + 1;
                ++dense;
            }
            out.values[positions[p]] = dense_rank ? dense : rank;
        }
    });
    return ColumnArray(std::move(out));
}

// LEAD and LAG: the argument of the row `offset` rows after (before) the current one in its partition, else
// the current row's default converted to the output column, else NULL.
template <class K>
ColumnArray wi_neighbour(const K& f, bool lead, const RecordBatch& batch, const types::ColumnDef& def,
                         const RowOrder& order, std::span<const std::uint32_t> positions) {
    // Evaluated once for all rows in input order, so a value is looked up by original row number.
    const window::ArgumentColumn values = window::ArgumentColumn::evaluate(*f.arg, batch);
    std::optional<window::ArgumentColumn> defaults;
    if (f.default_value) defaults.emplace(window::ArgumentColumn::evaluate(*f.default_value, batch));
    // Starts as all NULL, which is what a row keeps when it has neither a neighbour nor a default.
    std::vector<ScalarValue> results(positions.size(), ScalarValue::null(def.data_type));
    wi_each_partition(order, positions, [&](std::size_t ps, std::size_t pe) {
        const std::uint64_t len = pe - ps;
        for (std::size_t p = ps; p < pe; ++p) {
            const std::uint64_t k = p - ps;
            wi_check_cancel(k);
            std::optional<std::uint64_t> target;
            if (lead) {
                // The first test keeps k + offset from wrapping around to a small, seemingly valid
                // index. In a partition of 5 rows, k = 3 with offset 1 reaches index 4, while
                // offset 2 gives 5 and so no target.
                if (f.offset <= std::numeric_limits<std::uint64_t>::max() - k && k + f.offset < len) target = k + f.offset;
            } else if (f.offset <= k) {
                // Guarded by offset <= k, so the unsigned subtraction cannot go below the
                // partition's first row.
                target = k - f.offset;
            }
            const std::uint32_t row = positions[p];
            if (target) {
                // The target counts from the partition's start, so `ps` is added before mapping to
                // an original row. A neighbour whose value is NULL gives that NULL; the default is
                // only for a missing neighbour.
                results[row] = values.column().scalar(positions[ps + *target]);
            } else if (defaults) {
                results[row] = project::convert_value(defaults->column().scalar(row), def, defaults->def().scale);
            }
        }
    });
    // The column is built by appending, but results arrive in sorted order; the scalar vector in
    // between puts them back into row order.
    ColumnArray out = ColumnArray::with_capacity(def.data_type, results.size());
    for (const ScalarValue& v : results) out.push_scalar(v);
    return out;
}

// Each function gets its own sort, even when two share the same keys.
ColumnArray wi_compute(const WindowFuncPlan& f, const RecordBatch& batch, const types::ColumnDef& def) {
    const RowOrder order = wi_row_order(f, batch);
    const std::vector<std::uint32_t> positions = order.sorted_positions(batch.num_rows());
    return std::visit(
        [&]<class K>(const K& kind) {
            if constexpr (std::is_same_v<K, WindowFuncKind::Lead>) {
                return wi_neighbour(kind, true, batch, def, order, positions);
            } else if constexpr (std::is_same_v<K, WindowFuncKind::Lag>) {
                return wi_neighbour(kind, false, batch, def, order, positions);
            } else if constexpr (std::is_same_v<K, WindowFuncKind::Aggregate>) {
                return window::evaluate_aggregate(f, kind, batch, order, positions, def.data_type);
            } else {
                // Passes the whole variant, since the ranking function picks its variant by
                // testing the kind itself.
                return wi_ranking(f.kind, order, positions);
            }
        },
        f.kind.value);
}

// The input's rows and bytes, counted against the limits as batches arrive; fed from the scan's tasks as well
// as from the query's thread.
class WiIntake {
  public:
    explicit WiIntake(common::MemoryReservation& reservation) : reservation_(reservation) {}
    void add(const RecordBatch& batch) {
        // Sized before taking the lock, so tasks wait on each other only for the totals.
        std::uint64_t batch_bytes = 0;
        for (const ColumnArray& c : batch.columns()) batch_bytes = saturating_add(batch_bytes, c.memory_size());
        std::lock_guard lock(mu_);
        rows_ += batch.num_rows();
        // Checked as rows arrive, before any row number is stored in 32 bits.
        if (rows_ > kMaxWindowRows) throw DbError::resource_limit("Window row-position limit exceeded");
        bytes_ = saturating_add(bytes_, batch_bytes);
        // Asks for the running total, not the batch's share, and stays under the lock because the
        // tasks share one reservation.
        reservation_.try_resize(bytes_);
    }
    // This and `bytes` read without the lock, so call them only once all feeding has ended.
    std::uint64_t rows() const { return rows_; }
    std::uint64_t bytes() const { return bytes_; }

  private:
    common::MemoryReservation& reservation_;
    std::mutex mu_;
    std::uint64_t rows_ = 0;
    std::uint64_t bytes_ = 0;
};

// One scan task's share of the input, each batch with its place; put back in place order the batches are
// what `next_batch` would have returned, so ties keep the numbering they get from the arrival order.
class WiPlacedState final : public scan::RowGroupSinkState {
  public:
    explicit WiPlacedState(WiIntake& intake) : intake_(intake) {}
    void consume(RecordBatch batch) override {
        (void)batch;
        // Without a place the arrival order could not be rebuilt, so such a feed is refused
        // instead of guessed at.
        throw common::InternalFault("a window's input fed without the batches' places");
    }
    void consume_at(std::uint64_t place, RecordBatch batch) override {
        // Counted before it is kept, so a batch that breaks a limit is not stored. The list itself
        // needs no lock, as it belongs to one task's state.
        intake_.add(batch);
        batches.emplace_back(place, std::move(batch));
    }
    std::vector<std::pair<std::uint64_t, RecordBatch>> batches;

  private:
    WiIntake& intake_;
};

// Collects the states of all scan tasks and merges their batches once the drain is over. The
// intake is held by reference and must outlive the sink.
class WiPlacedSink final : public scan::RowGroupSink {
  public:
    explicit WiPlacedSink(WiIntake& intake) : intake_(intake) {}
    std::unique_ptr<scan::RowGroupSinkState> make_state() override {
        return std::make_unique<WiPlacedState>(intake_);
    }
    void finish(std::vector<std::unique_ptr<scan::RowGroupSinkState>> states) override {
        // Only keeps the states; merging waits for `take_in_order`, which must therefore come
        // after this.
        states_ = std::move(states);
    }
    // Every batch fed, in place order.
    std::vector<RecordBatch> take_in_order() {
        std::vector<std::pair<std::uint64_t, RecordBatch>> placed;
        for (auto& s : states_) {
            // The cast holds because `make_state` creates no other type.
            for (auto& b : static_cast<WiPlacedState&>(*s).batches) placed.push_back(std::move(b));
        }
        states_.clear();
        // Tasks finish in any order: one holding places 0 and 3 and another holding 1 and 2 are
        // merged as 0, 1, 2, 3. Batches with the same place stay in the order they were collected.
        std::stable_sort(placed.begin(), placed.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<RecordBatch> out;
        out.reserve(placed.size());
        for (auto& p : placed) out.push_back(std::move(p.second));
        return out;
    }

  private:
    WiIntake& intake_;
    std::vector<std::unique_ptr<scan::RowGroupSinkState>> states_;
};

}  // namespace

WindowExec::WindowExec(std::vector<WindowFuncPlan> funcs, types::Schema input_schema, OperatorPtr input,
                       std::uint64_t memory_limit, common::QueryMemoryPool& pool)
    : funcs_(std::move(funcs)),
      input_schema_(std::move(input_schema)),
      input_(std::move(input)),
      memory_limit_(memory_limit),
      pool_(&pool) {
    // Tests the member, since the parameter has already been moved from.
    if (!input_) throw common::InternalFault("a window without its input");
}

// The first call does all the work and returns a batch even for an empty input; each later call
// returns the end.
std::optional<RecordBatch> WindowExec::next_batch() {
    if (done_) return std::nullopt;
    // A failed call ends the stream too; the child is not pulled again.
    done_ = true;
    return run();
}

// The reservation is local, so it covers the work here and not the returned batch's later life.
RecordBatch WindowExec::run() {
    // A limit of zero is raised to one byte.
    common::MemoryReservation reservation("Window", std::max<std::uint64_t>(memory_limit_, 1), *pool_);
    WiIntake intake(reservation);
    std::vector<RecordBatch> batches;
    // The scan's tasks read and filter the segment rows; the rest still come through `next_batch`.
    if (input_->drains_in_place()) {
        WiPlacedSink sink(intake);
        // These batches go first and those of the loop below follow, which fixes the row numbers
        // that ties are resolved by.
        if (input_->drain_row_groups(sink)) batches = sink.take_in_order();
    }
    while (auto batch = input_->next_batch()) {
        common::query_cancel::check_current();
        intake.add(*batch);
        batches.push_back(std::move(*batch));
    }
    const std::uint64_t rows = intake.rows();
    const std::uint64_t bytes = intake.bytes();
    // Joining copies the columns while the sources still exist, so 40 MB of input is reserved as
    // 80 MB beforehand.
    reservation.try_resize(saturating_mul(2, bytes));

    // An empty input takes its columns from the planned schema, a single batch is used as it is,
    // and only two or more are joined.
    RecordBatch input = batches.empty()      ? RecordBatch::try_new(input_schema_, types::Schema::empty_arrays(input_schema_.columns))
                        : batches.size() == 1 ? std::move(batches.front())
                                              : window::concat_batches(std::move(batches), rows);
    batches.clear();
    const std::uint64_t n = input.num_rows();

    // Taken from the actual batch, not the plan, and then extended by one column per function.
    types::Schema schema = input.schema();
    std::vector<ColumnArray> outputs;
    outputs.reserve(funcs_.size());
    std::uint64_t out_bytes = 0;
    for (const WindowFuncPlan& planned : funcs_) {
        // Bound to the input alone, so no function sees another's result column.
        const WindowFuncPlan f = wi_bind(planned, input_schema_, input);
        const std::uint64_t keys = f.partition_by.size() + f.order_by.size();
        const std::uint64_t per_row = saturating_add(saturating_mul(kKeyBytesPerRow, keys), kWorkBytesPerRow);
        // Reserved before the work starts, and replacing the previous function's figure. With
        // 1,000 rows, 80,000 bytes and 2 keys this is 80,000 * 6 + 1,000 * (2 * 32 + 224) =
        // 768,000 bytes, plus the columns already finished.
        reservation.try_resize(saturating_add(
            saturating_add(saturating_mul(bytes, saturating_add(keys, 4)), saturating_mul(n, per_row)), out_bytes));
        types::ColumnDef def = planner::output_column(f, input.schema());
        ColumnArray column = n == 0 ? ColumnArray::new_empty(def.data_type) : wi_compute(f, input, def);
        out_bytes = saturating_add(out_bytes, column.memory_size());
        outputs.push_back(std::move(column));
        schema.columns.push_back(std::move(def));
    }
    // The sorting space is gone by now, so the reservation falls back to the input and the
    // results.
    reservation.try_resize(saturating_add(bytes, out_bytes));

    std::vector<ColumnArray> columns = std::move(input).into_columns();
    // Appended in the functions' order, the same order in which their definitions joined the
    // schema.
    for (ColumnArray& c : outputs) columns.push_back(std::move(c));
    // The row count is passed explicitly, so it does not depend on there being a column to take it
    // from.
    return RecordBatch::try_new_with_rows(std::make_shared<const types::Schema>(std::move(schema)), std::move(columns),
                                          n);
}

namespace window {

// Consumes the batches and takes the schema from the first one. `total_rows` must be the sum of
// their row counts: it sizes the columns and becomes the result's row count.
RecordBatch concat_batches(std::vector<RecordBatch> batches, std::uint64_t total_rows) {
    if (batches.empty()) throw common::InternalFault("no batches to join");
    types::Schema schema = batches.front().schema();
    std::vector<std::vector<ColumnArray>> sources;
    sources.reserve(batches.size());
    for (RecordBatch& b : batches) sources.push_back(std::move(b).into_columns());
    // Joins column `i` of every batch in batch order. Calls for different `i` touch different
    // arrays, which lets them run at the same time without a lock.
    const auto join_column = [&](std::size_t i) {
        ColumnArray column = ColumnArray::with_capacity(sources.front()[i].data_type(), total_rows);
        for (std::vector<ColumnArray>& source : sources) {
            // Moved out, so no copy of the input outlives its append.
            if (i < source.size()) column.append(std::move(source[i]));
        }
        return column;
    };
    std::vector<ColumnArray> columns;
    // A setting of zero counts as one, which means joining on the calling thread.
    const std::size_t width = static_cast<std::size_t>(
        std::max<std::uint64_t>(common::config::buffer_settings().max_parallel_row_groups, 1));
    // Many batches (one per row group the scan's tasks fed) cost an append each: the columns are joined
    // side by side on the pool.
    if (width > 1 && schema.columns.size() > 1 && sources.size() >= kParallelJoinBatches) {
        columns = common::exec_pool::map(schema.columns.size(), [&](std::size_t i) {
            // Held until the column is joined, so each running join counts against the CPU
            // permits.
            const common::ExecPermits::Permit cpu = common::ExecPermits::cpu();
            return join_column(i);
        });
    } else {
        columns.reserve(schema.columns.size());
        for (std::size_t i = 0; i < schema.columns.size(); ++i) columns.push_back(join_column(i));
    }
    // Batches without columns count their rows all the same.
    return RecordBatch::try_new_with_rows(std::make_shared<const types::Schema>(std::move(schema)), std::move(columns),
                                          total_rows);
}

}  // namespace window

}  // namespace korvel::sql::execution::operators
