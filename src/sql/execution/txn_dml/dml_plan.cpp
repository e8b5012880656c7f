#include "sql/execution/txn_dml/dml_plan.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/error.h"
#include "sql/execution/dml_delete/conjuncts.h"
#include "sql/execution/engine/engine.h"
#include "sql/execution/helpers/constant_expr.h"
#include "sql/execution/helpers/scan_predicates.h"
#include "sql/planner/expr.h"
#include "sql/planner/expr_info.h"
#include "storage/partition/partition_function.h"
#include "storage/segment/reader.h"
#include "storage/segment/stats.h"

namespace korvel::sql::execution::txn_dml {

namespace schema = storage::catalog::schema;
using types::DataType;

namespace {

bool dml_plan_numeric(DataType t) { return types::is_integer(t) || types::is_float(t); }

// A range constant the zone maps compare the way the predicate will: one of the column's own type, a number
// against a number column, or text that converts exactly (a date, a timestamp). Anything else would let a
// zone test disagree with the row test, so the range is left out; it only ever prunes.
std::optional<ColumnRange> dml_plan_usable_range(ColumnRange range, const types::ColumnDef& column) {
    const DataType target = column.data_type;
    if (range.constant.is_null()) return range;
    const DataType given = range.constant.data_type();
    if (given == target || (dml_plan_numeric(given) && dml_plan_numeric(target))) return range;
    if (given != DataType::VarChar) return std::nullopt;
    try {
        parser::Expr literal{parser::Expr::Literal{range.constant}};
        types::ScalarValue v =
            helpers::scalar_utils::eval_constant_for_column(literal, target, static_cast<std::uint32_t>(column.scale), 0);
        if (v.is_null() || v.data_type() != target) return std::nullopt;
        range.constant = std::move(v);
        return range;
    } catch (const DbError&) {
        return std::nullopt;
    }
}

}  // namespace

DmlPlan plan_dml(const engine::Engine& engine, std::string_view database, std::string_view table,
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
        planner::FromBindings bindings;
        const planner::ColumnRange all{0, plan.schema.size()};
        bindings.emplace(std::string(table), all);
        if (alias) bindings.insert_or_assign(std::string(*alias), all);
        const types::Schema input{plan.schema};
        // Binding is the check: an unknown column or function fails here, before any lock is taken.
        const planner::PlanExpr bound = planner::plan_expr(*where, input, bindings);
        std::vector<std::uint64_t> refs;
        planner::collect_column_refs(bound, refs);
        std::sort(refs.begin(), refs.end());
        refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
        plan.predicate_columns = std::move(refs);
        plan.predicate = *where;

        std::vector<ColumnRange> collected;
        helpers::scan_predicates::collect_conjuncts(*where, plan.schema, collected);
        std::vector<ColumnRange> ranges;
        for (ColumnRange& r : collected) {
            if (r.column >= plan.schema.size()) continue;
            if (auto usable = dml_plan_usable_range(std::move(r), plan.schema[r.column])) {
                ranges.push_back(std::move(*usable));
            }
        }
        if (!ranges.empty()) plan.column_ranges = std::move(ranges);
    }

    plan.partitioned = meta.partition_type != schema::PartitionType::None;
    plan.partition_type = meta.partition_type;
    plan.fixed_partition = partition_key_from_where(where, plan.schema, meta);
    if (!meta.cluster_key.empty()) plan.cluster_key = meta.cluster_key.front();
    plan.unique_indexes.reserve(meta.unique_indexes.size());
    for (const schema::UniqueIndexMeta& u : meta.unique_indexes) plan.unique_indexes.push_back({u.name, u.columns});
    plan.compression_level = meta.compression_level;
    return plan;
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
    types::ScalarValue value;
    try {
        const parser::Expr expr{*literal};
        value = helpers::scalar_utils::eval_constant_for_column(expr, column.data_type,
                                                                static_cast<std::uint32_t>(column.scale), 0);
    } catch (const DbError&) {
        return std::nullopt;
    }
    if (value.is_null()) return std::nullopt;
    const std::optional<storage::partition_function::PartitionFunction> f =
        storage::partition_function::from_table(meta.partition_type, meta.partition_param);
    if (!f) return std::nullopt;
    return storage::partition_function::partition_key_for_value(*f, value);
}

bool segment_may_match(const storage::segment::SegmentReader& reader, std::span<const types::ColumnDef> columns,
                       std::span<const ColumnRange> ranges) {
    if (ranges.empty()) return true;
    std::vector<std::uint64_t> range_columns;
    range_columns.reserve(ranges.size());
    for (const ColumnRange& r : ranges) range_columns.push_back(r.column);
    if (storage::segment::SegmentReader::lacks_catalog_columns(columns, reader.columns(), range_columns)) return true;
    std::vector<ColumnRange> resolved;
    try {
        resolved = reader.resolve_columns(columns, ranges);
    } catch (const DbError&) {
        return true;
    }
    // The segment-wide zones bound every row group's, so a range they rule out rules out every group.
    const std::vector<storage::segment::ColumnStats>& stats = reader.segment_stats();
    for (const ColumnRange& r : resolved) {
        if (r.column >= stats.size()) continue;
        if (storage::segment::segment_stats::zone_match(stats[r.column], r.op, r.constant) ==
            storage::segment::RangeMatch::NoMatch) {
            return false;
        }
    }
    return true;
}

}  // namespace korvel::sql::execution::txn_dml
