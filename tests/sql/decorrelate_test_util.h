#pragma once
// The decorrelation tests' world: an outer table o (id, cust, amount), a subquery table t (cust, amount,
// tag) whose snapshots the tests register themselves, and correlated subqueries written as the planner
// leaves them: a local SELECT, correlated conjuncts with parameter markers, and the markers' outer columns.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "batch_text_test_util.h"
#include "optimizer_test_util.h"
#include "parser_test_util.h"
#include "sql/execution/base/subquery_registry.h"
#include "sql/optimizer/decorrelate/decorrelate.h"
#include "sql/execution/query/correlated/decorrelation_source.h"
#include "sql/planner/subquery_planner.h"
#include "sql/optimizer/optimizer.h"
#include "sql/parser/statement.h"
#include "sql/planner/select.h"

namespace korvel::sql::optimizer::decorrelate::testing {

using planner::CorrelatedKind;
using planner::CorrelatedSubqueryPlan;
using planner::LogicalPlan;
using planner::PlanExpr;
using types::DataType;
using types::ScalarValue;

// o's columns: the outer input of every Filter.
inline constexpr std::uint64_t kId = 0;
inline constexpr std::uint64_t kCust = 1;
inline constexpr std::uint64_t kAmount = 2;
inline constexpr std::uint64_t kOuterWidth = 3;

inline types::Schema outer_schema() { return optimizer::testing::schema_of({{"id"}, {"cust"}, {"amount"}}); }
inline types::Schema t_schema() {
    return optimizer::testing::schema_of({{"cust"}, {"amount"}, {"tag", DataType::VarChar}});
}
inline LogicalPlan outer_scan() { return optimizer::testing::scan("o", {{"id"}, {"cust"}, {"amount"}}); }

// o = (1,1,10), (2,1,30), (3,2,5), (4,3,7); t = (1,10,'x'), (1,30,'y'), (2,1,'z').
inline std::shared_ptr<types::RecordBatch> outer_batch() {
    return execution::testing::int64_batch(outer_schema(), {{1, 2, 3, 4}, {1, 1, 2, 3}, {10, 30, 5, 7}});
}
inline std::shared_ptr<types::RecordBatch> t_batch() {
    auto i = [](std::int64_t v) { return ScalarValue::int64(v); };
    auto s = [](std::string v) { return ScalarValue::varchar(std::move(v)); };
    return execution::testing::batch_of_columns(t_schema(),
                                                {{i(1), i(1), i(2)}, {i(10), i(30), i(1)}, {s("x"), s("y"), s("z")}});
}

// The conjuncts of a WHERE text, split at its top-level ANDs; markers are numbered across the whole text.
inline std::vector<parser::Expr> conjuncts_of(std::string_view text) {
    if (text.empty()) return {};
    return planner::split_conjuncts(parser::testing::expr_of(text));
}

struct SubquerySpec {
    std::uint64_t id = 1;
    CorrelatedKind kind;
    std::string_view select;       // the local SELECT
    std::string_view correlation;  // the correlated conjuncts, markers for outer columns
    std::vector<std::pair<std::uint64_t, std::uint64_t>> params{{0, kCust}};
    std::optional<PlanExpr> lhs;
};

inline CorrelatedKind exists_kind(bool negated = false) { return CorrelatedKind{CorrelatedKind::Exists{negated}}; }
inline CorrelatedKind in_kind(bool negated = false) { return CorrelatedKind{CorrelatedKind::In{negated}}; }
inline CorrelatedKind scalar_kind() { return CorrelatedKind{CorrelatedKind::Scalar{}}; }

inline PlanExpr correlated(const SubquerySpec& spec) {
    CorrelatedSubqueryPlan c;
    c.id = spec.id;
    c.kind = spec.kind;
    c.stmt = parser::make_box<parser::Statement>(parser::testing::statement_of(spec.select));
    c.conjuncts = conjuncts_of(spec.correlation);
    c.params = spec.params;
    if (spec.lhs) c.lhs = planner::box_expr(*spec.lhs);
    c.result_type = std::holds_alternative<CorrelatedKind::Scalar>(spec.kind.value) ? DataType::Int64 : DataType::Bool;
    return PlanExpr::CorrelatedSubquery{planner::make_box<CorrelatedSubqueryPlan>(std::move(c))};
}

// A registry holding snapshots of t, the fixture of every decorrelation test.
class DecorrelateWorld {
public:
    DecorrelateWorld() : registry_(execution::subquery_runtime::SubqueryRegistry::create()), source_(registry_) {}

    // The next snapshot of t; with `with_batches` false its batches are missing.
    std::uint64_t register_t(bool with_batches = true) {
        execution::subquery_runtime::SubquerySnapshot snap;
        snap.schemas.insert_or_assign("t", t_schema());
        if (with_batches) snap.batches["t"] = {t_rows_};
        const std::lock_guard<std::mutex> lock(registry_->mutex);
        return execution::subquery_runtime::register_snapshot(*registry_, std::move(snap));
    }

    // The subquery SELECT as the rewrite should plan it: over t's schema, optimised, reading __corr_{id}__t.
    LogicalPlan expected_right(std::string_view sql, std::uint64_t id) const {
        planner::TableSchemaMap schemas{{"t", t_schema()}};
        LogicalPlan p = optimizer::optimize(
            planner::plan_select(parser::testing::statement_of(sql), planner::PlanContext{&schemas}));
        DecorrelateContext scratch{nullptr, {}};
        return rename_correlated_scans(std::move(p), id, scratch);
    }

    const std::shared_ptr<execution::subquery_runtime::SubqueryRegistry>& registry() const { return registry_; }
    // Decorrelation's reads over the registry.
    const DecorrelationSource& source() const { return source_; }
    const std::shared_ptr<types::RecordBatch>& t_rows() const { return t_rows_; }

private:
    std::shared_ptr<execution::subquery_runtime::SubqueryRegistry> registry_;
    execution::query::correlated::RegistryDecorrelationSource source_;
    std::shared_ptr<types::RecordBatch> t_rows_ = t_batch();
};

}  // namespace korvel::sql::optimizer::decorrelate::testing
