#include "sql/execution/subquery_runtime/registry.h"

#include "base/error.h"

namespace korvel::sql::execution::subquery_runtime {

std::shared_ptr<SubqueryRegistry> SubqueryRegistry::create() { return std::make_shared<SubqueryRegistry>(); }

std::uint64_t register_snapshot(SubqueryRegistry& registry, SubquerySnapshot snapshot) {
    const std::uint64_t id = ++registry.last_id;
    registry.snapshots.insert_or_assign(id, std::move(snapshot));
    return id;
}

bool has_snapshots(SubqueryRegistry& registry) {
    std::lock_guard lock(registry.mutex);
    return !registry.snapshots.empty();
}

// Stand-in until the runtime is built.
std::vector<types::ScalarValue> eval_correlated(const planner::CorrelatedSubqueryPlan& subquery, const types::RecordBatch& batch,
                                                SubqueryRegistry* registry) {
    if (registry == nullptr) {
        throw common::DbError::sql(
            "correlated subquery cannot be evaluated in this context (no subquery registry); correlated "
            "subqueries are only supported in SELECT queries");
    }
    return registry->eval_correlated(subquery, batch);
}

std::vector<types::ScalarValue> SubqueryRegistry::eval_correlated(const planner::CorrelatedSubqueryPlan&,
                                                                  const types::RecordBatch&) {
    throw common::DbError::sql("correlated subqueries are not evaluated yet");
}

std::vector<types::ScalarValue> param_values(const std::vector<std::pair<std::uint64_t, std::uint64_t>>&,
                                             const types::RecordBatch&, std::size_t) {
    return {};
}
void bind_params(parser::Expr&, const std::vector<types::ScalarValue>&) {}
void bind_params_in_statement(parser::Statement&, const std::vector<types::ScalarValue>&) {}

}  // namespace korvel::sql::execution::subquery_runtime
