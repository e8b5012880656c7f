#pragma once
// The SET list of an UPDATE turned into values once per statement, before any row is read: each assigned
// column's position with its value already in the column's type. Pure functions but for the subqueries,
// which run through the engine; any thread.

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sql/parser/statement.h"
#include "types/column_def.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine
namespace korvel::sql::execution::txn_dml {
struct DmlPlan;
}  // namespace korvel::sql::execution::txn_dml

namespace korvel::sql::execution::dml_update {

// Schema position -> the value, already of the column's type. Looked up by position only.
using AssignmentMap = std::unordered_map<std::uint64_t, types::ScalarValue>;

// In statement order: the first assignment of a column wins and a later one is only resolved by name.
// `Sql` "unknown column '{}' in SET clause" (the name as written), "column '{}' cannot be NULL" (the
// schema's name) for a NULL in a primary-key or NOT NULL column, or the evaluator's error.
AssignmentMap evaluate_assignments(std::span<const parser::Assignment> assignments,
                                   std::span<const types::ColumnDef> schema, std::int32_t tz_offset_hours);

// `Sql` "updating partition key '{}' is not supported; use DELETE followed by INSERT" when the table is
// partitioned and an assignment names the partition column as written (ASCII case-insensitive) or by any
// name the column answers to after a rename; otherwise a copy of the list with every uncorrelated subquery
// replaced by its result.
std::vector<parser::Assignment> reject_partition_key_update(engine::EngineServices& engine,
                                                            std::string_view database, std::string_view table,
                                                            std::span<const parser::Assignment> assignments,
                                                            const txn_dml::DmlPlan& plan);

}  // namespace korvel::sql::execution::dml_update
