#include "sql/execution/operators/aggregate/aggregate_exec.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "base/error.h"
#include "base/saturating.h"
#include "common/exec_pool.h"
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
#include "sql/execution/scan/batch_helpers.h"
#include "sql/execution/scan/row_group_sink.h"
#include "sql/planner/aggregate_output.h"
#include "sql/planner/expr_type.h"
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
// Part batches a task keeps waiting while another task groups into that part, before it waits too.
constexpr std::size_t kCutPending = 2;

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

// How the grouped input binds, fixed by its first batch.
struct AeBinding {
    types::Schema first_columns;
    std::vector<std::optional<std::size_t>> group_columns;
    std::vector<BoundCall> calls;
    aggregate_fast::FastSetup setup;
    bool fast = false;
};

void ae_bind(AeBinding& b, const std::vector<planner::PlanExpr>& group_exprs,
             const std::vector<planner::AggregateExpr>& aggregates, const types::Schema& input_schema,
             const AggregateLimits& limits, const storage::spill::SpillPlace& place, const types::RecordBatch& batch) {
    b.first_columns = ae_effective_input(input_schema, batch);
    for (const planner::PlanExpr& g : group_exprs) {
        const planner::PlanExpr bound = filter::rebind_expr(g, input_schema, batch);
        const auto* c = bound.as_if<planner::PlanExpr::Column>();
        if (c != nullptr && c->index < batch.columns().size()) {
            b.group_columns.emplace_back(static_cast<std::size_t>(c->index));
        } else {
            b.group_columns.emplace_back();
        }
    }
    b.calls = ae_bind_calls(aggregates, input_schema, batch);
    b.setup.group_column = b.group_columns[0].value_or(batch.columns().size());
    for (const auto& g : b.group_columns) b.setup.group_columns.push_back(g.value_or(batch.columns().size()));
    b.setup.calls = b.calls;
    b.setup.aggregates = aggregates;
    b.setup.input = input_schema.columns;
    b.setup.max_groups = limits.max_groups;
    b.setup.memory_limit = limits.memory_limit;
    b.setup.max_partitions = limits.max_parallel_row_groups;
    b.setup.spill_rows = limits.spill_batch_rows;
    b.setup.place = &place;
    b.fast = aggregate_fast::applies_to(batch, b.group_columns, b.calls);
    std::uint64_t acc_bytes = 0;
    for (const Accumulator& a : new_accumulators(aggregates, input_schema.columns)) acc_bytes += a.memory_size();
    b.setup.acc_bytes = acc_bytes;
}

// The grouped aggregate inside the scan's row-group tasks: each task groups its row groups into
// partitions of its own on the fast road, spilling them as runs of its own when the budget is spent; the
// partitions and runs of every task meet afterwards as those of one consumer would. Batches of an input
// whose first batch the fast road does not take are kept, under the reservation, and grouped after the
// scan on the query's thread as before.
// A value made by whichever task first needs it; read by others only after the tasks are joined.
template <class T>
class MadeOnce {
  public:
    template <class Make>
    const T& get(Make&& make) {
        std::call_once(once_, [&] {
            make(value_);
            made_ = true;
        });
        return value_;
    }
    bool made() const { return made_; }
    const T& value() const { return value_; }

  private:
    std::once_flag once_;
    T value_;
    bool made_ = false;
};

class AeTaskSink;

// The groups the tasks hand over when the budget refuses their growth, folded into one partition under
// the operator's own reservation; what that cannot take goes, once, to the operator's runs. A task that
// handed its groups over groups its later rows into the operator's shared partition rather than growing
// a copy of its own again, so the tasks' copies of the same groups shrink into one.
class AeFolded {
  public:
    AeFolded(const AggregateLimits& limits, common::QueryMemoryPool& pool)
        : limit_(limits.memory_limit),
          reservation_("aggregate", limits.memory_limit, pool),
          shared_reservation_("aggregate", limits.memory_limit, pool),
          shared_hand_off_(*this) {}

