/*
 * Turns the value rows of an INSERT into one typed batch in table order and passes it to
 * insert_batch. Under a shared catalog lock the table is looked up and a slot map built that says
 * which value of a row feeds which column. The conversion then runs without that lock, either
 * directly, column by column, or through resolve_row_values when a column lacks a value or a
 * default may matter. All rows are converted before insert_batch is called, so a value that fails
 * in the last row leaves none of the statement's rows stored.
 */
#include "sql/execution/dml_insert/materialize.h"

#include <cmath>
#include <limits>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "sql/execution/dml_insert/insert_batch.h"
#include "sql/execution/helpers/constant_expr.h"
#include "sql/execution/services/catalogs.h"
#include "sql/execution/services/services.h"
#include "sql/functions/scalar_utils.h"
#include "storage/catalog/auto_increment.h"
#include "storage/table_write/row_appender.h"

namespace korvel::sql::execution::dml_insert {

namespace {

namespace scalar_utils = helpers::scalar_utils;
using parser::Expr;
using types::DataType;
using types::ScalarValue;
using write::column_scale;
using write::is_default_marker;

DbError null_column_error(const types::ColumnDef& column) {
    return DbError::sql(fmt::format("column '{}' cannot be NULL", column.name));
}

// A primary key column refuses NULL even when its definition is marked nullable.
bool refuses_null(const types::ColumnDef& column) { return column.primary_key || !column.nullable; }

// One non-NULL literal of the literal path into its column.
void push_literal(types::ColumnArray& array, const types::ColumnDef& column, const ScalarValue& value,
                  std::int32_t tz_offset_hours) {
    // Pairs of literal and column type with a direct conversion return from the switch; all others
    // fall through to the same-type check and then to the general fold.
    const DataType from = value.data_type();
    switch (column.data_type) {
        case DataType::Int32:
            if (from == DataType::Int64) {
                const std::int64_t v = value.as_i64();
                // The range is tested before the narrowing cast, which would otherwise change the
                // value: 2147483647 passes, 2147483648 is an error.
                if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
                    throw DbError::sql(fmt::format("value '{}' overflows INT32", v));
                }
                array.push_scalar(ScalarValue::int32(static_cast<std::int32_t>(v)));
                return;
            }
            break;
        case DataType::Decimal:
            if (from == DataType::Int64) {
                // A DECIMAL is kept as an integer multiplied by its scale factor: with a factor of
                // 100 the literal 12 is stored as 1200. The checked multiplication turns an
                // overflow into an error.
                const std::int64_t factor = scalar_utils::decimal_scale_factor(column_scale(column));
                std::int64_t scaled = 0;
                if (__builtin_mul_overflow(value.as_i64(), factor, &scaled)) {
                    throw DbError::sql(fmt::format("decimal value '{}' overflows scale {}", value.as_i64(),
                                                   column_scale(column)));
                }
                array.push_scalar(ScalarValue::decimal(scaled));
                return;
            }
            if (from == DataType::Float64) {
                // When this yields no value, scale_float_to_decimal supplies one: 0 for NaN,
                // otherwise a result clamped to the int64 range.
                const std::optional<std::int64_t> scaled =
                    scalar_utils::float_to_scaled_decimal(value.as_f64(), static_cast<std::int32_t>(column.scale));
                array.push_scalar(ScalarValue::decimal(
                    scaled ? *scaled : write::scale_float_to_decimal(column_scale(column), value.as_f64())));
                return;
            }
            break;
        case DataType::Timestamp:
            if (from == DataType::Int64) {
                // The integer is taken as the stored timestamp itself; the time zone offset is not
                // applied to it.
                array.push_scalar(ScalarValue::timestamp(value.as_i64()));
                return;
            }
            break;
        default:
            break;
    }
    // A decimal literal that carries its own scale does not reach this point, because
    // push_literal_path_value folds it first; pushed as it is, its digits would be read at the
    // column's scale.
    if (from == column.data_type) {
        array.push_scalar(value);
        return;
    }
    const ScalarValue v = scalar_utils::eval_constant_into_column(Expr(Expr::Literal{value}), column.data_type,
                                                                 column_scale(column), tz_offset_hours);
    // The literal was not NULL, but the converted value is tested again before it reaches the
    // column.
    if (v.is_null() && refuses_null(column)) throw null_column_error(column);
    array.push_scalar(v);
}

// Plain literals skip the fold and go through push_literal; any other expression, such as 1 + 1,
// is evaluated to a constant of the column's type. Both ways apply the same NULL rule.
void push_literal_path_value(types::ColumnArray& array, const types::ColumnDef& column, const Expr& e,
                             std::int32_t tz_offset_hours) {
    // A DECIMAL with a scale of its own is put at the column's by the fold below.
    if (const auto* lit = e.as_if<Expr::Literal>(); lit && !(lit->decimal_scale && !lit->value.is_null())) {
        if (lit->value.is_null()) {
            if (refuses_null(column)) throw null_column_error(column);
            array.push_null();
            return;
        }
        push_literal(array, column, lit->value, tz_offset_hours);
        return;
    }
    const ScalarValue v =
        scalar_utils::eval_constant_into_column(e, column.data_type, column_scale(column), tz_offset_hours);
    if (v.is_null() && refuses_null(column)) throw null_column_error(column);
    array.push_scalar(v);
}

}  // namespace

