// Decorrelated plans run through the in-memory evaluator over o, t and the generated inputs: the rows
// each correlated WHERE keeps, as the subquery evaluated per outer row would have kept them. No registry
// reaches the evaluator, so a conjunct left correlated fails the run with the no-registry error.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decorrelate_test_util.h"
#include "sql/execution/subquery_runtime/materialized.h"
#include "storage/storage_context_util.h"

namespace korvel::sql::optimizer::decorrelate::evaluate_test {
namespace {

using namespace decorrelate::testing;
using optimizer::testing::and_;
using optimizer::testing::col;
using optimizer::testing::filter;
using optimizer::testing::gt;
using optimizer::testing::not_;
using optimizer::testing::project;

class DecorrelateEvaluate : public ::testing::Test {
protected:
    // The ids of the o rows the predicate keeps, after decorrelation.
    std::vector<std::string> kept_ids(PlanExpr predicate) {
        Decorrelated d =
            decorrelate_plan(project({col(kId)}, filter(std::move(predicate), outer_scan())), &world_.source());
        execution::subquery_runtime::MaterializedInputs inputs = d.inputs;
        inputs["o"] = {outer_batch()};
        execution::operators::OperatorPtr root =
            execution::subquery_runtime::execute_materialized(std::move(d.plan), inputs, nullptr, storage_);
        return execution::testing::batch_texts(execution::testing::drain_batches(*root));
    }

    DecorrelateWorld world_;
    storage::segment::StorageContextPtr storage_ = storage::segment::make_test_context();
};

using Ids = std::vector<std::string>;

TEST_F(DecorrelateEvaluate, DecorrelatedConjunctsKeepThePerRowAnswer) {
    struct Case {
        const char* name;
        SubquerySpec spec;
        bool negate_outside = false;
        Ids ids;
    };
    const std::uint64_t id = world_.register_t();
    const Case cases[] = {
        {"exists", {id, exists_kind(), "SELECT 1 FROM t", "t.cust = ?"}, false, {"1", "2", "3"}},
        {"not exists", {id, exists_kind(true), "SELECT 1 FROM t", "t.cust = ?"}, false, {"4"}},
        {"not over exists", {id, exists_kind(), "SELECT 1 FROM t", "t.cust = ?"}, true, {"4"}},
        {"not exists beside a local condition",
         {id, exists_kind(true), "SELECT 1 FROM t WHERE t.tag = 'z'", "t.cust = ?"}, false, {"1", "2", "4"}},
        {"exists over an inequality", {id, exists_kind(), "SELECT 1 FROM t", "t.cust = ? AND t.amount > ?",
                                       {{0, kCust}, {1, kAmount}}}, false, {"1"}},
        {"exists with having", {id, exists_kind(), "SELECT 1 FROM t HAVING count(*) > 1", "t.cust = ?"}, false,
         {"1", "2"}},
        {"in over a column", {id, in_kind(), "SELECT t.amount FROM t", "t.cust = ?", {{0, kCust}}, col(kAmount)},
         false, {"1", "2"}},
        {"in over an aggregate",
         {id, in_kind(), "SELECT max(t.amount) FROM t", "t.cust = ?", {{0, kCust}}, col(kAmount)}, false, {"2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlanExpr conjunct = correlated(c.spec);
        if (c.negate_outside) conjunct = not_(std::move(conjunct));
        EXPECT_EQ(kept_ids(std::move(conjunct)), c.ids);
    }
}

TEST_F(DecorrelateEvaluate, AScalarAggregateReadsNullOrZeroWhereNoGroupMatches) {
    const std::uint64_t id = world_.register_t();
    // cust 1 averages 20 and cust 2 1; cust 3 has no row, so its average is NULL and id 4 fails.
    EXPECT_EQ(kept_ids(gt(col(kAmount), correlated({id, scalar_kind(), "SELECT avg(t.amount) FROM t", "t.cust = ?"}))),
              (Ids{"2", "3"}));
    // id 4 counts 0 rows and 7 > 0.
    EXPECT_EQ(kept_ids(gt(col(kAmount), correlated({id, scalar_kind(), "SELECT count(*) FROM t", "t.cust = ?"}))),
              (Ids{"1", "2", "3", "4"}));
    // Beside a semi join: above the average among the customers that have rows.
    const std::uint64_t second = world_.register_t();
    EXPECT_EQ(kept_ids(and_(correlated({id, exists_kind(), "SELECT 1 FROM t", "t.cust = ?"}),
                            gt(col(kAmount), correlated({second, scalar_kind(), "SELECT min(t.amount) FROM t",
                                                         "t.cust = ?"})))),
              (Ids{"2", "3"}));
}

}  // namespace
}  // namespace korvel::sql::optimizer::decorrelate::evaluate_test
