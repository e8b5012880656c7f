#pragma once
// The table writer's `IndexKeyTracker` over a statement's plan and the engine's indexes: the plan's unique
// indexes whose columns the schema resolves, and their maintenance through the engine's index manager.
// Owned by one statement; not synchronised.

#include <cstdint>
#include <span>
#include <string_view>

#include "storage/table_write/table_writer.h"
#include "types/column_def.h"

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine
namespace korvel::sql::execution::txn_dml {
struct DmlPlan;
}  // namespace korvel::sql::execution::txn_dml

namespace korvel::sql::execution::dml_delete {

using storage::table_write::kKeyByteBudgetCap;
using storage::table_write::key_byte_budget;
using storage::table_write::key_cost;
using storage::table_write::kTrackedRowCap;

class IndexKeyTracker : public storage::table_write::IndexKeyTracker {
  public:
    // Every resolvable unique index of the plan, then the primary-location index over the primary-key
    // columns; the byte budget from the process's mutation budget.
    IndexKeyTracker(const txn_dml::DmlPlan& plan, std::span<const types::ColumnDef> schema);
    // The same with an explicit mutation budget.
    IndexKeyTracker(const txn_dml::DmlPlan& plan, std::span<const types::ColumnDef> schema,
                    std::uint64_t mutation_budget);

    // `table_write::IndexKeyTracker::maintain_indexes` over the engine's indexes.
    bool maintain_indexes(engine::EngineServices& engine, std::string_view database, std::string_view table);
};

}  // namespace korvel::sql::execution::dml_delete
