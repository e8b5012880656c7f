/*
 * Fills scan specs by hand and checks what the planner derives from them: the columns to read, the
 * decoding strategy, bounds on the clustering key, whether key order serves the requested order,
 * and whether a limit may end the scan early. Plans come from the fixture's build(), while the
 * bounds cases call read_plan::cluster_key_bounds directly. The last test works through ScanExec
 * and checks how an IN list pushed in after creation changes the spec or the cursor's plan.
 */
#include <gtest/gtest.h>

#include "scan_test_util.h"
#include "sql/execution/operators/scan.h"
#include "sql/execution/scan/read_plan.h"

namespace korvel::sql::execution::scan {
namespace {

using operators::ScanExec;

using namespace testing;
using storage::catalog::schema::TtlInfo;

// (a, b, c, d) INT64; the `ScanSpec` is filled by hand, as `from_plan` leaves it.
class ReadPlanTest : public ::testing::Test {
  protected:
    // Columns are referred to by index below: a is 0, b is 1, c is 2 and d is 3.
    std::vector<ColumnDef> cols_ = sc_int64_columns({"a", "b", "c", "d"});
    TableMeta meta_ = sc_meta(cols_);

    ScanSpec spec() const {
        ScanSpec s;
        s.table_name = "t";
        s.schema = cols_;
        return s;
    }
    ReadPlan build(const ScanSpec& s) const { return ReadPlan::build(s, cols_, meta_); }
};

// A projection keeps its own order and the TTL column is appended when absent: {2, 0} with d as
// column 3 reads {2, 0, 3}. The flag stays false when d was projected or every column is read.
TEST_F(ReadPlanTest, ReadSetAddsTheTtlColumnOnlyForAnExplicitProjection) {
    meta_.ttl = TtlInfo{"d", 3600, 3};
    struct Case {
        const char* name;
        std::optional<std::vector<std::uint64_t>> projection;
        std::vector<std::uint64_t> read_set;
        bool added;
    };
    const Case cases[] = {
        {"projection without the TTL column", std::vector<std::uint64_t>{2, 0}, {2, 0, 3}, true},
        {"projection holding it", std::vector<std::uint64_t>{3, 1}, {3, 1}, false},
        {"every column", std::nullopt, {0, 1, 2, 3}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanSpec s = spec();
        s.projection = c.projection;
        const ReadPlan p = build(s);
        EXPECT_EQ(p.read_set, c.read_set);
        EXPECT_EQ(p.ttl_column_added, c.added);
    }
}

// A bounded clustering key outranks the other choices. Otherwise PredicateFirst needs a pushed
// condition and a projection that is not empty; having no projection at all still qualifies.
TEST_F(ReadPlanTest, StrategyFollowsProjectionConditionsAndClusterBounds) {
    struct Case {
        const char* name;
        std::optional<std::vector<std::uint64_t>> projection;
        bool condition;
        bool clustered;
        ScanStrategy strategy;
    };
    const Case cases[] = {
        {"projection and a condition", std::vector<std::uint64_t>{0}, true, false,
         ScanStrategy::PredicateFirst},
        {"projection alone", std::vector<std::uint64_t>{0}, false, false, ScanStrategy::FullDecode},
        {"empty projection", std::vector<std::uint64_t>{}, true, false, ScanStrategy::FullDecode},
        {"no projection", std::nullopt, true, false, ScanStrategy::PredicateFirst},
        {"no projection, no condition", std::nullopt, false, false, ScanStrategy::FullDecode},
        {"bounded clustering key", std::vector<std::uint64_t>{0}, true, true, ScanStrategy::ClusterKey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanSpec s = spec();
        s.projection = c.projection;
        if (c.condition) s.equalities.push_back({1, ScalarValue::int64(7)});
        // The upper-case name still finds column b, and the equality on column 1 is what bounds
        // it.
        if (c.clustered) s.cluster_key = std::vector<std::string>{"B"};
        EXPECT_EQ(build(s).strategy, c.strategy);
    }
}

TEST_F(ReadPlanTest, ClusterKeyBounds) {
    const ScalarValue three = ScalarValue::int64(3);
    // Takes any comparison operator despite its name, and targets column b unless a column is
    // given.
    auto gt = [](std::int64_t v, ComparisonOp op, std::uint64_t column = 1) {
        return ColumnComparison{ScalarValue::int64(v), column, op};
    };
    struct Case {
        const char* name;
        std::vector<std::string> key;
        std::vector<ColumnEquality> equalities;
        std::vector<ColumnComparison> ranges;
        std::optional<ClusterKeyBounds> bounds;
    };
    // Equalities fix the leading key columns and the next key column takes the range. With key (a,
    // b), a = 5 and b > 3 give the prefix a = 5, an exclusive lower bound of 3, no upper bound and
    // range column 1. When a = 1 and b = 2 fix the whole key, only a stays in the prefix and b
    // becomes the range from 2 to 2, both ends inclusive.
    const Case cases[] = {
        {"exclusive lower wins over an equal inclusive one",
         {"a", "b"},
         {{0, ScalarValue::int64(5)}},
         {gt(3, ComparisonOp::Gt), gt(3, ComparisonOp::Gte)},
         ClusterKeyBounds{{{0, ScalarValue::int64(5)}}, KeyBound{three, false}, std::nullopt, 1}},
        {"in either order",
         {"a", "b"},
         {{0, ScalarValue::int64(5)}},
         {gt(3, ComparisonOp::Gte), gt(3, ComparisonOp::Gt)},
         ClusterKeyBounds{{{0, ScalarValue::int64(5)}}, KeyBound{three, false}, std::nullopt, 1}},
        {"no bound on the first key column", {"a", "b"}, {}, {gt(3, ComparisonOp::Lt)}, std::nullopt},
        {"all fixed: the last one becomes a point range",
         {"a", "b"},
         {{0, ScalarValue::int64(1)}, {1, ScalarValue::int64(2)}},
         {},
         ClusterKeyBounds{{{0, ScalarValue::int64(1)}},
                          KeyBound{ScalarValue::int64(2), true},
                          KeyBound{ScalarValue::int64(2), true},
                          1}},
        {"tighter upper",
         {"a"},
         {},
         {gt(10, ComparisonOp::Lte, 0), gt(7, ComparisonOp::Lte, 0)},
         ClusterKeyBounds{{}, std::nullopt, KeyBound{ScalarValue::int64(7), true}, 0}},
        {"exclusive upper at the same value",
         {"a"},
         {},
         {gt(10, ComparisonOp::Lt, 0), gt(10, ComparisonOp::Lte, 0)},
         ClusterKeyBounds{{}, std::nullopt, KeyBound{ScalarValue::int64(10), false}, 0}},
        {"a key name that names no column", {"a", "zz"}, {{0, ScalarValue::int64(1)}}, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanSpec s = spec();
        s.cluster_key = c.key;
        s.equalities = c.equalities;
        s.ranges = c.ranges;
        EXPECT_EQ(read_plan::cluster_key_bounds(s, cols_), c.bounds);
    }
}

TEST_F(ReadPlanTest, ClusterKeyBoundsFollowAFormerName) {
    cols_[1].previous_names = {"old_b"};
    ScanSpec s = spec();
    // The key uses the column's earlier name in another letter case and must still resolve to b,
    // or the range on b would give no bounds.
    s.cluster_key = std::vector<std::string>{"OLD_B"};
    s.ranges = {{ScalarValue::int64(4), 1, ComparisonOp::Lt}};
    const std::optional<ClusterKeyBounds> b = read_plan::cluster_key_bounds(s, cols_);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->range_column, 1u);
}

TEST_F(ReadPlanTest, KeyOrderNeedsTheKeyPrefixFixed) {
    struct Case {
        const char* name;
        std::vector<OrderColumn> order;
        bool fix_a;
        std::optional<KeyOrder> key_order;
    };
    // Rows sorted by (a, b, c) are sorted by b only among rows with the same a, so an equality
    // must fix a. Ordering by c alone fails even then, because b still varies.
    const Case cases[] = {
        {"second key column with the first fixed", {{1, false}}, true, KeyOrder{1, false}},
        {"first not fixed", {{1, false}}, false, std::nullopt},
        {"mixed directions", {{1, false}, {2, true}}, true, std::nullopt},
        {"a column beyond the key", {{3, false}}, true, std::nullopt},
        {"third key column alone", {{2, false}}, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanSpec s = spec();
        s.cluster_key = std::vector<std::string>{"a", "b", "c"};
        s.has_order = true;
        s.order_columns = c.order;
        if (c.fix_a) s.equalities.push_back({0, ScalarValue::int64(1)});
        EXPECT_EQ(build(s).key_order, c.key_order);
    }
}

TEST_F(ReadPlanTest, LimitOnlyWhenNothingAboveNeedsMoreRows) {
    ScanSpec s = spec();
    s.limit = 10;
    s.equalities.push_back({0, ScalarValue::int64(1)});
    EXPECT_EQ(build(s).limit, 10u);
    // The residual can still drop rows, so stopping after ten could leave the query short.
    s.residual_filter = sc_like(sc_col(2), "a%");
    EXPECT_FALSE(build(s).limit);
    // Cleared so that the requested order is the only reason left to withhold the limit: the first
    // ten rows read need not be the first ten in that order.
    s.residual_filter.reset();
    s.has_order = true;  // and the clustering key does not give the order
    EXPECT_FALSE(build(s).limit);
}

TEST_F(ReadPlanTest, ScanExecFormAndPushedInLists) {
    ScanSpec ordered = spec();
    ordered.has_order = true;
    ScanExec materialized = ScanExec::create(ordered, ScanStorage{}, cols_, meta_, "db");
    EXPECT_FALSE(materialized.is_streaming());
    EXPECT_FALSE(ScanExec::create_streaming(ordered, ScanStorage{}, cols_, meta_, "db"));
    EXPECT_EQ(materialized.output_columns(), cols_);
    // An empty list is refused and leaves no trace in the spec. The argument names the column
    // first, whereas ColumnInList holds the values first.
    EXPECT_FALSE(materialized.push_in_list_filter({1, {}}));
    EXPECT_TRUE(materialized.push_in_list_filter({1, {ScalarValue::int64(4)}}));
    EXPECT_EQ(materialized.materialized()->spec.in_lists,
              (std::vector<ColumnInList>{{{ScalarValue::int64(4)}, 1}}));

    ScanSpec plain = spec();
    plain.projection = std::vector<std::uint64_t>{0};
    plain.limit = 5;
    ScanExec streaming = ScanExec::create(plain, ScanStorage{}, cols_, meta_, "db");
    ASSERT_TRUE(streaming.is_streaming());
    EXPECT_EQ(streaming.cursor()->read_plan.strategy, ScanStrategy::FullDecode);
    EXPECT_EQ(streaming.cursor()->remaining, 5u);
    EXPECT_FALSE(streaming.push_in_list_filter({2, {}}));
    EXPECT_TRUE(streaming.push_in_list_filter({2, {ScalarValue::int64(1), ScalarValue::int64(2)}}));
    // The accepted list is this scan's first condition, so the plan moves from FullDecode to
    // PredicateFirst on column 2, while the row budget stays at 5.
    EXPECT_EQ(streaming.cursor()->read_plan.strategy, ScanStrategy::PredicateFirst);
    EXPECT_EQ(streaming.cursor()->read_plan.predicate_columns, std::vector<std::uint64_t>{2});
    EXPECT_EQ(streaming.cursor()->remaining, 5u);

    const std::vector<ColumnDef> renamed = sc_int64_columns({"x"});
    // Moves from streaming, which must not be used after this; the single new name matches the one
    // projected column.
    ScanExec relabelled = std::move(streaming).with_output_columns(renamed);
    EXPECT_EQ(relabelled.output_columns(), renamed);
}

}  // namespace
}  // namespace korvel::sql::execution::scan
