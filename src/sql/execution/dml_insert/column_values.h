#pragma once
// The value each column of an inserted row gets: its auto-increment value, its declared default or NULL
// when the statement leaves it out or writes DEFAULT, and the NOT NULL rule; plus the insert stages'
// profile line. Pure apart from the shared auto-increment counter, which any thread may draw from.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sql/parser/expr.h"
#include "storage/catalog/auto_increment.h"
#include "types/column_array.h"
#include "types/column_def.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::dml_insert {

// Arrays and key lists sized from a statement's row count reserve at most this many rows up front, so a
// huge claimed count costs no memory before its rows exist.
inline constexpr std::size_t kMaxReservedRows = 100000;

namespace fast {

// The value of column `position` when the statement leaves it out: the table's next auto-increment value
// (`counter`, else the registry's: `Internal` "no auto_increment counter for table {}.{}"; `Sql`
// "auto-increment value {} overflows column type", the counter staying advanced), else its default, else
// NULL; `Sql` "column '{}' cannot be NULL" for a NULL in a primary-key or NOT NULL column.
types::ScalarValue omitted_column_value(const storage::catalog::AutoIncrementRegistry& registry,
                                        std::string_view database, std::string_view table,
                                        const storage::catalog::AutoIncrementCounterPtr& counter,
                                        const std::vector<types::ColumnDef>& columns, std::size_t position,
                                        std::int32_t tz_offset_hours);

// "[insert-profile] stage={} rows={} elapsed_us={}" on standard error while insert profiling is on.
void profile_stage(std::string_view stage, std::uint64_t rows, std::chrono::nanoseconds elapsed);

}  // namespace fast

namespace write {

// A DECIMAL column's scale as the conversions take it (a negative scale counts as 0).
std::uint32_t column_scale(const types::ColumnDef& c);
// DEFAULT as the parser writes it: a call of the marker without arguments, or a column reference of that
// name.
bool is_default_marker(const parser::Expr& e);

// Where a table column's value sits in each row of the statement; none when the statement leaves it out.
struct ColumnSlot {
    std::optional<std::size_t> value_index;
};

// One row: a value appended to every column array, in table order. The first error ends the row.
void resolve_row_values(const storage::catalog::AutoIncrementRegistry& registry, std::string_view database,
                        std::string_view table, const storage::catalog::AutoIncrementCounterPtr& counter,
                        const std::vector<ColumnSlot>& slots, const std::vector<types::ColumnDef>& columns,
                        std::vector<types::ColumnArray>& arrays, std::span<const parser::Expr> row,
                        std::int32_t tz_offset_hours);

// The declared default in the column's type: `CurrentTimestamp` is the time now on a TIMESTAMP column
// (`Sql` "CURRENT_TIMESTAMP default requires TIMESTAMP column '{}'" on any other), a literal is folded
// into the column's type and scale.
types::ScalarValue resolve_column_default(const types::DefaultValue& value, const std::vector<types::ColumnDef>& columns,
                                          std::size_t position, std::int32_t tz_offset_hours);

// Microseconds since 1970-01-01 UTC of `now`; 0 before it.
std::int64_t timestamp_micros(std::chrono::system_clock::time_point now);

}  // namespace write

}  // namespace korvel::sql::execution::dml_insert
