// The in-memory plan evaluator over registered batches: the operators it makes and what they are told,
// shared batches, the registry handed to filters and projections, and planned queries run end to end.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "batch_text_test_util.h"
#include "common/config/engine_settings.h"
#include "correlated_test_util.h"
#include "optimizer_test_util.h"
#include "parser_test_util.h"
#include "sql/execution/base/subquery_registry.h"
#include "sql/execution/operators/aggregate/aggregate_exec.h"
#include "sql/execution/operators/join.h"
#include "sql/execution/operators/limit.h"
#include "sql/execution/operators/scan.h"
#include "sql/execution/operators/sort.h"
#include "sql/execution/operators/topn.h"
#include "sql/execution/operators/window.h"
#include "sql/execution/subquery_runtime/materialized.h"
#include "sql/optimizer/optimizer.h"
#include "sql/planner/select.h"
#include "storage/storage_context_util.h"

namespace korvel::sql::execution::subquery_runtime::evaluator_test {
namespace {

namespace ops = operators;
namespace config = common::config;
using execution::testing::batch_texts;
using execution::testing::column_names;
using execution::testing::drain_batches;
using execution::testing::int64_batch;
using optimizer::testing::col;
using optimizer::testing::eq;
using optimizer::testing::filter;
using optimizer::testing::gt;
using optimizer::testing::join;
using optimizer::testing::lit;
using optimizer::testing::project;
using optimizer::testing::scan;
using optimizer::testing::scan_abc;
using optimizer::testing::schema_of;
using optimizer::testing::topn;
using planner::AggFunc;
using planner::JoinType;
using planner::LogicalPlan;
using planner::PlanExpr;
using planner::SortKey;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;

// The largest uint64, which stands for "no limit" both as a row limit of a top-N and as a memory
// limit in bytes.
constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};

// Sets the kind and the output name; the other fields of the window function keep their defaults.
planner::WindowFuncPlan me_window_func(planner::WindowFuncKind kind, std::string name) {
    planner::WindowFuncPlan f;
    f.kind = std::move(kind);
    f.output_name = std::move(name);
    return f;
}

LogicalPlan me_window(std::vector<planner::WindowFuncPlan> funcs, LogicalPlan in) {
    return planner::WindowPlan{std::move(funcs), planner::box_plan(std::move(in))};
}

// COUNT(*) with no grouping set, so it answers with one row even when its input has none. The
// tests use that to probe empty inputs and to get an aggregate operator cheaply.
LogicalPlan me_count_star(LogicalPlan in) {
    planner::AggregatePlan a;
    a.aggregates.push_back(planner::AggregateExpr{AggFunc::Count, planner::box_expr(PlanExpr::Wildcard{}), false});
    a.input = planner::box_plan(std::move(in));
    return a;
}

// Registered batches of t(a, b, c) and u(k, z), a schema map to plan SQL against, and a storage context.
class MaterializedEvaluator : public ::testing::Test {
  protected:
    // Planning reads schemas_ and execution reads inputs_, so the two must describe a table alike
    // under the same name. int64_batch takes its values column by column: t holds the rows 3|30|1
    // and 1|10|0, then 2|20|1 and 4|40|1.
    void SetUp() override {
        storage_ = storage::segment::make_test_context();
        schemas_["t"] = schema_of({{"a"}, {"b"}, {"c"}});
        schemas_["u"] = schema_of({{"k"}, {"z"}});
        // t comes in two batches: the scan hands them out in order.
        inputs_["t"] = {int64_batch(schemas_["t"], {{3, 1}, {30, 10}, {1, 0}}),
                        int64_batch(schemas_["t"], {{2, 4}, {20, 40}, {1, 1}})};
        // The rows are 1|100, 3|300, 3|301 and 9|900. Key 3 is there twice and key 9 has no
        // partner in t, so a join on t.a = u.k shows both duplicates and misses.
        inputs_["u"] = {int64_batch(schemas_["u"], {{1, 3, 3, 9}, {100, 300, 301, 900}})};
    }

