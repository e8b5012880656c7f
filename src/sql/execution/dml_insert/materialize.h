#pragma once
// INSERT materialisation: the rows of an INSERT statement checked against the table under the catalog
// lock, then converted outside it into one typed batch in table column order, which goes to the insert
// batch path. Any thread; the caller holds no engine lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/execution/dml_insert/column_values.h"
#include "sql/parser/expr.h"
#include "storage/catalog/schema/table_meta.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::dml_insert::write {

// The batch of one INSERT, the auto-increment positions the statement left to the counter, and the
// table as the batch was built for it.
struct MaterializedInsert {
    types::RecordBatch batch;
    std::vector<std::size_t> unspecified_auto_increment;
    std::shared_ptr<const storage::catalog::schema::TableMeta> meta;
};

// The positions of the columns flagged `auto_increment`, in table order.
std::vector<std::size_t> auto_increment_columns(std::span<const types::ColumnDef> columns);
// Those of `positions` whose slot holds no value.
std::vector<std::size_t> unspecified_columns(std::span<const std::size_t> positions,
                                             std::span<const ColumnSlot> slots);

// x * 10^scale rounded half away from zero, saturating at the signed 64-bit range; NaN gives 0, and a
// scale without a factor scales by 1.
std::int64_t scale_float_to_decimal(std::uint32_t scale, double x);

// `Sql` "database '{}' does not exist", "table '{}.{}' does not exist", "column '{}' not found", "column
// '{}' specified more than once", "insert has {} values but table has {} columns", "insert has {} values
// but {} columns were specified", then the value errors, row by row and column by column.
MaterializedInsert materialize_insert_rows(engine::EngineServices& engine, const std::string& database,
                                           const std::string& table, const std::vector<std::string>& columns,
                                           const std::vector<std::vector<parser::Expr>>& rows,
                                           std::int32_t tz_offset_hours);

// INSERT ... VALUES and each chunk of INSERT ... SELECT: materialised, then written with the options of a
// plain INSERT; the rows written.
std::uint64_t insert_values(engine::EngineServices& engine, const std::string& database,
                            const std::string& table, const std::vector<std::string>& columns,
                            const std::vector<std::vector<parser::Expr>>& rows, std::int32_t tz_offset_hours,
                            std::uint64_t txn, bool bulk_import);

}  // namespace korvel::sql::execution::dml_insert::write
