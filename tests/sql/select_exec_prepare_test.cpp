// Plan preparation: a Filter goes only where its scan applies every conjunct of it, and a root ORDER BY
// goes only where the segment footers prove the scan's reading order.

#include "sql/execution/query/select_exec/prepare.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "filter_test_util.h"
#include "optimizer_test_util.h"
#include "scan_segment_test_util.h"
#include "sql/execution/query/select_exec/build_operator.h"
#include "sql/execution/query/select_exec/select_exec.h"
#include "sql/optimizer/rule_util.h"
#include "storage/hot_store/manager.h"
#include "storage/hot_store/store.h"
#include "storage/memtable/memtable.h"
#include "storage/memtable/store.h"
#include "storage/segment/footer.h"
#include "storage/segment/snapshot.h"

namespace korvel::sql::execution::query::select_exec {
namespace {

using namespace optimizer::testing;
namespace ot = optimizer::testing;
namespace fs = std::filesystem;
using planner::LogicalPlan;
using planner::PlanExpr;
using planner::ScanPlan;
using planner::SortKey;
using storage::catalog::schema::TableMeta;

using execution::testing::ft_between;
using execution::testing::ft_call;
// The listed values become INT64 constants, so whether the IN counts as simple depends on the
// tested expression alone.
PlanExpr in_list(PlanExpr e, std::vector<std::int64_t> values) {
    std::vector<ScalarValue> v;
    for (std::int64_t x : values) v.push_back(ScalarValue::int64(x));
    return scan::testing::sc_in(std::move(e), std::move(v));
}
PlanExpr op(PlanExpr l, BinaryOperator o, PlanExpr r) { return bin(std::move(l), o, std::move(r)); }

// A scan of (a, b, c) with `pushed` as its pushed filter.
LogicalPlan pushed_scan(std::optional<PlanExpr> pushed) {
    // Columns a, b and c are positions 0, 1 and 2 both in the pushed filter and in a Filter placed
    // above the scan, so the same predicate can be compared in both places.
    LogicalPlan s = scan_abc();
    node<ScanPlan>(s).pushed_filter = std::move(pushed);
    return s;
}

TEST(IsSimplePredicate, ColumnAgainstConstantShapesOnly) {
    struct Case {
        const char* name;
        PlanExpr expr;
        bool simple;
    };
    // The constant may stand on either side, but the other side must be a bare column. An AND is
    // simple only if both its sides are: "a = 5 AND a <> 1" fails through its second half. TRUE
    // fails because it tests no column.
    const Case cases[] = {
        {"a = 5", eq(col(0), lit(5)), true},
        {"5 > a", gt(lit(5), col(0)), true},
        {"a <= 5", op(col(0), BinaryOperator::Lte, lit(5)), true},
        {"a BETWEEN 1 AND 9", ft_between(col(0), lit(1), lit(9)), true},
        {"a IN (1, 2)", in_list(col(0), {1, 2}), true},
        {"a = 5 AND b BETWEEN 1 AND 9", and_(eq(col(0), lit(5)), ft_between(col(1), lit(1), lit(9))), true},
        {"a <> 5", op(col(0), BinaryOperator::Neq, lit(5)), false},
        {"a = 5 OR b = 1", op(eq(col(0), lit(5)), BinaryOperator::Or, eq(col(1), lit(1))), false},
        {"a = b", eq(col(0), col(1)), false},
        {"abs(a) = 5", eq(ft_call("abs", {col(0)}), lit(5)), false},
        {"a + 1 = 5", eq(op(col(0), BinaryOperator::Add, lit(1)), lit(5)), false},
        {"a BETWEEN b AND 9", ft_between(col(0), col(1), lit(9)), false},
        {"abs(a) IN (1)", in_list(ft_call("abs", {col(0)}), {1}), false},
        {"a = 5 AND a <> 1", and_(eq(col(0), lit(5)), op(col(0), BinaryOperator::Neq, lit(1))), false},
        {"NOT a = 5", not_(eq(col(0), lit(5))), false},
        {"TRUE", litb(true), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_simple_predicate(c.expr), c.simple);
    }
}

TEST(DropCoveredFilters, DropsAFilterOnlyWhereTheScanAppliesEveryConjunct) {
    const PlanExpr a5 = eq(col(0), lit(5));
    const PlanExpr b19 = ft_between(col(1), lit(1), lit(9));
    const PlanExpr neq = op(col(0), BinaryOperator::Neq, lit(5));
    const PlanExpr either = op(a5, BinaryOperator::Or, eq(col(1), lit(1)));
    const PlanExpr fn = eq(ft_call("abs", {col(0)}), lit(5));
    struct Case {
        const char* name;
        PlanExpr predicate;
        std::optional<PlanExpr> pushed;
        // When true, the expected result is the scan itself; when false, the plan must come back
        // unchanged.
        bool dropped;
    };
    // The <>, OR and function cases push exactly the predicate they filter by and still keep the
    // Filter. Being present in the pushed filter is therefore not enough; the conjunct must also
    // have a simple shape. Conjuncts are matched one by one, which is why their order does not
    // matter.
    const Case cases[] = {
        {"a = 5 AND b BETWEEN 1 AND 9, all pushed", and_(a5, b19), and_(a5, b19), true},
        {"the same conjuncts pushed in another order", and_(b19, a5), and_(a5, b19), true},
        {"a <> 5", neq, neq, false},
        {"an OR", either, either, false},
        {"a function call", fn, fn, false},
        // The optimizer keeps correlated conjuncts out of the scan: the EXISTS must still run.
        {"a = 5 AND a correlated EXISTS, only a = 5 pushed", and_(a5, correlated_ref(2)), a5, false},
        {"a conjunct the pushed filter lacks", and_(a5, eq(col(2), lit(1))), a5, false},
        {"no pushed filter", a5, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LogicalPlan s = pushed_scan(c.pushed);
        const LogicalPlan plan = ot::filter(c.predicate, s);
        EXPECT_TRUE(drop_covered_filters(plan) == (c.dropped ? s : plan));
    }
}

TEST(DropCoveredFilters, WalksSingleInputsButNotJoins) {
    const PlanExpr a5 = eq(col(0), lit(5));
    const LogicalPlan s = pushed_scan(a5);
    struct Case {
        const char* name;
        LogicalPlan plan;
        LogicalPlan want;
    };
    // Both stacked Filters go, so removing one must not end the check of the other. The Filter
    // over the Project stays even though that Project passes the three columns through in place.
    // In the join, the right input's columns follow the left's three, so col(3) is the first
    // column of "u".
    const Case cases[] = {
        {"under a Sort and a Limit", ot::sort({SortKey{col(0)}}, limit(3, 0, ot::filter(a5, s))),
         ot::sort({SortKey{col(0)}}, limit(3, 0, s))},
        {"two stacked Filters", ot::filter(a5, ot::filter(a5, s)), s},
        {"a Filter over a Project over the scan", ot::filter(a5, project({col(0), col(1), col(2)}, s)),
         ot::filter(a5, project({col(0), col(1), col(2)}, s))},
        {"a Filter under a Join", join(ot::filter(a5, s), scan_abc("u"), JoinType::Inner, eq(col(0), col(3))),
         join(ot::filter(a5, s), scan_abc("u"), JoinType::Inner, eq(col(0), col(3)))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(drop_covered_filters(c.plan) == c.want);
    }
}

// ---- sort elimination over real segments: table db.t of (k, j, v) INT64

struct Row {
    // An empty optional is written as a NULL key.
    std::optional<std::int64_t> k;
    std::int64_t j = 0;
};

std::vector<Row> keys(std::int64_t first, std::int64_t last) {
    std::vector<Row> out;
    for (std::int64_t k = first; k <= last; ++k) out.push_back({k});
    return out;
}

// Holds a table's metadata, its segment files and its two in-memory stores, so that a test can
// vary one of them and ask whether the root Sort survives. A test writes segments first and then
// calls sort_removed, which prepares the plan against whatever is there at that moment. The table
// starts out clustered by k alone.
class SortElimination : public scan::testing::SegmentDirTest {
  protected:
    // Replaces the table's segments: one per entry, in listing order, in row groups of `group_rows`.
    void write(const std::vector<std::vector<Row>>& segments, std::uint64_t group_rows) {
        fs::remove_all(table_dir());
        fs::create_directories(table_dir());
        // File names repeat from one case to the next, seg_00001.dat among them, so a footer
        // cached for the previous case must not answer for the new file.
        manager_->invalidate_table_caches(table_dir());
        for (std::size_t s = 0; s < segments.size(); ++s) {
            std::vector<std::optional<std::int64_t>> k, j, v;
            for (const Row& r : segments[s]) {
                k.push_back(r.k);
                j.push_back(r.j);
                v.push_back(0);
            }
            const types::RecordBatch batch =
                scan::testing::sc_batch(columns_, {scan::testing::sc_int64s(k), scan::testing::sc_int64s(j),
                                                   scan::testing::sc_int64s(v)});
            scan::testing::SegmentFile file;
            // The group size decides what the footer can prove: keys 1 to 10 in groups of 1 give
            // ten ranges of a single value, in groups of 10 just one range [1, 10].
            file.row_group_rows = group_rows;
            // The zero-padded number makes the order of names equal the order of the entries:
            // seg_00001.dat comes before seg_00002.dat.
            write_segment(fmt::format("seg_{:05}.dat", s + 1), batch, file);
        }
    }
    // The two segments [1, 10] and [11, 20], one key value per row group.
    void write_proven() { write({keys(1, 10), keys(11, 20)}, 1); }

    // ctx() hands out a pointer to this map, so a later preparation sees the new key without
    // further steps.
    void cluster_by(std::vector<std::string> key) { tables_.at("t").cluster_key = std::move(key); }

    // The context points at members of the fixture, so it must not outlive it. The stores are
    // shared, so a row added to them through the fixture is visible to the next preparation.
    ExecContext ctx() const {
        ExecContext c;
        c.data_dir = data_;
        c.segment_manager = manager_;
        c.memtable_store = memtables_;
        c.hot_store = hot_;
        c.table_refs = &refs_;
        c.schemas = &schemas_;
        c.tables = &tables_;
        return c;
    }

    // In plans over this scan col(0) is k, col(1) is j and col(2) is v, as long as no Project lies
    // between.
    static LogicalPlan table_scan(std::string name = "t") { return ot::scan(std::move(name), {{"k"}, {"j"}, {"v"}}); }
    static LogicalPlan order_by(std::vector<SortKey> keys, LogicalPlan in) { return ot::sort(std::move(keys), std::move(in)); }

    // Whether preparation removed the root Sort; any other change fails the test. The scan is left the
    // keys' order to prove again (the Sort's keys on the table), unless a TopN below orders the rows.
    bool sort_removed(const LogicalPlan& plan) const {
        LogicalPlan out = reorder_joins(plan, ctx());
        // An equal plan means that nothing was rewritten, so the Sort is still there.
        if (out == plan) return false;
        const auto* s = plan.as_if<LogicalPlan::Sort>();
        bool through_top_n = false;
        ScanPlan* scan = nullptr;
        // Follows single inputs down to the scan and notes a TopN on the way. A node without a
        // single input ends the walk with no scan found, which the expectation below reports.
        for (LogicalPlan* n = &out; n != nullptr && scan == nullptr;) {
            if ((scan = n->as_if<LogicalPlan::Scan>()) != nullptr) break;
            through_top_n = through_top_n || n->is<LogicalPlan::TopN>();
            planner::Box<LogicalPlan>* in = optimizer::detail::unary_input(*n);
            n = in != nullptr ? in->get() : nullptr;
        }
        // EXPECT rather than ASSERT, because the fatal form returns without a value and cannot be
        // used in a function that returns bool. The null check that follows is needed for the same
        // reason.
        EXPECT_TRUE(scan != nullptr);
        if (scan != nullptr) {
            EXPECT_EQ(scan->assumed_order.has_value(), !through_top_n);
            // Preparation sets this field on purpose. Once it is checked it is cleared, so that
            // the comparison with the Sort's input finds any other difference.
            scan->assumed_order.reset();
        }
        EXPECT_TRUE(s != nullptr && out == *s->input);
        return true;
    }

    // Must stay declared before schemas_ and tables_, whose initialisers read it; members are
    // initialised in declaration order.
    std::vector<types::ColumnDef> columns_ = scan::testing::sc_int64_columns({"k", "j", "v"});
    std::vector<QueryTableRef> refs_{{"t", "db", "t"}};
    planner::TableSchemaMap schemas_{{"t", types::Schema{columns_}}};
    planner::TableMetaMap tables_{{"t", [this] {
                              TableMeta m = scan::testing::sc_meta(columns_);
                              m.cluster_key = {"k"};
                              return m;
                          }()}};
    std::shared_ptr<storage::memtable::MemtableStore> memtables_ =
        storage::memtable::MemtableStore::create(8192, 30, 8191, 3600);
    std::shared_ptr<storage::hot_store::HotStoreManager> hot_ =
        std::make_shared<storage::hot_store::HotStoreManager>(std::uint64_t{1} << 30);
};

TEST_F(SortElimination, OnlyFootersThatProveTheReadingOrderRemoveTheSort) {
    struct Case {
        const char* name;
        std::vector<std::vector<Row>> segments;
        std::uint64_t group_rows;
        bool removed;
    };
    // Neighbouring ranges may touch: 1, 1, 2, 2 and 2, 2, 3 in groups of 2 give [1, 1], [2, 2],
    // [2, 2], [3, 3], which never steps back. [1, 10] followed by [5, 15] does. The groups of ten
    // hold sorted rows, yet the Sort stays, because a range whose ends differ does not show the
    // order within it. Without segments there is nothing out of order.
    const Case cases[] = {
        {"[1, 10] then [11, 20], one value per row group", {keys(1, 10), keys(11, 20)}, 1, true},
        {"one value over several row groups and segments", {{{1}, {1}, {2}, {2}}, {{2}, {2}, {3}}}, 2, true},
        {"no segment", {}, 1, true},
        {"overlapping ranges [1, 10] then [5, 15]", {keys(1, 10), keys(5, 15)}, 1, false},
        {"segments listed against key order", {keys(11, 20), keys(1, 10)}, 1, false},
        // A flush writes rows in arrival order: a row group's range says nothing of the order inside it.
        {"row groups of several values", {keys(1, 10), keys(11, 20)}, 10, false},
        {"row groups against key order in one segment", {{{2}, {1}}}, 1, false},
        {"a NULL key", {{{1}, {std::nullopt}}}, 1, false},
    };
    // One plan serves every case, so a differing verdict can come only from the files on disk.
    const LogicalPlan plan = order_by({SortKey{col(0)}}, table_scan());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.segments, c.group_rows);
        EXPECT_EQ(sort_removed(plan), c.removed);
    }
}

TEST_F(SortElimination, TheKeysMustReachTheScanAsItsClusteringKeyAscending) {
    write_proven();
    const SortKey k{col(0)};
    const SortKey k_desc{col(0), true};
    LogicalPlan filtered = table_scan();
    node<ScanPlan>(filtered).pushed_filter = gt(col(0), lit(0));
    // Returns a fresh scan with one edit applied, so the cases do not influence each other.
    auto with = [](auto edit) {
        LogicalPlan s = table_scan();
        edit(node<ScanPlan>(s));
        return s;
    };
    struct Case {
        const char* name;
        LogicalPlan plan;
        bool removed;
    };
    // The segments prove the order by k throughout, so a Sort that stays does so because of the
    // plan's shape. The sort key's position is followed down through each node: behind a Project
    // of (j, k), column 1 is k and column 0 is j. A plain Limit is harmless, but the one over the
    // filtered scan is not. Table "u" has no metadata in the context, so no clustering key is
    // known for it.
    const Case cases[] = {
        {"ORDER BY k", order_by({k}, table_scan()), true},
        {"ORDER BY k DESC", order_by({k_desc}, table_scan()), false},
        {"ORDER BY j", order_by({SortKey{col(1)}}, table_scan()), false},
        {"over a Filter and a Limit", order_by({k}, ot::filter(gt(col(2), lit(0)), limit(5, 0, table_scan()))), true},
        // SELECT j, k ... ORDER BY k: the key is the Project's column 1, the table's column 0.
        {"over a Project that puts k second", order_by({SortKey{col(1)}}, project({col(1), col(0)}, table_scan())),
         true},
        {"over a Project whose first column is j", order_by({k}, project({col(1), col(0)}, table_scan())), false},
        {"over a computed Project column", order_by({k}, project({op(col(0), BinaryOperator::Add, lit(1))}, table_scan())),
         false},
        {"over a top-N by k", order_by({k}, topn({k}, 5, 0, table_scan())), true},
        // The top-N hands on its rows in v order whatever order the scan read them in.
        {"over a top-N by v", order_by({k}, topn({SortKey{col(2)}}, 5, 0, table_scan())), false},
        {"a top-N at the root", topn({k}, 5, 0, table_scan()), false},
        // Under a row limit a scan with conditions reads its likeliest row groups first.
        {"over a Limit over a scan with a pushed filter", order_by({k}, limit(5, 0, filtered)), false},
        {"a scan whose projection leaves k out", order_by({k}, with([](ScanPlan& s) { s.projection = std::vector<std::uint64_t>{1, 2}; })),
         false},
        {"a scan whose projection reads k", order_by({k}, with([](ScanPlan& s) { s.projection = std::vector<std::uint64_t>{0, 2}; })), true},
        {"a scan ordered by k", order_by({k}, with([](ScanPlan& s) { s.pushed_order = std::vector<SortKey>{SortKey{col(0)}}; })), true},
        {"a scan ordered by k DESC", order_by({k}, with([&k_desc](ScanPlan& s) { s.pushed_order = std::vector<SortKey>{k_desc}; })), false},
        {"a table the context does not hold", order_by({k}, table_scan("u")), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sort_removed(c.plan), c.removed);
    }
}

TEST_F(SortElimination, ACompositeKeyNeedsEveryKeyColumnProven) {
    // The clustering key now has two columns, so the order to be proven is that of the pairs (k,
    // j).
    cluster_by({"k", "j"});
    struct Case {
        const char* name;
        std::vector<Row> rows;
        std::uint64_t group_rows;
        bool removed;
    };
    // The pairs compare column by column: j may fall from 2 to 0 in the first case because k rises
    // from 1 to 2. In the last case both rows share one group, with k in [1, 1] but j in [1, 2],
    // so the footer cannot tell that (1, 2) comes before (1, 1).
    const Case cases[] = {
        {"(1, 1) (1, 2) (2, 0), one row per group", {{1, 1}, {1, 2}, {2, 0}}, 1, true},
        {"(1, 2) before (1, 1)", {{1, 2}, {1, 1}}, 1, false},
        // k alone proves nothing about j inside the row group.
        {"one k value but two j values in a row group", {{1, 2}, {1, 1}}, 2, false},
    };
    const LogicalPlan by_k_j = order_by({SortKey{col(0)}, SortKey{col(1)}}, table_scan());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write({c.rows}, c.group_rows);
        EXPECT_EQ(sort_removed(by_k_j), c.removed);
    }
    SCOPED_TRACE("ORDER BY k alone");
    write({{{1, 1}, {2, 1}}}, 1);
    // The rows do ascend in k, one per group, but k is only the first part of the clustering key
    // (k, j), and the Sort stays.
    EXPECT_FALSE(sort_removed(order_by({SortKey{col(0)}}, table_scan())));
}

TEST_F(SortElimination, RowsOutsideTheSegmentsKeepTheSort) {
    // Key 30 lies beyond 20, the highest key in the segments. Even a row that would sort last
    // keeps the Sort, since the footers do not cover it.
    const types::RecordBatch row = scan::testing::sc_batch(
        columns_, {scan::testing::sc_int64s({30}), scan::testing::sc_int64s({0}), scan::testing::sc_int64s({0})});
    const LogicalPlan plan = order_by({SortKey{col(0)}}, table_scan());
    write_proven();
    // Establishes that the Sort goes when only the segments hold rows, so its return below is due
    // to the added row.
    ASSERT_TRUE(sort_removed(plan));
    {
        SCOPED_TRACE("an unflushed memtable row");
        storage::memtable::MemtablePtr m = memtables_->get_or_create("db", "t", "", columns_, 0);
        m->append(manager_->ctx(), row);
        EXPECT_FALSE(sort_removed(plan));
        memtables_->remove_table("db", "t");
        memtables_->prune();
        // The memtable row must be gone again, or it alone would keep the Sort in the next block
        // and hide what the hot store does.
        ASSERT_TRUE(sort_removed(plan));
    }
    {
        SCOPED_TRACE("a row in the hot store");
        // The hot columns are set on a copy. The metadata the context sees still has none, so it
        // is the stored row that must be noticed, not a setting of the table.
        TableMeta hot_meta = tables_.at("t");
        hot_meta.hot_time_column = "k";
        hot_meta.hot_index_column = "k";
        const std::shared_ptr<storage::hot_store::HotStore> hot = hot_->get_or_create("db", "t", hot_meta);
        ASSERT_TRUE(hot);
        hot->append_batch(row);
        EXPECT_FALSE(sort_removed(plan));
    }
}

// ---- through the engine: INSERT batches flushed into one segment

class SortEliminationEngine : public engine::testing::EngineTest {};

TEST_F(SortEliminationEngine, AFlushedSegmentOfTwoInsertBatchesKeepsItsSort) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE t (k INT64, v INT64) CLUSTER BY (k)"), "ok");
    // The rows arrive with keys 3, 1, 2, 0, unsorted both within a batch and across the two.
    ASSERT_EQ(error_of("INSERT INTO t VALUES (3, 30), (1, 10)"), "ok");
    ASSERT_EQ(error_of("INSERT INTO t VALUES (2, 20), (0, 0)"), "ok");
    ASSERT_EQ(error_of("FLUSH"), "ok");