    // Turns a plan into operators without pulling a row. The plan is consumed, so a test that
    // needs it again copies it or makes it anew. The registry may stay null as long as no
    // expression holds a correlated subquery.
    ops::OperatorPtr build(LogicalPlan plan, std::shared_ptr<SubqueryRegistry> registry = nullptr) const {
        return execute_materialized(std::move(plan), inputs_, std::move(registry), storage_);
    }
    // Takes SQL through the planner and the optimizer. Tests that hand their own plan to build()
    // skip both and so fix the exact shape of the tree.
    LogicalPlan planned(std::string_view sql) const {
        return optimizer::optimize(
            planner::plan_select(parser::testing::statement_of(sql), planner::PlanContext{&schemas_}));
    }
    // Rows come back in the order the operators hand them out, one string per row with the values
    // parted by `|`.
    std::vector<std::string> run(std::string_view sql) const {
        ops::OperatorPtr root = build(planned(sql));
        return batch_texts(drain_batches(*root));
    }

    storage::segment::StorageContextPtr storage_;
    planner::TableSchemaMap schemas_;
    // Holds the batches by table name through shared pointers, which lets a test count the scans
    // that refer to one.
    MaterializedInputs inputs_;
};

// ---- the operators made

TEST_F(MaterializedEvaluator, ATopNWithAnOffsetKeepsLimitPlusOffsetRowsUnderALimit) {
    struct Case {
        std::uint64_t limit;
        std::uint64_t offset;
        // The rows the top-N must keep. The offset is dropped above it, so it has to keep limit +
        // offset rows: 10 and 5 give 15. The sum saturates: kNoLimit with an offset of 1000 stays
        // kNoLimit, where plain unsigned addition would wrap around to 999.
        std::uint64_t k;
    };
    const Case cases[] = {{10, 5, 15}, {10, 0, 10}, {kNoLimit, 1000, kNoLimit}, {kNoLimit, 1, kNoLimit}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.limit << " offset " << c.offset);
        ops::OperatorPtr root = build(topn({SortKey{col(0), false}}, c.limit, c.offset, scan_abc()));
        const ops::Operator* top = root.get();
        // With an offset the root is a LimitExec carrying both numbers, and the top-N is its
        // input. With offset 0 there is no such step and the top-N is the root itself.
        if (c.offset != 0) {
            const auto* l = dynamic_cast<const ops::LimitExec*>(root.get());
            ASSERT_NE(l, nullptr);
            EXPECT_EQ(l->limit(), c.limit);
            EXPECT_EQ(l->offset(), c.offset);
            top = &l->input();
        }
        const auto* t = dynamic_cast<const ops::TopNExec*>(top);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->k(), c.k);
        EXPECT_NE(dynamic_cast<const ops::ScanExec*>(&t->input()), nullptr);
    }
    // Over both of t's batches: the order, then the offset.
    EXPECT_EQ(batch_texts(drain_batches(*build(topn({SortKey{col(0), true}}, 2, 1, scan_abc())))),
              (std::vector<std::string>{"3|30|1", "2|20|1"}));
}

// A table name that was not registered is no error here: it reads like a table registered with an
// empty list of batches.
TEST_F(MaterializedEvaluator, AScanOfATableWithoutBatchesIsAnEmptyInput) {
    inputs_["empty"] = {};
    // "T" is not "t": names match byte for byte.
    for (const char* name : {"missing", "empty", "T"}) {
        SCOPED_TRACE(name);
        ops::OperatorPtr root = build(scan_abc(name));
        // The stream ends at the first pull, without an empty batch to carry the columns. A window
        // operator does give such a batch, as a later test checks.
        EXPECT_FALSE(root->next_batch().has_value());
        // An aggregate over it still answers.
        EXPECT_EQ(batch_texts(drain_batches(*build(me_count_star(scan_abc(name))))), (std::vector<std::string>{"0"}));
    }
}

TEST_F(MaterializedEvaluator, AScanHandsOutItsProjectionOfTheRegisteredBatches) {
    LogicalPlan s = scan_abc();
    // Positions in the table's columns, in output order: c comes before a, so the row 3|30|1 reads
    // 1|3.
    s.as_if<LogicalPlan::Scan>()->projection = std::vector<std::uint64_t>{2, 0};
    // Pushdowns are the storage scan's: the registered batches are read as they are.
    s.as_if<LogicalPlan::Scan>()->pushed_limit = 1;
    // Either pushdown would show if the scan applied it: the limit would leave one row, and no
    // value of a is above 100. All four rows are expected back.
    s.as_if<LogicalPlan::Scan>()->pushed_filter = gt(col(0), lit(100));
    const std::vector<RecordBatch> out = drain_batches(*build(std::move(s)));
    // Two registered batches stay two; the scan does not merge them.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(column_names(out[0].schema().columns), (std::vector<std::string>{"c", "a"}));
    EXPECT_EQ(batch_texts(out), (std::vector<std::string>{"1|3", "0|1", "1|2", "1|4"}));
}