    // Takes `slots` and the bytes `from` holds for them; any thread.
    void take(aggregate_fast::Slots& slots, common::MemoryReservation& from, const aggregate_fast::FastSetup& setup) {
        std::lock_guard lock(mutex_);
        fold_locked(slots, from, setup);
    }
    // Groups `batch` into the shared partition; any thread.
    void group(const types::RecordBatch& batch, const aggregate_fast::FastSetup& setup) {
        std::lock_guard lock(mutex_);
        if (!shared_setup_) {
            shared_setup_ = setup;
            shared_setup_->hand_off = &shared_hand_off_;
        }
        aggregate_fast::group_batch(shared_, batch, *shared_setup_, shared_reservation_, runs_);
    }
    // Whether any task handed groups over.
    bool taken() const { return taken_; }
    // The folded groups, the shared partition's among them, and their bytes, handed to `to`, and the runs;
    // on the thread that took the states.
    std::unique_ptr<aggregate_fast::FastGroupState> give(common::MemoryReservation& to,
                                                         std::vector<storage::spill::SpillFile>& runs) {
        if (shared_setup_) fold_locked(shared_, shared_reservation_, *shared_setup_);
        reservation_.give_to(to);
        for (auto& r : runs_) runs.push_back(std::move(r));
        runs_.clear();
        return std::move(groups_);
    }

  private:
    // The shared partition, refused, is folded in as a task's partitions are.
    class SharedHandOff final : public aggregate_fast::FastHandOff {
      public:
        explicit SharedHandOff(AeFolded& folded) : folded_(folded) {}
        bool take(aggregate_fast::Slots& slots, common::MemoryReservation& reservation) override {
            folded_.fold_locked(slots, reservation, *folded_.shared_setup_);
            return true;
        }

      private:
        AeFolded& folded_;
    };

    void fold_locked(aggregate_fast::Slots& slots, common::MemoryReservation& from, const aggregate_fast::FastSetup& setup) {
        aggregate_fast::Slots in = std::move(slots);
        slots.clear();
        std::erase_if(in, [](const auto& p) { return !p || p->keys.empty(); });
        taken_ = true;
        from.give_to(reservation_);
        if (!groups_ && !in.empty()) {
            // The first partition handed over becomes the folded groups as it is: nothing is copied.
            groups_ = std::move(in.back());
            in.pop_back();
        }
        const std::uint64_t need = base::saturating_add(
            base::saturating_add(groups_ ? aggregate_fast::held_bytes(*groups_) : 0,
                                 aggregate_fast::FastGroupEmitter::held_bytes_of(in)),
            aggregate_fast::fold_growth_bound(groups_.get(), in, setup));
        if (need < limit_ && reservation_.try_resize_within(need)) {
            if (!in.empty()) aggregate_fast::fold_groups(groups_, std::move(in), setup);
            if (!groups_ || reservation_.try_resize_within(aggregate_fast::held_bytes(*groups_))) return;
            in.clear();
        }
        if (groups_) in.push_back(std::move(groups_));
        aggregate_fast::spill_partitions(in, setup, runs_);
        reservation_.release();
    }

    std::mutex mutex_;
    const std::uint64_t limit_;
    common::MemoryReservation reservation_;
    std::unique_ptr<aggregate_fast::FastGroupState> groups_;
    // Grouped into, never folded into: the folded groups' maps do not serve grouping.
    aggregate_fast::Slots shared_;
    common::MemoryReservation shared_reservation_;
    std::optional<aggregate_fast::FastSetup> shared_setup_;
    SharedHandOff shared_hand_off_;
    std::vector<storage::spill::SpillFile> runs_;
    bool taken_ = false;
};

class AeTaskState final : public scan::RowGroupSinkState, public aggregate_fast::FastHandOff {
  public:
    AeTaskState(AeTaskSink& sink, const AggregateLimits& limits, common::QueryMemoryPool& pool)
        : sink_(sink), limits_(limits), pool_(pool), reservation_("aggregate", limits.memory_limit, pool),
          cutter_(static_cast<std::size_t>(limits.cut_batch_rows)) {}
    void consume(types::RecordBatch batch) override;
    bool take(aggregate_fast::Slots& slots, common::MemoryReservation& reservation) override;
    // Its reservation handed back; on the thread that takes the states.
    void flush();
    // Its partitions folded into the operator's groups; on the thread that takes the states.
    void fold_into(AeFolded& folded);
    // Groups `batch` into its own partition, or into the operator's shared one once it handed its groups over.
    void group(const types::RecordBatch& batch);

    aggregate_fast::Slots slots;
    std::vector<storage::spill::SpillFile> runs;
    std::vector<types::RecordBatch> kept;
    // Per part, rows cut by a hash of their group values and not yet grouped into the part's table.
    std::vector<std::vector<aggregate_fast::CutRows>> cut;
    // Moves the rows still gathered into `cut`.
    void close_cut();
    // Hands the buffers of a grouped part batch back to the cutter.
    void recycle(std::size_t part, aggregate_fast::CutRows rows) { cutter_.recycle(part, std::move(rows)); }

