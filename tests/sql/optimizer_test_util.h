/*
 * Lets a test write a plan as one nested call, with the root outermost and the scan innermost.
 * Column specs become a schema, expression helpers produce the predicates and conditions, and the
 * node helpers wrap an input plan in a further node. Arguments are taken by value and moved into
 * the new node, so a test that needs an expression twice passes a named copy. `node` opens the
 * resulting plan again for inspection, and `TableContext` supplies the table metadata.
 */
#pragma once
// Plan builders of the optimizer tests: small scans, expressions and nodes written inline.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/execution/query/select_exec/exec_context.h"
#include "sql/optimizer/cardinality.h"
#include "sql/optimizer/optimizer.h"
#include "sql/planner/plan.h"
#include "types/column_def.h"

namespace korvel::sql::optimizer::testing {

using planner::BinaryOperator;
using planner::JoinType;
using planner::LogicalPlan;
using planner::PlanExpr;
using planner::ScanPlan;
using planner::SortKey;
using types::DataType;
using types::ScalarValue;

// The tables the estimates read, and an execution context over them for as long as this lives.
struct TableContext : StatisticsSource {
    planner::TableMetaMap tables;
    // An unknown name gives null. The pointer leads into `tables`, so it must not be used after
    // the entry or this object is gone.
    const storage::catalog::schema::TableMeta* table_meta(std::string_view name) const override {
        const auto it = tables.find(std::string(name));
        return it == tables.end() ? nullptr : &it->second;
    }
    // The context keeps a bare pointer to `tables`. Converting a temporary would leave that
    // pointer dangling once the statement ends.
    operator execution::query::select_exec::ExecContext() const {
        execution::query::select_exec::ExecContext c;
        c.tables = &tables;
        return c;
    }
};

// The defaults let {"a"} alone stand for an INT64 column of scale 0.
struct ColSpec {
    std::string name;
    DataType type = DataType::Int64;
    std::int32_t scale = 0;
};

// The order of the specs fixes the positions that `col` refers to.
inline types::Schema schema_of(std::initializer_list<ColSpec> cols) {
    types::Schema s;
    for (const auto& c : cols) {
        types::ColumnDef d;
        d.name = c.name;
        d.data_type = c.type;
        d.scale = c.scale;
        s.columns.push_back(std::move(d));
    }
    return s;
}

inline LogicalPlan scan(std::string table, std::initializer_list<ColSpec> cols) {
    ScanPlan s;
    s.table_name = std::move(table);
    s.schema = schema_of(cols);
    return s;
}

// A scan of (a, b, c) INT64.
inline LogicalPlan scan_abc(std::string table = "t") { return scan(std::move(table), {{"a"}, {"b"}, {"c"}}); }

// The position is not checked against a schema, which lets a test build a reference past the last
// column.
inline PlanExpr col(std::uint64_t i) { return PlanExpr::column(i); }
inline PlanExpr lit(std::int64_t v) { return PlanExpr::literal(ScalarValue::int64(v)); }
inline PlanExpr litf(double v) { return PlanExpr::literal(ScalarValue::float64(v)); }
inline PlanExpr litb(bool v) { return PlanExpr::literal(ScalarValue::boolean(v)); }
inline PlanExpr lits(std::string v) { return PlanExpr::literal(ScalarValue::varchar(std::move(v))); }
// A NULL literal carries a type, hence one helper for each type needed.
inline PlanExpr null_int() { return PlanExpr::literal(ScalarValue::null(DataType::Int64)); }
inline PlanExpr null_bool() { return PlanExpr::literal(ScalarValue::null(DataType::Bool)); }
// Operands stay in the order given, so a literal on the left reaches the code under test that way.
inline PlanExpr bin(PlanExpr l, BinaryOperator op, PlanExpr r) { return PlanExpr::binary(std::move(l), op, std::move(r)); }
inline PlanExpr eq(PlanExpr l, PlanExpr r) { return bin(std::move(l), BinaryOperator::Eq, std::move(r)); }
inline PlanExpr gt(PlanExpr l, PlanExpr r) { return bin(std::move(l), BinaryOperator::Gt, std::move(r)); }
inline PlanExpr and_(PlanExpr l, PlanExpr r) { return bin(std::move(l), BinaryOperator::And, std::move(r)); }
inline PlanExpr not_(PlanExpr e) { return PlanExpr::Not{planner::box_expr(std::move(e))}; }

// A correlated subquery leaf reading outer column `outer`.
inline PlanExpr correlated_ref(std::uint64_t outer) {
    planner::CorrelatedSubqueryPlan c;
    // The id is the same on every call, so two of these in one plan share it.
    c.id = 1;
    c.kind.value = planner::CorrelatedKind::Exists{};
    c.params.push_back({0, outer});
    return PlanExpr::CorrelatedSubquery{planner::make_box<planner::CorrelatedSubqueryPlan>(std::move(c))};
}

inline LogicalPlan filter(PlanExpr pred, LogicalPlan in) {
    return planner::FilterPlan{std::move(pred), planner::box_plan(std::move(in))};
}
inline LogicalPlan project(std::vector<PlanExpr> exprs, LogicalPlan in) {
    // Made before `exprs` is moved from, while its size is still known; each expression gets an
    // empty alias.
    std::vector<std::optional<std::string>> aliases(exprs.size());
    return planner::ProjectPlan{std::move(exprs), std::move(aliases), planner::box_plan(std::move(in))};
}
inline LogicalPlan sort(std::vector<SortKey> keys, LogicalPlan in) {
    return planner::SortPlan{std::move(keys), planner::box_plan(std::move(in))};
}
// Count comes before offset. Both have the same type, so swapping them still compiles.
inline LogicalPlan limit(std::uint64_t n, std::uint64_t off, LogicalPlan in) {
    return planner::LimitPlan{n, off, planner::box_plan(std::move(in))};
}
inline LogicalPlan topn(std::vector<SortKey> keys, std::uint64_t n, std::uint64_t off, LogicalPlan in) {
    return planner::TopNPlan{std::move(keys), n, off, planner::box_plan(std::move(in))};
}
inline LogicalPlan join(LogicalPlan l, LogicalPlan r, JoinType t, PlanExpr cond) {
    return planner::make_join(std::move(l), std::move(r), t, std::move(cond));
}

// Checked access to a node of the expected kind.
template <class T>
T& node(LogicalPlan& p) {
    T* n = p.as_if<T>();
    // Throwing stops the test at the wrong node kind instead of dereferencing null. The returned
    // reference points into `p`, so the plan must outlive it.
    if (!n) throw std::logic_error("unexpected plan node");
    return *n;
}

}  // namespace korvel::sql::optimizer::testing