    const std::shared_ptr<const TableMeta> meta = table_meta("main", "t");
    ASSERT_TRUE(meta);
    const std::vector<QueryTableRef> refs{{"t", "main", "t"}};
    const planner::TableSchemaMap schemas{{"t", types::Schema{meta->columns}}};
    const planner::TableMetaMap tables{{"t", *meta}};
    // Made after the FLUSH, from the same engine the statements went to. The context refers to
    // refs, schemas and tables by pointer, so these stay named locals that live as long as it
    // does.
    const ExecContext ctx = ExecContext::make(*engine_, refs, schemas, tables);

    // What keeps the Sort is the footer: no rows wait in memory, and the one row group spans [0, 3].
    for (const storage::memtable::MemtablePtr& m : ctx.memtable_store->table_memtables("main", "t"))
        ASSERT_EQ(m->row_count(), 0u);
    const std::vector<fs::path> segments =
        storage::segment::snapshot::list_segments(ctx.segment_manager->ctx(), data_ / "main" / "t");
    ASSERT_EQ(segments.size(), 1u);
    const auto footer = ctx.segment_manager->segment_meta(segments[0]);
    ASSERT_TRUE(footer);
    ASSERT_EQ(footer->row_groups.size(), 1u);
    // Statistics are looked up by a column's position in the footer's own list, so the position is
    // taken from there and not from the table's metadata.
    const std::optional<std::size_t> k = types::Schema::column_index(footer->columns, "k");
    ASSERT_TRUE(k);
    EXPECT_EQ(footer->row_groups[0].stats.at(*k).min, ScalarValue::int64(0));
    EXPECT_EQ(footer->row_groups[0].stats.at(*k).max, ScalarValue::int64(3));

