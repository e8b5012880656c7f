#pragma once
// A real correlated-subquery registry for the tests of the operators that reach the runtime: a snapshot
// of one in-memory table and a subquery over it whose `?` markers read the given outer columns.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parser_test_util.h"
#include "sql/execution/base/subquery_registry.h"
#include "sql/planner/plan.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::testing {

// Registers table `name` holding `batch` as a snapshot of `registry`; returns the snapshot's number.
inline std::uint64_t ct_register_table(subquery_runtime::SubqueryRegistry& registry, const std::string& name,
                                       types::RecordBatch batch) {
    subquery_runtime::SubquerySnapshot snapshot;
    snapshot.schemas.insert_or_assign(name, batch.schema());
    snapshot.batches[name] = {std::make_shared<types::RecordBatch>(std::move(batch))};
    std::lock_guard lock(registry.mutex);
    return subquery_runtime::register_snapshot(registry, std::move(snapshot));
}

// The subquery `sql` over snapshot `id`; its i-th `?` is bound to outer column `outer[i]`.
inline planner::PlanExpr ct_subquery(std::uint64_t id, planner::CorrelatedKind kind, std::string_view sql,
                                     const std::vector<std::uint64_t>& outer,
                                     types::DataType result_type = types::DataType::Int64) {
    planner::CorrelatedSubqueryPlan plan;
    plan.id = id;
    plan.kind = std::move(kind);
    plan.stmt = parser::make_box<parser::Statement>(parser::testing::statement_of(sql));
    for (std::uint64_t i = 0; i < outer.size(); ++i) plan.params.emplace_back(i, outer[i]);
    plan.result_type = result_type;
    return planner::PlanExpr::CorrelatedSubquery{planner::make_box<planner::CorrelatedSubqueryPlan>(std::move(plan))};
}

}  // namespace korvel::sql::execution::testing
