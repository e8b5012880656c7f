// Statements at the parser's limits plan, optimize and order their joins on a request thread's stack
// (1 MiB here); plans deeper than any statement yields end in the nesting error, never a crash; planning
// memory grows with the number of joins, not with its square.

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "parser_test_util.h"
#include "planner_test_util.h"
#include "sql/execution/query/select_exec/exec_context.h"
#include "sql/optimizer/cardinality.h"
#include "sql/optimizer/join_order.h"
#include "sql/optimizer/optimizer.h"
#include "sql/parser/statement.h"
#include "sql/planner/select.h"
#include "support/alloc_probe.h"

namespace korvel::sql::planner {
namespace {

using parser::testing::run_on_stack;
using parser::testing::kInstrumented;
using parser::testing::kNesting;
using parser::testing::kRequestStack;

// An AND tree of `leaves` comparisons, as shallow as it can be.
std::string balanced_and(std::size_t leaves) {
    if (leaves == 1) return "t.a = 1";
    return "(" + balanced_and(leaves / 2) + " AND " + balanced_and(leaves - leaves / 2) + ")";
}

// What a query does with its text before it runs: parse, plan, optimize, order the joins, estimate,
// copy and release. The error's message, or "<no error>".
std::string depth_pipeline(const std::string& sql) {
    static const TableSchemaMap tables = testing::planner_test_tables();
    static const execution::query::select_exec::ExecContext ctx;
    try {
        const std::vector<parser::Statement> stmts = parser::parse_sql(sql);
        LogicalPlan plan = optimizer::optimize(plan_select(stmts.at(0), PlanContext{&tables}));
        plan = optimizer::join_order::reorder_plan(std::move(plan), ctx);
        (void)optimizer::join_order::estimate_rows(plan, ctx);
        const LogicalPlan copy = plan;
        EXPECT_EQ(optimizer::plan_size_score(copy), optimizer::plan_size_score(plan));
    } catch (const common::DbError& e) {
        return e.display().substr(e.display().find(": ") + 2);
    }
    return "<no error>";
}

// The thread sanitizer keeps the whole call stack of every allocation. Planning a chain of n joins walks each
// level's inputs again from that level, so its record of stacks grows with the cube of the depth, past 8 GB
// at the limit of 1000 levels; under it the statements stand 300 levels deep, on the same roads.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kLevels = 300;
#else
constexpr std::size_t kLevels = 1000;
#endif

TEST(PlanningDepth, StatementsAtTheLimitPlanOnARequestStack) {
    struct Case {
        std::string_view name;
        std::string sql;
    };
    const Case cases[] = {
        {"joins without keys", "SELECT 1 FROM t" + parser::testing::repeat(" JOIN u ON 1 = 1", kLevels - 1)},
        {"comma joins", "SELECT 1 FROM t" + parser::testing::repeat(", u", kLevels)},
        {"keyed joins", "SELECT t.a FROM t" + parser::testing::repeat(" JOIN u ON t.a = u.k", kLevels - 1)},
        {"left joins under a top-n", "SELECT t.a FROM t" + parser::testing::repeat(" LEFT JOIN u ON t.a = u.k", kLevels - 1) +
                                         " ORDER BY t.a LIMIT 5"},
        {"a deep WHERE pushed below the joins",
         "SELECT 1 FROM t" + parser::testing::repeat(" JOIN u ON t.a = u.k", 100) + " WHERE " + parser::testing::repeat("NOT ", kLevels - 102) + "t.a = 1"},
        {"a deep ON condition", "SELECT 1 FROM t JOIN u ON " + parser::testing::repeat("(", kLevels - 3) + "t.a = u.k" + parser::testing::repeat(")", kLevels - 3)},
        {"a long sum", "SELECT 1" + parser::testing::repeat(" + 1", kLevels)},
        {"a long AND chain", "SELECT a FROM t WHERE a = 1" + parser::testing::repeat(" AND a = 1", kLevels - 1)},
        {"a bushy AND of 5000 conjuncts", "SELECT a FROM t WHERE " + balanced_and(5000)},
        {"a bushy AND over joins", "SELECT 1 FROM t" + parser::testing::repeat(" JOIN u ON 1 = 1", 100) + " WHERE " + balanced_and(300)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        run_on_stack(kRequestStack, [&] { error = depth_pipeline(c.sql); });
        if (kInstrumented && error == kNesting) continue;
        EXPECT_EQ(error, "<no error>");
    }
}

// A left-deep chain of `joins` cross joins over one-column scans, its schemas slices of one.
LogicalPlan join_chain(std::size_t joins) {
    types::Schema all;
    for (std::size_t i = 0; i <= joins; ++i) all.columns.push_back(types::ColumnDef::make("c", types::DataType::Int64));
    const auto shared = std::make_shared<const types::Schema>(std::move(all));
    auto scan = [] {
        ScanPlan s;
        s.table_name = "t";
        s.schema.columns.push_back(types::ColumnDef::make("c", types::DataType::Int64));
        return LogicalPlan(std::move(s));
    };
    LogicalPlan plan = scan();
    for (std::size_t k = 1; k <= joins; ++k) {
        plan = JoinPlan{box_plan(std::move(plan)), box_plan(scan()), JoinType::Cross, true_literal(),
                        SchemaSlice(shared, 0, k), SchemaSlice(shared, k, k + 1), SchemaSlice(shared, 0, k + 1)};
    }
    return plan;
}

// A Filter over a scan whose predicate is `depth` NOTs deep.
LogicalPlan deep_predicate(std::size_t depth) {
    PlanExpr e = PlanExpr::binary(PlanExpr::column(0), BinaryOperator::Eq, PlanExpr::literal(types::ScalarValue::int64(1)));
    for (std::size_t i = 0; i < depth; ++i) e = PlanExpr::Not{box_expr(std::move(e))};
    ScanPlan s;
    s.table_name = "t";
    s.schema.columns.push_back(types::ColumnDef::make("c", types::DataType::Int64));
    return FilterPlan{std::move(e), box_plan(LogicalPlan(std::move(s)))};
}

// Plans no statement yields, far deeper than a small stack holds: every walk ends in the nesting error,
// and the plans are still released.
TEST(PlanningDepth, DeeperPlansEndInTheNestingError) {
    struct Case {
        std::string_view name;
        std::function<LogicalPlan()> build;
    };
    const Case cases[] = {
        {"a chain of 20000 joins", [] { return join_chain(20000); }},
        {"a predicate 50000 levels deep", [] { return deep_predicate(50000); }},
    };
    const execution::query::select_exec::ExecContext ctx;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LogicalPlan plan = c.build();
        run_on_stack(std::size_t{256} << 10, [&] {
            // These recurse through the whole plan.
            EXPECT_EQ(parser::testing::sql_error([&] { (void)optimizer::optimize(plan); }), kNesting);
            EXPECT_EQ(parser::testing::sql_error([&] { const LogicalPlan copy = plan; }), kNesting);
            // These may stop short of the depth or run in a loop; where they recurse deep, they fail the
            // same way.
            for (const auto& walk : std::vector<std::function<void()>>{
                     [&] { (void)optimizer::plan_size_score(plan); },
                     [&] { (void)(plan == plan); },
                     [&] { (void)optimizer::join_order::reorder_plan(plan, ctx); },
                     [&] { (void)optimizer::join_order::estimate_rows(plan, ctx); },
                     [&] { (void)plan.output_schema(); },
                 }) {
                const std::string error = parser::testing::sql_error(walk);
                EXPECT_TRUE(error == "<no error>" || error == kNesting) << error;
            }
            LogicalPlan released = c.build();  // on this stack, in a loop where it runs low
        });
    }
}

// A WHERE conjunct over a chain of joins was pushed into each join's left input twice over, which
// doubled the work with every join: 40 joins never ended.
TEST(PlanningDepth, WhereOverAJoinChainIsPushedInOneWalk) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string sql = "SELECT 1 FROM t" + parser::testing::repeat(" JOIN u ON t.a = u.k AND t.b = 2", 40) + " WHERE t.a = 1";
    EXPECT_EXIT(
        {
            alarm(120);
            const std::string error = depth_pipeline(sql);
            std::_Exit(error == "<no error>" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // Both the WHERE conjunct and the ON conjuncts over t reach t's scan.
    static const TableSchemaMap tables = testing::planner_test_tables();
    const auto stmts = parser::parse_sql("SELECT 1 FROM t JOIN u ON t.a = u.k AND t.b = 2 JOIN u ON 1 = 1 WHERE t.a = 1");
    const LogicalPlan plan = optimizer::optimize(plan_select(stmts.at(0), PlanContext{&tables}));
    const LogicalPlan* node = &plan;
    while (!node->is<ScanPlan>()) {
        if (const auto* j = node->as_if<JoinPlan>()) node = j->left.get();
        else node = node->as_if<ProjectPlan>() ? node->as_if<ProjectPlan>()->input.get()
                                                 : node->as_if<FilterPlan>()->input.get();
    }
    ASSERT_TRUE(node->as_if<ScanPlan>()->pushed_filter.has_value());
    EXPECT_EQ(testing::show_expr(*node->as_if<ScanPlan>()->pushed_filter), "((#1 = 2) AND (#0 = 1))");
}

std::size_t and_height(const PlanExpr& e) {
    const auto* b = e.as_if<PlanExpr::BinaryOp>();
    if (!b || b->op != BinaryOperator::And) return 0;
    return 1 + std::max(and_height(*b->left), and_height(*b->right));
}

TEST(PlanningDepth, ConjunctListsLongerThanAChainComeBackBalanced) {
    auto conjuncts = [](std::size_t n) {
        std::vector<PlanExpr> list;
        for (std::size_t i = 0; i < n; ++i) {
            list.push_back(PlanExpr::binary(PlanExpr::column(0), BinaryOperator::Eq,
                                            PlanExpr::literal(types::ScalarValue::int64(static_cast<std::int64_t>(i)))));
        }
        return list;
    };
    EXPECT_FALSE(conjoin_conjuncts({}).has_value());
    EXPECT_EQ(testing::show_expr(*conjoin_conjuncts(conjuncts(3))), "(((#0 = 0) AND (#0 = 1)) AND (#0 = 2))");
    EXPECT_EQ(and_height(*conjoin_conjuncts(conjuncts(1000))), 999u);
    const PlanExpr balanced = *conjoin_conjuncts(conjuncts(1001));
    EXPECT_EQ(and_height(balanced), 10u);
    const std::vector<PlanExpr> leaves = PlanExpr::split_conjuncts(balanced);
    ASSERT_EQ(leaves.size(), 1001u);
    for (std::size_t i = 0; i < leaves.size(); ++i) EXPECT_TRUE(leaves[i].eq(conjuncts(1001)[i])) << i;

    // Reordering a bushy AND of 5000 conjuncts used to rebuild it as a chain 5000 levels deep.
    static const TableSchemaMap tables = testing::planner_test_tables();
    const auto stmts = parser::parse_sql("SELECT a FROM t WHERE " + balanced_and(5000));
    const LogicalPlan plan = optimizer::optimize(plan_select(stmts.at(0), PlanContext{&tables}));
    const auto& filter = *plan.as_if<ProjectPlan>()->input->as_if<FilterPlan>();
    EXPECT_EQ(and_height(filter.predicate), 13u);
}

// Peak heap bytes while the statement text is planned (its tree parsed beforehand).
std::size_t planning_peak(const std::string& sql) {
    static const TableSchemaMap tables = testing::planner_test_tables();
    const std::vector<parser::Statement> stmts = parser::parse_sql(sql);
    test::AllocationProbe probe;
    const LogicalPlan plan = plan_select(stmts.at(0), PlanContext{&tables});
    return probe.peak();
}

// Every join recorded copies of the left and of the combined columns: 1,600 joins took 1 GB.
TEST(PlanningMemory, JoinsPlanInLinearMemory) {
    auto joins = [](std::size_t n) { return "SELECT 1 FROM t" + parser::testing::repeat(" JOIN u ON t.a = u.k", n); };
    const std::size_t hundred = planning_peak(joins(100));
    const std::size_t two_hundred = planning_peak(joins(200));
    // Linear is twice; with the copies it was four times.
    EXPECT_LT(static_cast<double>(two_hundred) / static_cast<double>(hundred), 2.3);

    // The joins of one FROM clause record slices of one schema.
    static const TableSchemaMap tables = testing::planner_test_tables();
    const auto stmts = parser::parse_sql(joins(3));
    const LogicalPlan plan = plan_select(stmts.at(0), PlanContext{&tables});
    const auto& top = *plan.as_if<ProjectPlan>()->input->as_if<JoinPlan>();
    const auto& below = *top.left->as_if<JoinPlan>();
    EXPECT_EQ(top.left_schema.columns().data(), top.output_schema.columns().data());
    EXPECT_EQ(top.right_schema.columns().data(), top.output_schema.columns().data() + top.left_schema.size());
    EXPECT_EQ(below.output_schema.columns().data(), top.output_schema.columns().data());
    EXPECT_EQ(top.output_schema.size(), 4u + 3 * 2u);
}

// Peak heap bytes over the text's bytes while the text is parsed and each statement planned and
// optimised in turn, the parsed list alive throughout as a request holds it.
double cost_per_text_byte(const std::string& sql) {
    static const TableSchemaMap tables = testing::planner_test_tables();
    test::AllocationProbe probe;
    {
        const std::vector<parser::Statement> stmts = parser::parse_sql(sql);
        for (const parser::Statement& s : stmts) {
            const LogicalPlan plan = optimizer::optimize(plan_select(s, PlanContext{&tables}));
        }
    }
    return static_cast<double>(probe.peak()) / static_cast<double>(sql.size());
}

// The shapes that cost most per byte of text. A select item costs a 72-byte tree item (a 56-byte node
// holding its 40-byte value and a DECIMAL value's scale, the alias box and the item's tag) and a 96-byte
// plan entry (a 56-byte node and the output name), plus the list's growth slack; an IN list's values are
// held by the tree (56-byte nodes), the Filter, the scan's pushed filter and its partition filter (40-byte
// values); a statement is a 128-byte record holding its item and operand. The bounds are the cost of that
// layout, under what the wider values and nodes made of it before (about 160, 264 and 51).
TEST(PlanningMemory, StatementsCostWhatTheirNodesHold) {
    struct Case {
        std::string_view name;
        std::string sql;
        double bound;
    };
    const std::size_t items = 100'000;
    const Case cases[] = {
        {"a select list of literals", "SELECT 1" + parser::testing::repeat(",1", items), 103},
        {"an IN list of literals", "SELECT a FROM t WHERE a IN (1" + parser::testing::repeat(",1", items) + ")", 92},
        {"tiny statements", parser::testing::repeat("SELECT -(2.0);", items), 21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_LT(cost_per_text_byte(c.sql), c.bound);
    }
}

}  // namespace
}  // namespace korvel::sql::planner
