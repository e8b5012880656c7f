/*
 * Serves decorrelation from a shared subquery registry and from the executor's own constant
 * folding and comparison. Each lookup copies its result out under the registry mutex, and a
 * missing registry, snapshot or table gives nullopt rather than an error. Schemas and batches come
 * from separate calls, with the lock released in between.
 */
#include "sql/execution/query/correlated/decorrelation_source.h"

#include <mutex>

#include "base/error.h"
#include "sql/execution/base/subquery_registry.h"
#include "sql/execution/filter/compare_scalars.h"
#include "sql/execution/helpers/constant_expr.h"
#include "sql/planner/decimal_scale.h"

namespace korvel::sql::execution::query::correlated {

std::optional<planner::TableSchemaMap> RegistryDecorrelationSource::snapshot_schemas(std::uint64_t id) const {
    if (!registry_) return std::nullopt;
    const std::lock_guard<std::mutex> lock(registry_->mutex);
    const auto snapshot = registry_->snapshots.find(id);
    if (snapshot == registry_->snapshots.end()) return std::nullopt;
    return snapshot->second.schemas;
}

std::optional<RegistryDecorrelationSource::Batches> RegistryDecorrelationSource::snapshot_batches(
    std::uint64_t id, const std::string& table) const {
    if (!registry_) return std::nullopt;
    const std::lock_guard<std::mutex> lock(registry_->mutex);
    const auto snapshot = registry_->snapshots.find(id);
    if (snapshot == registry_->snapshots.end()) return std::nullopt;
    // The key is the qualified name under which the snapshot was filled, not the bare table name.
    const auto batches = snapshot->second.batches.find(table);
    if (batches == snapshot->second.batches.end()) return std::nullopt;
    return batches->second;
}

// Only a `DbError` is turned into nullopt; an exception of an unrelated type leaves this method. A
// folded value without a scale is returned as it is, and one with a scale is first converted.
std::optional<types::ScalarValue> RegistryDecorrelationSource::constant_value(const parser::Expr& e) const {
    try {
        // A DECIMAL with a scale of its own is compared as the number it stands for.
        helpers::scalar_utils::FoldedConstant v = helpers::scalar_utils::fold_constant_expr(e);
        if (!v.decimal_scale) return std::move(v.value);
        return planner::in_list_value_for(v.value, v.decimal_scale, std::nullopt);
    } catch (const common::DbError&) {
        return std::nullopt;
    }
}

bool RegistryDecorrelationSource::compare(const types::ScalarValue& a, parser::BinaryOperator op,
                                          const types::ScalarValue& b) const {
    return filter::compare_scalars(a, op, b);
}

}  // namespace korvel::sql::execution::query::correlated
