#include "sql/execution/operators/aggregate/aggregate_exec.h"

#include <algorithm>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/saturating.h"
#include "common/query_cancel.h"
#include "common/query_memory.h"
#include "sql/execution/base/group_limit.h"
#include "sql/execution/filter/rebind_expr.h"
#include "sql/execution/operators/aggregate/accumulator.h"
#include "sql/execution/operators/aggregate/aggregate_fast.h"
#include "sql/execution/operators/aggregate/distinct_values.h"
#include "sql/execution/operators/aggregate/group_table.h"
#include "sql/execution/operators/aggregate/output_batches.h"
#include "sql/execution/operators/aggregate/spill_merge.h"
#include "sql/execution/operators/aggregate/spill_runs.h"
#include "sql/planner/aggregate_output.h"
#include "types/column_array.h"

namespace korvel::sql::execution::operators::aggregate {

namespace {

// Batches between two walks of the whole group table for its size.
constexpr std::uint64_t kMemoryCheckBatches = 64;
// Groups per answered batch: millions of groups as one batch would be a second copy of the table, and the
// operator above would weigh all of it at once.
constexpr std::size_t kEmitGroups = 65536;
constexpr std::uint64_t kGroupValueBytes = 32;
// Batches under `kSmallBatchRows` rows are gathered, up to `kGatherRows`, before the fast road groups them
// over several partitions: a small batch is not worth the pool's call, and the split by hash would group
// it partition after partition on this thread.
constexpr std::size_t kSmallBatchRows = 16384;
constexpr std::size_t kGatherRows = 65536;

// Small batches put end to end. Dictionary columns are not gathered: made plain, their codes would be
// lost to the road that groups by them.
struct GatheredRows {
    std::shared_ptr<const types::Schema> schema;
    std::vector<types::ColumnArray> columns;
    std::size_t rows = 0;

    static bool gatherable(const types::RecordBatch& b) {
        return std::none_of(b.columns().begin(), b.columns().end(), [](const types::ColumnArray& c) {
            return c.form() == types::ColumnForm::Dictionary;
        });
    }
    bool fits(const types::RecordBatch& b) const {
        if (rows == 0) return true;
        if (b.columns().size() != columns.size()) return false;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (b.columns()[i].data_type() != columns[i].data_type()) return false;
        }
        return true;
    }
    void add(const types::RecordBatch& b) {
        if (rows == 0) {
            schema = b.schema_ptr();
            columns = b.columns();
        } else {
            for (std::size_t i = 0; i < columns.size(); ++i) columns[i].extend(b.columns()[i]);
        }
        rows += b.num_rows();
    }
    types::RecordBatch take() {
        types::RecordBatch out = types::RecordBatch::try_new_with_rows(schema, std::move(columns), rows);
        columns.clear();
        rows = 0;
        return out;
    }
};

// The calls rebound onto the first batch's columns.
std::vector<BoundCall> ae_bind_calls(std::span<const planner::AggregateExpr> calls, const types::Schema& planned,
                                     const types::RecordBatch& batch) {
    std::vector<BoundCall> out;
    out.reserve(calls.size());
    for (const planner::AggregateExpr& c : calls) {
        planner::AggregateExpr rebound{c.func, {}, c.distinct};
        if (c.arg) rebound.arg = planner::Box<planner::PlanExpr>(filter::rebind_expr(*c.arg, planned, batch));
        out.push_back(bind_call(rebound, batch.columns().size()));
    }
    return out;
}

// The planned input columns, each replaced by the batch's column it rebinds to: positions stay those the
// group keys and calls name, types are what the input really produced. A scan that reads only some columns
// hands over a narrower batch than planned.
types::Schema ae_effective_input(const types::Schema& planned, const types::RecordBatch& batch) {
    types::Schema out = planned;
    for (std::size_t i = 0; i < out.columns.size(); ++i) {
        const planner::PlanExpr bound = filter::rebind_expr(planner::PlanExpr::column(i), planned, batch);
        const auto* c = bound.as_if<planner::PlanExpr::Column>();
        if (c != nullptr && c->index < batch.schema().columns.size()) out.columns[i] = batch.schema().columns[c->index];
    }
    return out;
}

std::uint64_t ae_table_size(const GroupTable& table) {
    std::uint64_t size = 0;
    for (const GroupEntry& g : table.groups) {
        size = base::saturating_add(size, g.key.size() + kGroupValueBytes * g.values.size());
    }
    for (const auto& [key, accs] : table.index) {
        for (const Accumulator& a : accs) size = base::saturating_add(size, a.memory_size());
    }
    return size;
}

}  // namespace