  private:
    AeTaskSink& sink_;
    const AggregateLimits& limits_;
    common::QueryMemoryPool& pool_;
    common::MemoryReservation reservation_;
    std::optional<aggregate_fast::FastSetup> setup_;
    std::uint64_t kept_bytes_ = 0;
    bool handed_ = false;
    enum class Mode : std::uint8_t { Undecided, Cutting, Grouping } mode_ = Mode::Undecided;
    // Its part batches stay small, so its buffers, one per part, stay warm from batch to batch.
    aggregate_fast::HashCutter cutter_;
};

class AeTaskSink final : public scan::RowGroupSink {
  public:
    AeTaskSink(const std::vector<planner::PlanExpr>& group_exprs, const std::vector<planner::AggregateExpr>& aggregates,
               const types::Schema& input_schema, const AggregateLimits& limits, const storage::spill::SpillPlace& place)
        : group_exprs_(group_exprs), aggregates_(aggregates), input_schema_(input_schema), limits_(limits), place_(place) {
        task_limits_ = limits;
        // A task groups on its own thread: its partitions are the tasks themselves.
        task_limits_.max_parallel_row_groups = 1;
        // Twice the threads, rounded up to a power of two, which cuts without a division. The parts' tables
        // spill under a tight budget, where a task that hands its groups over to the operator does not, and
        // a task's part buffers take room of their own: a task's share must be roomy for cutting.
        constexpr std::uint64_t kCutShareFloor = 16u << 20;
        const std::uint64_t share =
            limits.memory_limit / 2 / std::max<std::uint64_t>(limits.max_parallel_row_groups, 1);
        if (limits.cut_by_hash && limits.max_parallel_row_groups >= 2 && share >= kCutShareFloor) {
            parts_ = std::bit_ceil(static_cast<std::size_t>(std::min<std::uint64_t>(32, 2 * limits.max_parallel_row_groups)));
        }
        cut_parts_ = std::vector<CutPart>(parts_ > 1 ? parts_ : 0);
    }
    std::unique_ptr<scan::RowGroupSinkState> make_state() override {
        return std::make_unique<AeTaskState>(*this, limits_, place_.ctx->query_memory());
    }

    // The table of one part of the cut by hash, which every task groups its rows of that part into, one
    // task at a time: each group is made once, and rows wait only in the cutters' buffers.
    struct CutPart {
        std::mutex mutex;
        aggregate_fast::Slots slots;
        std::vector<storage::spill::SpillFile> runs;
        std::optional<common::MemoryReservation> reservation;
    };
    // Groups `rows` into part `i`'s table; `wait`: for the part's lock, else false when another task holds it.
    bool group_cut(std::size_t i, const aggregate_fast::CutRows& rows, bool wait) {
        CutPart& part = cut_parts_[i];
        std::unique_lock lock(part.mutex, std::defer_lock);
        if (wait) {
            lock.lock();
        } else if (!lock.try_lock()) {
            return false;
        }
        if (!part.reservation) part.reservation.emplace("aggregate", limits_.memory_limit, place_.ctx->query_memory());
        aggregate_fast::group_batch(part.slots, rows.rows, binding().setup, *part.reservation, part.runs,
                                    rows.text_hashes);
        return true;
    }
    std::vector<CutPart>& cut_parts() { return cut_parts_; }
    void finish(std::vector<std::unique_ptr<scan::RowGroupSinkState>> states) override { states_ = std::move(states); }
    AeFolded& folded() { return folded_; }

    // The binding, made from `batch` when it is the first any task met.
    const AeBinding& bind(const types::RecordBatch& batch) {
        return binding_.get([&](AeBinding& b) {
            ae_bind(b, group_exprs_, aggregates_, input_schema_, task_limits_, place_, batch);
        });
    }
    // The parts rows of many groups are cut into (1: none).
    std::size_t parts() const { return parts_; }
    // Whether some task bound it.
    bool bound() const { return binding_.made(); }
    const AeBinding& binding() const { return binding_.value(); }
    std::vector<std::unique_ptr<scan::RowGroupSinkState>>& states() { return states_; }

  private:
    const std::vector<planner::PlanExpr>& group_exprs_;
    const std::vector<planner::AggregateExpr>& aggregates_;
    const types::Schema& input_schema_;
    AggregateLimits limits_;
    AggregateLimits task_limits_;
    const storage::spill::SpillPlace& place_;
    MadeOnce<AeBinding> binding_;
    std::vector<std::unique_ptr<scan::RowGroupSinkState>> states_;
    std::size_t parts_ = 1;
    std::vector<CutPart> cut_parts_;
    AeFolded folded_{limits_, place_.ctx->query_memory()};
};

