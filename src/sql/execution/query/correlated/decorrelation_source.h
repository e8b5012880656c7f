#pragma once
// Decorrelation's reads over one statement's subquery registry: each snapshot read under the registry
// lock, one at a time, and the constant rules of the evaluators. Borrows nothing: it shares the registry.

#include <memory>

#include "sql/optimizer/decorrelate/source.h"

namespace korvel::sql::execution::subquery_runtime {
class SubqueryRegistry;
}  // namespace korvel::sql::execution::subquery_runtime

namespace korvel::sql::execution::query::correlated {

class RegistryDecorrelationSource final : public optimizer::decorrelate::DecorrelationSource {
  public:
    // A null registry holds no snapshot.
    explicit RegistryDecorrelationSource(std::shared_ptr<subquery_runtime::SubqueryRegistry> registry)
        : registry_(std::move(registry)) {}

    std::optional<planner::TableSchemaMap> snapshot_schemas(std::uint64_t id) const override;
    std::optional<Batches> snapshot_batches(std::uint64_t id, const std::string& table) const override;
    // `helpers::scalar_utils::eval_constant_expr`; none for its `DbError`.
    std::optional<types::ScalarValue> constant_value(const parser::Expr& e) const override;
    // `filter::compare_scalars`.
    bool compare(const types::ScalarValue& a, parser::BinaryOperator op, const types::ScalarValue& b) const override;

  private:
    std::shared_ptr<subquery_runtime::SubqueryRegistry> registry_;
};

}  // namespace korvel::sql::execution::query::correlated
