// The operator tree builder on hand-built and planned SELECT plans, over a context whose tables the tests
// own: the pushdowns into scans, the operators chosen and their budgets, the profile, and the execution
// context's lookups.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "base/error.h"
#include "batch_text_test_util.h"
#include "common/config/engine_settings.h"
#include "common/query_profile.h"
#include "engine_test_util.h"
#include "optimizer_test_util.h"
#include "parser_test_util.h"
#include "sql/execution/base/subquery_registry.h"
#include "sql/execution/operators/aggregate/aggregate_exec.h"
#include "sql/execution/operators/distinct.h"
#include "sql/execution/operators/filter.h"
#include "sql/execution/operators/folded_aggregate.h"
#include "sql/execution/operators/join.h"
#include "sql/execution/operators/limit.h"
#include "sql/execution/operators/profile/profiled_operator.h"
#include "sql/execution/operators/project.h"
#include "sql/execution/operators/scan.h"
#include "sql/execution/operators/schema_adapter.h"
#include "sql/execution/operators/sort.h"
#include "sql/execution/operators/topn.h"
#include "sql/execution/operators/window.h"
#include "sql/execution/query/select_exec/build_operator.h"
#include "sql/execution/query/select_exec/exec_context.h"
#include "sql/optimizer/optimizer.h"
#include "sql/planner/select.h"
#include "storage/storage_context_util.h"

namespace korvel::sql::execution::query::select_exec::build_test {
namespace {

namespace ops = operators;
namespace config = common::config;
using execution::testing::batch_of_columns;
using execution::testing::batch_texts;
using execution::testing::column_names;
using execution::testing::drain_batches;
using execution::testing::int64_batch;
using optimizer::testing::and_;
using optimizer::testing::bin;
using optimizer::testing::col;
using optimizer::testing::eq;
using optimizer::testing::filter;
using optimizer::testing::gt;
using optimizer::testing::join;
using optimizer::testing::lit;
using optimizer::testing::project;
using optimizer::testing::scan;
using optimizer::testing::schema_of;
using optimizer::testing::sort;
using optimizer::testing::topn;
using planner::AggFunc;
using planner::BinaryOperator;
using planner::JoinType;
using planner::LogicalPlan;
using planner::PlanExpr;
using planner::SortKey;
using storage::catalog::schema::TableMeta;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;

// All bits set: the byte budget an operator reports when the query has no memory limit.
constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};

// Checked downcast for a node that must sit at one exact place in the tree. It throws instead of
// returning null, so a tree of another shape fails the test with the wanted type's name and not
// with a crash at the next member access. The reference points into the tree, which has to stay
// alive.
template <class T>
const T& bt_as(const ops::Operator& op) {
    const T* t = dynamic_cast<const T*>(&op);
    if (t == nullptr) throw std::logic_error(std::string("expected a ") + typeid(T).name());
    return *t;
}

// The inputs of one operator, a join's left before its right. A kind without a branch here, such
// as `ScanExec` or `FoldedAggregateExec`, counts as a leaf, so `bt_find` does not look below it. A
// new operator that has an input needs a branch, or the tests stop finding the nodes beneath it.
std::vector<const ops::Operator*> bt_children(const ops::Operator& op) {
    if (const auto* p = dynamic_cast<const ops::LimitExec*>(&op)) return {&p->input()};
    if (const auto* p = dynamic_cast<const ops::TopNExec*>(&op)) return {&p->input()};
    if (const auto* p = dynamic_cast<const ops::SortExec*>(&op)) return {&p->input()};
    if (const auto* p = dynamic_cast<const ops::WindowExec*>(&op)) return {&p->input()};
    if (const auto* p = dynamic_cast<const ops::DistinctExec*>(&op)) return {&p->input()};
    if (const auto* p = dynamic_cast<const ops::ProjectExec*>(&op)) return {&p->input()};
    if (const auto* p = dynamic_cast<const ops::FilterExec*>(&op)) return {&p->input()};
    if (const auto* p = dynamic_cast<const ops::SchemaAdapterExec*>(&op)) return {&p->child()};
    if (const auto* p = dynamic_cast<const ops::ProfiledOperator*>(&op)) return {&p->input()};
    if (const auto* p = dynamic_cast<const ops::aggregate::AggregateExec*>(&op)) return {&p->input()};
    if (const auto* p = dynamic_cast<const ops::JoinExec*>(&op)) return {&p->left(), &p->right()};
    return {};
}

// The first operator of type T in the tree, depth first, left before right.
template <class T>
const T* bt_find(const ops::Operator& op) {
    if (const T* t = dynamic_cast<const T*>(&op)) return t;
    for (const ops::Operator* c : bt_children(op)) {
        if (const T* f = bt_find<T>(*c)) return f;
    }
    return nullptr;
}

// `bt_find` for callers that cannot go on without the node: absence becomes an exception, which
// fails the running test, and the result can be used as a reference.
template <class T>
const T& bt_find_one(const ops::Operator& op) {
    const T* t = bt_find<T>(op);
    if (t == nullptr) throw std::logic_error(std::string("no ") + typeid(T).name() + " in the tree");
    return *t;
}

// The scan request (`ScanSpec`) of the first storage scan of the tree.
const scan::ScanSpec& bt_spec(const ops::Operator& tree) {
    const auto& s = bt_find_one<ops::ScanExec>(tree);
    // A storage scan carries its request in one of two forms, a cursor or a materialized scan. The
    // tests care about the request and not the form, so both are tried.
    if (const auto* c = s.cursor()) return c->spec;
    if (const auto* m = s.materialized()) return m->spec;
    throw std::logic_error("a scan over loaded batches has no ScanSpec");
}

PlanExpr bt_add(PlanExpr l, PlanExpr r) {
    return bin(std::move(l), BinaryOperator::Add, std::move(r));
}

// An empty `arg` leaves the call without an argument. For COUNT that is a different plan from a
// `Wildcard` argument, though both count rows, and the tests build both.
planner::AggregateExpr bt_call(AggFunc f, std::optional<PlanExpr> arg, bool distinct = false) {
    planner::AggregateExpr a;
    a.func = f;
    if (arg) a.arg = planner::box_expr(std::move(*arg));
    a.distinct = distinct;
    return a;
}

// Puts `having` into the aggregate node itself. Plans made from SQL carry HAVING as a Filter above
// the aggregate, so this is how the tests reach the operator's own HAVING.
LogicalPlan bt_aggregate(std::vector<PlanExpr> group_by, std::vector<planner::AggregateExpr> calls,
                         LogicalPlan in, std::optional<PlanExpr> having = std::nullopt) {
    planner::AggregatePlan a;
    a.group_by = std::move(group_by);
    a.aggregates = std::move(calls);
    a.input = planner::box_plan(std::move(in));
    a.having = std::move(having);
    return a;
}

// Owns the tables of one query as references, schemas and metadata, and lends them to the builder
// through `ctx()`. The tables are descriptions only and no row is ever stored for them. Tests
// therefore look at the shape of the tree, or pass loaded batches to `build` when they want to run
// it.
class SelectExecBuild : public ::testing::Test {
  protected:
    void SetUp() override { storage_ = storage::segment::make_test_context(); }

