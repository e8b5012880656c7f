// The correlated runtime: one run per distinct set of outer values, SQL's NULL rules for IN, and the
// failures of a plan that cannot be evaluated where it is.

#include "sql/execution/base/subquery_registry.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "correlated_test_util.h"
#include "filter_test_util.h"
#include "parser_test_util.h"
#include "sql/planner/params.h"
#include "storage/storage_context_util.h"

namespace korvel::sql::execution::subquery_runtime {
namespace {

using namespace execution::testing;
using planner::CorrelatedKind;
using planner::PlanExpr;
using Values = std::vector<ScalarValue>;

// Third outcome of IN and NOT IN beside true and false: the answer is unknown.
const ScalarValue kNullBool = ScalarValue::null(DataType::Bool);

// Gives the displayed text of a DbError, or "ok" when nothing was thrown, so a failure that does
// not happen shows up as a text mismatch. Other exception types pass through to the test
// framework.
std::string rt_error(const std::function<void()>& f) {
    try {
        f();
        return "ok";
    } catch (const DbError& e) {
        return e.display();
    }
}

// s (k, v): (1, 10), (2, 20), (4, NULL), (4, 5), (5, 1), (5, 2), (5, 3).
class CorrelatedRuntime : public ::testing::Test {
  protected:
    // Each test gets a new registry with one snapshot, so the cache counts below include only the
    // runs of that test.
    void SetUp() override {
        registry_ = SubqueryRegistry::create(storage::segment::make_test_context());
        id_ = ct_register_table(*registry_, "s",
                                sc_batch({sc_def("k", DataType::Int64), sc_def("v", DataType::Int64)},
                                         {sc_int64s({1, 2, 4, 4, 5, 5, 5}),
                                          sc_int64s({10, 20, std::nullopt, 5, 1, 2, 3})}));
    }
    // One outer column x.
    static RecordBatch rt_outer(const std::vector<std::optional<std::int64_t>>& x) {
        return sc_batch({sc_def("x", DataType::Int64)}, {sc_int64s(x)});
    }
    // The expression must be a correlated subquery, since the pointer from as_if is dereferenced
    // unchecked. The result holds one value for each row of the batch.
    Values eval(const PlanExpr& e, const RecordBatch& batch) {
        return eval_correlated(*e.as_if<PlanExpr::CorrelatedSubquery>()->subquery, batch, registry_.get());
    }
    // Counts the entries kept for the fixture's snapshot. The registry's mutex is held while its
    // map is read, as it is when a snapshot is registered.
    std::size_t cached() {
        std::lock_guard lock(registry_->mutex);
        return registry_->snapshots.at(id_).cache.size();
    }
    // x [NOT] IN (SELECT v FROM s WHERE k = y) over outer (x, y).
    PlanExpr in_subquery(bool negated) const {
        // The marker reads outer column 1, which is y. The left side x is column 0 and is set
        // afterwards, because ct_subquery fills in only the subquery and its parameters.
        PlanExpr e = ct_subquery(id_, {CorrelatedKind::In{negated}}, "SELECT v FROM s WHERE k = ?", {1},
                                 DataType::Bool);
        e.as_if<PlanExpr::CorrelatedSubquery>()->subquery->lhs = planner::box_expr(PlanExpr::column(0));
        return e;
    }

