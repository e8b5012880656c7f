// The shortcuts the materializing scan tries before it reads a segment: which one answers and which are
// listed as declined, the fold run over a table without a directory, the resident hot store's rows pushed
// through the sink, the content gate held while they run, and their errors failing the scan.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "scan_executor_test_util.h"
#include "sql/execution/scan/shortcuts.h"
#include "storage/segment_manager/content_gate.h"

namespace korvel::sql::execution::scan {
namespace {

using namespace testing;

// COUNT(*) over the table.
AggregateShape sh_count_star() {
    AggregateShape shape;
    shape.aggregates.push_back(planner::AggregateExpr{
        parser::AggFunc::Count, planner::box_expr(PlanExpr(PlanExpr::Wildcard{})), false});
    return shape;
}

// COUNT(DISTINCT k): the fold cannot answer a DISTINCT aggregate.
AggregateShape sh_count_distinct_k() {
    AggregateShape shape;
    shape.aggregates.push_back(
        planner::AggregateExpr{parser::AggFunc::Count, planner::box_expr(PlanExpr(PlanExpr::Column{0})), true});
    return shape;
}

class ScanShortcutsTest : public ScanExecutorTest {
  protected:
    ScanSpec distinct_spec(std::string column) const {
        ScanSpec s = spec();
        s.distinct_column = std::move(column);
        s.has_distinct = true;
        return s;
    }
    // k = 1 over a HOT table keyed by k whose hot store holds `rows` and covers the whole table.
    ScanSpec resident(const Keys& k) {
        meta_.hot_time_column = "v";
        meta_.hot_index_column = "k";
        hot_->get_or_create("db", "t", meta_)->append_batch(rows(k));
        hot_->get("db", "t")->mark_all_covered();
        return ScanSpec::from_plan(sc_scan(cols_, sc_bin(sc_col(0), BinaryOperator::Eq, sc_int(1))), "t",
                                   cols_, meta_);
    }
    ShortcutOutcome run_alone(const ScanShortcut& shortcut, const ScanSpec& s, const fs::path& dir) {
        const std::string database = "db";
        const std::string table = "t";
        const ShortcutContext ctx{dir,       s, meta_, cols_, database, table, *manager_, memtables_.get(),
                                  hot_.get()};
        return shortcut.run(ctx);
    }
};

TEST_F(ScanShortcutsTest, TheStatisticsNameTheShortcutThatAnsweredOrThoseThatDeclined) {
    struct Case {
        const char* name;
        std::function<ScanSpec()> setup;
        std::optional<std::string_view> answered_by;
        std::vector<std::string_view> declined_by;
        Keys rows;  // column 0 of the result
    };
    const Case cases[] = {
        {"a plain SELECT lists only resident_hot",
         [this] { return spec(); },
         std::nullopt,
         {"resident_hot"},
         {1, 1, 2}},
        {"SELECT DISTINCT is answered from metadata",
         [this] { return distinct_spec("k"); },
         "distinct_metadata",
         {},
         {1, 2}},
        {"a DISTINCT with a filter declines and the rows are scanned",
         [this] {
             ScanSpec s = distinct_spec("k");
             s.ranges.push_back({ScalarValue::int64(1), 0, ComparisonOp::Gt});
             return s;
         },
         std::nullopt,
         {"distinct_metadata", "resident_hot"},
         {2}},
        {"COUNT(*) is answered from metadata",
         [this] {
             ScanSpec s = spec();
             s.aggregate = sh_count_star();
             return s;
         },
         "folded_aggregate",
         {},
         {3}},
        {"an aggregate the fold does not answer is scanned",
         [this] {
             ScanSpec s = spec();
             s.aggregate = sh_count_distinct_k();
             return s;
         },
         std::nullopt,
         {"folded_aggregate", "resident_hot"},
         {1, 1, 2}},
        {"a TTL table tries none",
         [this] {
             meta_.ttl = storage::catalog::schema::TtlInfo{"v", 1 << 30, 1};
             ScanSpec s = distinct_spec("k");
             s.aggregate = sh_count_star();
             return s;
         },
         std::nullopt,
         {"ttl_gate"},
         {1, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        meta_ = sc_meta(cols_);
        fs::remove_all(table_dir());
        fs::create_directories(table_dir());
        segment(1, {1, 1, 2});
        ScanStats::Map stats;
        const std::vector<RecordBatch> out = run(c.setup(), &stats);
        EXPECT_EQ(stats["t"].answered_by, c.answered_by);
        EXPECT_EQ(stats["t"].declined_by, c.declined_by);
        EXPECT_EQ(keys_of(out), c.rows);
    }
}

TEST_F(ScanShortcutsTest, AnAggregateOverATableWithoutDirectoryStillRunsTheFold) {
    fs::remove_all(table_dir());
    memtable({1, 2});
    ScanSpec s = spec();
    s.aggregate = sh_count_star();
    ScanStats::Map stats;
    // The fold sees no segments, only the memtable's two rows.
    EXPECT_EQ(keys_of(run(s, &stats)), (Keys{2}));
    EXPECT_EQ(stats["t"].answered_by, "folded_aggregate");

    const FoldedAggregateShortcut folded(*s.aggregate);
    const ShortcutOutcome o = run_alone(folded, s, table_dir());
    const auto* answer = std::get_if<ShortcutOutcome::Answer>(&o.value);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(keys_of({answer->batch}), (Keys{2}));
}

// The hot store holds the table whole: its rows go through the sink with the plan's limit, and no segment is
// opened.
TEST_F(ScanShortcutsTest, AResidentHotTableIsServedFromMemory) {
    segment(1, {1, 1, 1});
    for (const std::optional<std::uint64_t> limit :
         {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{2}}) {
        SCOPED_TRACE(limit ? *limit : 0);
        hot_ = std::make_shared<storage::hot_store::HotStoreManager>(std::uint64_t{1} << 30);
        ScanSpec s = resident({1, 2, 1, 1, 3});
        s.limit = limit;
        std::vector<std::string> opened;
        ReadHook hook([&](const fs::path& p) { opened.push_back(p.filename().string()); });
        ScanStats::Map stats;
        const std::vector<RecordBatch> out = run(s, &stats);
        EXPECT_EQ(stats["t"].answered_by, "resident_hot");
        EXPECT_TRUE(stats["t"].declined_by.empty());
        EXPECT_EQ(keys_of(out), (limit ? Keys{1, 1} : Keys{1, 1, 1}));
        EXPECT_TRUE(opened.empty());
    }
    // Rows written that the store lacks: the segments are read instead.
    memtables_->set_table_mark("db", "t", 1);
    std::vector<std::string> opened;
    ReadHook hook([&](const fs::path& p) { opened.push_back(p.filename().string()); });
    ScanStats::Map stats;
    EXPECT_EQ(keys_of(run(resident({2}), &stats)), (Keys{1, 1, 1}));
    EXPECT_FALSE(stats["t"].answered_by);
    EXPECT_EQ(stats["t"].declined_by, std::vector<std::string_view>{"resident_hot"});
    EXPECT_FALSE(opened.empty());
}

// A group flush moving memtable rows into a segment must not fall between a shortcut's look at the segments
// and its look at the memtables.
TEST_F(ScanShortcutsTest, ShortcutsRunUnderTheContentReadGate) {
    segment(1, {1, 2});
    std::vector<bool> held;
    {
        ReadHook hook([&](const fs::path&) {
            try {
                manager_->with_table_read_gate("db", "t", [] {});
                held.push_back(false);
            } catch (const InternalFault&) {
                held.push_back(true);  // this thread holds the gate already
            }
        });
        ScanStats::Map stats;
        run(distinct_spec("k"), &stats);
        EXPECT_EQ(stats["t"].answered_by, "distinct_metadata");
    }
    EXPECT_EQ(held, std::vector<bool>{true});
}

TEST_F(ScanShortcutsTest, AShortcutsErrorFailsTheScan) {
    const fs::path seg = segment(1, {1, 2, 3});
    corrupt_chunk(seg, 0, 0);
    ScanStats::Map stats;
    EXPECT_THROW(run(distinct_spec("k"), &stats), DbError);
    EXPECT_FALSE(stats["t"].answered_by);
    EXPECT_TRUE(stats["t"].declined_by.empty());
}

}  // namespace
}  // namespace korvel::sql::execution::scan