void AeTaskState::consume(types::RecordBatch batch) {
    const AeBinding& b = sink_.bind(batch);
    if (!b.fast) {
        kept_bytes_ = base::saturating_add(kept_bytes_, scan::batch_memory_size(batch));
        reservation_.try_resize(kept_bytes_);
        kept.push_back(std::move(batch));
        return;
    }
    if (!setup_) {
        // The tasks together take at most half the budget, so that the operator keeps the other half to
        // fold what a task hands over; a task holds the groups it has met, most of them the same ones.
        const std::uint64_t tasks = std::max<std::uint64_t>(limits_.max_parallel_row_groups, 1);
        reservation_ = common::MemoryReservation("aggregate", limits_.memory_limit / 2 / tasks, pool_);
        setup_ = b.setup;
        setup_->hand_off = this;
    }
    // Many groups: each task would hold a table of nearly all of them. The rows are cut by hash instead,
    // and each part's rows grouped into the one table of that part as they fill; a part another task is
    // grouping into keeps its rows a while. The rows waiting and the cutter's buffers are held under the
    // task's reservation.
    if (mode_ != Mode::Grouping && sink_.parts() > 1) {
        if (cutter_.cut(batch, b.setup, sink_.parts(), mode_ == Mode::Undecided, cut)) {
            mode_ = Mode::Cutting;
            // A budget that will not hold the waiting rows makes the task wait for the parts instead.
            for (const bool wait : {false, true}) {
                std::uint64_t waiting = cutter_.held_bytes();
                for (std::size_t i = 0; i < cut.size(); ++i) {
                    std::vector<aggregate_fast::CutRows>& rows = cut[i];
                    std::size_t done = 0;
                    for (; done < rows.size(); ++done) {
                        common::query_cancel::check_current();
                        if (!sink_.group_cut(i, rows[done], wait || rows.size() - done > kCutPending)) break;
                    }
                    if (done > 0) recycle(i, std::move(rows[done - 1]));
                    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(done));
                    for (const aggregate_fast::CutRows& c : rows) {
                        waiting = base::saturating_add(waiting, scan::batch_memory_size(c.rows) +
                                                                    c.text_hashes.size() * sizeof(std::uint64_t));
                    }
                }
                if (reservation_.try_resize_within(waiting)) return;
            }
            // Not even the cutter's buffers fit: its rows are grouped now, and the task's later rows go
            // into a table of its own, which hands its groups over or spills under the budget.
            mode_ = Mode::Grouping;
            cutter_.close(cut);
            for (std::size_t i = 0; i < cut.size(); ++i) {
                for (const aggregate_fast::CutRows& c : cut[i]) sink_.group_cut(i, c, true);
                cut[i].clear();
            }
            reservation_.release();
            return;
        }
        if (mode_ == Mode::Undecided) mode_ = Mode::Grouping;
    }
    // Not gathered as the query thread gathers small batches: a task groups into one partition, so a
    // small batch costs no pool call here, and copying it would cost more than grouping it.
    group(batch);
}

void AeTaskState::group(const types::RecordBatch& batch) {
    if (handed_) {
        if (std::any_of(slots.begin(), slots.end(), [](const auto& s) { return s && !s->keys.empty(); })) {
            sink_.folded().take(slots, reservation_, *setup_);
        }
        sink_.folded().group(batch, *setup_);
        return;
    }
    aggregate_fast::group_batch(slots, batch, *setup_, reservation_, runs);
}

bool AeTaskState::take(aggregate_fast::Slots& taken, common::MemoryReservation& reservation) {
    sink_.folded().take(taken, reservation, *setup_);
    handed_ = true;
    return true;
}

void AeTaskState::flush() { reservation_.release(); }

void AeTaskState::close_cut() { cutter_.close(cut); }

void AeTaskState::fold_into(AeFolded& folded) {
    if (setup_ && std::any_of(slots.begin(), slots.end(), [](const auto& s) { return s && !s->keys.empty(); })) {
        folded.take(slots, reservation_, *setup_);
    }
    reservation_.release();
}

