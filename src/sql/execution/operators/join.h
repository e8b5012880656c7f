#pragma once
// The join operator of every join of a SELECT: hash joins (inner, left, right, full, semi, anti) with a
// build stage that fills a `JoinHashTable` and a probe stage that streams the other side, the cross join,
// and the ASOF join. An inner join whose build side outgrows the memory limit partitions both inputs to
// spill files and joins them pair by pair. Output batches hold the left columns, then the right ones,
// at most 4096 rows in memory. Owned by its operator tree; driven by the query's thread only. An equi-join
// on exact keys probes several probe batches at once on the data-parallel pool and gathers its output by
// row position from both sides' columns; its output keeps the probe side's batch order.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/config/engine_settings.h"
#include "common/query_memory.h"
#include "sql/execution/base/operator.h"
#include "sql/execution/join/join_hashtable.h"
#include "sql/execution/join/staged_rows.h"
#include "sql/parser/ast_enums.h"
#include "sql/planner/plan.h"
#include "storage/spill/spill.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::asof_join {
class AsofProbe;
}

namespace korvel::sql::execution::join_spill {
class SpilledJoin;
}

namespace korvel::sql::execution::operators {

// The limits a join reads when it is made: `memory_limit` in bytes (the largest value: no limit), and
// the partition count and row-group size of its spill path.
struct JoinSettings {
    std::uint64_t memory_limit = ~std::uint64_t{0};
    std::uint64_t spill_partitions = 16;
    std::uint64_t spill_batch_rows = 4096;
    // Probe batches judged at once (`max_parallel_row_groups`); 1 probes on the query's thread alone.
    std::uint64_t probe_width = 1;

    static JoinSettings from_limits(const common::config::ExecutionLimits& limits);
};

class JoinExec final : public Operator {
  public:
    // Rows of one probe row or one unmatched chunk staged for output, and the most per output batch.
    static constexpr std::size_t kMaxBatchRows = 4096;

    // The key pairs are the ON condition's conjuncts (a tree of ANDs, left first) that equate a left
    // column with a right column. `build_left` starts true. The pool drawn on is the spill place's
    // context's.
    JoinExec(OperatorPtr left, OperatorPtr right, parser::JoinType join_type, planner::PlanExpr condition,
             types::Schema left_schema, types::Schema right_schema, types::Schema output_schema,
             JoinSettings settings, storage::spill::SpillPlace place);
    ~JoinExec() override;

    // Appends the key pairs of `condition`: its AND-conjuncts, left first, that equate a column of the left
    // input (below `left_columns`) with one of the right; right positions count from the right input.
    static void collect_equi_keys(const planner::PlanExpr& condition, std::size_t left_columns,
                                  std::vector<std::size_t>& left_keys, std::vector<std::size_t>& right_keys);
    bool build_left() const { return build_left_; }
    const Operator& left() const { return *left_; }
    const Operator& right() const { return *right_; }

    // For an inner join: whether the left child is the build side.
    void set_build_left(bool build_left) { build_left_ = build_left; }

    // ---- rows
    // The first call runs the build stage; a cancellation is seen after every build batch.
    std::optional<types::RecordBatch> next_batch() override;
    // Builds, then probes inside the probe side's row-group tasks against the finished table (read by
    // every task, its build rows marked by atomic stores), feeding each task's output batches to a state
    // of `sink` of its own; a row group whose every row meets one build row comes out as one batch of its
    // size, past `kMaxBatchRows` when the row group is. Refused (false) for a join off the batch-probe
    // roads, one that spilled, one probed at one thread whose map has a probe filter, and a probe side
    // that cannot feed its rows so; the rows not fed, and the build rows left unmatched, come through
    // `next_batch` afterwards.
    bool drain_row_groups(scan::RowGroupSink& sink) override;

    const std::vector<std::size_t>& left_keys() const { return left_keys_; }
    const std::vector<std::size_t>& right_keys() const { return right_keys_; }
    std::uint64_t memory_limit() const { return settings_.memory_limit; }
    bool fast_path() const { return fast_path_; }
    // Whether the condition beside the keys is judged over gathered batches of candidate pairs.
    bool batched_residual() const { return batched_residual_; }
    bool spilled() const { return spilled_ != nullptr; }
    // Probe batches judged inside the probe side's row-group tasks.
    std::uint64_t probed_in_tasks() const { return probed_in_tasks_.load(std::memory_order_relaxed); }
    // Whether probe keys meet the build's bit filter before its map.
    bool probe_filtered() const { return table_ && table_->has_probe_filter(); }
    join_hashtable::JoinHashTable::ProbeFilter probe_filter() const {
        return table_ ? table_->probe_filter() : join_hashtable::JoinHashTable::ProbeFilter::None;
    }
    std::uint64_t reserved_bytes() const { return reservation_.reserved_bytes(); }
    // Build columns whose output rows are codes into their distinct values.
    std::size_t dictionary_columns() const;