std::vector<std::size_t> write::auto_increment_columns(std::span<const types::ColumnDef> columns) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (columns[i].auto_increment) out.push_back(i);
    }
    return out;
}

// Keeps the positions whose slot has no value_index. A column that is named but given the DEFAULT
// marker has one, so it is not listed here.
std::vector<std::size_t> write::unspecified_columns(std::span<const std::size_t> positions,
                                                    std::span<const ColumnSlot> slots) {
    std::vector<std::size_t> out;
    for (const std::size_t p : positions) {
        if (p < slots.size() && !slots[p].value_index) out.push_back(p);
    }
    return out;
}

std::int64_t write::scale_float_to_decimal(std::uint32_t scale, double x) {
    // Casting NaN to an integer is undefined, and the range tests below would not catch it, as
    // comparisons with NaN are false.
    if (std::isnan(x)) return 0;
    double factor = 1.0;
    try {
        factor = static_cast<double>(scalar_utils::decimal_scale_factor(scale));
    } catch (const DbError&) {
        factor = 1.0;
    }
    const double rounded = std::round(x * factor);  // half away from zero
    // The constant is 2^63 - 1024, the largest double below 2^63. Anything above it, infinity
    // included, does not fit in int64, and the cast would be undefined. At the lower end -2^63 is
    // itself a double and casts exactly, so only smaller values are clamped.
    if (rounded > 9223372036854774784.0) return std::numeric_limits<std::int64_t>::max();
    if (rounded < static_cast<double>(std::numeric_limits<std::int64_t>::min())) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(rounded);
}