    std::shared_ptr<SubqueryRegistry> registry_;
    std::uint64_t id_ = 0;
};

TEST_F(CorrelatedRuntime, RepeatedOuterValuesAreAnsweredFromTheCache) {
    // Three outer rows hold two distinct values, so x = 1 is answered twice from one entry and the
    // cache ends with two.
    const PlanExpr scalar = ct_subquery(id_, {CorrelatedKind::Scalar{}}, "SELECT v FROM s WHERE k = ?", {0});
    EXPECT_EQ(eval(scalar, rt_outer({1, 1, 2})), (Values{ScalarValue::int64(10), ScalarValue::int64(10),
                                                        ScalarValue::int64(20)}));
    EXPECT_EQ(cached(), 2u);
    // No row: the NULL of the subquery's type.
    const PlanExpr typed =
        ct_subquery(id_, {CorrelatedKind::Scalar{}}, "SELECT v FROM s WHERE k = ?", {0}, DataType::VarChar);
    // No row of s has k = 9. The column v is INT64, so a VARCHAR NULL shows that the type comes
    // from the plan's result_type.
    EXPECT_EQ(eval(typed, rt_outer({9})), (Values{ScalarValue::null(DataType::VarChar)}));
}

TEST_F(CorrelatedRuntime, NullOuterValuesShareOneEntryAndBindNullLiterals) {
    // With NULL bound, the condition holds for all 7 rows of s; with 1 bound it holds for none.
    // The two NULL rows are equal as cache keys although NULL = NULL is not true in SQL, which
    // leaves two entries.
    const PlanExpr count =
        ct_subquery(id_, {CorrelatedKind::Scalar{}}, "SELECT count(*) FROM s WHERE ? IS NULL", {0});
    EXPECT_EQ(eval(count, rt_outer({std::nullopt, 1, std::nullopt})),
              (Values{ScalarValue::int64(7), ScalarValue::int64(0), ScalarValue::int64(7)}));
    EXPECT_EQ(cached(), 2u);
    // A position past the batch's columns binds the INT64 NULL.
    EXPECT_EQ(param_values({{0, 5}, {1, 0}}, rt_outer({3}), 0),
              (Values{ScalarValue::null(DataType::Int64), ScalarValue::int64(3)}));
}

TEST_F(CorrelatedRuntime, InAndNotInFollowTheNullRules) {
    // Rows (x, y): the list of y = 1 is {10}, of y = 4 {NULL, 5}, of y = 9 empty.
    const RecordBatch outer = sc_batch({sc_def("x", DataType::Int64), sc_def("y", DataType::Int64)},
                                       {sc_int64s({std::nullopt, std::nullopt, 10, 7, 5, 7}),
                                        sc_int64s({1, 9, 1, 4, 4, 9})});
    const ScalarValue t = ScalarValue::boolean(true), f = ScalarValue::boolean(false);
    // From the third row on: 10 is in {10}, so true; 7 against {NULL, 5} has no match but might
    // equal the NULL, so unknown; 5 matches despite the NULL, so true; 7 against the empty list is
    // false. NOT IN swaps true and false and leaves NULL alone.
    EXPECT_EQ(eval(in_subquery(false), outer), (Values{kNullBool, kNullBool, t, kNullBool, t, f}));
    EXPECT_EQ(eval(in_subquery(true), outer), (Values{kNullBool, kNullBool, f, kNullBool, f, t}));

    // The flag negates, making this NOT EXISTS: k = 1 has a row and gives false, k = 3 has none
    // and gives true.
    const PlanExpr exists = ct_subquery(id_, {CorrelatedKind::Exists{true}}, "SELECT 1 FROM s WHERE k = ?", {0},
                                        DataType::Bool);
    EXPECT_EQ(eval(exists, rt_outer({1, 3})), (Values{f, t}));
}

TEST_F(CorrelatedRuntime, FailuresOfTheRunAndOfTheContext) {
    const PlanExpr scalar = ct_subquery(id_, {CorrelatedKind::Scalar{}}, "SELECT v FROM s WHERE k = ?", {0});
    // The row x = 1 is fine alone, but k = 5 has three rows, and that one failure fails the whole
    // batch. The count in the message is the number of rows found.
    EXPECT_EQ(rt_error([&] { eval(scalar, rt_outer({1, 5})); }),
              "SQL error: scalar subquery returned more than one row (3)");
    const auto& plan = *scalar.as_if<PlanExpr::CorrelatedSubquery>()->subquery;
    // The empty batch must fail as well: the registry is checked even when there is no row to
    // evaluate.
    for (const RecordBatch& batch : {rt_outer({}), rt_outer({1})}) {
        EXPECT_EQ(rt_error([&] { eval_correlated(plan, batch, nullptr); }),
                  "SQL error: correlated subquery cannot be evaluated in this context (no subquery registry); "
                  "correlated subqueries are only supported in SELECT queries");
    }
    // Only one snapshot is registered and its number is not 7. The batch is empty again, so the
    // lookup must come before any row is read.
    const PlanExpr unknown = ct_subquery(7, {CorrelatedKind::Scalar{}}, "SELECT v FROM s WHERE k = ?", {0});
    EXPECT_EQ(rt_error([&] { eval(unknown, rt_outer({})); }),
              "internal error: missing correlated subquery snapshot #7; the query was probably re-planned outside "
              "the execution pass that bound it");
}

TEST(CorrelatedBindParams, MarkersWithAValueBecomeLiteralsEverywhereButInCorrelatedSubqueries) {
    parser::Statement stmt = parser::testing::statement_of(
        "SELECT ? FROM s WHERE k = ? AND v IN (SELECT v FROM u WHERE w = ?) GROUP BY ? HAVING ? ORDER BY ? LIMIT 1");
    const std::vector<ScalarValue> values = {ScalarValue::int64(10), ScalarValue::int64(11), ScalarValue::int64(12),
                                             ScalarValue::int64(13), ScalarValue::int64(14)};
    // Six markers meet five values. They are numbered through the whole statement, including the
    // uncorrelated IN subquery, so 12 lands inside it and the sixth marker stays. The expected
    // text writes it as $6 because the five markers before it are gone there.
    planner::bind_known_params(stmt, values);
    EXPECT_EQ(parser::testing::show(stmt), parser::testing::show(parser::testing::statement_of(
                                               "SELECT 10 FROM s WHERE k = 11 AND v IN (SELECT v FROM u WHERE w = "
                                               "12) GROUP BY 13 HAVING 14 ORDER BY $6 LIMIT 1")));

    // Both markers are parsed alone from the same text, so both have the same number and a value
    // exists for each. Only the place differs: the left one becomes TRUE, the one among the
    // subquery's conjuncts stays a marker.
    parser::Expr correlated = parser::Expr::Correlated{parser::make_box<parser::CorrelatedSubquery>()};
    correlated.as_if<parser::Expr::Correlated>()->subquery->conjuncts.push_back(parser::testing::expr_of("?"));
    parser::Expr e = parser::make_binary(parser::testing::expr_of("?"), parser::BinaryOperator::And, correlated);
    const std::vector<ScalarValue> truth = {ScalarValue::boolean(true)};
    planner::bind_known_params(e, truth);
    EXPECT_EQ(e, parser::make_binary(parser::testing::expr_of("TRUE"), parser::BinaryOperator::And, correlated));
}

}  // namespace
}  // namespace korvel::sql::execution::subquery_runtime
