#include "sql/execution/operators/aggregate/distinct_values.h"

#include "base/error.h"

namespace korvel::sql::execution::operators::aggregate {

std::optional<types::ScalarValue> decode_key_value(std::span<const std::uint8_t>) {
    throw InternalFault("decode_key_value: not built yet");
}
void DistinctReducer::add(const std::optional<types::ScalarValue>&, bool) {
    throw InternalFault("DistinctReducer::add: not built yet");
}
types::ScalarValue DistinctReducer::finish(AggFunc, types::DataType, std::int32_t) const {
    throw InternalFault("DistinctReducer::finish: not built yet");
}
types::ScalarValue reduce_distinct_set(const Accumulator::Distinct&, types::DataType, std::int32_t) {
    throw InternalFault("reduce_distinct_set: not built yet");
}
void spill_distinct_sets(const storage::spill::SpillPlace&, std::span<Accumulator>,
                         std::span<std::optional<DistinctSpillRuns>>, std::uint64_t) {
    throw InternalFault("spill_distinct_sets: not built yet");
}
storage::spill::SpillFile write_distinct_run(const storage::spill::SpillPlace&,
                                             std::span<const std::vector<std::uint8_t>>, std::uint64_t) {
    throw InternalFault("write_distinct_run: not built yet");
}
types::ScalarValue merge_distinct_runs(DistinctSpillRuns, types::DataType, std::int32_t) {
    throw InternalFault("merge_distinct_runs: not built yet");
}

}  // namespace korvel::sql::execution::operators::aggregate
