// The materializing scan's roads without a row limit: the row groups of a segment on the pool, whole
// segments on the pool, and the ordered road's fall-back when the footers do not prove the order.

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "scan_executor_test_util.h"

namespace korvel::sql::execution::scan {
namespace {

using namespace testing;

// Where the footers do not prove the reading order the limit goes, every row is read and the sort above
// finds the five smallest keys.
TEST_F(ScanExecutorTest, UnprovenOrderReadsEveryRow) {
    meta_.cluster_key = {"k"};
    enum class Extra { None, LiveMemtable, FlushingMemtable };
    struct Segment {
        Keys keys;
        std::uint64_t row_group_rows;
    };
    struct Case {
        const char* name;
        std::vector<Segment> segments;
        Extra extra;
        Keys smallest;
    };
    const Case cases[] = {
        {"overlapping segments", {{key_range(1, 10), 8192}, {key_range(2, 20), 8192}}, Extra::None, {1, 2, 2, 3, 3}},
        {"row groups out of order in one segment", {{{6, 7, 8, 9, 10, 1, 2, 3, 4, 5}, 5}}, Extra::None,
         key_range(1, 5)},
        {"a NULL key in the first segment", {{{1, 2, std::nullopt, 3, 4}, 8192}, {key_range(5, 9), 8192}},
         Extra::None, key_range(1, 5)},
        {"a live memtable", {{key_range(1, 10), 8192}, {key_range(11, 20), 8192}}, Extra::LiveMemtable,
         key_range(0, 4)},
        {"a memtable being flushed", {{key_range(1, 10), 8192}, {key_range(11, 20), 8192}},
         Extra::FlushingMemtable, key_range(0, 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(table_dir());
        fs::create_directories(table_dir());
        memtables_->remove_table("db", "t");
        std::size_t all = 0;
        for (std::size_t i = 0; i < c.segments.size(); ++i) {
            segment(static_cast<int>(i + 1), c.segments[i].keys, c.segments[i].row_group_rows);
            all += c.segments[i].keys.size();
        }
        if (c.extra != Extra::None) {
            const MemtablePtr m = memtable({0});
            if (c.extra == Extra::FlushingMemtable) m->set_state(storage::memtable::MemtableState::Flushing);
            all += 1;
        }
        for (const bool with_stats : {false, true}) {
            SCOPED_TRACE(with_stats ? "serial" : "parallel");
            ScanStats::Map stats;
            Keys got = keys_of(run(ordered(5, false), with_stats ? &stats : nullptr));
            EXPECT_EQ(got.size(), all);
            got.resize(std::max<std::size_t>(got.size(), 5));
            std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) {  // NULL last
                if (!a) return false;
                return !b || *a < *b;
            });
            EXPECT_EQ(Keys(got.begin(), got.begin() + 5), c.smallest);
        }
    }
}

// Without a limit the row groups of a segment are read on the pool (with statistics, one segment at a time)
// or whole segments are (without), in segment and row-group order either way.
TEST_F(ScanExecutorTest, TheParallelRoadsKeepTheSerialOrder) {
    Keys want;
    for (int i = 0; i < 5; ++i) {
        const Keys k = key_range(100 * i, 100 * i + 49);
        segment(i + 1, k, 10);
        want.insert(want.end(), k.begin(), k.end());
    }
    memtable({1000});
    want.push_back(1000);
    ScanStats::Map stats;
    EXPECT_EQ(keys_of(run(spec(), &stats)), want);
    EXPECT_EQ(stats["t"].segments, 5u);
    EXPECT_EQ(stats["t"].row_groups_read, 25u);
    EXPECT_EQ(stats["t"].rows_scanned, 250u);
    EXPECT_GT(stats["t"].bytes_read, 0u);
    EXPECT_EQ(keys_of(run(spec())), want);
}

// ORDER BY k, v LIMIT 2 where k ties across two row groups: only v decides between them, which no batch
// sort sees, so the limit goes.
TEST_F(ScanExecutorTest, ATieOnTheFirstKeyAcrossRowGroupsIsNoProof) {
    meta_.cluster_key = {"k", "v"};
    const SegmentFile groups_of_two{.row_group_rows = 2, .deleted = {}, .bloom_positions = {}};
    write_segment("seg_00001.dat", sc_batch(cols_, {sc_int64s({1, 1, 1, 1}), sc_int64s({8, 9, 0, 1})}), groups_of_two);
    ScanSpec s = ordered(2, false);
    s.cluster_key = std::vector<std::string>{"k", "v"};
    s.order_columns.push_back(OrderColumn{1, false});
    Keys v;
    for (const RecordBatch& b : run(s)) {
        const Keys part = sc_ints_of(b, 1);
        v.insert(v.end(), part.begin(), part.end());
    }
    std::sort(v.begin(), v.end());
    EXPECT_EQ(v, (Keys{0, 1, 8, 9}));
}

}  // namespace
}  // namespace korvel::sql::execution::scan
