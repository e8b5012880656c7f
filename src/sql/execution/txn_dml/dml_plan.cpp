#include "sql/execution/base/dml_plan.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/error.h"
#include "sql/execution/dml_delete/conjuncts.h"
#include "sql/execution/eval/dml_compare.h"
#include "sql/execution/eval/predicate_mask.h"
#include "sql/execution/helpers/constant_expr.h"
#include "sql/execution/helpers/scan_predicates.h"
#include "sql/execution/query/select_exec/subqueries.h"
#include "sql/execution/scan/scan_spec.h"
#include "sql/execution/services/services.h"
#include "sql/functions/date.h"
#include "sql/planner/expr.h"
#include "storage/table_write/row_appender.h"
#include "storage/table_write/row_locator.h"
#include "types/compare_scalars.h"
#include "types/scalar_compare.h"

namespace korvel::sql::execution::txn_dml {

namespace schema = storage::catalog::schema;
using types::DataType;

namespace {

bool dml_plan_numeric(DataType t) { return types::is_integer(t) || types::is_float(t); }

// The range's constant in its column's type (`constant_in_column_type`); a NULL stays NULL.
std::optional<ColumnRange> dml_plan_range_in_column_type(ColumnRange range, const types::ColumnDef& column) {
    if (range.constant.is_null()) {
        range.constant = types::ScalarValue::null(column.data_type);
        return range;
    }
    std::optional<types::ScalarValue> v = constant_in_column_type(range.constant, column);
    if (!v) return std::nullopt;
    range.constant = std::move(*v);
    return range;
}

void dml_plan_collect_columns(const parser::Expr& e, std::span<const types::ColumnDef> schema,
                              std::vector<std::uint64_t>& out) {
    const auto add = [&](std::string_view name) {
        if (const auto p = types::Schema::column_index(schema, name)) out.push_back(*p);
    };
    if (const auto* c = e.as_if<parser::Expr::Column>()) return add(c->name);
    if (const auto* q = e.as_if<parser::Expr::QualifiedColumn>()) return add(q->column);
    // A window call reads its partition and order columns; its arguments are not the row's.
    if (const auto* w = e.as_if<parser::Expr::WindowFunction>()) {
        for (const parser::Expr& p : w->partition_by) dml_plan_collect_columns(p, schema, out);
        for (const parser::OrderByItem& o : w->order_by) dml_plan_collect_columns(o.expr, schema, out);
        return;
    }
    e.for_each_child([&](const parser::Expr& child) { dml_plan_collect_columns(child, schema, out); });
}

// Whether every row of a segment lacking the range's column, all holding `value`, fails the range.
bool dml_plan_default_fails(const types::ScalarValue& value, const ColumnRange& range) {
    if (value.is_null()) return true;
    if (range.constant.is_null()) return range.op != kRangeEq;
    const std::weak_ordering o = types::compare_scalars(value, range.constant, types::nulls_last);
    switch (range.op) {
        case kRangeEq: return o != std::weak_ordering::equivalent;
        case kRangeLt: return o != std::weak_ordering::less;
        case kRangeLe: return o == std::weak_ordering::greater;
        case kRangeGt: return o != std::weak_ordering::greater;
        case kRangeGe: return o == std::weak_ordering::less;
        default: return false;
    }
}

}  // namespace

DmlPlan plan_dml(engine::EngineServices& engine, std::string_view database, std::string_view table,
                 const parser::Expr* where, std::optional<std::string_view> alias) {
    DmlPlan plan;
    {
        const engine::Catalogs& catalogs = *engine.catalogs();
        std::shared_lock read(catalogs.lock);
        auto db = catalogs.map.find(std::string(database));
        if (db == catalogs.map.end()) throw DbError::sql(fmt::format("database '{}' does not exist", database));
        plan.meta = db->second.get_table_entry(table);
    }
    if (!plan.meta) throw DbError::sql(fmt::format("table '{}.{}' does not exist", database, table));
    const schema::TableMeta& meta = *plan.meta;
    plan.schema = meta.columns;

    if (where != nullptr) {
        // No catalog lock is held while the subqueries run.
        parser::Expr predicate = *where;
        query::select_exec::materialize_subqueries(engine, database, predicate, 0);
        planner::FromBindings bindings;
        const planner::ColumnRange all{0, plan.schema.size()};
        bindings.emplace(std::string(table), all);
        if (alias) bindings.insert_or_assign(std::string(*alias), all);
        const types::Schema input{plan.schema};
        // Binding is the check: an unknown column or function fails here, before any lock is taken.
        (void)planner::plan_expr(predicate, input, bindings);
        plan.predicate_columns = collect_predicate_columns(predicate, plan.schema);

        std::vector<ColumnRange> collected;
        helpers::scan_predicates::collect_conjuncts(predicate, plan.schema, collected);
        std::vector<ColumnRange> ranges;
        for (ColumnRange& r : collected) {
            if (r.column >= plan.schema.size()) continue;
            const types::ColumnDef& column = plan.schema[r.column];
            if (auto usable = dml_plan_range_in_column_type(std::move(r), column)) ranges.push_back(std::move(*usable));
        }
        if (!ranges.empty()) plan.column_ranges = std::move(ranges);
        plan.bound_predicate = std::make_shared<const eval::BoundPredicate>(predicate, plan.schema);
        plan.bound_predicate->check();
        plan.predicate = std::move(predicate);
    }

    plan.partitioned = meta.partition_type != schema::PartitionType::None;
    plan.partition_type = meta.partition_type;
    plan.fixed_partition = partition_key_from_where(plan.predicate ? &*plan.predicate : nullptr, plan.schema, meta);
    if (!meta.cluster_key.empty()) plan.cluster_key = meta.cluster_key.front();
    plan.unique_indexes.reserve(meta.unique_indexes.size());
    for (const schema::UniqueIndexMeta& u : meta.unique_indexes) plan.unique_indexes.push_back({u.name, u.columns});
    plan.compression_level = meta.compression_level;
    return plan;
}

std::vector<std::uint64_t> collect_predicate_columns(const parser::Expr& predicate,
                                                     std::span<const types::ColumnDef> schema) {
    std::vector<std::uint64_t> out;
    dml_plan_collect_columns(predicate, schema, out);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::optional<std::vector<std::string>> partitions_to_lock(const DmlPlan& plan) {
    if (!plan.fixed_partition || plan.fixed_partition->empty()) return std::nullopt;
    return std::vector<std::string>{*plan.fixed_partition};
}

// The zone maps hold values of the column's type (a DECIMAL's scaled integers, a DATE's day numbers), so a
// bound met with the literal as written would skip segments whose rows the predicate selects; a rounded
// constant would too, and so would an integer that a TIMESTAMP column reads as epoch seconds while the row
// test meets it as the stored number.
std::optional<types::ScalarValue> constant_in_column_type(const types::ScalarValue& given,
                                                          const types::ColumnDef& column) {
    const DataType target = column.data_type;
    if (given.is_null()) return std::nullopt;
    const std::int32_t scale = static_cast<std::int32_t>(column.scale);
    types::ScalarValue v;
    try {
        const parser::Expr literal{parser::Expr::Literal{given}};
        v = helpers::scalar_utils::eval_constant_for_column(literal, target, static_cast<std::uint32_t>(column.scale), 0);
    } catch (const DbError&) {
        return std::nullopt;
    }
    if (v.is_null() || v.data_type() != target) return std::nullopt;
    bool exact = false;
    if (target == DataType::Decimal) {
        // A DECIMAL constant's own scale is not known here; a number must land on the column's scale.
        const std::optional<eval::DecimalConstant> c = eval::decimal_constant(given, scale);
        exact = c && c->exact && c->floor == static_cast<__int128>(v.as_i64());
    } else if (given.data_type() == target) {
        exact = true;
    } else if (given.data_type() == DataType::VarChar && (target == DataType::Date || target == DataType::Timestamp)) {
        // As the row test reads the text; a DATE only from a text naming a day's first instant.
        const std::optional<types::ScalarValue> read = eval::text_as_temporal(given, target);
        exact = read && *read == v;
        if (exact && target == DataType::Date) {
            const std::optional<std::int64_t> micros = functions::date::parse_datetime_text(given.as_string(), 0);
            exact = micros && *micros == static_cast<std::int64_t>(v.as_i64()) * functions::date::kMicrosPerDay;
        }
    } else if (dml_plan_numeric(given.data_type()) && types::row_has_number(target)) {
        // A temporal row meets a number by its stored integer.
        const std::optional<std::weak_ordering> o = types::compare_with_constant(v, given);
        exact = o && *o == std::weak_ordering::equivalent;
    }
    if (!exact) return std::nullopt;
    return v;
}

std::optional<std::string> partition_key_from_where(const parser::Expr* where,
                                                    std::span<const types::ColumnDef> columns,
                                                    const schema::TableMeta& meta) {
    if (where == nullptr || meta.partition_key.empty()) return std::nullopt;
    std::optional<std::size_t> position;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (columns[i].name.size() == meta.partition_key.size() &&
            common::ascii_iequals(columns[i].name, meta.partition_key)) {
            position = i;
            break;
        }
    }
    if (!position) return std::nullopt;
    const types::ColumnDef& column = columns[*position];
    const std::optional<parser::Expr::Literal> literal = dml_delete::equality_literal_for_column(*where, column.name);
    if (!literal) return std::nullopt;
    const std::optional<types::ScalarValue> value = constant_in_column_type(literal->value, column);
    if (!value) return std::nullopt;
    return storage::table_write::partition_key_for_value(meta, *value);
}

bool segment_may_match(const storage::table_write::SegmentRows& segment,
                       std::span<const types::ColumnDef> columns,
                       std::span<const ColumnRange> ranges) {
    if (ranges.empty()) return true;
    std::vector<ColumnRange> kept;
    kept.reserve(ranges.size());
    for (const ColumnRange& r : ranges) {
        if (r.column >= columns.size()) return true;
        const std::uint64_t one[] = {r.column};
        if (segment.holds_columns(columns, one)) {
            kept.push_back(r);
            continue;
        }
        // Written before the column was added: every row reads as the same value.
        if (dml_plan_default_fails(storage::segment::reader::missing_column_default(columns[r.column]), r)) return false;
    }
    if (kept.empty()) return true;
    try {
        return segment.zones_may_match(segment.resolve(columns, kept));
    } catch (const DbError&) {
        // A footer entry that does not read decides nothing: the rows are read, and that read reports it.
        return true;
    }
}

void refuse_if_layout_changed(engine::EngineServices& engine, std::string_view database,
                              std::string_view table, const DmlPlan& plan, std::string_view statement) {
    if (const auto now = engine.table_meta(database, table);
        !now || now->columns != plan.meta->columns || now->unique_indexes != plan.meta->unique_indexes) {
        throw DbError::resource_busy(fmt::format(
            "table '{}.{}' changed while the {} waited for its locks; retry the statement", database, table, statement));
    }
}

}  // namespace korvel::sql::execution::txn_dml