TEST_F(MaterializedEvaluator, ASelfJoinAndASecondBuildShareTheRegisteredBatches) {
    const std::shared_ptr<RecordBatch> first = inputs_["t"][0];
    // The count already includes the local pointer `first`, so the checks below look at
    // differences from it.
    const long before = first.use_count();
    // Makes a fresh plan per call, since build() consumes it. Columns 0 to 2 are the left t and 3
    // to 5 the right one, so the condition compares a with a.
    auto self_join = [] { return join(scan_abc(), scan_abc(), JoinType::Inner, eq(col(0), col(3))); };
    {
        ops::OperatorPtr one = build(self_join());
        // The plan scans t twice and each scan holds a pointer to the registered batch. Copying
        // the rows while building would leave the count as it was. The second build adds two more
        // while the first is still alive.
        EXPECT_EQ(first.use_count(), before + 2);
        ops::OperatorPtr two = build(self_join());
        EXPECT_EQ(first.use_count(), before + 4);

        // Drains the first tree while the second still refers to the same batches. The order of
        // joined rows is not part of this test, so they are sorted.
        std::vector<std::string> rows = batch_texts(drain_batches(*one));
        std::sort(rows.begin(), rows.end());
        EXPECT_EQ(rows, (std::vector<std::string>{"1|10|0|1|10|0", "2|20|1|2|20|1", "3|30|1|3|30|1",
                                                  "4|40|1|4|40|1"}));
        // The second tree is inspected without being pulled. A root of another type makes the
        // reference cast throw and fails the test.
        const auto& j = dynamic_cast<const ops::JoinExec&>(*two);
        EXPECT_TRUE(j.build_left());
    }
    // The scans read copies of shared batches: the registered ones are whole and only the map holds them.
    EXPECT_EQ(first.use_count(), before);
    // The first tree was read to its end, so a scan that moved values out of the shared batch
    // would leave it short or changed here.
    EXPECT_EQ(first->num_rows(), 2u);
    EXPECT_EQ(batch_texts({*first}), (std::vector<std::string>{"3|30|1", "1|10|0"}));
}

