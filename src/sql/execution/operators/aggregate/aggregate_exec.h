#pragma once
// The hash aggregate: GROUP BY and aggregate SELECTs without it. The first `next_batch` consumes the whole
// input into a group table (or the fast grouping path), spilling sorted runs when the memory budget is
// spent, and hands out the groups in first-seen order a bounded batch at a time, or the merge of the runs
// in key-byte order. Without GROUP BY it answers exactly one row before HAVING. Owned by its operator tree;
// driven by the query's thread only (the fast path alone lends a batch's ranges to the data-parallel pool).

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "common/config/engine_settings.h"
#include "sql/execution/base/operator.h"
#include "sql/planner/plan.h"
#include "storage/spill/spill.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::operators::aggregate {

class AggregateSpillMerge;
struct PendingGroups;

struct AggregateLimits {
    std::uint64_t max_groups = std::numeric_limits<std::uint64_t>::max();  // `max_aggregate_groups`
    // From `common::QueryMemoryPool::limit_for`; its largest value never spills for the local limit.
    std::uint64_t memory_limit = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t spill_batch_rows = 1;         // 0 counts as 1
    std::uint64_t max_parallel_row_groups = 1;  // partitions of the fast path, clamped into 1..8
    // The groups the scan's row-group tasks may hold together before they are gathered into disjoint parts
    // in parallel instead of combined one by one as they go out.
    std::uint64_t disjoint_merge_groups = 16384;
    // Whether the row-group tasks cut rows of many groups into parts by hash, each part grouped into one
    // table that every task feeds, instead of each task grouping into a table of its own.
    bool cut_by_hash = true;
    // Rows a task's part of the cut gathers before they are grouped into that part's table.
    std::uint64_t cut_batch_rows = 16384;

    // The limits of the settings given.
    static AggregateLimits from_limits(const common::config::ExecutionLimits& limits);
};

class AggregateExec final : public Operator {
  public:
    // `input_schema` is the child's planned output, which the group expressions, the calls and HAVING are
    // bound to. The memory pool drawn on is the spill place's context's.
    AggregateExec(std::vector<planner::PlanExpr> group_exprs, std::vector<planner::AggregateExpr> aggregates,
                  types::Schema input_schema, OperatorPtr input, AggregateLimits limits,
                  storage::spill::SpillPlace place);
    ~AggregateExec() override;

    // Whether a grouped input of these planned columns takes the typed fast road under `limits`: inside the
    // scan's row-group tasks at several partitions (when the scan below can feed them), on the query's
    // thread at one.
    static bool groups_on_fast_road(const std::vector<planner::PlanExpr>& group_exprs,
                                const std::vector<planner::AggregateExpr>& aggregates, const types::Schema& input_schema,
                                const AggregateLimits& limits);

    // Replaces the HAVING predicate (over the output columns).
    void set_filter(std::optional<planner::PlanExpr> having) { having_ = std::move(having); }

    // ---- rows
    std::optional<types::RecordBatch> next_batch() override;

    std::size_t runs_written() const { return runs_written_; }
    // Whether the grouped input went through the fast grouping path.
    bool used_fast_path() const { return used_fast_path_; }
    const std::vector<planner::AggregateExpr>& aggregates() const { return aggregates_; }
    const types::Schema& input_schema() const { return input_schema_; }
    const std::optional<planner::PlanExpr>& having() const { return having_; }
    const AggregateLimits& limits() const { return limits_; }
    const Operator& input() const { return *input_; }

  private:
    std::optional<types::RecordBatch> run_grouped();
    std::optional<types::RecordBatch> run_ungrouped();
    // The next batch of the in-memory groups; none once all are out.
    std::optional<types::RecordBatch> emit_pending();

    std::vector<planner::PlanExpr> group_exprs_;
    std::vector<planner::AggregateExpr> aggregates_;
    types::Schema input_schema_;
    std::unique_ptr<AggregateSpillMerge> merge_;
    std::unique_ptr<PendingGroups> pending_;
    std::optional<planner::PlanExpr> having_;
    OperatorPtr input_;
    AggregateLimits limits_;
    storage::spill::SpillPlace place_;
    bool done_ = false;
    std::size_t runs_written_ = 0;
    bool used_fast_path_ = false;
};

}  // namespace korvel::sql::execution::operators::aggregate
