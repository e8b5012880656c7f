#include "sql/execution/operators/aggregate/spill_runs.h"

#include "base/error.h"

namespace korvel::sql::execution::operators::aggregate {

types::Schema group_run_schema(std::span<const types::ScalarValue>) {
    throw InternalFault("group_run_schema: not built yet");
}
storage::spill::SpillFile spill_group_table(const storage::spill::SpillPlace&, const GroupTable&, std::uint64_t) {
    throw InternalFault("spill_group_table: not built yet");
}
storage::spill::SpillFile spill_group_refs(const storage::spill::SpillPlace&, std::vector<SpillGroupRef>,
                                           std::uint64_t) {
    throw InternalFault("spill_group_refs: not built yet");
}
storage::spill::SpillFile spill_groups(const storage::spill::SpillPlace&, const types::Schema&,
                                       std::span<const SpillGroupRef>, std::uint64_t) {
    throw InternalFault("spill_groups: not built yet");
}

}  // namespace korvel::sql::execution::operators::aggregate
