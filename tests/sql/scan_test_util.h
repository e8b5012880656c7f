/*
 * Short builders that let a scan test write a plan, a table's metadata or a batch in one
 * expression. Expression builders nest inside plan builders, each taking its input by value and
 * boxing it into the new node, so a plan reads from the outermost node inwards to sc_scan. The
 * array builders make columns that sc_batch joins with their definitions.
 */
#pragma once
// Plans, table metadata and small batches for the table-scan tests.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/execution/scan/scan_spec.h"
#include "sql/planner/plan.h"
#include "storage/catalog/schema/table_meta.h"
#include "types/column_array.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::scan::testing {

using planner::BinaryOperator;
using planner::LogicalPlan;
using planner::PlanExpr;
using planner::ScanPlan;
using storage::catalog::schema::TableMeta;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;

// The scale matters for DECIMAL columns; other types can leave it at 0.
inline ColumnDef sc_def(std::string name, DataType type, std::int32_t scale = 0) {
    ColumnDef d = ColumnDef::make(std::move(name), type);
    d.scale = scale;
    return d;
}

inline std::vector<ColumnDef> sc_int64_columns(std::initializer_list<const char*> names) {
    std::vector<ColumnDef> out;
    for (const char* n : names) out.push_back(sc_def(n, DataType::Int64));
    return out;
}

// Uses the names t and db, and sc_scan defaults to the same table name, so plan and metadata agree
// unless a test asks for another table. Indexes, partitioning and TTL are left for the test to
// set.
inline TableMeta sc_meta(std::vector<ColumnDef> columns) {
    TableMeta m;
    m.name = "t";
    m.database = "db";
    m.columns = std::move(columns);
    return m;
}

// The filter goes into the scan node itself; use sc_filter for a separate node above it. The
// projection and limit are left as a new ScanPlan has them.
inline LogicalPlan sc_scan(std::vector<ColumnDef> columns, std::optional<PlanExpr> filter = std::nullopt,
                           std::string table = "t") {
    ScanPlan s;
    s.table_name = std::move(table);
    s.schema.columns = std::move(columns);
    s.pushed_filter = std::move(filter);
    return s;
}

// Columns are named by position in the input's schema, counted from 0. Above a join the right
// side's columns follow the left's.
inline PlanExpr sc_col(std::uint64_t i) {
    return PlanExpr::column(i);
}
inline PlanExpr sc_lit(ScalarValue v) {
    return PlanExpr::literal(std::move(v));
}
inline PlanExpr sc_int(std::int64_t v) {
    return sc_lit(ScalarValue::int64(v));
}
inline PlanExpr sc_bin(PlanExpr l, BinaryOperator op, PlanExpr r) {
    return PlanExpr::binary(std::move(l), op, std::move(r));
}
inline PlanExpr sc_and(PlanExpr l, PlanExpr r) {
    return sc_bin(std::move(l), BinaryOperator::And, std::move(r));
}
inline PlanExpr sc_like(PlanExpr e, std::string pattern) {
    return PlanExpr::Like{planner::box_expr(std::move(e)), std::move(pattern), false};
}
// An empty value list is allowed and gives an IN that matches nothing.
inline PlanExpr sc_in(PlanExpr e, std::vector<ScalarValue> values, bool negated = false) {
    return PlanExpr::In{planner::box_expr(std::move(e)), std::move(values), negated};
}
inline PlanExpr sc_is_null(PlanExpr e) {
    return PlanExpr::IsNull{planner::box_expr(std::move(e))};
}

inline LogicalPlan sc_filter(PlanExpr p, LogicalPlan in) {
    return planner::FilterPlan{std::move(p), planner::box_plan(std::move(in))};
}
inline LogicalPlan sc_project(std::vector<PlanExpr> exprs, LogicalPlan in) {
    // One unset alias for each expression. It is sized here because the next line moves the
    // expressions away.
    std::vector<std::optional<std::string>> aliases(exprs.size());
    return planner::ProjectPlan{std::move(exprs), std::move(aliases), planner::box_plan(std::move(in))};
}
// Sorts by a single key; nest two calls to get two sort nodes.
inline LogicalPlan sc_sort(std::uint64_t column, bool desc, LogicalPlan in) {
    return planner::SortPlan{{planner::SortKey{sc_col(column), desc}}, planner::box_plan(std::move(in))};
}
inline LogicalPlan sc_limit(std::uint64_t n, std::uint64_t offset, LogicalPlan in) {
    return planner::LimitPlan{n, offset, planner::box_plan(std::move(in))};
}

// ---- columns

inline ColumnArray sc_int64s(const std::vector<std::optional<std::int64_t>>& values) {
    // A NULL takes up a slot in the values as well, filled with 0, so that positions in the values
    // and the null bitmap stay aligned. For 7, NULL, 9 the values are 7, 0, 9 and bit 1 is set.
    types::Int64Array a;
    a.nulls = types::Bitmap::new_cleared(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        a.values.push_back(values[i].value_or(0));
        if (!values[i]) a.nulls.set(i);
    }
    return ColumnArray(std::move(a));
}

inline ColumnArray sc_float64s(const std::vector<std::optional<double>>& values) {
    types::Float64Array a;
    a.nulls = types::Bitmap::new_cleared(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        a.values.push_back(values[i].value_or(0));
        if (!values[i]) a.nulls.set(i);
    }
    return ColumnArray(std::move(a));
}

// Takes the stored integers, not the decimal numbers: 110 in a column of scale 2 means 1.10. The
// scale comes from the column's definition, and no row is NULL.
inline ColumnArray sc_decimals(const std::vector<std::int64_t>& stored) {
    types::DecimalArray a;
    a.values = stored;
    a.nulls = types::Bitmap::new_cleared(stored.size());
    return ColumnArray(std::move(a));
}

// The integers are stored as given, without any conversion of units.
inline ColumnArray sc_timestamps(const std::vector<std::optional<std::int64_t>>& values) {
    types::TimestampArray a;
    a.nulls = types::Bitmap::new_cleared(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        a.values.push_back(values[i].value_or(0));
        if (!values[i]) a.nulls.set(i);
    }
    return ColumnArray(std::move(a));
}

inline ColumnArray sc_texts(const std::vector<std::optional<std::string>>& values) {
    types::VarCharArray a;
    a.nulls = types::Bitmap::new_cleared(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // A NULL appends an empty string to keep later rows in place; the null bit alone tells it
        // from a real empty text.
        a.data.push_str(values[i].value_or(""));
        if (!values[i]) a.nulls.set(i);
    }
    return ColumnArray(std::move(a));
}

// Definitions and columns pair up by position, so both lists must have the same order and length.
inline RecordBatch sc_batch(std::vector<ColumnDef> defs, std::vector<ColumnArray> columns) {
    return RecordBatch::try_new(types::Schema{std::move(defs)}, std::move(columns));
}

// Column `c` of every row, as values (NULL as none).
inline std::vector<std::optional<std::int64_t>> sc_ints_of(const RecordBatch& b, std::size_t c) {
    std::vector<std::optional<std::int64_t>> out;
    for (std::size_t r = 0; r < b.num_rows(); ++r) out.push_back(b.columns()[c].int_at(r));
    return out;
}

}  // namespace korvel::sql::execution::scan::testing