    // A text column of a small one-batch build side as its distinct values and each row's code into
    // them: output rows take a code instead of a copy of the text, and a grouping above them groups
    // by code.
    struct BuildDictionary {
        types::VarData values;
        std::vector<std::uint32_t> codes;  // per build row; kNullCode for NULL
        bool any_null = false;
        static constexpr std::uint32_t kNullCode = ~std::uint32_t{0};
    };

  private:
    enum class UnmatchedMode : std::uint8_t { Left, Right, Anti, Unset };
    enum class ResidualMode : std::uint8_t { InnerBuildLeft, InnerBuildRight, Left, Right, Full, Semi };

    // The current probe batch of one side and the next row in it.
    struct SideBuffer {
        std::optional<types::RecordBatch> batch;
        std::size_t row = 0;
    };
    using StagedRow = join_hashtable::StagedRow;
    // What the probe of one batch does with the build rows it meets.
    enum class ProbeMark : std::uint8_t { None, Mark, Claim, MarkOnly };
    class TaskProbeSink;
    class TaskProbeState;
    // One probe batch and its matches, column-wise so the output gathers straight from them: the probe
    // row, the build row within its batch, and that batch (filled only while the build side holds more
    // than one batch).
    struct PairBlock {
        types::RecordBatch batch;
        std::vector<std::uint32_t> probe_rows;
        std::vector<std::uint32_t> build_rows;
        std::vector<std::uint32_t> build_batches;
        std::vector<std::uint8_t> all_null;  // per column of the batch: 1 when it holds no value
        // Every probe row met exactly one build row, in order: the output takes the batch's columns as
        // they are.
        bool whole = false;
        std::vector<std::uint32_t> lone_rows;  // a full join's probe rows without a partner
        // The output batches its probe task gathered already (a block of at most `kPregatherRows`).
        bool gathered = false;
        std::vector<types::RecordBatch> out;
    };
    static constexpr std::size_t kPregatherRows = 2 * kMaxBatchRows;
    // The pairs [start, end) of one block, all in build batch `build_batch`: one output batch.
    struct OutputChunk {
        std::size_t block = 0;
        std::size_t start = 0;
        std::size_t end = 0;
        std::uint32_t build_batch = 0;
        bool lone = false;  // [start, end) of the block's `lone_rows` instead of its pairs
    };
    struct ProbeState {
        std::vector<types::ScalarValue> values;
        std::vector<join_hashtable::BuildPosition> candidates;
        std::size_t cursor = 0;
        bool matched_any = false;
    };

    // ---- build
    void build();
    void build_hash();
    void build_inner();
    void build_asof();
    // 2 x the batch's column sizes into `total`; the non-inner over-budget error when that, or what `table`
    // would hold with the batch in, reaches the limit or the pool refuses.
    void charge_or_fail(const types::RecordBatch& batch, std::uint64_t& total,
                        const join_hashtable::JoinHashTable* table = nullptr);
    std::vector<join_hashtable::KeySideRule> build_rules() const;
    std::vector<join_hashtable::KeySideRule> probe_rules() const;
    void finish_table(join_hashtable::JoinHashTable table);
    bool is_plain_equi_join() const;
    bool exact_keys() const;
    void push_build_keys(Operator& probe, std::uint64_t column);

