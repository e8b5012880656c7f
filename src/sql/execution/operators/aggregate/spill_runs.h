#pragma once
// Group runs: the group table of the hash aggregate written out as one spill file, one row per group in
// ascending key-byte order, the group values in typed columns "group_key_{i}" and the accumulators as the
// compact JSON text of the VARCHAR column "aggregate_state". Runs on the calling thread.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "sql/execution/operators/aggregate/accumulator.h"
#include "storage/spill/spill.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::operators::aggregate {

struct GroupTable;  // group_table.h

// One group as the run writer reads it; the pieces stay with their owner, which must outlive the write.
struct SpillGroupRef {
    std::span<const std::uint8_t> key;
    std::span<const types::ScalarValue> values;
    std::span<const Accumulator> accumulators;
};

// The columns of a run whose first group (in first-seen order) has `first_values`: "group_key_{i}" typed as
// value i, then "aggregate_state"; all nullable.
types::Schema group_run_schema(std::span<const types::ScalarValue> first_values);

// Writes every group of the table that has accumulators as one run, chunks of max(`spill_batch_rows`, 1)
// rows. The table is not changed; the caller empties it after a success. A failed write leaves no file.
storage::spill::SpillFile spill_group_table(const storage::spill::SpillPlace& place, const GroupTable& table,
                                            std::uint64_t spill_batch_rows);

// The same over groups in first-seen order: sorts them by key bytes and writes them.
storage::spill::SpillFile spill_group_refs(const storage::spill::SpillPlace& place,
                                           std::vector<SpillGroupRef> groups, std::uint64_t spill_batch_rows);

// The writing step: `sorted` (ascending key bytes, unique) under `columns`, chunks of max(`chunk_rows`, 1)
// rows, one spill recorded on the current operator's profile.
storage::spill::SpillFile spill_groups(const storage::spill::SpillPlace& place, const types::Schema& columns,
                                       std::span<const SpillGroupRef> sorted, std::uint64_t chunk_rows);

// Fills `refs` with the sorted groups [at, end); they stay valid until the next call.
using GroupChunkFill = std::function<void(std::size_t at, std::size_t end, std::vector<SpillGroupRef>& refs)>;

// The same step fed a chunk at a time, for an owner that makes each group's accumulators only while its
// chunk is written: `count` groups in ascending unique key-byte order.
storage::spill::SpillFile spill_group_chunks(const storage::spill::SpillPlace& place, const types::Schema& columns,
                                             std::size_t count, std::uint64_t chunk_rows, const GroupChunkFill& fill);

}  // namespace korvel::sql::execution::operators::aggregate