    // A bound real table of the query, `rows` rows for the estimates.
    void add_table(const std::string& name, const types::Schema& schema, std::int64_t rows = 0) {
        // Reference, schema key and metadata key all get the same name, so each lookup the builder
        // makes for the table succeeds. A test about failing lookups fills the three members
        // itself.
        refs_.push_back({name, "db", name});
        schemas_[name] = schema;
        TableMeta m;
        m.name = name;
        m.database = "db";
        m.columns = schema.columns;
        m.row_count = rows;
        tables_[name] = std::move(m);
    }
    // t(a, b, c) INT64.
    void add_abc(std::int64_t rows = 0) { add_table("t", schema_of({{"a"}, {"b"}, {"c"}}), rows); }

    ExecContext ctx() const {
        // Only the storage context is shared by ownership. The other three are addresses of
        // fixture members, so the context must not outlive the fixture, and it sees tables added
        // after it was made.
        ExecContext c;
        c.storage_context = storage_;
        c.table_refs = &refs_;
        c.schemas = &schemas_;
        c.tables = &tables_;
        return c;
    }

    LogicalPlan planned(std::string_view sql) const {
        // The plan has been through the optimizer, so its shape depends on the optimizer's rules.
        // Tests that need one exact shape build the plan by hand instead.
        return optimizer::optimize(
            planner::plan_select(parser::testing::statement_of(sql), planner::PlanContext{&schemas_}));
    }

    ops::OperatorPtr build(LogicalPlan plan, const MaterializedInputs* loaded = nullptr,
                           const std::shared_ptr<common::QueryProfile>& profile = nullptr,
                           const InputLoadStats* stats = nullptr) const {
        // The context dies when this function returns while the tree lives on, so operators have
        // to take what they need from it during the build. A non-null `loaded`, even an empty map,
        // makes the scans read the given batches instead of storage.
        const ExecContext c = ctx();
        return build_operator(std::move(plan), c, std::nullopt, loaded, stats, profile, 0);
    }