    ScanPlan s;
    s.table_name = "t";
    s.schema = types::Schema{meta->columns};
    const LogicalPlan plan = ot::sort({SortKey{col(0)}}, LogicalPlan(std::move(s)));
    // Comparing the whole plan shows both that the Sort stays and that nothing below it was
    // touched.
    EXPECT_TRUE(reorder_joins(plan, ctx) == plan);
}


// The preparation's proof is about the table as it was then; a write that lands before the scan opens
// must not break the order the query asked for, whatever form it takes.
TEST_F(SortEliminationEngine, AWriteBetweenPreparationAndTheScanKeepsTheOrder) {
    // Each FLUSH seals a segment of its own.
    common::config::EngineStorageSettings small = settings();
    // With a threshold of one byte, a single inserted row is enough to be sealed on FLUSH.
    small.min_segment_seal_size_bytes = 1;
    engine_ = engine::Engine::open(small, common::config::PubSubSettings{}, {});
    // The scan below the Sort: plain and streamed, under a Filter and a Project, or reading in a pushed
    // order of its own (materialised).
    enum class Shape { Plain, Filtered, PushedOrder };
    struct Case {
        const char* name;
        // Statements run after preparation and before the operators are built.
        std::vector<const char*> writes;
        Shape shape;
        const char* select;
        std::vector<std::int64_t> keys;
    };
    // Key 0 sorts before the rows already stored but is written after them. Reading segments and
    // memory simply one after the other would give 1, 2, 3, 0.
    const char* const kWrite = "INSERT INTO t VALUES (0, 0)";
    // The last case writes nothing, so the prepared plan is also run with its proof still true.
    const Case cases[] = {
        {"a row left in memory", {kWrite}, Shape::Plain, "SELECT k FROM t ORDER BY k", {0, 1, 2, 3}},
        {"a flushed segment listed last", {kWrite, "FLUSH"}, Shape::Plain, "SELECT k FROM t ORDER BY k", {0, 1, 2, 3}},
        {"under a filter and a projection", {kWrite, "FLUSH"}, Shape::Filtered,
         "SELECT k, v FROM t WHERE v < 100 ORDER BY k", {0, 1, 2, 3}},
        {"a scan in a pushed order", {kWrite}, Shape::PushedOrder, "SELECT k FROM t ORDER BY k", {0, 1, 2, 3}},
        {"nothing written", {}, Shape::Plain, "SELECT k FROM t ORDER BY k", {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(error_of("DROP TABLE IF EXISTS t"), "ok");
        ASSERT_EQ(error_of("CREATE TABLE t (k INT64, v INT64) CLUSTER BY (k)"), "ok");
        // One FLUSH per row gives three segments with the ranges [1, 1], [2, 2] and [3, 3], which
        // prove the order by k.
        for (const char* row : {"INSERT INTO t VALUES (1, 10)", "INSERT INTO t VALUES (2, 20)",
                                "INSERT INTO t VALUES (3, 30)"}) {
            ASSERT_EQ(error_of(row), "ok");
            ASSERT_EQ(error_of("FLUSH"), "ok");
        }
        const std::shared_ptr<const TableMeta> meta = table_meta("main", "t");
        ASSERT_TRUE(meta);
        const std::vector<QueryTableRef> refs{{"t", "main", "t"}};
        const planner::TableSchemaMap schemas{{"t", types::Schema{meta->columns}}};
        const planner::TableMetaMap tables{{"t", *meta}};
        // The same context serves both preparation and execution, with the writes falling in
        // between.
        const ExecContext ctx = ExecContext::make(*engine_, refs, schemas, tables);

        ScanPlan s;
        s.table_name = "t";
        s.schema = types::Schema{meta->columns};
        if (c.shape == Shape::PushedOrder) s.pushed_order = std::vector<SortKey>{SortKey{col(0)}};
        // The scan is copied, not moved, because the Filtered shape below builds its plan from it
        // again.
        LogicalPlan plan = ot::sort({SortKey{col(0)}}, LogicalPlan(s));
        if (c.shape == Shape::Filtered) {
            plan = ot::sort({SortKey{col(0)}},
                            project({col(0), col(1)}, ot::filter(bin(col(1), BinaryOperator::Lt, lit(100)), LogicalPlan(s))));
        }
        LogicalPlan prepared = reorder_joins(plan, ctx);
        // If the Sort were still there it would order the rows by itself, and the rest of the case
        // would show nothing.
        ASSERT_EQ(prepared.as_if<LogicalPlan::Sort>(), nullptr) << "the footers proved the order";
        // These have to run exactly here: earlier, the footers or the stores would already show
        // the new row and preparation could keep the Sort; later, the scan would already be open.
        for (const char* w : c.writes) ASSERT_EQ(error_of(w), "ok");

        DrainedRows out = drain_pipeline(build_operator(std::move(prepared), ctx, std::nullopt, nullptr, nullptr, nullptr, 0));
        std::vector<std::int64_t> got;
        for (const types::RecordBatch& b : out.batches) {
            // Each shape puts k in column 0, the Project included, and rows are taken in the order
            // the batches arrive, since that order is what is tested.
            for (std::size_t i = 0; i < b.num_rows(); ++i) got.push_back(b.columns()[0].scalar(i).as_i64());
        }
        EXPECT_EQ(got, c.keys);
        // The statement as a client sends it, for comparison.
        std::vector<std::int64_t> sql;
        // This run is planned after the write, so it does not rest on the earlier proof. Rows come
        // back as text, hence the conversion; k is the first column of each SELECT.
        for (const auto& row : engine::testing::display_rows(run(c.select))) sql.push_back(std::stoll(row.at(0)));
        EXPECT_EQ(sql, c.keys);
    }
}

}  // namespace
}  // namespace korvel::sql::execution::query::select_exec
