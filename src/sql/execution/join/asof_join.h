#pragma once
// The ASOF join's own steps: the analysis and checks of its ON condition, and the probe that pairs each
// left row with at most one right row from the index. The join operator reads the right input (charging
// its memory), builds the `AsofIndex` and then pulls its output from one `AsofProbe`.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "sql/execution/base/operator.h"
#include "sql/execution/join/asof_index.h"
#include "sql/execution/join/staged_rows.h"
#include "sql/parser/ast_enums.h"
#include "sql/planner/plan.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::asof_join {

// Walks the ON condition into `out` (its lists empty at first). `time_key_found` is set once the
// inequality is met. `Sql` errors: "ASOF JOIN ON supports equality keys and one time-key inequality",
// "ASOF JOIN ON conditions must compare plain columns", "ASOF JOIN ON conditions must span both join
// inputs", "ASOF JOIN accepts exactly one time-key inequality".
void analyze_on_condition(const planner::PlanExpr& on, std::size_t left_columns, AsofCondition& out,
                          bool& time_key_found);

// The analysed condition after the checks that come before any input is read: one time key, at least
// one equality key, time keys of one type among TIMESTAMP, INT64 and FLOAT64. Every failure is `Sql`.
AsofCondition check_on_condition(const planner::PlanExpr& on, const types::Schema& left_schema,
                                 const types::Schema& right_schema);

// The probe of an ASOF join: streams the left input row by row, finds each row's partner in the index
// and stages the output rows, emitted at most 4096 to a batch in left order. Owned by the join operator;
// one thread.
class AsofProbe {
  public:
    // `join_type` is `Asof` (rows without partner dropped) or `LeftAsof` (kept with NULL right columns).
    AsofProbe(parser::JoinType join_type, AsofCondition condition, AsofIndex index,
              const types::Schema& left_schema, const types::Schema& right_schema,
              std::shared_ptr<const types::Schema> output_schema);
    AsofProbe(const AsofProbe&) = delete;
    AsofProbe& operator=(const AsofProbe&) = delete;

    // The next output batch, pulling `left` as it needs; none at the end. Errors of the child pass through.
    std::optional<types::RecordBatch> next_batch(operators::Operator& left);

    const AsofIndex& index() const { return index_; }

  private:
    using StagedRow = join_hashtable::StagedRow;

    std::optional<std::vector<types::ScalarValue>> next_left_row(operators::Operator& left);
    std::optional<types::RecordBatch> emit_staged_rows();

    parser::JoinType join_type_;
    AsofCondition condition_;
    AsofIndex index_;
    std::vector<types::DataType> left_types_;
    std::vector<types::DataType> right_types_;
    std::shared_ptr<const types::Schema> output_schema_;

    // The current left batch and the next row in it.
    std::optional<types::RecordBatch> left_buffer_;
    std::size_t left_row_ = 0;
    bool left_done_ = false;
    std::vector<StagedRow> staged_rows_;
    std::size_t emit_cursor_ = 0;
};

}  // namespace korvel::sql::execution::asof_join
