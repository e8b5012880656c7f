#pragma once
// The semi and anti join that IN and EXISTS subqueries become: the outer rows for which the inner input
// has a row meeting the condition (semi), or has none (anti, so as NOT EXISTS: an outer NULL key is always
// kept). Key equalities of the condition are looked up in a hash map of the inner rows, keyed as SQL
// equality meets the pair's two column types; the rest of the condition is tested per candidate pair as
// WHERE would test it. Both inputs are read whole on the first call, within the query memory limit
// (no spill path). Owned by its operator tree; driven by the query's thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "sql/execution/join/join_hashtable_key.h"
#include "sql/execution/join/key_tuple.h"
#include "sql/execution/operators/operator.h"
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
    // The same under a limit in bytes given here (the largest u64: none).
    SemiJoinExec(std::unique_ptr<Operator> outer, std::unique_ptr<Operator> inner,
                 planner::PlanExpr condition, types::Schema outer_schema, types::Schema inner_schema,
                 bool anti, std::uint64_t memory_limit);

    // ---- rows
    // Outer columns only, at most 4096 rows a batch, in outer order. The first call reads both inputs;
    // once twice their batches' estimated size exceeds the limit it fails with the `ResourceBusy` error
    // "semi join materialization exceeded the query memory budget (<n> > <limit> bytes); raise
    // query_memory_limit_mb" (18 blanks before the parenthesis).
    std::optional<types::RecordBatch> next_batch() override;

    const std::vector<std::uint64_t>& outer_keys() const { return outer_keys_; }
    const std::vector<std::uint64_t>& inner_keys() const { return inner_keys_; }
    const std::optional<planner::PlanExpr>& residual() const { return residual_; }

  private:
    using Row = std::vector<types::ScalarValue>;
    using Key = join_hashtable::KeyTuple;

    void read_inputs();
    void charge(const types::RecordBatch& batch);
    // The row's key in each pair's common form; none when a value is NULL or meets nothing.
    std::optional<Key> key_of(const types::RecordBatch& batch, std::size_t row, bool outer) const;
    bool has_partner(const types::RecordBatch& batch, std::size_t row);
    bool residual_holds(const Row& outer, const Row& inner) const;
    static Row row_values(const types::RecordBatch& batch, std::size_t row, std::size_t columns);

    std::shared_ptr<const types::Schema> outer_schema_;
    types::Schema inner_schema_;
    std::vector<std::uint64_t> outer_keys_;
    std::vector<std::uint64_t> inner_keys_;
    // How each key pair's values meet (outer side left, inner side right).
    std::vector<join_hashtable::KeyPairRule> key_rules_;
    std::vector<Row> inner_rows_;
    std::shared_ptr<const types::Schema> combined_schema_;
    planner::PlanExpr condition_;
    std::optional<planner::PlanExpr> residual_;
    std::unique_ptr<Operator> outer_;
    std::unique_ptr<Operator> inner_;
    // Without a residual a key's presence decides, so its rows are not kept.
    std::unordered_map<Key, std::vector<Row>, join_hashtable::KeyTupleHash> inner_map_;
    std::uint64_t memory_used_ = 0;
    std::uint64_t memory_limit_ = 0;
    std::vector<types::RecordBatch> outer_batches_;
    std::vector<std::uint8_t> outer_matched_;
    std::size_t emit_batch_ = 0;
    std::size_t emit_row_ = 0;
    std::uint64_t emit_base_ = 0;
    bool anti_;
    bool inner_done_ = false;
    bool read_ = false;
};

}  // namespace korvel::sql::execution::operators