// Whether the fast road would take input of the planned columns: the tasks are worth starting only then.
bool ae_fast_by_plan(const std::vector<planner::PlanExpr>& group_exprs,
                     const std::vector<planner::AggregateExpr>& aggregates, const types::Schema& input_schema,
                     const AggregateLimits& limits) {
    if (group_exprs.empty()) return false;
    const storage::spill::SpillPlace place;
    const types::RecordBatch empty =
        types::RecordBatch::try_new(input_schema, types::Schema::empty_arrays(input_schema.columns));
    AeBinding b;
    ae_bind(b, group_exprs, aggregates, input_schema, limits, place, empty);
    return b.fast;
}

bool ae_fixed_width_keys(const std::vector<planner::PlanExpr>& group_exprs, const types::Schema& input_schema) {
    return std::none_of(group_exprs.begin(), group_exprs.end(), [&](const planner::PlanExpr& e) {
        const types::DataType t = planner::infer_expr_type(e, input_schema);
        return t == types::DataType::VarChar || t == types::DataType::Blob;
    });
}

// COUNT, SUM and AVG over DISTINCT values without GROUP BY inside the scan's row-group tasks: each task
// keeps sets of its own, written as value runs of its own when the budget is spent; the sets and runs of
// every task meet afterwards.
bool ae_distinct_in_tasks(const std::vector<planner::AggregateExpr>& aggregates, const AggregateLimits& limits) {
    if (aggregates.empty() || limits.max_parallel_row_groups < 2) return false;
    return std::all_of(aggregates.begin(), aggregates.end(), [](const planner::AggregateExpr& a) {
        return a.distinct && (a.func == planner::AggFunc::Count || a.func == planner::AggFunc::Sum ||
                              a.func == planner::AggFunc::Avg);
    });
}

struct AeDistinctBinding {
    types::Schema first_columns;
    std::vector<BoundCall> calls;
};

class AeDistinctSink;

class AeDistinctState final : public scan::RowGroupSinkState {
  public:
    AeDistinctState(AeDistinctSink& sink, std::vector<Accumulator> accs, const AggregateLimits& limits,
                    common::QueryMemoryPool& pool)
        : accs(std::move(accs)), records(this->accs.size()), sink_(sink), limits_(limits),
          reservation_("aggregate", limits.memory_limit, pool) {}
    void consume(types::RecordBatch batch) override;

    std::vector<Accumulator> accs;
    std::vector<std::optional<DistinctSpillRuns>> records;

  private:
    AeDistinctSink& sink_;
    const AggregateLimits& limits_;
    common::MemoryReservation reservation_;
};

class AeDistinctSink final : public scan::RowGroupSink {
  public:
    AeDistinctSink(const std::vector<planner::AggregateExpr>& aggregates, const types::Schema& input_schema,
                   const AggregateLimits& limits, const storage::spill::SpillPlace& place)
        : aggregates_(aggregates), input_schema_(input_schema), limits_(limits), place_(place) {}
    std::unique_ptr<scan::RowGroupSinkState> make_state() override {
        return std::make_unique<AeDistinctState>(*this, new_accumulators(aggregates_, input_schema_.columns), limits_,
                                                 place_.ctx->query_memory());
    }
    void finish(std::vector<std::unique_ptr<scan::RowGroupSinkState>> states) override { states_ = std::move(states); }
    const AeDistinctBinding& bind(const types::RecordBatch& batch) {
        return binding_.get([&](AeDistinctBinding& b) {
            b.first_columns = ae_effective_input(input_schema_, batch);
            b.calls = ae_bind_calls(aggregates_, input_schema_, batch);
        });
    }
    bool bound() const { return binding_.made(); }
    const AeDistinctBinding& binding() const { return binding_.value(); }
    const storage::spill::SpillPlace& place() const { return place_; }
    std::vector<std::unique_ptr<scan::RowGroupSinkState>>& states() { return states_; }

  private:
    const std::vector<planner::AggregateExpr>& aggregates_;
    const types::Schema& input_schema_;
    const AggregateLimits& limits_;
    const storage::spill::SpillPlace& place_;
    MadeOnce<AeDistinctBinding> binding_;
    std::vector<std::unique_ptr<scan::RowGroupSinkState>> states_;
};

