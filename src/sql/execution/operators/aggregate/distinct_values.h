#pragma once
// The values of a DISTINCT aggregate: the reduction of its distinct value keys into the call's result, and
// the sorted, duplicate-free value runs its `seen` sets go to when memory runs out, merged back at the end.
// Single-threaded: used by the thread that pulls the aggregate.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/saturating.h"
#include "sql/execution/operators/aggregate/accumulator.h"
#include "storage/spill/spill.h"
#include "types/data_type.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::operators::aggregate {

// The first value of a value key (the key bytes of one column, as `ColumnArray::append_key_bytes` writes
// them); none for a NULL, an unknown type tag, a key too short for its value, or text that is not UTF-8.
// Bytes after the value are ignored. DECIMAL gives its unscaled integer.
std::optional<types::ScalarValue> decode_key_value(std::span<const std::uint8_t> key);

// The key bytes of a value `FixedDistinctSet` holds as `bits` under type tag `tag`.
std::vector<std::uint8_t> fixed_value_key(std::uint8_t tag, std::uint64_t bits);
// Moves the values of `d.fixed` into `d.seen` as key bytes, leaving `fixed` empty and without a tag.
void settle_fixed_values(Accumulator::Distinct& d);

// Moves every value of `from` into `into` (two states of one call, such as a group met in two runs or
// by two threads), leaving `from` spent.
void merge_distinct_sets(Accumulator::Distinct& into, Accumulator::Distinct& from);
// `merge_distinct_sets` of every state of `from` into `into`, the fixed-width values over up to `workers`
// threads of the pool.
void merge_distinct_sets(Accumulator::Distinct& into, std::span<Accumulator::Distinct* const> from, std::size_t workers);

// COUNT, SUM, AVG, MIN or MAX over distinct values fed one at a time. Plain value.
class DistinctReducer {
  public:
    // Counts every value, a missing one too; COUNT(DISTINCT *) keys are only counted.
    void add(const std::optional<types::ScalarValue>& value, bool is_count_star);
    // Counts `n` values that only COUNT reads.
    void add_counted(std::uint64_t n) { count_ = base::saturating_add(count_, n); }
    // The call's result: COUNT an INT64; SUM an INT64 (integers), DECIMAL or INTERVAL of the argument's type,
    // FLOAT64 over floats, NULL of the argument type over no value; AVG a FLOAT64 divided by 10^scale for
    // DECIMAL; MIN and MAX the value held or NULL of the argument type. A SUM outside the signed 64-bit range
    // throws "SUM overflow".
    types::ScalarValue finish(AggFunc func, types::DataType arg_type, std::uint32_t arg_scale) const;

    std::uint64_t count() const { return count_; }

  private:
    std::uint64_t count_ = 0;
    __int128 sum_ = 0;
    bool sum_wrapped_ = false;  // the 128-bit total itself overflowed: out of range whatever follows
    double total_ = 0.0;
    std::optional<types::ScalarValue> min_;
    std::optional<types::ScalarValue> max_;
};

// The in-memory result of a `Distinct` accumulator: every key of `seen` and value of `fixed` decoded and
// reduced; a COUNT of fixed-width values alone is their number, nothing decoded.
types::ScalarValue reduce_distinct_set(const Accumulator::Distinct& d, types::DataType arg_type,
                                       std::uint32_t arg_scale);

// The value runs of one DISTINCT call of one state, in the order written. Move-only (it owns the files).
struct DistinctSpillRuns {
    std::vector<storage::spill::SpillFile> runs;
    std::uint64_t chunk_rows = 1;  // rows per batch and row group of the runs, at least 1
    bool is_count_star = false;
    AggFunc func = AggFunc::Count;
};

// For each `Distinct` accumulator with values, moves its `seen` and `fixed` sets into a new sorted value run of
// `records[i]` (made on first need), leaving an empty set behind. `records` has one slot per accumulator.
// A write error is thrown at once; the keys taken out are lost with the failed query.
void spill_distinct_sets(const storage::spill::SpillPlace& place, std::span<Accumulator> accumulators,
                         std::span<std::optional<DistinctSpillRuns>> records, std::uint64_t chunk_rows);

// One value run: a BLOB column "distinct_value" holding `sorted_keys` (ascending, unique), chunks of
// max(`chunk_rows`, 1) rows. A failed write leaves no file.
storage::spill::SpillFile write_distinct_run(const storage::spill::SpillPlace& place,
                                             std::span<const std::vector<std::uint8_t>> sorted_keys,
                                             std::uint64_t chunk_rows);

// Merges the record's runs with duplicates removed into the call's result, checking for cancellation once
// per value; the run files are deleted when it returns, by any exit.
types::ScalarValue merge_distinct_runs(DistinctSpillRuns record, types::DataType arg_type, std::uint32_t arg_scale);

}  // namespace korvel::sql::execution::operators::aggregate
