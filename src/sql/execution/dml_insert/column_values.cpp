/*
 * Turns the values of one INSERT row into scalars of the column types and appends them to one
 * array per column. resolve_row_values walks the columns in table order and evaluates each given
 * expression; an omitted value or a DEFAULT marker goes to omitted_column_value instead. That
 * function uses the auto-increment counter, then the column's default, then NULL. On either path
 * the NULL check runs before the value is appended.
 */
#include "sql/execution/dml_insert/column_values.h"

#include <fmt/format.h>

#include <limits>

#include "base/error.h"
#include "common/insert_profile.h"
#include "sql/execution/helpers/constant_expr.h"
#include "sql/parser/statement.h"

namespace korvel::sql::execution::dml_insert {

// A negative scale is raised to 0 before the cast, since -1 would otherwise become 4294967295.
std::uint32_t write::column_scale(const types::ColumnDef& c) {
    return static_cast<std::uint32_t>(std::max(c.scale, 0));
}

// The marker is recognised in two shapes, a call without arguments and a bare column reference. A
// call of the same name with arguments is evaluated as an ordinary expression.
bool write::is_default_marker(const parser::Expr& e) {
    if (const auto* call = e.as_if<parser::Expr::Function>())
        return call->args.empty() && call->name == parser::kDefaultMarkerName;
    const auto* column = e.as_if<parser::Expr::Column>();
    return column && column->name == parser::kDefaultMarkerName;
}

namespace {

using write::column_scale;
using write::is_default_marker;

// The counter's value in the column's type; INT8, INT16 and the non-integer types get an INT64 that the
// column append then refuses.
types::ScalarValue auto_increment_value(const types::ColumnDef& column, std::uint64_t value) {
    const auto overflow = [&] {
        return DbError::sql(fmt::format("auto-increment value {} overflows column type", value));
    };
    // Counter values from 2^63 upwards turn negative here, so the as_signed < 0 tests catch them.
    // For example, 2147483648 is refused for Int32 but fits UInt32.
    const auto as_signed = static_cast<std::int64_t>(value);
    switch (column.data_type) {
        case types::DataType::Int32:
            if (as_signed < 0 || as_signed > std::numeric_limits<std::int32_t>::max()) throw overflow();
            return types::ScalarValue::int32(static_cast<std::int32_t>(value));
        case types::DataType::UInt32:
            if (as_signed < 0 || as_signed > std::numeric_limits<std::uint32_t>::max()) throw overflow();
            return types::ScalarValue::uint32(static_cast<std::uint32_t>(value));
        case types::DataType::UInt64:
            // The counter has this very range, so no check is needed.
            return types::ScalarValue::uint64(value);
        default:
            if (as_signed < 0) throw overflow();
            return types::ScalarValue::int64(as_signed);
    }
}

void require_value(const types::ColumnDef& column, const types::ScalarValue& v) {
    // A primary key column refuses NULL even when it is declared nullable.
    if (v.is_null() && (column.primary_key || !column.nullable)) {
        throw DbError::sql(fmt::format("column '{}' cannot be NULL", column.name));
    }
}

}  // namespace

// Auto-increment takes precedence over a default. A column with neither keeps the typed NULL set
// at the start, and require_value then decides whether that is allowed.
types::ScalarValue fast::omitted_column_value(const storage::catalog::AutoIncrementRegistry& registry,
                                              std::string_view database, std::string_view table,
                                              const storage::catalog::AutoIncrementCounterPtr& counter,
                                              const std::vector<types::ColumnDef>& columns, std::size_t position,
                                              std::int32_t tz_offset_hours) {
    const types::ColumnDef& column = columns.at(position);
    types::ScalarValue v = types::ScalarValue::null(column.data_type);
    if (column.auto_increment) {
        // A counter passed by the caller saves the registry lookup; a null one is looked up by
        // table name.
        storage::catalog::AutoIncrementCounterPtr c = counter ? counter : registry.get(database, table);
        if (!c) throw DbError::internal(fmt::format("no auto_increment counter for table {}.{}", database, table));
        // The number is taken from the counter before its range is checked, and nothing here gives
        // it back if this or a later column fails.
        v = auto_increment_value(column, c->allocate());
    } else if (column.default_value) {
        v = write::resolve_column_default(*column.default_value, columns, position, tz_offset_hours);
    }
    require_value(column, v);
    return v;
}

void fast::profile_stage(std::string_view stage, std::uint64_t rows, std::chrono::nanoseconds elapsed) {
    common::insert_profile::write_stage(platform::StdStream::Err, "", stage, rows, elapsed);
}

// Slots, definitions and arrays are parallel, all indexed by table column, while value_index
// points into the row. For a table (a, b) and INSERT (b, a), slot 0 holds 1 and slot 1 holds 0.
void write::resolve_row_values(const storage::catalog::AutoIncrementRegistry& registry, std::string_view database,
                               std::string_view table, const storage::catalog::AutoIncrementCounterPtr& counter,
                               const std::vector<ColumnSlot>& slots, const std::vector<types::ColumnDef>& columns,
                               std::vector<types::ColumnArray>& arrays, std::span<const parser::Expr> row,
                               std::int32_t tz_offset_hours) {
    if (slots.size() != columns.size() || arrays.size() != columns.size()) {
        throw InternalFault("column slots, definitions and arrays disagree in count");
    }
    for (std::size_t c = 0; c < columns.size(); ++c) {
        const types::ColumnDef& column = columns[c];
        const std::optional<std::size_t> at = slots[c].value_index;
        if (at && *at >= row.size()) throw InternalFault("column slot beyond the row's values");
        // Null when the statement gives no value for this column.
        const parser::Expr* given = at ? &row[*at] : nullptr;
        types::ScalarValue v;
        if (given && !is_default_marker(*given)) {
            v = helpers::scalar_utils::eval_constant_into_column(*given, column.data_type, column_scale(column),
                                                                 tz_offset_hours);
            // Checked after evaluation because an expression, not just a literal NULL, can yield
            // NULL.
            require_value(column, v);
        } else {
            v = fast::omitted_column_value(registry, database, table, counter, columns, c, tz_offset_hours);
        }
        // Arrays grow one column at a time, so an exception partway through a row leaves earlier
        // arrays longer than later ones.
        arrays[c].push_scalar(v);
    }
}

types::ScalarValue write::resolve_column_default(const types::DefaultValue& value,
                                                 const std::vector<types::ColumnDef>& columns, std::size_t position,
                                                 std::int32_t tz_offset_hours) {
    const types::ColumnDef& column = columns.at(position);
    if (value.is_current_timestamp()) {
        if (column.data_type != types::DataType::Timestamp) {
            throw DbError::sql(fmt::format("CURRENT_TIMESTAMP default requires TIMESTAMP column '{}'", column.name));
        }
        // The clock is read on each call, so rows of one statement can receive different times.
        return types::ScalarValue::timestamp(timestamp_micros(std::chrono::system_clock::now()));
    }
    const types::ScalarValue* literal = value.literal_value();
    if (!literal) throw InternalFault("default value holds neither a literal nor CURRENT_TIMESTAMP");
    // Wrapping the literal in an expression sends it through constant evaluation with the column's
    // type and scale.
    return helpers::scalar_utils::eval_constant_for_column(parser::Expr(parser::Expr::Literal{*literal}),
                                                           column.data_type, column_scale(column), tz_offset_hours);
}

// Times at or before the epoch give 0, and the remainder below a microsecond is cut off. For
// example, 1500000001234567890 ns splits into 1500000001 s and 234567890 ns, giving
// 1500000001234567.
std::int64_t write::timestamp_micros(std::chrono::system_clock::time_point now) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    if (ns <= 0) return 0;
    return (ns / 1000000000) * 1000000 + (ns % 1000000000) / 1000;
}

}  // namespace korvel::sql::execution::dml_insert