// The in-memory groups once the input is consumed, still reserved, handed out a batch at a time.
// The fast road hands out its partitions' groups directly, with no table made of them.
struct PendingGroups {
    GroupTable table;
    common::MemoryReservation reservation;
    types::Schema input_columns;
    std::size_t next = 0;
    bool answered = false;
    std::unique_ptr<aggregate_fast::FastGroupEmitter> fast;
};

AggregateLimits AggregateLimits::from_limits(const common::config::ExecutionLimits& limits) {
    AggregateLimits out;
    out.max_groups = limits.max_aggregate_groups;
    out.memory_limit = common::QueryMemoryPool::limit_for(limits.query_memory_limit_mb);
    out.spill_batch_rows = limits.spill_batch_rows;
    out.max_parallel_row_groups = limits.max_parallel_row_groups;
    return out;
}

AggregateExec::AggregateExec(std::vector<planner::PlanExpr> group_exprs,
                             std::vector<planner::AggregateExpr> aggregates, types::Schema input_schema,
                             OperatorPtr input, AggregateLimits limits, storage::spill::SpillPlace place)
    : group_exprs_(std::move(group_exprs)),
      aggregates_(std::move(aggregates)),
      input_schema_(std::move(input_schema)),
      input_(std::move(input)),
      limits_(limits),
      place_(std::move(place)) {
    if (!input_) throw common::InternalFault("an aggregate without its input");
    if (limits_.spill_batch_rows == 0) limits_.spill_batch_rows = 1;
}

AggregateExec::~AggregateExec() = default;

std::optional<types::RecordBatch> AggregateExec::next_batch() {
    if (merge_) {
        if (auto b = merge_spilled(*merge_)) return b;
        merge_.reset();
        return std::nullopt;
    }
    if (pending_) return emit_pending();
    if (done_) return std::nullopt;
    done_ = true;
    return group_exprs_.empty() ? run_ungrouped() : run_grouped();
}

std::optional<types::RecordBatch> AggregateExec::emit_pending() {
    PendingGroups& p = *pending_;
    const Having having{having_ ? &*having_ : nullptr, input_schema_.columns};
    if (p.fast) {
        for (;;) {
            common::query_cancel::check_current();
            const std::span<const SpillGroupRef> groups = p.fast->next(kEmitGroups);
            if (groups.empty() && p.answered) break;
            types::RecordBatch batch =
                emit_group_refs(having, p.input_columns.columns, group_exprs_, groups, aggregates_);
            // What the freed partitions held goes back; shrinking is never refused.
            p.reservation.try_resize_within(std::min(p.reservation.reserved_bytes(), p.fast->held_bytes()));
            if (batch.num_rows() > 0 || (groups.empty() && !p.answered)) {
                p.answered = true;
                return batch;
            }
        }
        pending_.reset();
        return std::nullopt;
    }
    const std::span<const GroupEntry> groups = p.table.groups;
    // Batches that HAVING empties are skipped; with no group at all one empty batch still answers.
    while (p.next < groups.size() || !p.answered) {
        common::query_cancel::check_current();
        const std::size_t n = std::min(kEmitGroups, groups.size() - p.next);
        types::RecordBatch batch = emit_groups(having, p.input_columns.columns, group_exprs_,
                                               groups.subspan(p.next, n), p.table.index, aggregates_);
        p.next += n;
        if (batch.num_rows() > 0 || (p.next == groups.size() && !p.answered)) {
            p.answered = true;
            return batch;
        }
    }
    pending_.reset();
    return std::nullopt;
}

