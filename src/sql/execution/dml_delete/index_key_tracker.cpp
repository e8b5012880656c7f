/*
 * Adapts a statement's plan to the table writer's key tracker: the constructors turn the plan's
 * unique indexes into column positions in the given schema and hand them to the base class.
 * Maintenance then goes to the base class with the engine's index manager, so this layer keeps no
 * state of its own.
 */
#include "sql/execution/dml_delete/index_key_tracker.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/execution/base/dml_plan.h"
#include "sql/execution/services/services.h"

namespace korvel::sql::execution::dml_delete {

namespace {

// The plan's unique indexes whose key columns all resolve in `schema`, in plan order.
std::vector<IndexKeyTracker::TrackedIndex> resolved_unique_indexes(const txn_dml::DmlPlan& plan,
                                                                  std::span<const types::ColumnDef> schema) {
    std::vector<IndexKeyTracker::TrackedIndex> out;
    for (const txn_dml::UniqueIndexSpec& u : plan.unique_indexes) {
        IndexKeyTracker::TrackedIndex tracked{u.name, {}};
        bool resolved = true;
        // Positions follow the index's column order, not the schema's: an index on (b, a) over the
        // schema (id, a, b) gives {2, 1}.
        for (const std::string& column : u.columns) {
            const std::optional<std::size_t> at = types::Schema::column_index(schema, column);
            if (!at) {
                // One missing column drops the whole index, since a key built from the remaining
                // columns would make different rows look alike.
                resolved = false;
                break;
            }
            tracked.positions.push_back(*at);
        }
        if (resolved) out.push_back(std::move(tracked));
    }
    return out;
}

}  // namespace

IndexKeyTracker::IndexKeyTracker(const txn_dml::DmlPlan& plan, std::span<const types::ColumnDef> schema)
    : storage::table_write::IndexKeyTracker(resolved_unique_indexes(plan, schema), schema) {}

IndexKeyTracker::IndexKeyTracker(const txn_dml::DmlPlan& plan, std::span<const types::ColumnDef> schema,
                                 std::uint64_t mutation_budget)
    : storage::table_write::IndexKeyTracker(resolved_unique_indexes(plan, schema), schema, mutation_budget) {}

bool IndexKeyTracker::maintain_indexes(engine::EngineServices& engine, std::string_view database,
                                       std::string_view table) {
    // The qualified call picks the base class's method, which this one hides by name. The index
    // manager is dereferenced unchecked, so the engine must have one.
    return storage::table_write::IndexKeyTracker::maintain_indexes(*engine.index_manager(), database, table);
}

}  // namespace korvel::sql::execution::dml_delete
