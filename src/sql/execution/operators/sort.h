#pragma once
// The ORDER BY operator, an external sort: buffers its child's batches while they fit its memory limit and
// the query memory pool, writes each full buffer as a sorted run to a spill file, and at the end returns
// the whole input as one sorted batch (nothing spilled) or merges the runs, `spill_batch_rows` rows per
// batch, as many at once as the budget holds a row group of each (the others merged in passes first).
// Run files live until the merge ends, an error, or the operator's destruction. Owned by its operator
// tree; driven by the query's thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/query_memory.h"
#include "sql/execution/base/operator.h"
#include "sql/planner/plan.h"
#include "storage/spill/spill.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::operators {

class SortExec final : public Operator {
  public:
    // `input_schema` is the child's planned output, which the keys are bound to. `memory_limit` comes from
    // `common::QueryMemoryPool::limit_for` (its largest value, no limit, never spills); the pool drawn on is
    // the spill place's context's. `spill_batch_rows` (0 counts as 1) sizes the runs' row groups and the
    // merged batches.
    SortExec(std::vector<planner::SortKey> keys, types::Schema input_schema, OperatorPtr input,
             std::uint64_t memory_limit, std::uint64_t spill_batch_rows, storage::spill::SpillPlace place);
    ~SortExec() override;

    // ---- rows
    // The first call reads the whole input. A cancellation is seen after every input batch.
    std::optional<types::RecordBatch> next_batch() override;

    // How many runs the input was spilled into.
    std::size_t runs_written() const { return runs_written_; }
    // How many runs merge at once (their row groups fit the budget), and the passes that merged runs into
    // longer ones before the last merge.
    std::size_t merge_fan_in() const { return merge_fan_in_; }
    std::size_t merge_passes() const { return merge_passes_; }
    std::uint64_t memory_limit() const { return memory_limit_; }
    const Operator& input() const { return *input_; }

  private:
    enum class State : std::uint8_t { Pending, InMemory, Merging, Done };
    struct Merge;

    void load();
    std::optional<types::RecordBatch> next_merged();
    // A merge over `runs`, each cursor on its first row group.
    std::unique_ptr<Merge> open_merge(std::vector<storage::spill::SpillFile> runs,
                                      std::shared_ptr<const types::Schema> schema,
                                      const std::vector<planner::SortKey>& bound) const;

    State state_ = State::Pending;
    std::vector<planner::SortKey> keys_;
    types::Schema input_schema_;
    OperatorPtr input_;
    std::uint64_t memory_limit_;
    std::uint64_t run_rows_;
    storage::spill::SpillPlace place_;
    std::optional<types::RecordBatch> sorted_;
    std::optional<common::MemoryReservation> held_;  // what `sorted_` holds
    std::unique_ptr<Merge> merge_;
    std::size_t runs_written_ = 0;
    std::size_t merge_fan_in_ = 0;
    std::size_t merge_passes_ = 0;
};

}  // namespace korvel::sql::execution::operators
