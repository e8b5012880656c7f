#pragma once
// The merge of a hash aggregate's group runs: one cursor per run, the smallest group key first, every state
// of that key combined into one and finished into one output row, batches of max(`spill_batch_rows`, 1)
// groups filtered by HAVING. Owned by the aggregate; the run files are deleted when the merge is dropped.
// Single-threaded.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sql/execution/operators/aggregate/accumulator.h"
#include "sql/planner/plan.h"
#include "storage/segment/reader.h"
#include "storage/spill/spill.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::operators::aggregate {

// The reader of one run (group run or value run), which it owns. Move-only.
class AggregateRunCursor {
  public:
    // One row of a group run: the key bytes re-derived from the key columns, the values and the state text.
    struct Row {
        std::vector<std::uint8_t> key;
        std::vector<types::ScalarValue> values;
        std::string state;
    };

    // Opens the run and loads its first row group with rows; a failure deletes the run's file.
    static AggregateRunCursor open(storage::spill::SpillFile run);

    // The next row group with rows becomes current, or none when the run is used up.
    void load_next_batch();
    // Moves to the next row, loading the next row group when this one is used up.
    void advance();

    bool has_row() const { return current_.has_value() && row_ < current_->num_rows(); }
    const types::RecordBatch* current() const { return current_ ? &*current_ : nullptr; }
    std::size_t row() const { return row_; }

    // The current row's key bytes (every column but the last).
    std::vector<std::uint8_t> read_key() const;
    // The current row's group values and state text.
    void read_values_and_state(std::vector<types::ScalarValue>& values, std::string& state) const;
    Row read_current() const;

  private:
    AggregateRunCursor(storage::spill::SpillFile run, storage::segment::SegmentReader reader);

    storage::spill::SpillFile run_;
    storage::segment::SegmentReader reader_;
    std::optional<types::RecordBatch> current_;
    std::size_t next_group_ = 0;
    std::size_t row_ = 0;
};

// A min-heap of (key bytes, run index): bytes ascending as unsigned values, a proper prefix first, then the
// lower run.
class AggregateSpillHeap {
  public:
    struct Entry {
        std::vector<std::uint8_t> key;
        std::size_t run = 0;
    };

    void push(std::vector<std::uint8_t> key, std::size_t run);
    std::optional<Entry> pop();
    const Entry* top() const { return heap_.empty() ? nullptr : &heap_.front(); }
    bool empty() const { return heap_.empty(); }
    std::size_t size() const { return heap_.size(); }

  private:
    struct Later {
        bool operator()(const Entry& a, const Entry& b) const;
    };
    std::vector<Entry> heap_;  // a binary heap under `Later`
};

// What the merge needs besides the runs.
struct AggregateMergeSetup {
    types::Schema output_columns;  // group columns, then one per call (`output_schema`)
    std::vector<planner::AggregateExpr> calls;
    types::Schema input_columns;  // for the calls' argument types and scales
    types::Schema bound_schema;   // the planned input columns HAVING is bound to
    std::optional<planner::PlanExpr> having;
    std::uint64_t group_limit = 0;  // `max_aggregate_groups`
    std::uint64_t spill_batch_rows = 1;
    storage::spill::SpillPlace place;  // for the DISTINCT value runs of merged groups
};

// One group state as read from a run.
struct PoppedState {
    std::vector<std::uint8_t> key;
    std::vector<types::ScalarValue> values;
    std::vector<Accumulator> accumulators;
};

class AggregateSpillMerge {
  public:
    // Takes the runs (in the order written); any failure deletes every one of them.
    static AggregateSpillMerge open(std::vector<storage::spill::SpillFile> runs, AggregateMergeSetup setup);

    AggregateSpillMerge(AggregateSpillMerge&&) noexcept = default;
    AggregateSpillMerge& operator=(AggregateSpillMerge&&) noexcept = default;
    AggregateSpillMerge(const AggregateSpillMerge&) = delete;
    AggregateSpillMerge& operator=(const AggregateSpillMerge&) = delete;

    // The state of the smallest key left, its run moved on.
    PoppedState pop_state();

    bool exhausted() const { return heap_.empty(); }
    const AggregateMergeSetup& setup() const { return setup_; }
    std::uint64_t groups_emitted() const { return groups_emitted_; }

  private:
    friend std::optional<types::RecordBatch> merge_spilled(AggregateSpillMerge& merge);
    explicit AggregateSpillMerge(AggregateMergeSetup setup) : setup_(std::move(setup)) {}

    std::vector<AggregateRunCursor> cursors_;
    AggregateSpillHeap heap_;
    AggregateMergeSetup setup_;
    std::uint64_t groups_emitted_ = 0;
    std::uint64_t batch_rows_ = 1;
};

// The next batch of merged groups (never empty), or none at the end. Checks for cancellation per batch.
std::optional<types::RecordBatch> merge_spilled(AggregateSpillMerge& merge);

// Folds `incoming`, a later run's state of the same group and call, into `base`.
void combine_spilled_accumulator(Accumulator& base, Accumulator&& incoming);

}  // namespace korvel::sql::execution::operators::aggregate
