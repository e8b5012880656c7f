#pragma once
// The window operator: ROW_NUMBER, RANK, DENSE_RANK, LEAD, LAG and the framed aggregates of one Window
// node. Its first call drains the child under a reservation named "Window" (inside the scan's row-group
// tasks when the child hands each batch's place on, put back in the child's order), joins the input into one
// batch, sorts each function's rows as 4-byte row numbers by its partition and order keys, computes one
// value per row and returns the input rows in arrival order with one column per function: one batch,
// then the end, whatever the batch size. It has no spill path: past its budget it fails. Any error ends
// the stream. Owned by its operator tree; driven by the query's thread only.
//
//   WindowExec w(plan.funcs, input_schema, std::move(child), QueryMemoryPool::limit_for(mb), pool);
//   std::optional<RecordBatch> all = w.next_batch();  // input columns, then one per function

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/query_memory.h"
#include "sql/execution/base/operator.h"
#include "sql/planner/plan.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::operators {

class WindowExec final : public Operator {
  public:
    // `input_schema` is the child's planned output, used for the empty batch of an input without batches;
    // `memory_limit` (the local limit) comes from `QueryMemoryPool::limit_for`; `pool` must outlive the
    // operator.
    WindowExec(std::vector<planner::WindowFuncPlan> funcs, types::Schema input_schema, OperatorPtr input,
               std::uint64_t memory_limit, common::QueryMemoryPool& pool);

    // ---- rows
    std::optional<types::RecordBatch> next_batch() override;

    std::uint64_t memory_limit() const { return memory_limit_; }
    const Operator& input() const { return *input_; }

  private:
    types::RecordBatch run();

    std::vector<planner::WindowFuncPlan> funcs_;
    types::Schema input_schema_;
    OperatorPtr input_;
    std::uint64_t memory_limit_;
    common::QueryMemoryPool* pool_;
    bool done_ = false;
};

namespace window {

// The input batches as one batch of `total_rows` rows under the first batch's columns; each column is
// moved out of its batch as it is appended. A column of another type fails as `ColumnArray::append` does.
types::RecordBatch concat_batches(std::vector<types::RecordBatch> batches, std::uint64_t total_rows);

}  // namespace window

}  // namespace korvel::sql::execution::operators