void AeDistinctState::consume(types::RecordBatch batch) {
    const AeDistinctBinding& b = sink_.bind(batch);
    for (std::size_t j = 0; j < accs.size(); ++j) accs[j].update_batch(batch, b.calls[j], 1);
    std::uint64_t size = 0;
    for (const Accumulator& a : accs) size = base::saturating_add(size, a.memory_size());
    if (size < limits_.memory_limit && reservation_.try_resize_within(size)) return;
    spill_distinct_sets(sink_.place(), accs, records, limits_.spill_batch_rows);
    reservation_.release();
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
    // One emitter over partitions that may share groups, or one per partition when none does (then the
    // partitions' batches are made side by side on the pool, a round of one batch each at a time).
    std::vector<std::unique_ptr<aggregate_fast::FastGroupEmitter>> fast;
    std::vector<bool> fast_done;
    std::deque<types::RecordBatch> ready;
};

namespace {

// The emitters of `slots`: one per partition when no two partitions share a group, else one. The group
// limit is checked here over all of them as one emitter checks it.
std::vector<std::unique_ptr<aggregate_fast::FastGroupEmitter>> ae_emitters(aggregate_fast::Slots slots,
                                                                           const aggregate_fast::FastSetup& setup) {
    std::erase_if(slots, [](const std::unique_ptr<aggregate_fast::FastGroupState>& s) { return !s || s->keys.empty(); });
    std::vector<std::unique_ptr<aggregate_fast::FastGroupEmitter>> out;
    const bool disjoint = std::all_of(slots.begin(), slots.end(), [](const auto& s) { return s->hash_split; });
    if (!disjoint || slots.size() < 2) {
        out.push_back(std::make_unique<aggregate_fast::FastGroupEmitter>(std::move(slots), setup));
        return out;
    }
    std::uint64_t groups = 0;
    for (const auto& s : slots) groups = base::saturating_add(groups, s->keys.size());
    if (groups > setup.max_groups) throw group_limit_error(setup.max_groups);
    for (auto& s : slots) {
        aggregate_fast::Slots one;
        one.push_back(std::move(s));
        out.push_back(std::make_unique<aggregate_fast::FastGroupEmitter>(std::move(one), setup));
    }
    return out;
}

}  // namespace