std::optional<types::RecordBatch> AggregateExec::run_grouped() {
    common::MemoryReservation reservation("aggregate", limits_.memory_limit, place_.ctx->query_memory());
    GroupTable table;
    std::vector<storage::spill::SpillFile> runs;
    aggregate_fast::Slots slots;
    std::optional<types::Schema> first_columns;
    std::vector<std::optional<std::size_t>> group_columns;
    std::vector<BoundCall> calls;
    std::vector<std::uint8_t> key;
    bool general = false;
    bool fast = false;
    std::uint64_t batches = 0;
    aggregate_fast::FastSetup setup;
    GatheredRows gathered;

    auto spill_table = [&] {
        runs.push_back(spill_group_table(place_, table, limits_.spill_batch_rows));
        table.clear();
        reservation.release();
    };

    while (auto batch = input_->next_batch()) {
        common::query_cancel::check_current();
        if (!first_columns) {
            first_columns = ae_effective_input(input_schema_, *batch);
            for (const planner::PlanExpr& g : group_exprs_) {
                const planner::PlanExpr bound = filter::rebind_expr(g, input_schema_, *batch);
                const auto* c = bound.as_if<planner::PlanExpr::Column>();
                if (c != nullptr && c->index < batch->columns().size()) {
                    group_columns.emplace_back(static_cast<std::size_t>(c->index));
                } else {
                    group_columns.emplace_back();
                }
            }
            calls = ae_bind_calls(aggregates_, input_schema_, *batch);
            setup.group_column = group_columns[0].value_or(batch->columns().size());
            for (const auto& g : group_columns) setup.group_columns.push_back(g.value_or(batch->columns().size()));
            setup.calls = calls;
            setup.aggregates = aggregates_;
            setup.input = input_schema_.columns;
            setup.max_groups = limits_.max_groups;
            setup.memory_limit = limits_.memory_limit;
            setup.max_partitions = limits_.max_parallel_row_groups;
            setup.spill_rows = limits_.spill_batch_rows;
            setup.place = &place_;
        }
        if (!general && (fast || aggregate_fast::applies_to(*batch, group_columns, calls))) {
            fast = true;
            used_fast_path_ = true;
            if (setup.max_partitions > 1 && batch->num_rows() < kSmallBatchRows && GatheredRows::gatherable(*batch)) {
                if (!gathered.fits(*batch)) aggregate_fast::group_batch(slots, gathered.take(), setup, reservation, runs);
                gathered.add(*batch);
                if (gathered.rows >= kGatherRows) {
                    aggregate_fast::group_batch(slots, gathered.take(), setup, reservation, runs);
                }
                continue;
            }
            if (gathered.rows > 0) aggregate_fast::group_batch(slots, gathered.take(), setup, reservation, runs);
            aggregate_fast::group_batch(slots, *batch, setup, reservation, runs);
            continue;
        }
        general = true;
        const auto& cols = batch->columns();
        for (std::size_t row = 0; row < batch->num_rows(); ++row) {
            key.clear();
            for (const auto& g : group_columns) {
                if (g) cols[*g].append_key_bytes(row, key);
            }
            auto it = table.index.find(std::span<const std::uint8_t>(key));
            if (it == table.index.end()) {
                if (table.size() >= limits_.max_groups) throw group_limit_error(limits_.max_groups);
                GroupEntry entry{key, {}};
                entry.values.reserve(group_columns.size());
                for (const auto& g : group_columns) {
                    entry.values.push_back(g ? cols[*g].scalar(row) : types::ScalarValue::null(types::DataType::Int64));
                }
                table.groups.push_back(std::move(entry));
                it = table.index.emplace(key, new_accumulators(aggregates_, input_schema_.columns)).first;
            }
            for (std::size_t j = 0; j < calls.size() && j < it->second.size(); ++j) {
                it->second[j].update_row(*batch, row, calls[j]);
            }
        }
        if (++batches == kMemoryCheckBatches) {
            batches = 0;
            const std::uint64_t size = ae_table_size(table);
            common::profile::record_current_peak_memory(size);
            if (size >= limits_.memory_limit || !reservation.try_resize_within(size)) spill_table();
        }
    }

    if (gathered.rows > 0) aggregate_fast::group_batch(slots, gathered.take(), setup, reservation, runs);
    const types::Schema& input_columns = first_columns ? *first_columns : input_schema_;
    std::unique_ptr<aggregate_fast::FastGroupEmitter> fast_groups;
    if (!general && !slots.empty()) {
        // The partitions are held while their groups go out; what the pool will not take goes to runs.
        const std::uint64_t size = aggregate_fast::FastGroupEmitter::held_bytes_of(slots);
        if (!runs.empty() || size >= limits_.memory_limit || !reservation.try_resize_within(size)) {
            aggregate_fast::spill_partitions(slots, setup, runs);
            reservation.release();
        } else {
            fast_groups = std::make_unique<aggregate_fast::FastGroupEmitter>(std::move(slots), setup);
        }
    }
    // The table is held while its groups go out; what the pool will not take goes to a run instead.
    if (!table.empty()) {
        const std::uint64_t size = ae_table_size(table);
        if (size >= limits_.memory_limit || !reservation.try_resize_within(size)) spill_table();
    }
    if (!runs.empty()) {
        if (!table.empty()) spill_table();
        runs_written_ = runs.size();
        AggregateMergeSetup merge_setup;
        merge_setup.output_columns = types::Schema{output_schema(group_exprs_, aggregates_, input_columns.columns)};
        merge_setup.calls = aggregates_;
        merge_setup.input_columns = input_columns;
        merge_setup.bound_schema = input_schema_;
        merge_setup.having = having_;
        merge_setup.group_limit = limits_.max_groups;
        merge_setup.spill_batch_rows = limits_.spill_batch_rows;
        merge_setup.place = place_;
        reservation.release();
        merge_ = std::make_unique<AggregateSpillMerge>(
            AggregateSpillMerge::open(std::move(runs), std::move(merge_setup)));
        if (auto b = merge_spilled(*merge_)) return b;
        merge_.reset();
        return std::nullopt;
    }
    pending_ = std::make_unique<PendingGroups>(
        PendingGroups{std::move(table), std::move(reservation), input_columns, 0, false, std::move(fast_groups)});
    return emit_pending();
}