    storage::segment::StorageContextPtr storage_;
    std::vector<QueryTableRef> refs_;
    planner::TableSchemaMap schemas_;
    planner::TableMetaMap tables_;
};

// ---- row limits, orders and top-N bounds pushed into the scan

TEST_F(SelectExecBuild, ALimitHintReachesTheScanThroughAProjectButNotThroughAFilter) {
    add_abc();
    struct Case {
        const char* name;
        std::optional<std::uint64_t> pushed;
        bool with_filter;
        std::optional<std::uint64_t> want;
    };
    // LIMIT 10 OFFSET 5 needs the first 15 rows, since the offset is skipped above the scan. The
    // scan takes the smaller of that and its own limit: 8 against 15 gives 8, 40 against 15 gives
    // 15. Below a filter the 15 must not arrive, because 15 scanned rows may leave fewer than 15
    // after filtering; the scan then keeps its own 40, or no limit at all.
    const Case cases[] = {
        {"limit plus offset", std::nullopt, false, 15},
        {"own smaller limit", 8, false, 8},
        {"own larger limit", 40, false, 15},
        {"filter, no limit", std::nullopt, true, std::nullopt},
        {"filter keeps the own limit", 40, true, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogicalPlan s = optimizer::testing::scan_abc();
        s.as_if<LogicalPlan::Scan>()->pushed_limit = c.pushed;
        if (c.with_filter) s = filter(gt(col(1), lit(0)), std::move(s));
        ops::OperatorPtr root = build(optimizer::testing::limit(10, 5, project({col(0)}, std::move(s))));
        const auto& l = bt_as<ops::LimitExec>(*root);
        // The hint only bounds how much is read. Skipping 5 rows and cutting at 10 stays the work
        // of the `LimitExec`, so its numbers must not change.
        EXPECT_EQ(l.limit(), 10u);
        EXPECT_EQ(l.offset(), 5u);
        EXPECT_EQ(bt_spec(*root).limit, c.want);
    }
}

TEST_F(SelectExecBuild, ATopNWithAnOffsetIsALimitOverATopNOfLimitPlusOffset) {
    add_abc();
    // Without an offset there is nothing to skip, so the top-N itself is the root and no limit is
    // put over it.
    ops::OperatorPtr bare = build(topn({{col(1), true}}, 10, 0, optimizer::testing::scan_abc()));
    EXPECT_EQ(bt_as<ops::TopNExec>(*bare).k(), 10u);

    ops::OperatorPtr cut = build(topn({{col(1), true}}, 10, 3, optimizer::testing::scan_abc()));
    const auto& l = bt_as<ops::LimitExec>(*cut);
    EXPECT_EQ(l.limit(), 10u);
    EXPECT_EQ(l.offset(), 3u);
    // 10 + 3 = 13: the top-N has to keep the three rows that the limit above then skips. With only
    // 10 kept, the query would return 7.
    EXPECT_EQ(bt_as<ops::TopNExec>(l.input()).k(), 13u);
}

TEST_F(SelectExecBuild, OrdersAndTopNBoundsReachTheScanOnlyWhereTheScanKeepsThem) {
    add_abc();
    const LogicalPlan plain = optimizer::testing::scan_abc();
    LogicalPlan ordered_by_a = plain;
    // An order the scan already has. A sort further up must not replace it.
    ordered_by_a.as_if<LogicalPlan::Scan>()->pushed_order = {{SortKey{col(0), false}}};
    LogicalPlan limited_to_3 = plain;
    limited_to_3.as_if<LogicalPlan::Scan>()->pushed_limit = 3;
    const LogicalPlan c_positive = filter(gt(col(2), lit(0)), plain);
    using Order = std::vector<scan::OrderColumn>;
    struct Case {
        const char* name;
        LogicalPlan plan;
        Order order;
        std::optional<std::uint64_t> limit;
    };
    // A top-N hands down its keys together with limit plus offset, 10 + 3 = 13, and a smaller
    // limit on the scan wins, 3 over 5. A sort hands down keys without a limit, which is why it
    // may pass a filter where a top-N may not. Through `project({col(2), col(0)})` key 0 means
    // table column 2. A computed key has no table column, so neither order nor limit goes down: a
    // limit without its order would cut the wrong rows.
    const Case cases[] = {
        {"top-n over the scan", topn({{col(1), true}}, 10, 0, plain), {{1, true}}, 10},
        {"top-n with offset", topn({{col(1), true}}, 10, 3, plain), {{1, true}}, 13},
        {"top-n under an own smaller limit", topn({{col(0), false}}, 5, 0, limited_to_3), {{0, false}}, 3},
        {"sort over the scan", sort({{col(1), false}}, plain), {{1, false}}, std::nullopt},
        {"sort through a filter", sort({{col(1), false}}, c_positive), {{1, false}}, std::nullopt},
        {"sort keeps the scan's own order",
         sort({{col(1), false}}, filter(gt(col(2), lit(0)), ordered_by_a)),
         {{0, false}},
         std::nullopt},
        {"sort stops at a top-n",
         sort({{col(1), false}}, topn({{col(0), true}}, 5, 0, plain)),
         {{0, true}},
         5},
        // The scan would count rows the filter then drops.
        {"top-n stops at a filter", topn({{col(1), false}}, 5, 0, c_positive), {}, std::nullopt},
        // The keys are positions of the projection's output, not of the table.
        {"top-n through a reordering project",
         topn({{col(0), false}}, 2, 0, project({col(2), col(0)}, plain)),
         {{2, false}},
         2},
        {"top-n over a computed column",
         topn({{col(0), false}}, 2, 0, project({bt_add(col(0), col(1))}, plain)),
         {},
         std::nullopt},
        {"top-n over an expression key",
         topn({{bt_add(col(0), col(1)), false}}, 2, 0, plain),
         {},
         std::nullopt},
        // The limit hands on rows 6 to 8 of the ordered scan.
        {"top-n over a limit with offset",
         topn({{col(0), false}}, 3, 0, optimizer::testing::limit(10, 5, plain)),
         {{0, false}},
         8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // `build` takes the plan by value, so the const case is copied and the shared `plain` and
        // `c_positive` plans stay as they were.
        ops::OperatorPtr root = build(c.plan);
        const scan::ScanSpec& spec = bt_spec(*root);
        EXPECT_EQ(spec.order_columns, c.order);
        EXPECT_EQ(spec.limit, c.limit);
    }
}

// ---- DISTINCT of one column read by the scan

TEST_F(SelectExecBuild, DistinctOfOneProjectedColumnIsReadByTheScan) {
    add_table("t", schema_of({{"a"}, {"b"}, {"c"}, {"name", DataType::VarChar}}));
    struct Case {
        const char* sql;
        std::optional<std::string> distinct_column;
    };
    // The scan can take over only when the distinct column is all the query needs. The WHERE also
    // needs `a`, and a pair of columns is not one column's set of values.
    const Case cases[] = {
        {"SELECT DISTINCT c FROM t", "c"},
        {"SELECT DISTINCT name FROM t", "name"},
        {"SELECT DISTINCT c FROM t WHERE a = 1", std::nullopt},
        {"SELECT DISTINCT c, a FROM t", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        ops::OperatorPtr root = build(planned(c.sql));
        // Looked up in every case, also where the scan reads distinct values: the pushdown does
        // not remove the `DistinctExec` above.
        const auto& d = bt_find_one<ops::DistinctExec>(*root);
        const scan::ScanSpec& spec = bt_spec(d);
        EXPECT_EQ(spec.distinct_column, c.distinct_column);
        if (c.distinct_column) {
            // Positions in the table's schema: c is 2 and name is 3. No other column is read.
            EXPECT_EQ(spec.projection, (std::vector<std::uint64_t>{c.distinct_column == "c" ? 2u : 3u}));
        }
    }

    // Plan positions above a scan index its whole schema whatever it reads: the scan then reads the one
    // column; loaded inputs keep the plan.
    for (const bool loaded : {false, true}) {
        SCOPED_TRACE(loaded ? "loaded" : "storage");
        LogicalPlan s = scan("t", {{"a"}, {"b"}, {"c"}, {"name", DataType::VarChar}});
        s.as_if<LogicalPlan::Scan>()->projection = std::vector<std::uint64_t>{0, 2};
        // An empty map still selects loaded mode, because `build` looks at the pointer; t then
        // simply has no batches.
        const MaterializedInputs none;
        ops::OperatorPtr root =
            build(planner::DistinctPlan{planner::box_plan(project({col(2)}, std::move(s)))},
                  loaded ? &none : nullptr);
        const auto& p = bt_find_one<ops::ProjectExec>(*root);
        const auto& scan_op = bt_as<ops::ScanExec>(p.input());
        if (loaded) {
            EXPECT_EQ(scan_op.output_positions(), (std::vector<std::uint64_t>{0, 2}));
        } else {
            EXPECT_EQ(bt_spec(scan_op).distinct_column, "c");
            EXPECT_EQ(bt_spec(scan_op).projection, (std::vector<std::uint64_t>{2}));
        }
        // Narrowing the scan from {0, 2} to {2} must not renumber the expression above it.
        // `col(2)` means c by its place in the schema, not by its place among the columns read.
        EXPECT_EQ(p.expressions(), (std::vector<PlanExpr>{col(2)}));
    }
}

// ---- joins

TEST_F(SelectExecBuild, JoinExecKeysAreTheEqualitiesAcrossTheTwoInputsInConditionOrder) {
    // a(x, z) then b(y, w): x 0, z 1, y 2, w 3.
    add_table("a", schema_of({{"x"}, {"z"}}));
    add_table("b", schema_of({{"y"}, {"w"}}));
    const PlanExpr x = col(0), z = col(1), y = col(2), w = col(3);
    using Keys = std::vector<std::size_t>;
    struct Case {
        const char* name;
        PlanExpr on;
        Keys left;
        Keys right;
    };
    // Keys are positions within each input, so a column of b loses the 2 columns of a: w is 3 - 2
    // = 1. An equality written the other way round is turned, so `w = z` gives left 1 and right 1,
    // and since it stands first in its condition the lists read {1, 0}. An equality inside one
    // input, under OR, with a constant or over a computed value gives no key.
    const Case cases[] = {
        {"x = y AND z = w", and_(eq(x, y), eq(z, w)), {0, 1}, {0, 1}},
        {"y = x", eq(y, x), {0}, {0}},
        {"x = z AND x = y", and_(eq(x, z), eq(x, y)), {0}, {0}},
        {"x = y OR z = w", bin(eq(x, y), BinaryOperator::Or, eq(z, w)), {}, {}},
        {"(w = z AND x = y) AND x > y", and_(and_(eq(w, z), eq(x, y)), gt(x, y)), {1, 0}, {1, 0}},
        {"x = 1 AND x + 0 = y", and_(eq(x, lit(1)), eq(bt_add(x, lit(0)), y)), {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Keys left, right;
        // The 2 is the column count of the left input: lower positions belong to a, the others to
        // b. Leaving it wrong would assign columns to the wrong side.
        ops::JoinExec::collect_equi_keys(c.on, 2, left, right);
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(right, c.right);

        ops::OperatorPtr root =
            build(join(scan("a", {{"x"}, {"z"}}), scan("b", {{"y"}, {"w"}}), JoinType::Inner, c.on));
        const auto& j = bt_as<ops::JoinExec>(*root);
        // The built operator must arrive at the same keys as the direct call above, in the same
        // order, since `left[i]` is compared with `right[i]`.
        EXPECT_EQ(j.left_keys(), c.left);
        EXPECT_EQ(j.right_keys(), c.right);
        EXPECT_NE(dynamic_cast<const ops::SchemaAdapterExec*>(&j.left()), nullptr);
        EXPECT_NE(dynamic_cast<const ops::SchemaAdapterExec*>(&j.right()), nullptr);
    }
}

TEST_F(SelectExecBuild, OnlyAnInnerJoinBuildsItsSmallerInput) {
    struct Case {
        JoinType type;
        std::int64_t left_rows;
        std::int64_t right_rows;
        bool build_left;
    };
    // An inner join builds the side with fewer rows: 100 against 10 builds the right one, and a
    // tie stays with the left. The outer joins build the left side even at 100 against 10, so row
    // counts must not swap their inputs.
    const Case cases[] = {
        {JoinType::Inner, 100, 100, true}, {JoinType::Inner, 100, 10, false},
        {JoinType::Inner, 10, 100, true},  {JoinType::Left, 100, 10, true},
        {JoinType::Right, 100, 10, true},  {JoinType::Full, 100, 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << parser::variant_name(c.type) << " " << c.left_rows << " " << c.right_rows);
        // `add_table` overwrites the map entries but appends to `refs_`. Without this, each round
        // would leave another pair of references to a and b behind.
        refs_.clear();
        add_table("a", schema_of({{"x"}}), c.left_rows);
        add_table("b", schema_of({{"y"}}), c.right_rows);
        ops::OperatorPtr root =
            build(join(scan("a", {{"x"}}), scan("b", {{"y"}}), c.type, eq(col(0), col(1))));
        EXPECT_EQ(bt_as<ops::JoinExec>(*root).build_left(), c.build_left);
    }
}

// ---- the profile

TEST_F(SelectExecBuild, AProfileListsEveryOperatorBeforeItsChildrenAndWrapsEachOne) {
    add_table("t", schema_of({{"x"}}), 100);
    add_table("u", schema_of({{"y"}}), 7);
    auto profile = std::make_shared<common::QueryProfile>();
    // Both tables are listed without batches, so the join can be run to its end below with no
    // storage behind it and must yield nothing.
    const MaterializedInputs loaded{{"t", {}}, {"u", {}}};
    const InputLoadStats stats{{"t", {4096, std::chrono::milliseconds(5)}}};
    ops::OperatorPtr root =
        build(join(scan("t", {{"x"}}), scan("u", {{"y"}}), JoinType::Inner, eq(col(0), col(1))), &loaded,
              profile, &stats);

    // Taken before the tree is drained, so the memory and time checked below come from the load
    // statistics alone and not from running the operators.
    const std::vector<common::OperatorProfileSnapshot> ops_seen = profile->snapshot_all();
    ASSERT_EQ(ops_seen.size(), 3u);
    // Parent first, then its inputs from left to right. The id equals the place in this list and
    // the depth counts the operators above, so the profile can be printed as an indented tree
    // without sorting.
    const std::vector<std::pair<std::string, std::uint64_t>> want = {
        {"Join Inner", 0}, {"Scan t", 1}, {"Scan u", 1}};
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ops_seen[i].name, want[i].first);
        EXPECT_EQ(ops_seen[i].depth, want[i].second);
        EXPECT_EQ(ops_seen[i].id, i);
    }
    EXPECT_EQ(ops_seen[1].estimated_rows, 100u);
    EXPECT_EQ(ops_seen[2].estimated_rows, 7u);
    // What loading t cost lands on its scan alone.
    EXPECT_EQ(ops_seen[1].peak_memory, 4096u);
    EXPECT_EQ(ops_seen[1].elapsed, common::ProfileDuration::from(std::chrono::milliseconds(5)));
    EXPECT_EQ(ops_seen[2].peak_memory, 0u);
    EXPECT_EQ(ops_seen[2].elapsed, common::ProfileDuration{});

    const auto& top = bt_as<ops::ProfiledOperator>(*root);
    EXPECT_EQ(top.handle().name(), "Join Inner");
    const auto& j = bt_as<ops::JoinExec>(top.input());
    // The way down is profiled join, schema adapter, profiled scan. The adapter between them is
    // neither wrapped nor listed, which is why three entries describe a deeper tree.
    for (const ops::Operator* side : {&j.left(), &j.right()}) {
        const auto& wrapped = bt_as<ops::ProfiledOperator>(bt_as<ops::SchemaAdapterExec>(*side).child());
        EXPECT_NE(dynamic_cast<const ops::ScanExec*>(&wrapped.input()), nullptr);
    }
    EXPECT_TRUE(batch_texts(drain_batches(*root)).empty());
}

// ---- aggregates

TEST_F(SelectExecBuild, AComputedAggregateArgumentIsProjectedUnderTheAggregate) {
    add_abc();
    const types::Schema t = schema_of({{"a"}, {"b"}, {"c"}});
    // A function and not a value, because the plan is built twice: once over storage to look at
    // the tree and once over loaded rows to check the numbers.
    auto plan = [] {
        return bt_aggregate(
            {col(2)},
            {bt_call(AggFunc::Count, PlanExpr::Wildcard{}), bt_call(AggFunc::Sum, bt_add(col(0), col(1)))},
            optimizer::testing::scan_abc());
    };
    ops::OperatorPtr root = build(plan());
    const auto& agg = bt_as<ops::aggregate::AggregateExec>(*root);
    // `a + b` becomes column 3 of the aggregate's input, behind the three table columns, and SUM
    // is rewritten to read `col(3)`. COUNT(*) keeps its wildcard.
    EXPECT_EQ(column_names(agg.input_schema().columns),
              (std::vector<std::string>{"a", "b", "c", "__aggregate_expr_1"}));
    EXPECT_EQ(*agg.aggregates()[1].arg, col(3));
    EXPECT_EQ(*agg.aggregates()[0].arg, PlanExpr(PlanExpr::Wildcard{}));
    const auto& p = bt_as<ops::ProjectExec>(agg.input());
    EXPECT_EQ(p.aliases().back(), "__aggregate_expr_1");
    // No projection means the whole table is read: the group key needs c and the computed argument
    // needs a and b.
    EXPECT_EQ(bt_spec(p).projection, std::nullopt);

    // The inner lists are columns: a is 1, 2, 3, b is 10, 20, 30 and c is 7, 8, 7. Group 7 holds
    // rows one and three, (1 + 10) + (3 + 30) = 44 with a count of 2; group 8 holds the middle
    // row, 2 + 20 = 22.
    const MaterializedInputs loaded{
        {"t", {int64_batch(t, {{1, 2, 3}, {10, 20, 30}, {7, 8, 7}})}}};
    ops::OperatorPtr run = build(plan(), &loaded);
    std::vector<std::string> rows = batch_texts(drain_batches(*run));
    // The aggregate promises no order of its groups, so the rows are sorted before they are
    // compared.
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<std::string>{"7|2|44", "8|1|22"}));
}

TEST_F(SelectExecBuild, AnAggregateOverAFilteredScanReadsOnlyTheColumnsItAndTheFilterNeed) {
    types::Schema wide;
    for (int i = 0; i < 10; ++i) wide.columns.push_back(schema_of({{"c" + std::to_string(i)}}).columns[0]);
    add_table("t", wide);
    auto wide_scan = [&] {
        planner::ScanPlan s;
        s.table_name = "t";
        s.schema = wide;
        return LogicalPlan(std::move(s));
    };
    using Positions = std::optional<std::vector<std::uint64_t>>;
    struct Case {
        const char* name;
        std::uint64_t x;
        std::uint64_t y;
        std::uint64_t filtered;
        Positions want;
    };
    // COUNT(*), MAX(x) GROUP BY y over Filter(column > 0) over the scan.
    const Case cases[] = {
        {"x, y and the filter's column", 5, 2, 7, std::vector<std::uint64_t>{2, 5, 7}},
        {"the filter reads y", 5, 2, 2, std::vector<std::uint64_t>{2, 5}},
        {"one column", 2, 2, 2, std::vector<std::uint64_t>{2}},
    };
    // The projection is the union of group key, argument and filter column, ascending and without
    // duplicates: y = 2, x = 5 and filter 7 give {2, 5, 7}, and three uses of column 2 give {2}.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Neither way of counting rows may add a column. If the wildcard were taken for a use of
        // every column, all ten would be read.
        for (const bool bare_count : {false, true}) {
            SCOPED_TRACE(bare_count ? "COUNT without an argument" : "COUNT(*)");
            std::optional<PlanExpr> star;
            if (!bare_count) star = PlanExpr::Wildcard{};
            ops::OperatorPtr root = build(
                bt_aggregate({col(c.y)}, {bt_call(AggFunc::Count, star), bt_call(AggFunc::Max, col(c.x))},
                             filter(gt(col(c.filtered), lit(0)), wide_scan())));
            const auto& agg = bt_as<ops::aggregate::AggregateExec>(*root);
            // The filter still runs between scan and aggregate, so the scan has to deliver the
            // filter's column although the aggregate never looks at it.
            EXPECT_NE(dynamic_cast<const ops::FilterExec*>(&agg.input()), nullptr);
            EXPECT_EQ(bt_spec(*root).projection, c.want);
        }
    }

    // Every column needed: nothing to prune.
    add_table("s", schema_of({{"g"}, {"v"}}));
    // The key needs g, the filter and MAX need v, and that is the whole table. The expected result
    // is no projection at all and not a list of every position.
    ops::OperatorPtr all = build(bt_aggregate({col(0)}, {bt_call(AggFunc::Max, col(1))},
                                              filter(gt(col(1), lit(0)), scan("s", {{"g"}, {"v"}}))));
    EXPECT_EQ(bt_spec(*all).projection, std::nullopt);
}

TEST_F(SelectExecBuild, TheFoldedAggregateServesOnlyAPlainAggregateStraightOverAScan) {
    add_table("t", schema_of({{"a"}, {"b"}, {"c"}, {"name", DataType::VarChar}}));
    const LogicalPlan t_scan = scan("t", {{"a"}, {"b"}, {"c"}, {"name", DataType::VarChar}});
    const planner::AggregateExpr count = bt_call(AggFunc::Count, PlanExpr::Wildcard{});
    struct Case {
        const char* name;
        LogicalPlan plan;
        bool folded;
    };
    // The fold needs bare columns as group keys, no DISTINCT and nothing between aggregate and
    // scan. A Filter above the aggregate does not count against it, since the aggregate's own
    // output is unchanged. The other plans must fall back to the hash aggregate, or the HAVING,
    // the filter or the computed key would be ignored.
    const Case cases[] = {
        {"grouped", planned("SELECT b, COUNT(*), MAX(a) FROM t GROUP BY b"), true},
        {"ungrouped", planned("SELECT COUNT(*) FROM t"), true},
        // The planner's HAVING is a Filter over the aggregate.
        {"HAVING above", planned("SELECT b, COUNT(*) FROM t GROUP BY b HAVING COUNT(*) > 1"), true},
        {"own HAVING", bt_aggregate({col(1)}, {count}, t_scan, gt(col(1), lit(1))), false},
        {"COUNT(DISTINCT a)", planned("SELECT COUNT(DISTINCT a) FROM t"), false},
        {"WHERE left as a filter", planned("SELECT b, COUNT(*) FROM t WHERE c > 0 GROUP BY b"), false},
        {"computed group key", bt_aggregate({bt_add(col(0), col(1))}, {count}, t_scan), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ops::OperatorPtr root = build(c.plan);
        const auto* folded = bt_find<ops::FoldedAggregateExec>(*root);
        const auto* hashed = bt_find<ops::aggregate::AggregateExec>(*root);
        // Exactly one of the two operators must be present: a tree with both would aggregate
        // twice, and one with neither would return raw rows.
        EXPECT_EQ(folded != nullptr, c.folded);
        EXPECT_EQ(hashed != nullptr, !c.folded);
        if (std::string_view(c.name) == "own HAVING" && hashed != nullptr) {
            // The condition has to travel into the hash aggregate. If it were lost on the way,
            // groups with b <= 1 would show up in the result.
            EXPECT_EQ(hashed->having(), gt(col(1), lit(1)));
        }
    }
}

// ---- windows

TEST_F(SelectExecBuild, AWindowSumIsInt64OverIntegersAndDecimalOverDecimals) {
    const types::Schema w = schema_of({{"i", DataType::Int32}, {"d", DataType::Decimal, 2}});
    add_table("w", w);
    const MaterializedInputs loaded{
        {"w",
         {batch_of_columns(w, {{ScalarValue::int32(1), ScalarValue::int32(2)},
                               {ScalarValue::decimal(150), ScalarValue::decimal(225)}})}}};
    ops::OperatorPtr root =
        build(planned("SELECT SUM(i) OVER () AS si, SUM(d) OVER () AS sd FROM w"), &loaded);
    EXPECT_NE(bt_find<ops::WindowExec>(*root), nullptr);
    const std::vector<RecordBatch> out = drain_batches(*root);
    ASSERT_FALSE(out.empty());
    const auto& defs = out[0].schema().columns;
    ASSERT_EQ(defs.size(), 2u);
    EXPECT_EQ(defs[0].data_type, DataType::Int64);
    EXPECT_EQ(defs[1].data_type, DataType::Decimal);
    // OVER () makes all rows one window, so the first row already shows 1 + 2 = 3. The value
    // itself must be INT64 too, not just the column's declared type, although the input is INT32.
    EXPECT_EQ(out[0].columns()[0].scalar(0), ScalarValue::int64(3));
}

// ---- the context's tables

TEST_F(SelectExecBuild, AScanFindsItsReferenceIgnoringCaseButItsMapsExactly) {
    struct Case {
        const char* name;
        const char* ref;
        const char* schema;
        const char* meta;
        const char* error;  // none: built
    };
    // Each failing row spoils a single name and leaves the other two at `t`, so the message tells
    // exactly which lookup failed.
    const Case cases[] = {
        {"reference in other case", "T", "t", "t", nullptr},
        {"no reference", "u", "t", "t", "missing table ref for 't'"},
        {"schema key in other case", "t", "T", "t", "missing schema for 't'"},
        {"metadata key in other case", "t", "t", "T", "missing metadata for 't'"},
    };
    const types::Schema abc = schema_of({{"a"}, {"b"}, {"c"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The stored name differs from the name in the query, so the check on `spec.table_name`
        // below can tell which of the two the scan uses.
        refs_ = {{c.ref, "db", "stored_t"}};
        schemas_ = {{c.schema, abc}};
        tables_.clear();
        tables_[c.meta].columns = abc.columns;
        // A plain scan, and an aggregate whose fold gives up and leaves the report to the scan.
        const std::function<LogicalPlan()> plans[] = {
            [] { return optimizer::testing::scan_abc(); },
            [] {
                return bt_aggregate({}, {bt_call(AggFunc::Count, PlanExpr::Wildcard{})},
                                    optimizer::testing::scan_abc());
            },
        };
        for (const auto& plan : plans) {
            if (c.error == nullptr) {
                ops::OperatorPtr root = build(plan());
                // The count is answered by a folded aggregate, in which `bt_find` sees no
                // `ScanExec`. The stored name is therefore checked on the plain scan only.
                if (const auto* s = bt_find<ops::ScanExec>(*root)) {
                    EXPECT_EQ(bt_spec(*s).table_name, "stored_t");
                }
                continue;
            }
            try {
                (void)build(plan());
                ADD_FAILURE() << "built";
            } catch (const DbError& e) {
                // The same kind and text are expected from both plans. The aggregate must not
                // report a failed lookup in words of its own when its fold gives up.
                EXPECT_EQ(e.kind(), ErrorKind::Internal);
                EXPECT_EQ(e.message(), c.error);
            }
        }
    }
}

TEST_F(SelectExecBuild, LoadedInputsReplaceStorageAndAnAbsentTableIsAnEmptyScan) {
    // No table references, schemas or metadata at all: loaded inputs need none.
    const types::Schema abc = schema_of({{"a"}, {"b"}, {"c"}});
    for (const bool listed : {false, true}) {
        SCOPED_TRACE(listed ? "listed without batches" : "not listed");
        MaterializedInputs loaded;
        // A table listed with no batches and a table missing from the map have to behave alike:
        // both are scans without rows, not errors.
        if (listed) loaded["t"] = {};
        ops::OperatorPtr root = build(optimizer::testing::scan_abc(), &loaded);
        const auto& s = bt_as<ops::ScanExec>(*root);
        // With no metadata to ask, the output columns can only come from the schema carried in the
        // plan's scan.
        EXPECT_EQ(s.output_columns(), abc.columns);
        EXPECT_FALSE(root->next_batch().has_value());

        // The hash aggregate, never the fold, over loaded inputs.
        ops::OperatorPtr count = build(
            bt_aggregate({}, {bt_call(AggFunc::Count, PlanExpr::Wildcard{})}, optimizer::testing::scan_abc()),
            &loaded);
        EXPECT_NE(dynamic_cast<const ops::aggregate::AggregateExec*>(count.get()), nullptr);
        // An ungrouped COUNT over no rows still returns one row holding 0, not an empty result.
        EXPECT_EQ(batch_texts(drain_batches(*count)), (std::vector<std::string>{"0"}));
    }
}

// ---- memory budgets

// A setting of 0 would give a top-N or a window no room at all; every operator reads it as no limit.
TEST_F(SelectExecBuild, EveryOperatorBudgetIsTheQueryLimitAndZeroMeansNone) {
    // The limits are installed once per process: each setting gets a fresh one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using Budget = std::function<std::uint64_t(const ops::Operator&)>;
    struct Case {
        const char* sql;
        // Finds the operator under test in the built tree and reads the byte budget it was given.
        Budget budget;
        std::vector<std::string> rows;  // in order
    };
    const Case cases[] = {
        {"SELECT a FROM t ORDER BY b",
         [](const ops::Operator& r) { return bt_find_one<ops::SortExec>(r).memory_limit(); },
         {"1", "2", "3"}},
        {"SELECT a FROM t ORDER BY b DESC LIMIT 2",
         [](const ops::Operator& r) { return bt_find_one<ops::TopNExec>(r).memory_limit(); },
         {"3", "2"}},
        {"SELECT a, SUM(b) OVER () FROM t",
         [](const ops::Operator& r) { return bt_find_one<ops::WindowExec>(r).memory_limit(); },
         {"3|60", "1|60", "2|60"}},
        {"SELECT c, SUM(a) FROM t GROUP BY c ORDER BY c",
         [](const ops::Operator& r) {
             return bt_find_one<ops::aggregate::AggregateExec>(r).limits().memory_limit;
         },
         {"0|1", "1|5"}},
        {"SELECT t.a, u.z FROM t JOIN u ON t.a = u.k ORDER BY t.a",
         [](const ops::Operator& r) { return bt_find_one<ops::JoinExec>(r).memory_limit(); },
         {"1|100", "3|300"}},
    };
    add_abc();
    add_table("u", schema_of({{"k"}, {"z"}}));
    // Columns again: t has a = 3, 1, 2, b = 30, 10, 20 and c = 1, 0, 1. The window sum is 60 on
    // every row and keeps the input order 3, 1, 2. Group c = 1 adds 3 + 2 = 5. In the join a = 1
    // meets 100 and a = 3 meets 300, while a = 2 has no partner in u.
    const MaterializedInputs loaded{
        {"t", {int64_batch(schemas_["t"], {{3, 1, 2}, {30, 10, 20}, {1, 0, 1}})}},
        {"u", {int64_batch(schemas_["u"], {{1, 3}, {100, 300}})}},
    };
    struct Setting {
        std::uint64_t mb;
        std::uint64_t bytes;
    };
    // 1 MB is 1,048,576 bytes. 2^44 MB would be 2^44 * 2^20 = 2^64 bytes, one more than a uint64
    // holds. A plain multiplication wraps to 0, so the conversion has to saturate at `kNoLimit`.
    for (const Setting s :
         {Setting{0, kNoLimit}, Setting{1, 1048576}, Setting{std::uint64_t{1} << 44, kNoLimit}}) {
        SCOPED_TRACE(s.mb);
        // In the threadsafe style the child process starts the test program anew and runs this
        // test up to this statement, so it has its own `cases` and `loaded` and no limits
        // installed yet. Checks made inside the child do not reach the parent. The result
        // therefore travels as the exit code, with details on stderr.
        EXPECT_EXIT(
            {
                config::ExecutionLimits limits = config::buffer_settings();
                limits.query_memory_limit_mb = s.mb;
                config::install_buffer_settings(limits);
                storage_ = storage::segment::make_test_context();  // its pool follows the setting too
                int failed = 0;
                for (const Case& c : cases) {
                    // Caught per query, so the failing SQL gets printed and the remaining queries
                    // still run.
                    try {
                        ops::OperatorPtr root = build(planned(c.sql), &loaded);
                        const std::uint64_t budget = c.budget(*root);
                        const std::vector<std::string> rows = batch_texts(drain_batches(*root));
                        // The rows are compared along with the number: a budget reported correctly
                        // but applied wrongly, leaving an operator no room, fails here as well.
                        if (budget != s.bytes || rows != c.rows) {
                            std::fprintf(stderr, "%s: budget %llu, %zu rows\n", c.sql,
                                         static_cast<unsigned long long>(budget), rows.size());
                            failed = 1;
                        }
                    } catch (const DbError& e) {
                        std::fprintf(stderr, "%s: %s\n", c.sql, e.message().c_str());
                        failed = 1;
                    }
                }
                std::_Exit(failed);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// ---- the execution context

TEST(SelectExecBuildContext, LookupsAreExactAndADerivedTableHasNoMetadata) {
    planner::TableSchemaMap schemas{{"t", schema_of({{"a"}})},
                                    {"__derived__.__derived_1", schema_of({{"x"}})}};
    planner::TableMetaMap tables;
    tables["t"].name = "t";
    ExecContext c;
    // A new context has no maps. Both lookups must answer null then, not follow a null pointer.
    EXPECT_EQ(c.table_meta("t"), nullptr);
    EXPECT_EQ(c.table_schema("t"), nullptr);
    c.schemas = &schemas;
    c.tables = &tables;
    ASSERT_NE(c.table_meta("t"), nullptr);
    EXPECT_EQ(c.table_meta("t")->name, "t");
    EXPECT_EQ(c.table_meta("T"), nullptr);
    EXPECT_EQ(c.table_schema("T"), nullptr);
    ASSERT_NE(c.table_schema("__derived__.__derived_1"), nullptr);
    EXPECT_EQ(c.table_schema("__derived__.__derived_1")->columns[0].name, "x");
    // A derived table has a schema but no stored table behind it. Null metadata is therefore a
    // normal answer that callers must handle, not a sign of a broken context.
    EXPECT_EQ(c.table_meta("__derived__.__derived_1"), nullptr);
}

TEST(SelectExecBuildContext, ReplacingTheRegistryReleasesTheOldReferenceOnce) {
    auto first = subquery_runtime::SubqueryRegistry::create();
    auto second = subquery_runtime::SubqueryRegistry::create();
    ExecContext c = ExecContext{}.with_subquery_state(first);
    // Two owners: the local `first` and the context returned by the call. The temporary it was
    // made from must not hold a third.
    EXPECT_EQ(first.use_count(), 2);
    // The context is moved through the call and assigned back to itself. The old registry has to
    // be released exactly once on the way: `first` drops from 2 to 1. Staying at 2 would be a
    // leak, and a second release would destroy the registry under the local pointer.
    c = std::move(c).with_subquery_state(second);
    EXPECT_EQ(first.use_count(), 1);
    EXPECT_EQ(second.use_count(), 2);
    EXPECT_EQ(c.subquery_registry, second);
    // Null is a valid replacement: it releases the current registry and leaves the context without
    // one.
    c = std::move(c).with_subquery_state(nullptr);
    EXPECT_EQ(second.use_count(), 1);
    EXPECT_EQ(c.subquery_registry, nullptr);
}

// ---- through the engine: a top-N bound the clustered scan would keep

class SelectExecBuildRoad : public engine::testing::EngineTest {};

TEST_F(SelectExecBuildRoad, ATopNOverAComputedColumnIsNotCutByTheClusterKeyOrder) {
    open();
    run("CREATE TABLE t (a INT64, b INT64, c INT64) CLUSTER BY (a)");
    // The sums a + b are 101, 52, 3 and 5, so their order differs from that of the cluster key a.
    // The smallest sum sits in the third row.
    run("INSERT INTO t VALUES (1, 100, 5), (2, 50, 4), (3, 0, 3), (4, 1, 2)");
    run("FLUSH");
    struct Case {
        const char* sql;
        std::vector<std::string> rows;
    };
    // If the bound went down as an order on a, the first query would stop after the row a = 1 and
    // answer 101 instead of 3. Read from the high end of a, the second would see the sums 5 and 3
    // and miss 101 and 52. The last query sorts by the cluster key itself, where stopping after
    // two rows is correct.
    const Case cases[] = {
        {"SELECT a + b AS s FROM t ORDER BY s LIMIT 1", {"3"}},
        {"SELECT a + b AS s, c FROM t ORDER BY s DESC LIMIT 2", {"101|5", "52|4"}},
        {"SELECT a, c FROM t ORDER BY a LIMIT 2", {"1|5", "2|4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        const engine::QueryResult r = run(c.sql);
        EXPECT_EQ(batch_texts(std::get<engine::QueryResult::Rows>(r.value).batches), c.rows);
    }
}

}  // namespace
}  // namespace korvel::sql::execution::query::select_exec::build_test
