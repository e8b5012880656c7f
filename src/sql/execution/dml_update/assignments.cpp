#include "sql/execution/dml_update/assignments.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/error.h"
#include "sql/execution/base/dml_plan.h"
#include "sql/execution/dml_insert/column_values.h"
#include "sql/execution/helpers/constant_expr.h"
#include "sql/execution/query/select_exec/subqueries.h"
#include "types/column_array.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::dml_update {

AssignmentMap evaluate_assignments(std::span<const parser::Assignment> assignments,
                                   std::span<const types::ColumnDef> schema, std::int32_t tz_offset_hours) {
    AssignmentMap map;
    for (const parser::Assignment& a : assignments) {
        const std::optional<std::size_t> at = types::Schema::column_index(schema, a.column);
        if (!at) throw DbError::sql(fmt::format("unknown column '{}' in SET clause", a.column));
        if (map.contains(*at)) continue;
        const types::ColumnDef& column = schema[*at];
        // Refused before any row is read: a value the column cannot hold, and a NULL where none may stand.
        types::ScalarValue value = helpers::scalar_utils::eval_constant_into_column(
            a.value, column.data_type, dml_insert::write::column_scale(column), tz_offset_hours);
        if (value.is_null() && (column.primary_key || !column.nullable)) {
            throw DbError::sql(fmt::format("column '{}' cannot be NULL", column.name));
        }
        map.emplace(*at, std::move(value));
    }
    return map;
}

std::vector<parser::Assignment> reject_partition_key_update(engine::EngineServices& engine,
                                                            std::string_view database,
                                                            std::string_view /*table*/,
                                                            std::span<const parser::Assignment> assignments,
                                                            const txn_dml::DmlPlan& plan) {
    if (plan.partitioned && plan.meta && !plan.meta->partition_key.empty()) {
        // After a rename the column goes by another name than the table's partition key: a row rewritten
        // in place would stay in its old partition under a value of another, so any name of it is refused.
        std::vector<std::size_t> partition_columns;
        if (plan.meta->partition_key_idx >= 0) {
            partition_columns.push_back(static_cast<std::size_t>(plan.meta->partition_key_idx));
        }
        if (const auto at = types::Schema::column_index(plan.schema, plan.meta->partition_key)) {
            partition_columns.push_back(*at);
        }
        for (const parser::Assignment& a : assignments) {
            const std::optional<std::size_t> at = types::Schema::column_index(plan.schema, a.column);
            if (common::ascii_iequals(a.column, plan.meta->partition_key) ||
                (at && std::find(partition_columns.begin(), partition_columns.end(), *at) !=
                           partition_columns.end())) {
                throw DbError::sql(fmt::format(
                    "updating partition key '{}' is not supported; use DELETE followed by INSERT", plan.meta->partition_key));
            }
        }
    }
    std::vector<parser::Assignment> out(assignments.begin(), assignments.end());
    // Outside a transaction: the subqueries read what every other statement sees.
    for (parser::Assignment& a : out) query::select_exec::materialize_subqueries(engine, database, a.value, 0);
    return out;
}

}  // namespace korvel::sql::execution::dml_update