bool AggregateExec::groups_on_fast_road(const std::vector<planner::PlanExpr>& group_exprs,
                                    const std::vector<planner::AggregateExpr>& aggregates,
                                    const types::Schema& input_schema, const AggregateLimits& limits) {
    return ae_fast_by_plan(group_exprs, aggregates, input_schema, limits);
}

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
    if (!p.fast.empty()) {
        p.fast_done.resize(p.fast.size(), false);
        for (;;) {
            common::query_cancel::check_current();
            if (!p.ready.empty()) {
                types::RecordBatch batch = std::move(p.ready.front());
                p.ready.pop_front();
                p.answered = true;
                return batch;
            }
            std::vector<std::size_t> live;
            for (std::size_t i = 0; i < p.fast.size(); ++i) {
                if (!p.fast_done[i]) live.push_back(i);
            }
            if (live.empty()) break;
            std::vector<std::optional<types::RecordBatch>> made(live.size());
            // The batches are made on the pool; HAVING (which may read state of this thread) keeps its
            // rows here.
            const auto one = [&](std::size_t k) {
                const std::span<const SpillGroupRef> groups = p.fast[live[k]]->next(kEmitGroups);
                if (groups.empty()) return;
                made[k] = emit_group_refs(Having{}, p.input_columns.columns, group_exprs_, groups, aggregates_);
            };
            if (live.size() == 1) {
                one(0);
            } else {
                common::exec_pool::for_each(live.size(), one);
            }
            if (having.predicate != nullptr) {
                for (auto& m : made) {
                    if (m) m = apply_having(std::move(*m), *having.predicate, having.bound_columns);
                }
            }
            std::uint64_t held = 0;
            for (std::size_t k = 0; k < live.size(); ++k) {
                if (!made[k]) {
                    p.fast_done[live[k]] = true;
                    continue;
                }
                if (made[k]->num_rows() > 0) p.ready.push_back(std::move(*made[k]));
            }
            for (const auto& e : p.fast) held = base::saturating_add(held, e->held_bytes());
            // What the freed partitions held goes back; shrinking is never refused.
            p.reservation.try_resize_within(std::min(p.reservation.reserved_bytes(), held));
        }
        if (!p.answered) {
            // No group passed: one empty batch still answers.
            p.answered = true;
            return emit_group_refs(having, p.input_columns.columns, group_exprs_, {}, aggregates_);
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

    // Rows of segment files grouped inside the scan's row-group tasks, when the scan can and the fast road
    // takes the input; the rows it does not feed come below. Also at one thread for fixed-width keys: a row
    // group is grouped while its decoded values are still in cache, not read back after a whole window was
    // decoded (text keys hash from their buffers either way, and lose there).
    aggregate_fast::Slots fed;
    std::vector<types::RecordBatch> kept;
    if ((limits_.max_parallel_row_groups >= 2 || ae_fixed_width_keys(group_exprs_, input_schema_)) &&
        ae_fast_by_plan(group_exprs_, aggregates_, input_schema_, limits_)) {
        AeTaskSink sink(group_exprs_, aggregates_, input_schema_, limits_, place_);
        if (input_->drain_row_groups(sink) && sink.bound()) {
            // Once a task handed groups over, the budget is tight: the groups every task still holds are
            // folded in too, rather than all held side by side.
            AeFolded& folded = sink.folded();
            if (folded.taken()) {
                for (auto& st : sink.states()) static_cast<AeTaskState&>(*st).fold_into(folded);
                if (auto groups = folded.give(reservation, runs)) fed.push_back(std::move(groups));
            }
            std::vector<std::vector<aggregate_fast::CutRows>> cut(sink.parts());
            for (auto& st : sink.states()) {
                auto& t = static_cast<AeTaskState&>(*st);
                t.close_cut();
                for (auto& p : t.slots) {
                    if (p) fed.push_back(std::move(p));
                }
                for (auto& r : t.runs) runs.push_back(std::move(r));
                for (auto& b : t.kept) kept.push_back(std::move(b));
                for (std::size_t i = 0; i < t.cut.size() && i < cut.size(); ++i) {
                    for (auto& b : t.cut[i]) cut[i].push_back(std::move(b));
                }
                t.cut.clear();
            }
            if (sink.parts() > 1) {
                // The rows the tasks still hold, each part's grouped by one pool task: no part's groups are
                // met by another part.
                common::exec_pool::for_each(cut.size(), [&](std::size_t i) {
                    for (aggregate_fast::CutRows& b : cut[i]) {
                        common::query_cancel::check_current();
                        const aggregate_fast::CutRows rows = std::move(b);  // freed once grouped
                        sink.group_cut(i, rows, true);
                    }
                });
                const bool others = std::any_of(fed.begin(), fed.end(), [](const auto& p) { return !p->keys.empty(); });
                for (auto& part : sink.cut_parts()) {
                    for (auto& p : part.slots) {
                        if (!p) continue;
                        p->hash_split = !others;
                        fed.push_back(std::move(p));
                    }
                    for (auto& r : part.runs) runs.push_back(std::move(r));
                    part.runs.clear();
                    part.slots.clear();
                    if (part.reservation) part.reservation->release();
                }
            }
            for (auto& st : sink.states()) static_cast<AeTaskState&>(*st).flush();
            if (sink.binding().fast) {
                const AeBinding& b = sink.binding();
                first_columns = b.first_columns;
                group_columns = b.group_columns;
                calls = b.calls;
                setup = b.setup;
                setup.calls = calls;
                setup.max_partitions = limits_.max_parallel_row_groups;
                fast = true;
                used_fast_path_ = true;
            }
        }
    }

    auto take_batch = [&](std::optional<types::RecordBatch> batch) {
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
                return;
            }
            if (gathered.rows > 0) aggregate_fast::group_batch(slots, gathered.take(), setup, reservation, runs);
            aggregate_fast::group_batch(slots, *batch, setup, reservation, runs);
            return;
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
    };
    for (types::RecordBatch& b : kept) take_batch(std::move(b));
    kept.clear();
    while (auto batch = input_->next_batch()) take_batch(std::move(batch));

    if (gathered.rows > 0) aggregate_fast::group_batch(slots, gathered.take(), setup, reservation, runs);
    const types::Schema& input_columns = first_columns ? *first_columns : input_schema_;
    std::vector<std::unique_ptr<aggregate_fast::FastGroupEmitter>> fast_groups;
    if (!fed.empty()) {
        // The tasks' groups were met first: they come out first. Parts cut by hash stay disjoint only
        // while no other partition holds groups.
        bool others = false;
        for (auto& p : slots) {
            if (p && !p->keys.empty()) others = true;
            if (p) fed.push_back(std::move(p));
        }
        if (others) {
            for (auto& p : fed) {
                if (p) p->hash_split = false;
            }
        }
        slots = std::move(fed);
        std::uint64_t groups = 0;
        for (const auto& p : slots) groups += p ? p->keys.size() : 0;
        // Many groups met by many tasks: gathered into parts that share none, in parallel, rather than
        // combined one by one as they go out. The parts are held beside the tasks' partitions until made.
        const bool disjoint = std::all_of(slots.begin(), slots.end(), [](const auto& p) { return !p || p->hash_split; });
        if (!general && runs.empty() && !disjoint && groups >= limits_.disjoint_merge_groups) {
            const std::uint64_t size = aggregate_fast::FastGroupEmitter::held_bytes_of(slots);
            if (size < limits_.memory_limit / 2 && reservation.try_resize_within(2 * size)) {
                slots = aggregate_fast::merge_disjoint(std::move(slots), setup,
                                                       std::max<std::size_t>(8, 2 * setup.max_partitions));
            }
        }
    }
    if (!general && !slots.empty()) {
        // The partitions are held while their groups go out; what the pool will not take goes to runs.
        // Held, they take at most half the budget: the operator above (a top-N that cannot spill) takes
        // its own share while every group is still held, and the partitions a run of tasks leaves can
        // come to just under the whole budget.
        const std::uint64_t size = aggregate_fast::FastGroupEmitter::held_bytes_of(slots);
        if (!runs.empty() || size >= limits_.memory_limit / 2 || !reservation.try_resize_within(size)) {
            aggregate_fast::spill_partitions(slots, setup, runs);
            reservation.release();
        } else {
            fast_groups = ae_emitters(std::move(slots), setup);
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
        merge_setup.output_columns =
            types::Schema{planner::output_schema(group_exprs_, aggregates_, input_columns.columns)};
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
        PendingGroups{std::move(table), std::move(reservation), input_columns, 0, false, std::move(fast_groups), {}, {}});
    return emit_pending();
}

std::optional<types::RecordBatch> AggregateExec::run_ungrouped() {
    common::MemoryReservation reservation("aggregate", limits_.memory_limit, place_.ctx->query_memory());
    std::vector<Accumulator> accs = new_accumulators(aggregates_, input_schema_.columns);
    std::vector<std::optional<DistinctSpillRuns>> records(accs.size());
    std::optional<types::Schema> first_columns;
    std::vector<BoundCall> calls;
    bool spilled = false;
    // After each merge or batch: the sets stay in memory while the budget holds, else they go to runs.
    const auto hold_or_spill = [&] {
        std::uint64_t size = 0;
        for (const Accumulator& a : accs) size = base::saturating_add(size, a.memory_size());
        common::profile::record_current_peak_memory(size);
        if (size < limits_.memory_limit && reservation.try_resize_within(size)) return;
        spill_distinct_sets(place_, accs, records, limits_.spill_batch_rows);
        spilled = true;
        reservation.release();
    };

    if (ae_distinct_in_tasks(aggregates_, limits_)) {
        AeDistinctSink sink(aggregates_, input_schema_, limits_, place_);
        if (input_->drain_row_groups(sink) && sink.bound()) {
            first_columns = sink.binding().first_columns;
            calls = sink.binding().calls;
            // Each call's sets of every task meet at once, partition by partition over the pool, rather
            // than task after task on this thread.
            common::query_cancel::check_current();
            for (std::size_t j = 0; j < accs.size(); ++j) {
                auto* into = std::get_if<Accumulator::Distinct>(&accs[j].state);
                std::vector<Accumulator::Distinct*> from;
                for (auto& st : sink.states()) {
                    auto& t = static_cast<AeDistinctState&>(*st);
                    auto* f = std::get_if<Accumulator::Distinct>(&t.accs[j].state);
                    if (into == nullptr || f == nullptr) throw common::InternalFault("a DISTINCT call without its set");
                    from.push_back(f);
                    if (!t.records[j]) continue;
                    spilled = true;
                    if (!records[j]) {
                        records[j] = std::move(t.records[j]);
                    } else {
                        for (auto& r : t.records[j]->runs) records[j]->runs.push_back(std::move(r));
                    }
                }
                merge_distinct_sets(*into, from, static_cast<std::size_t>(limits_.max_parallel_row_groups));
            }
            for (auto& st : sink.states()) static_cast<AeDistinctState&>(*st).accs.clear();
            hold_or_spill();
        }
    }

    while (auto batch = input_->next_batch()) {
        common::query_cancel::check_current();
        if (!first_columns) {
            first_columns = ae_effective_input(input_schema_, *batch);
            calls = ae_bind_calls(aggregates_, input_schema_, *batch);
        }
        for (std::size_t j = 0; j < accs.size(); ++j) {
            accs[j].update_batch(*batch, calls[j], static_cast<std::size_t>(limits_.max_parallel_row_groups));
        }
        hold_or_spill();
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
