#pragma once
// The semi and anti join that IN and EXISTS subqueries become: the outer rows for which the inner input
// has a row meeting the condition (semi), or has none (anti, so as NOT EXISTS: an outer NULL key is always
// kept). The inner rows go into a join hash table keyed as SQL equality meets each pair's two column
// types, and the outer rows probe it; the rest of the condition is tested per candidate pair as WHERE
// would test it. The inner input is read whole on the first call, within the query memory limit and
// reserved from the pool (no spill path); the outer one streams. Owned by its operator tree; driven by the query's thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/query_memory.h"
#include "sql/execution/base/operator.h"
#include "sql/execution/eval/scalar_key.h"
#include "sql/execution/join/join_hashtable.h"
#include "sql/execution/join/join_hashtable_key.h"
#include "sql/planner/plan.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::operators {

namespace semi_join {
// Conjunct i of `condition` that equates an outer column (below `outer_columns`) with an inner one gives
// entry i of both lists (the inner position less `outer_columns`); the others form the residual, in order.
struct SplitCondition {
    std::vector<std::uint64_t> outer_keys;
    std::vector<std::uint64_t> inner_keys;
    std::optional<planner::PlanExpr> residual;
};
SplitCondition split_condition(const planner::PlanExpr& condition, std::size_t outer_columns);
}  // namespace semi_join

class SemiJoinExec final : public Operator {
  public:
    // The condition's positions count the outer columns first, then the inner ones. The memory limit is
    // `query_memory_limit_mb` of the settings (0: none). Cannot fail.
    SemiJoinExec(std::unique_ptr<Operator> outer, std::unique_ptr<Operator> inner,
                 planner::PlanExpr condition, types::Schema outer_schema, types::Schema inner_schema,
                 bool anti);
    // The same under a limit in bytes given here (the largest u64: none), the inner rows reserved from
    // `pool` when one is given (it must outlive the operator).
    SemiJoinExec(std::unique_ptr<Operator> outer, std::unique_ptr<Operator> inner,
                 planner::PlanExpr condition, types::Schema outer_schema, types::Schema inner_schema,
                 bool anti, std::uint64_t memory_limit, common::QueryMemoryPool* pool = nullptr);

    // ---- rows
    // Outer columns only, at most 4096 rows a batch, in outer order. The first call reads the inner input;
    // the outer one is read a batch at a time as the answer needs it. Once twice the inner batches'
    // estimated size exceeds the limit, or the pool will not take it, it fails with the `ResourceBusy`
    // error "semi join materialization exceeded the query memory budget (<n> > <limit> bytes); raise
    // query_memory_limit_mb" (18 blanks before the parenthesis; under a full pool n and the limit are the
    // pool's).
    std::optional<types::RecordBatch> next_batch() override;

    const std::vector<std::uint64_t>& outer_keys() const { return outer_keys_; }
    const std::vector<std::uint64_t>& inner_keys() const { return inner_keys_; }
    const std::optional<planner::PlanExpr>& residual() const { return residual_; }

  private:
    using Row = std::vector<types::ScalarValue>;

    void read_inner();
    // The next outer batch with its matched bytes, or false at the end.
    bool next_outer();
    void charge(const types::RecordBatch& batch);
    // Appends one matched byte per row of an outer batch.
    void probe_batch(const types::RecordBatch& batch);
    bool residual_holds(const Row& outer, const Row& inner) const;
    static Row row_values(const types::RecordBatch& batch, std::size_t row, std::size_t columns);

    std::shared_ptr<const types::Schema> outer_schema_;
    types::Schema inner_schema_;
    std::vector<std::uint64_t> outer_keys_;
    std::vector<std::uint64_t> inner_keys_;
    std::vector<std::size_t> outer_key_columns_;
    // How each outer key meets its inner partner's type (the table holds the inner side's rules).
    std::vector<join_hashtable::KeySideRule> probe_rules_;
    std::shared_ptr<const types::Schema> combined_schema_;
    planner::PlanExpr condition_;
    std::optional<planner::PlanExpr> residual_;
    std::unique_ptr<Operator> outer_;
    std::unique_ptr<Operator> inner_;
    // The inner rows. Without keys every row sits in the chain of the empty key, so each outer row
    // meets them all.
    std::optional<join_hashtable::JoinHashTable> table_;
    std::vector<join_hashtable::JoinHashTable::RowId> heads_;
    std::vector<eval::ScalarKey> key_scratch_;
    std::uint64_t memory_used_ = 0;
    std::uint64_t memory_limit_ = 0;
    std::optional<common::MemoryReservation> reservation_;  // the inner rows, when a pool is given
    std::optional<types::RecordBatch> outer_batch_;          // the outer batch being answered
    std::vector<std::uint8_t> outer_matched_;                // one byte per row of it
    std::size_t emit_row_ = 0;
    bool outer_done_ = false;
    bool anti_;
    bool read_ = false;
};

}  // namespace korvel::sql::execution::operators
