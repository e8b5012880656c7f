#pragma once
// The spill path of an inner hash join whose build side outgrew the memory limit: both inputs are
// written to P partition files by a keyed hash of the join key, so matching rows land in files of the
// same number, and the pairs are then joined one after another, a build partition too large for the
// limit in chunks, each against a full pass over its probe partition. Files never outlive the join.
// Owned by one join operator; driven by its thread.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/query_memory.h"
#include "sql/execution/base/operator.h"
#include "sql/execution/join/join_hashtable.h"
#include "sql/planner/plan.h"
#include "storage/spill/spill.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::join_spill {

// The next power of two not below max(`join_spill_partitions`, 2).
std::uint64_t partition_count(std::uint64_t join_spill_partitions);

// The partition of a key (one value per key column, none NULL) among `partitions` (a power of two).
// Each value is brought to its join-key form under its side's rule first, so values that meet as keys
// meet in one partition. Keyed with the process seed: the keys are table data.
std::uint64_t partition_of(std::span<const types::ScalarValue> key, std::span<const join_hashtable::KeySideRule> rules,
                           std::uint64_t partitions);

// One input's side of the join.
struct SpillSide {
    types::Schema schema;
    std::vector<std::size_t> keys;
    std::vector<join_hashtable::KeySideRule> rules;
};

struct SpillPair {
    storage::spill::SpillFile build;
    storage::spill::SpillFile probe;
};

// Partitions one input: the batches already read, then the rest of `child` (a cancellation is seen
// after every batch). One file per partition that received rows.
std::vector<std::optional<storage::spill::SpillFile>> partition_input(std::vector<types::RecordBatch> read,
                                                                      operators::Operator* child,
                                                                      const SpillSide& side,
                                                                      std::uint64_t partitions,
                                                                      std::uint64_t spill_batch_rows,
                                                                      const storage::spill::SpillPlace& place);

// The spilled state of the join: the partition pairs and the one being joined.
class SpilledJoin {
  public:
    struct Options {
        SpillSide build;
        SpillSide probe;
        bool build_left = true;
        planner::PlanExpr condition = planner::PlanExpr::literal(types::ScalarValue::boolean(true));
        types::Schema left_schema;
        std::shared_ptr<const types::Schema> output_schema;
        types::Schema joined_schema;  // left then right definitions
        bool fast_path = false;       // a plain equi-join on exact keys: pairs joined batch-wise
        std::uint64_t chunk_limit = 1;
        std::uint64_t out_rows = 1;
        // A chunk's table is reserved here too; a chunk stops where the pool refuses (one row group at least).
        common::QueryMemoryPool* pool = nullptr;
    };

    SpilledJoin(Options options, std::deque<SpillPair> pairs);
    ~SpilledJoin();
    SpilledJoin(const SpilledJoin&) = delete;
    SpilledJoin& operator=(const SpilledJoin&) = delete;

    // Batches of `out_rows` rows, the last one fewer; none at the end.
    std::optional<types::RecordBatch> next_batch();

    std::size_t pairs_left() const { return pairs_.size() + (current_ ? 1 : 0); }

  private:
    struct Current;

    bool load_chunk();
    void probe_batch_wise(std::vector<types::ColumnArray>& out, std::size_t& rows);
    void probe_row_wise(std::vector<types::ColumnArray>& out, std::size_t& rows);

    Options o_;
    std::deque<SpillPair> pairs_;
    std::unique_ptr<Current> current_;
    std::optional<common::MemoryReservation> reservation_;  // the current chunk's, with a pool
};

// Partitions both inputs and pairs the files: the build batches read so far, then both children.
std::unique_ptr<SpilledJoin> spill_join(std::vector<types::RecordBatch> build_batches, operators::Operator& build_child,
                                        operators::Operator& probe_child, SpilledJoin::Options options,
                                        std::uint64_t join_spill_partitions, std::uint64_t spill_batch_rows,
                                        const storage::spill::SpillPlace& place);

}  // namespace korvel::sql::execution::join_spill