write::MaterializedInsert write::materialize_insert_rows(engine::EngineServices& engine,
                                                         const std::string& database,
                                                         const std::string& table,
                                                         const std::vector<std::string>& columns,
                                                         const std::vector<std::vector<Expr>>& rows,
                                                         std::int32_t tz_offset_hours) {
    std::shared_ptr<const storage::catalog::schema::TableMeta> meta;
    std::vector<types::ColumnDef> defs;
    std::vector<ColumnSlot> slots;
    std::vector<std::size_t> unspecified_auto;
    storage::catalog::AutoIncrementCounterPtr counter;
    {
        // Held for the lookup and the slot map only. The shared pointer in meta and the copy in
        // defs stay usable after the release.
        std::shared_lock read(engine.catalogs()->lock);
        auto db = engine.catalogs()->map.find(database);
        if (db == engine.catalogs()->map.end()) {
            throw DbError::sql(fmt::format("database '{}' does not exist", database));
        }
        meta = db->second.get_table_entry(table);
        if (!meta) throw DbError::sql(fmt::format("table '{}.{}' does not exist", database, table));
        storage::table_write::apply_compression_level(*engine.segment_manager(), database, table, *meta);
        defs = meta->columns;
        const std::vector<std::size_t> auto_positions = auto_increment_columns(defs);

        // Indexed by table position, holding the position in the row. For a table (a, b, c) and
        // the column list (c, a), slot 2 holds 0, slot 0 holds 1 and slot 1 stays empty.
        slots.resize(defs.size());
        if (columns.empty()) {
            // Without a column list, rows that are all empty leave every slot unset, so each
            // column counts as unspecified. If only some rows are empty, those fail the count
            // check below.
            const bool all_empty = std::all_of(rows.begin(), rows.end(), [](const auto& r) { return r.empty(); });
            if (!all_empty) {
                for (const std::vector<Expr>& row : rows) {
                    if (row.size() != defs.size()) {
                        throw DbError::sql(fmt::format("insert has {} values but table has {} columns", row.size(),
                                                       defs.size()));
                    }
                }
                for (std::size_t i = 0; i < defs.size(); ++i) slots[i].value_index = i;
            }
        } else {
            for (std::size_t i = 0; i < columns.size(); ++i) {
                const std::optional<std::size_t> at = types::Schema::column_index(defs, columns[i]);
                if (!at) throw DbError::sql(fmt::format("column '{}' not found", columns[i]));
                // A slot already filled means the list named the column twice.
                if (slots[*at].value_index) {
                    throw DbError::sql(fmt::format("column '{}' specified more than once", columns[i]));
                }
                slots[*at].value_index = i;
            }
            // Every row length is checked here because the conversion below indexes rows without a
            // bounds check.
            for (const std::vector<Expr>& row : rows) {
                if (row.size() != columns.size()) {
                    throw DbError::sql(fmt::format("insert has {} values but {} columns were specified", row.size(),
                                                   columns.size()));
                }
            }
        }
        unspecified_auto = unspecified_columns(auto_positions, slots);
        if (!unspecified_auto.empty()) counter = engine.auto_increment()->get(database, table);
    }

    // The cap limits only the memory reserved up front, not the number of rows.
    std::vector<types::ColumnArray> arrays =
        types::Schema::arrays_with_capacity(defs, std::min(rows.size(), kMaxReservedRows));
    // One decision for the whole statement: a single DEFAULT marker in any row, a column without a
    // value or a column that declares a default sends all rows through resolve_row_values.
    bool literal_path = true;
    for (std::size_t c = 0; c < defs.size() && literal_path; ++c) {
        if (!slots[c].value_index || defs[c].default_value) literal_path = false;
    }
    for (std::size_t r = 0; r < rows.size() && literal_path; ++r) {
        literal_path = std::none_of(rows[r].begin(), rows[r].end(), is_default_marker);
    }

    if (literal_path) {
        for (const std::vector<Expr>& row : rows) {
            for (std::size_t c = 0; c < defs.size(); ++c) {
                // The dereference relies on literal_path, which holds only when every slot has a
                // value_index.
                push_literal_path_value(arrays[c], defs[c], row[*slots[c].value_index], tz_offset_hours);
            }
        }
    } else {
        for (const std::vector<Expr>& row : rows) {
            resolve_row_values(*engine.auto_increment(), database, table, counter, slots, defs, arrays, row,
                               tz_offset_hours);
        }
    }
    types::RecordBatch batch = types::RecordBatch::try_new(types::Schema{defs}, std::move(arrays));
    return MaterializedInsert{std::move(batch), std::move(unspecified_auto), std::move(meta)};
}

std::uint64_t write::insert_values(engine::EngineServices& engine, const std::string& database,
                                   const std::string& table, const std::vector<std::string>& columns,
                                   const std::vector<std::vector<Expr>>& rows, std::int32_t tz_offset_hours,
                                   std::uint64_t txn, bool bulk_import) {
    MaterializedInsert m = materialize_insert_rows(engine, database, table, columns, rows, tz_offset_hours);
    InsertOptions options;
    options.bulk_import = bulk_import;
    // Lets insert_batch skip the search for duplicate primary keys when a key column was filled
    // from the counter.
    options.generated_columns = std::move(m.unspecified_auto_increment);
    // Copied out first, since the batch is moved away in the same call that needs the definitions.
    std::vector<types::ColumnDef> defs = m.batch.schema().columns;
    return insert_batch(engine, database, table, *m.meta, std::move(defs), std::move(m.batch), txn, options);
}

}  // namespace korvel::sql::execution::dml_insert