    // ---- probe
    std::optional<types::RecordBatch> probe_equi_batch(bool probe_left, bool semi_output);
    ProbeMark probe_mark(bool semi_output) const;
    // Takes up to `probe_width` probe batches and finds their matches, a batch per pool task; false when
    // the probe side had no batch left.
    bool probe_blocks(bool probe_left, ProbeMark mark, bool semi_output);
    // Gathers block `index`'s output into it when it is small; called by the block's probe task.
    void pregather_block(std::size_t index, bool probe_left, bool semi_output);
    // Every output batch of `block` (its pairs, then its lone rows), in order, handed to `emit`.
    void gather_block(PairBlock& block, bool probe_left, bool semi_output,
                      const std::function<void(types::RecordBatch)>& emit);
    void collect_block(PairBlock& block, const std::vector<std::size_t>& keys, ProbeMark mark);
    // Gathers the next output batches of the blocks in hand into `ready_`; false when none is left.
    bool gather_ready(bool probe_left, bool semi_output);
    // The chunk's output batch; with a batched residual only the pairs that join (none for an anti join,
    // whose pairs only mark their build rows).
    std::optional<types::RecordBatch> gather_chunk(PairBlock& block, const OutputChunk& chunk, bool probe_left,
                                                   bool semi_output);
    // `task(i)` for i in [0, n): on the pool, each under a CPU permit, when the probe is parallel.
    void run_probe_tasks(std::size_t n, const std::function<void(std::size_t)>& task) const;
    std::optional<std::vector<types::ScalarValue>> next_probe_row(bool left_side);
    std::optional<types::RecordBatch> probe_residual();
    bool probe_row_with_residual(ResidualMode mode);
    std::optional<types::RecordBatch> probe_anti();
    void take_unmatched(UnmatchedMode mode);
    void stage_unmatched_rows();
    std::optional<types::RecordBatch> emit_staged_rows();
    std::optional<types::RecordBatch> probe_cross();

    bool build_is_left() const;
    ResidualMode residual_mode() const;
    std::vector<types::ScalarValue> key_values_of_row(const std::vector<types::ScalarValue>& row,
                                                      const std::vector<std::size_t>& keys) const;

    OperatorPtr left_;
    OperatorPtr right_;
    parser::JoinType join_type_;
    planner::PlanExpr condition_;
    types::Schema left_schema_;
    types::Schema right_schema_;
    std::shared_ptr<const types::Schema> output_schema_;
    types::Schema joined_schema_;  // left then right definitions, for the residual's DECIMAL scales
    std::vector<std::size_t> left_keys_;
    std::vector<std::size_t> right_keys_;
    std::vector<join_hashtable::KeyPairRule> key_rules_;
    bool build_left_ = true;
    JoinSettings settings_;
    storage::spill::SpillPlace place_;
    common::MemoryReservation reservation_;
    bool built_ = false;
    bool fast_path_ = false;
    bool batched_residual_ = false;
    bool unique_build_keys_ = false;  // no key carries two build rows
    std::shared_ptr<const types::Schema> joined_ptr_;  // `joined_schema_`, for the batches judged

    std::optional<join_hashtable::JoinHashTable> table_;
    std::unique_ptr<asof_join::AsofProbe> asof_;
    std::unique_ptr<join_spill::SpilledJoin> spilled_;

    SideBuffer left_buffer_;
    SideBuffer right_buffer_;
    bool probe_exhausted_ = false;
    std::optional<ProbeState> current_probe_;
    // The probe batches in hand with their matches, the next pair to output, and output gathered ahead.
    std::vector<PairBlock> blocks_;
    std::size_t block_cursor_ = 0;
    std::size_t pair_cursor_ = 0;
    std::vector<types::RecordBatch> ready_;
    std::size_t ready_front_ = 0;
    std::size_t probe_width_ = 1;
    std::atomic<std::uint64_t> probed_in_tasks_{0};
    // Per build batch and column: 1 when it holds no value (a column its input does not read).
    std::vector<std::vector<std::uint8_t>> build_all_null_;
    std::vector<std::optional<BuildDictionary>> build_dictionaries_;  // per build column
    std::vector<StagedRow> staged_rows_;
    std::size_t emit_cursor_ = 0;
    std::vector<join_hashtable::BuildPosition> unmatched_;
    std::size_t unmatched_front_ = 0;
    UnmatchedMode unmatched_mode_ = UnmatchedMode::Unset;
    bool unmatched_taken_ = false;

    // The cross join: the whole right input, the left batch being expanded and where it stands.
    std::vector<types::RecordBatch> cross_right_;
    std::optional<types::RecordBatch> cross_left_;
    std::uint64_t cross_bytes_ = 0;
    std::uint64_t cross_row_ = 0;
    std::uint64_t cross_batch_ = 0;
    std::uint64_t cross_right_row_ = 0;
};

}  // namespace korvel::sql::execution::operators