TEST_F(MaterializedEvaluator, AWindowOverAnEmptyInputGivesAnEmptyBatchOfItsInputsAndItsOwnColumns) {
    planner::WindowFuncKind::Aggregate sum;
    sum.func = AggFunc::Sum;
    sum.arg = planner::box_expr(col(1));
    // Called once per case, because the plan takes the functions over and one case drops the last
    // of them.
    auto funcs = [&] {
        return std::vector<planner::WindowFuncPlan>{me_window_func({planner::WindowFuncKind::RowNumber{}}, "rn"),
                                                    me_window_func({sum}, "s")};
    };
    struct Case {
        const char* name;
        LogicalPlan input;
        std::vector<std::string> columns;
    };
    // The window adds its own columns after those of its input. The planner's Empty node has no
    // columns, so nothing but rn remains there, and the sum over column 1 must be left out.
    const Case cases[] = {
        {"unregistered scan", scan("none", {{"a"}, {"b", DataType::Int32}}), {"a", "b", "rn", "s"}},
        {"filtered to nothing", filter(gt(col(0), lit(100)), scan_abc()), {"a", "b", "c", "rn", "s"}},
        {"Empty", planner::EmptyPlan{}, {"rn"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<planner::WindowFuncPlan> fs = funcs();
        if (std::string_view(c.name) == "Empty") fs.pop_back();  // nothing to sum
        LogicalPlan plan = me_window(std::move(fs), c.input);
        // Read before build() consumes the plan. It is the schema known from the plan alone, and
        // the batch that comes out below has to agree with it.
        const types::Schema told = materialized_input_columns(plan);
        EXPECT_EQ(column_names(told.columns), c.columns);

        ops::OperatorPtr root = build(std::move(plan));
        ASSERT_NE(dynamic_cast<const ops::WindowExec*>(root.get()), nullptr);
        std::optional<RecordBatch> batch = root->next_batch();
        // One batch without rows comes first and then the end of the stream, so a consumer learns
        // the columns even when there is no row.
        ASSERT_TRUE(batch.has_value());
        EXPECT_EQ(batch->num_rows(), 0u);
        // Compares the column definitions themselves, where the check above looked at names alone.
        EXPECT_EQ(batch->schema().columns, told.columns);
        EXPECT_FALSE(root->next_batch().has_value());
    }
}

TEST_F(MaterializedEvaluator, EachOperatorIsToldTheColumnsOfTheNodeBelowAndAnEmptyNodeHasNone) {
    const types::Schema abc = schemas_["t"];
    struct Case {
        const char* name;
        LogicalPlan plan;
        std::vector<std::string> columns;
    };
    // Gives c and a + b. The first output has no name of its own and takes that of the column; the
    // second is named.
    planner::ProjectPlan p{{col(2), optimizer::testing::bin(col(0), planner::BinaryOperator::Add, col(1))},
                           {std::nullopt, "sum"},
                           planner::box_plan(scan_abc())};
    // The condition sees both sides next to each other, so column 3 is k, right after the three
    // columns of t. The last field tells a semi join (false) from an anti join (true).
    planner::SemiJoinPlan semi{planner::box_plan(scan_abc()), planner::box_plan(scan("u", {{"k"}, {"z"}})),
                               eq(col(0), col(3)), planner::SchemaSlice(abc), planner::SchemaSlice(schemas_["u"]), false};
    // Filter and sort pass on the columns of the node below them, while project and aggregate set
    // their own. A join appends the right columns to the left ones, and a semi join keeps just the
    // left.
    const Case cases[] = {
        {"scan", scan_abc(), {"a", "b", "c"}},
        {"project over a scan", p, {"c", "sum"}},
        {"filter over a project", filter(gt(col(1), lit(0)), p), {"c", "sum"}},
        {"join", join(scan_abc(), scan("u", {{"k"}, {"z"}}), JoinType::Left, eq(col(0), col(3))),
         {"a", "b", "c", "k", "z"}},
        {"semi join", semi, {"a", "b", "c"}},
        {"Empty", planner::EmptyPlan{}, {}},
        {"sort over Empty", optimizer::testing::sort({SortKey{lit(1), false}}, planner::EmptyPlan{}), {}},
        {"aggregate over Empty", me_count_star(planner::EmptyPlan{}), {"count(*)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Works on the plan alone; no operator is built for this check.
        EXPECT_EQ(column_names(materialized_input_columns(c.plan).columns), c.columns);
    }

    // The aggregate itself reads no columns from Empty, and counts its no rows.
    ops::OperatorPtr root = build(me_count_star(planner::EmptyPlan{}));
    const auto& agg = dynamic_cast<const ops::aggregate::AggregateExec&>(*root);
    EXPECT_TRUE(agg.input_schema().columns.empty());
    EXPECT_EQ(batch_texts(drain_batches(*root)), (std::vector<std::string>{"0"}));
    // A project over a scan is told the scan's columns and computes from them.
    EXPECT_EQ(batch_texts(drain_batches(*build(p))), (std::vector<std::string>{"1|33", "0|11", "1|22", "1|44"}));
}

// ---- the registry

TEST_F(MaterializedEvaluator, FiltersAndProjectionsAnswerCorrelatedSubqueriesThroughTheRegistry) {
    // EXISTS (SELECT 1 FROM evens WHERE n = a), evens holding 2 and 4.
    auto registry = SubqueryRegistry::create(storage_);
    // The subquery expressions below refer to the registered table through this id.
    const std::uint64_t id =
        execution::testing::ct_register_table(*registry, "evens", *int64_batch(schema_of({{"n"}}), {{2, 4}}));
    // Column 0 of the outer row, which is a, is bound to the `?`. It has the same position in the
    // filter and in the projection, since both sit over all of t's columns.
    const auto me_exists = [id] {
        return execution::testing::ct_subquery(id, {planner::CorrelatedKind::Exists{}},
                                               "SELECT 1 FROM evens WHERE n = ?", {0}, DataType::Bool);
    };
    // The same subquery serves as a condition and as a projected value, so the rows that pass the
    // filter, a = 2 and a = 4, must also show true.
    auto plan = [&] { return project({col(0), me_exists()}, filter(me_exists(), scan_abc())); };
    ops::OperatorPtr root = build(plan(), registry);
    // The third reference is the local variable. The scan takes none.
    EXPECT_EQ(registry.use_count(), 3);  // the filter's and the projection's
    EXPECT_EQ(batch_texts(drain_batches(*root)), (std::vector<std::string>{"2|true", "4|true"}));

    // Without one the expressions fail, when pulled.
    ops::OperatorPtr bare = build(plan());
    // Building stays outside the try block because it must succeed: a missing registry matters
    // only once an expression is evaluated.
    try {
        (void)drain_batches(*bare);
        ADD_FAILURE() << "evaluated without a registry";
    } catch (const DbError& e) {
        // An error of the query itself, unlike the InternalFault that a missing storage context
        // causes.
        EXPECT_EQ(e.kind(), ErrorKind::Sql);
    }
}

// ---- planned queries

TEST_F(MaterializedEvaluator, PlannedQueriesGiveTheirRowsOverTheRegisteredBatches) {
    struct Case {
        const char* sql;
        std::vector<std::string> rows;
        // When false, the rows that come out are sorted as text before the comparison, so `rows`
        // has to be listed in that order. `LIMIT 3` without ORDER BY still counts as ordered,
        // because the scan hands out t's batches in order: 3, 1, then 2.
        bool ordered;
    };
    // Some of the numbers traced: the rows with c = 1 have a + b of 33, 22 and 44, which makes 99;
    // the cross join pairs 4 rows with 4 and counts 16; and the row number follows b descending,
    // so a = 4 with b = 40 gets 1.
    const Case cases[] = {
        {"SELECT a, b FROM t WHERE b > 15 ORDER BY a", {"2|20", "3|30", "4|40"}, true},
        {"SELECT a + b AS s, c FROM t ORDER BY s DESC", {"44|1", "33|1", "22|1", "11|0"}, true},
        {"SELECT a FROM t ORDER BY a LIMIT 2 OFFSET 1", {"2", "3"}, true},
        {"SELECT a FROM t LIMIT 3", {"3", "1", "2"}, true},
        {"SELECT DISTINCT c FROM t", {"0", "1"}, false},
        // The computed argument is evaluated by the aggregate itself.
        {"SELECT c, COUNT(*), SUM(a + b) FROM t GROUP BY c ORDER BY c", {"0|1|11", "1|3|99"}, true},
        {"SELECT c, COUNT(*) FROM t GROUP BY c HAVING COUNT(*) > 1", {"1|3"}, true},
        {"SELECT t.a, u.z FROM t JOIN u ON t.a = u.k ORDER BY u.z", {"1|100", "3|300", "3|301"}, true},
        {"SELECT t.a, u.z FROM t LEFT JOIN u ON t.a = u.k WHERE t.c = 1 ORDER BY t.a, u.z",
         {"2|NULL", "3|300", "3|301", "4|NULL"}, true},
        {"SELECT COUNT(*) FROM t, u", {"16"}, true},
        {"SELECT a, ROW_NUMBER() OVER (ORDER BY b DESC) AS rn FROM t ORDER BY a", {"1|4", "2|3", "3|2", "4|1"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        std::vector<std::string> rows = run(c.sql);
        if (!c.ordered) std::sort(rows.begin(), rows.end());
        EXPECT_EQ(rows, c.rows);
    }

    // An anti join keeps the left rows without a match.
    planner::SemiJoinPlan anti{planner::box_plan(scan_abc()), planner::box_plan(scan("u", {{"k"}, {"z"}})),
                               eq(col(0), col(3)), planner::SchemaSlice(schemas_["t"]), planner::SchemaSlice(schemas_["u"]), true};
    // u holds the keys 1, 3 and 9, so the rows with a = 1 and a = 3 find a match and drop out.
    std::vector<std::string> rows = batch_texts(drain_batches(*build(anti)));
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<std::string>{"2|20|1", "4|40|1"}));
}

// ---- budgets and the evaluator's own storage context

TEST_F(MaterializedEvaluator, BudgetsFollowTheQueryLimitAndZeroIsNone) {
    // The limits are installed once per process: each setting gets a fresh one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Setting {
        std::uint64_t mb;
        std::uint64_t bytes;
    };
    // A setting of 0 MB must reach the operators as kNoLimit and not as a budget of zero bytes,
    // and 1 MB as 1,048,576 bytes.
    for (const Setting s : {Setting{0, kNoLimit}, Setting{1, 1048576}}) {
        SCOPED_TRACE(s.mb);
        // Runs in the child process of the exit test. Failed expectations in a child do not reach
        // the parent's result, so problems are gathered in `failed`, printed to stderr and
        // returned as the exit code.
        auto child = [&] {
            // Changes nothing but the memory limit of the current settings, and does so before the
            // first operator is built, since the budgets are read from the operators as built.
            config::ExecutionLimits limits = config::buffer_settings();
            limits.query_memory_limit_mb = s.mb;
            config::install_buffer_settings(limits);
            int failed = 0;
            // Goes on after a mismatch, so one run names all the operators with a wrong budget.
            auto expect = [&](const char* what, std::uint64_t got) {
                if (got == s.bytes) return;
                std::fprintf(stderr, "%s: %llu\n", what, static_cast<unsigned long long>(got));
                failed = 1;
            };
            ops::OperatorPtr sorted = build(optimizer::testing::sort({SortKey{col(1), false}}, scan_abc()));
            expect("sort", dynamic_cast<const ops::SortExec&>(*sorted).memory_limit());
            ops::OperatorPtr top = build(topn({SortKey{col(1), false}}, 2, 0, scan_abc()));
            expect("top-N", dynamic_cast<const ops::TopNExec&>(*top).memory_limit());
            ops::OperatorPtr grouped = build(me_count_star(scan_abc()));
            expect("aggregate", dynamic_cast<const ops::aggregate::AggregateExec&>(*grouped).limits().memory_limit);
            ops::OperatorPtr joined = build(join(scan_abc(), scan("u", {{"k"}, {"z"}}), JoinType::Inner,
                                                 eq(col(0), col(3))));
            expect("join", dynamic_cast<const ops::JoinExec&>(*joined).memory_limit());
            ops::OperatorPtr window =
                build(me_window({me_window_func({planner::WindowFuncKind::RowNumber{}}, "rn")}, scan_abc()));
            expect("window", dynamic_cast<const ops::WindowExec&>(*window).memory_limit());

            // Past 1 MB a sort spills, through the storage context it is given.
            constexpr std::int64_t n = 200000;
            std::vector<std::int64_t> values(n);
            // 7919 shares no factor with 200,000 (2^6 x 5^5), so the products modulo n visit each
            // value from 0 to n - 1 exactly once, out of order. The sorted output must therefore
            // be 0, 1, 2 and so on. At 8 bytes each, the values take 1,600,000 bytes, more than 1
            // MB.
            for (std::int64_t i = 0; i < n; ++i) values[static_cast<std::size_t>(i)] = (i * 7919) % n;
            const types::Schema v = schema_of({{"v"}});
            const MaterializedInputs big{{"big", {int64_batch(v, {values})}}};
            ops::OperatorPtr spilled =
                execute_materialized(optimizer::testing::sort({SortKey{col(0), false}}, scan("big", {{"v"}})),
                                     big, nullptr, storage::segment::make_test_context());
            std::int64_t next = 0;
            for (const RecordBatch& b : drain_batches(*spilled)) {
                for (std::size_t r = 0; r < b.num_rows(); ++r) {
                    // `next` is both the value expected in this row and the number of rows seen,
                    // so lost or extra rows show in the comparison with n below.
                    if (!(b.columns()[0].scalar(r) == ScalarValue::int64(next++))) failed = 1;
                }
            }
            // Read after the drain, because a sort writes its runs while it consumes its input.
            const bool ran = dynamic_cast<const ops::SortExec&>(*spilled).runs_written() > 0;
            // Spilling must happen at 1 MB and must not happen without a limit, so a needless
            // spill fails as well.
            if (next != n || ran != (s.mb == 1)) {
                std::fprintf(stderr, "sort of %lld rows: %d runs written\n", static_cast<long long>(next),
                             static_cast<int>(ran));
                failed = 1;
            }
            return failed;
        };
        // _Exit leaves without running static destructors or exit handlers, so the code from
        // child() alone decides the result.
        EXPECT_EXIT(std::_Exit(child()), ::testing::ExitedWithCode(0), "");
    }
}

TEST_F(MaterializedEvaluator, WithoutAStorageContextOnlyOperatorsThatReserveFail) {
    const storage::segment::StorageContextPtr none;
    // Scan, filter and project build and run with a null context.
    ops::OperatorPtr plain = execute_materialized(project({col(0)}, filter(gt(col(0), lit(2)), scan_abc())),
                                                  inputs_, nullptr, none);
    EXPECT_EQ(batch_texts(drain_batches(*plain)), (std::vector<std::string>{"3", "4"}));
    // The aggregate throws while the plan is being built, before a row is pulled, although its
    // input could be read without a context.
    EXPECT_THROW((void)execute_materialized(me_count_star(scan_abc()), inputs_, nullptr, none), InternalFault);
}

}  // namespace
}  // namespace korvel::sql::execution::subquery_runtime::evaluator_test
