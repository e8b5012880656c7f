#pragma once
// ORDER BY ... LIMIT k without sorting the input: reads the whole input, keeps the first k rows of the
// order in a bounded heap whose top is the worst row kept, and returns them sorted as one batch, then the
// end. Rows order key by key with `types::compare_scalars` (NULL after every value, a `desc` key
// reversed); among equal rows the earlier one wins. It knows no offset: the builder gives it
// k = limit + offset and puts a `LimitExec` above it. Kept rows and their keys are charged to a
// reservation named "TopN" on the query memory pool, bounded also by `memory_limit`; past either it
// fails. When its first batch shows that k rows of that width would not fit `memory_limit`, it sorts the
// whole input through the sort it was given (`set_sort_fallback`), which can spill, and returns that
// sort's first k rows instead. Over a scan that feeds its row groups with their places, a top-N of
// fixed-width rows whose k fits the budget many times over is kept by each of the scan's tasks and merged.
// Owned by its operator tree; driven by the query's thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/query_memory.h"
#include "sql/execution/base/operator.h"
#include "sql/execution/scan/top_n_cut.h"
#include "sql/planner/plan.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::operators {

class TopNExec final : public Operator {
  public:
    // `sort_keys` are bound to `input_schema`, the child's planned output and the result's schema;
    // `memory_limit` comes from `QueryMemoryPool::limit_for`; `pool` must outlive the operator.
    TopNExec(std::vector<planner::SortKey> sort_keys, types::Schema input_schema,
             std::unique_ptr<Operator> input, std::uint64_t row_limit, std::uint64_t memory_limit,
             common::QueryMemoryPool& pool);

    // The sort of every input row by the same keys, for a k too large for the budget; without one the
    // top-N always keeps the rows itself.
    using SortFallback = std::function<std::unique_ptr<Operator>(std::unique_ptr<Operator> input)>;
    void set_sort_fallback(SortFallback make_sort) { make_sort_ = std::move(make_sort); }

    // The scan below, which then drops the rows past the k-th kept leading key; only a leading key that
    // is a plain column of the cut's type publishes to it.
    void share_cut(std::shared_ptr<scan::TopNCut> cut) { cut_ = std::move(cut); }

    // ---- rows
    std::optional<types::RecordBatch> next_batch() override;

    // The input rows that entered the heap, the only ones whose values were copied.
    std::uint64_t rows_accepted() const { return rows_accepted_; }
    // The rows kept: limit plus offset.
    std::uint64_t k() const { return row_limit_; }
    std::uint64_t memory_limit() const { return memory_limit_; }
    const Operator& input() const { return *input_; }

  private:
    enum class State : std::uint8_t { Pending, Ready, Sorting, Done };

    std::optional<types::RecordBatch> next_sorted();

    std::vector<planner::SortKey> sort_keys_;
    types::Schema input_schema_;
    State state_ = State::Pending;
    std::optional<types::RecordBatch> result_;
    std::unique_ptr<Operator> input_;
    std::uint64_t row_limit_;
    std::uint64_t memory_limit_;
    common::QueryMemoryPool* pool_;
    std::uint64_t rows_accepted_ = 0;
    SortFallback make_sort_;
    std::shared_ptr<scan::TopNCut> cut_;
    std::unique_ptr<Operator> sort_;
    std::uint64_t sorted_rows_ = 0;
};

}  // namespace korvel::sql::execution::operators