std::optional<types::RecordBatch> AggregateExec::run_ungrouped() {
    common::MemoryReservation reservation("aggregate", limits_.memory_limit, place_.ctx->query_memory());
    std::vector<Accumulator> accs = new_accumulators(aggregates_, input_schema_.columns);
    std::vector<std::optional<DistinctSpillRuns>> records(accs.size());
    std::optional<types::Schema> first_columns;
    std::vector<BoundCall> calls;
    bool spilled = false;

    while (auto batch = input_->next_batch()) {
        common::query_cancel::check_current();
        if (!first_columns) {
            first_columns = ae_effective_input(input_schema_, *batch);
            calls = ae_bind_calls(aggregates_, input_schema_, *batch);
        }
        for (std::size_t j = 0; j < accs.size(); ++j) {
            accs[j].update_batch(*batch, calls[j], static_cast<std::size_t>(limits_.max_parallel_row_groups));
        }
        std::uint64_t size = 0;
        for (const Accumulator& a : accs) size = base::saturating_add(size, a.memory_size());
        common::profile::record_current_peak_memory(size);
        if (size < limits_.memory_limit && reservation.try_resize_within(size)) continue;
        spill_distinct_sets(place_, accs, records, limits_.spill_batch_rows);
        spilled = true;
        reservation.release();
    }

    const types::Schema& input_columns = first_columns ? *first_columns : input_schema_;
    std::vector<std::optional<types::ScalarValue>> precomputed(accs.size());
    if (spilled) {
        spill_distinct_sets(place_, accs, records, limits_.spill_batch_rows);
        for (std::size_t j = 0; j < records.size(); ++j) {
            if (!records[j] || records[j]->runs.empty()) continue;
            runs_written_ += records[j]->runs.size();
            const ArgType arg = arg_type(aggregates_[j], input_columns.columns);
            precomputed[j] = merge_distinct_runs(std::move(*records[j]), arg.type, static_cast<std::int32_t>(arg.scale));
            records[j].reset();
        }
    }
    const Having having{having_ ? &*having_ : nullptr, input_schema_.columns};
    return emit_global_row(having, accs, aggregates_, input_columns.columns, precomputed);
}

}  // namespace korvel::sql::execution::operators::aggregate
