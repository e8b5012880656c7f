// Preparing one partition: which segments are rewritten, in-memory or external sorting, dropped rows.

#include <gtest/gtest.h>

#include "compaction_test_util.h"
#include "storage/compaction/planning.h"

namespace korvel::storage::compaction::testing {
namespace {

// Runs compact_partition on real segments in a scratch directory and checks the outcome it
// returns: Noop, EmptyInput or Replacement. A test writes segments with put, turns their names
// into a request with job, compacts, and then inspects counts, log events and the rows found at a
// Replacement's tmp_path. input_names reduces an outcome to the files it covers. Tests that write
// new segments for each case clear the directory first, because the cases reuse file names.
class CompactionPlanningTest : public CompactionTableTest {
  protected:
    // The sort and cluster lists hold column positions in the schema, so {0} means id. A cluster
    // key with an empty sort list describes a clustered table without asking for a sort.
    PartitionJob job(std::vector<std::string> names, std::uint64_t row_group_rows, std::vector<std::uint64_t> sort = {},
                     std::vector<std::uint64_t> cluster = {}) {
        std::vector<fs::path> paths;
        for (const auto& n : names) paths.push_back(dir_ / n);
        return PartitionJob{*ctx_, "d", "t", dir_, std::nullopt, std::move(paths), compaction_schema(), std::move(sort),
                            std::move(cluster), std::nullopt, row_group_rows, 1};
    }
    // A Noop matches neither alternative and gives an empty list, which is why the selection cases
    // use an empty list to mean Noop.
    static std::vector<std::string> input_names(const CompactionOutcome& o) {
        std::vector<std::string> out;
        const std::vector<fs::path>* in = nullptr;
        if (auto* r = std::get_if<outcome::Replacement>(&o)) in = &r->inputs;
        if (auto* e = std::get_if<outcome::EmptyInput>(&o)) in = &e->inputs;
        if (in) {
            for (const auto& p : *in) out.push_back(p.filename().string());
        }
        return out;
    }
};

TEST_F(CompactionPlanningTest, NonClusteredSelectionTakesDirtyAndUnderFullSegments) {
    struct Seg {
        std::string name;
        SegmentSpec spec;
    };
    struct Case {
        const char* name;
        std::vector<Seg> segments;
        std::uint64_t row_group_rows;
        std::vector<std::string> rewritten;  // empty: Noop
        std::string clean_kept;
    };
    // The target group size decides what is under-full. Ten rows against 16384 are, but a lone
    // segment of that kind stays, as a rewrite would give the same single group; two of them can
    // be joined. Ten rows stored in groups of 4 make 4 + 4 + 2, three groups where one would do,
    // so that segment is rewritten even alone.
    const std::vector<Case> cases = {
        {"all vanished", {}, 16, {}, ""},
        {"one under-full", {{"seg_00001.dat", {compaction_seq(0, 10)}}}, 16384, {}, ""},
        {"two under-full", {{"seg_00001.dat", {compaction_seq(0, 10)}}, {"seg_00002.dat", {compaction_seq(10, 20)}}}, 16384,
         {"seg_00001.dat", "seg_00002.dat"}, "0"},
        {"one dirty among full",
         {{"seg_00001.dat", {compaction_seq(0, 16), {}, 16}},
          {"seg_00002.dat", {compaction_seq(16, 32), {3}, 16}},
          {"seg_00003.dat", {compaction_seq(32, 48), {}, 16}}},
         16, {"seg_00002.dat"}, "2"},
        {"10 rows in 3 groups", {{"seg_00001.dat", {compaction_seq(0, 10), {}, 4}}}, 16384, {"seg_00001.dat"}, "0"},
        {"writer cap makes two groups", {{"seg_00001.dat", {compaction_seq(0, 20000), {}, 20000}}}, 20000,
         {"seg_00001.dat"}, "0"},
        {"full and clean", {{"seg_00001.dat", {compaction_seq(0, 32), {}, 16}}}, 16, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        std::vector<std::string> names;
        for (const Seg& s : c.segments) {
            put(s.name, s.spec);
            names.push_back(s.name);
        }
        // Nothing is written under this name, so the job lists an input that does not exist, and
        // the expected answer is Noop rather than an error.
        if (names.empty()) names.push_back("seg_00009.dat");
        common::log::ScopedCapture cap;
        CompactionOutcome out = clustered::compact_partition(job(names, c.row_group_rows));
        EXPECT_EQ(input_names(out), c.rewritten);
        if (c.rewritten.empty()) {
            EXPECT_TRUE(std::holds_alternative<outcome::Noop>(out));
            continue;
        }
        auto selected = compaction_events(cap.sink().events(), "non-clustered compaction selected dirty/under-full segments only");
        ASSERT_EQ(selected.size(), 1u);
        EXPECT_EQ(segment_manager::testing::field(selected[0], "clean_kept"), c.clean_kept);
        EXPECT_EQ(segment_manager::testing::field(selected[0], "partition_key"), "<none>");
    }
}

TEST_F(CompactionPlanningTest, FullyExpiredSegmentIsDirtyByItsStatistics) {
    // All 16 rows are two hours old, far past the TTL of 60. None is marked deleted and the group
    // is full at 16 of 16, so expiry is the only ground for touching the segment.
    const std::int64_t old = compaction_now_us() - 7200LL * 1000000;
    put("seg_00001.dat", {compaction_seq(0, 16), {}, 16, std::vector<std::optional<std::int64_t>>(16, old)});
    struct Case {
        const char* name;
        std::uint64_t ttl_column;
        bool empty_input;
    };
    for (const Case& c : {Case{"timestamp column", 1, true}, Case{"text column", 2, false}}) {
        SCOPED_TRACE(c.name);
        PartitionJob j = job({"seg_00001.dat"}, 16);
        j.ttl = TtlSpec{c.ttl_column, 60};
        CompactionOutcome out = clustered::compact_partition(j);
        if (c.empty_input) {
            auto* e = std::get_if<outcome::EmptyInput>(&out);
            ASSERT_TRUE(e);
            EXPECT_EQ(e->rows_dropped_ttl, 16u);
        } else {
            EXPECT_TRUE(std::holds_alternative<outcome::Noop>(out));
        }
    }
}

// A clean, full segment where only some rows expired is rewritten without them, clustered or not.
TEST_F(CompactionPlanningTest, APartlyExpiredCleanSegmentIsRewrittenWithoutItsExpiredRows) {
    // Rows 0, 4, 8 and 12 get this old timestamp and the other twelve lie an hour ahead, which
    // gives the 4 dropped and 12 written rows expected below.
    const std::int64_t old = compaction_now_us() - 7200LL * 1000000;
    std::vector<std::optional<std::int64_t>> ts(16, compaction_now_us() + 3600LL * 1000000);
    for (std::size_t i = 0; i < 16; i += 4) ts[i] = old;
    for (const bool clustered_key : {false, true}) {
        SCOPED_TRACE(clustered_key ? "clustered" : "not clustered");
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        put("seg_00001.dat", {compaction_seq(0, 16), {}, 16, ts});
        PartitionJob j = job({"seg_00001.dat"}, 16, {}, clustered_key ? std::vector<std::uint64_t>{0}
                                                                        : std::vector<std::uint64_t>{});
        j.ttl = TtlSpec{1, 60};
        CompactionOutcome out = clustered::compact_partition(j);
        auto* r = std::get_if<outcome::Replacement>(&out);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->rows_dropped_ttl, 4u);
        EXPECT_EQ(r->rows_written, 12u);
    }
}

TEST_F(CompactionPlanningTest, SingleCleanSegmentIsSkippedUnlessSorting) {
    // One group of three rows, stored out of order. A cluster key alone leaves it as it is, while
    // a sort on column 0 must rewrite it although there is nothing to drop or join.
    put("seg_00001.dat", {{3, 1, 2}});
    EXPECT_TRUE(std::holds_alternative<outcome::Noop>(clustered::compact_partition(job({"seg_00001.dat"}, 16, {}, {0}))));
    CompactionOutcome out = clustered::compact_partition(job({"seg_00001.dat"}, 16, {0}, {0}));
    auto* r = std::get_if<outcome::Replacement>(&out);
    ASSERT_TRUE(r);
    EXPECT_EQ(compaction_live_ids(manager_->ctx(), r->tmp_path), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(r->final_path.filename(), "seg_00002.dat");
}

TEST_F(CompactionPlanningTest, UnsortedRewriteKeepsEveryLiveRowInOrderAcrossManyHandOvers) {
    // Source groups of 37 rows, output groups of 100: each gather spans several sources, the hand-overs
    // leave remainders, and far more groups pass than the cache holds.
    std::vector<std::string> names;
    std::vector<std::int64_t> expect;
    std::int64_t id = 0;
    for (int s = 0; s < 3; ++s) {
        SegmentSpec spec;
        spec.row_group_rows = 37;
        for (int i = 0; i < 3000; ++i, ++id) {
            spec.ids.push_back(id);
            // One row in seven goes in every segment. The extra block in the second segment also
            // empties whole source groups: at 37 rows a group, groups 28 to 36 cover rows 1036 to
            // 1368 and keep no live row.
            if (i % 7 == 3 || (s == 1 && i >= 1000 && i < 1400)) {
                spec.deleted.push_back(static_cast<std::uint64_t>(i));
            } else {
                expect.push_back(id);
            }
        }
        names.push_back("seg_0000" + std::to_string(s + 1) + ".dat");
        put(names.back(), spec);
    }
    CompactionOutcome out = clustered::compact_partition(job(names, 100));
    auto* r = std::get_if<outcome::Replacement>(&out);
    ASSERT_TRUE(r);
    // Each segment loses 429 rows to the one-in-seven rule and the block takes 343 more, so 7370
    // rows are written and 1630 dropped.
    EXPECT_EQ(r->rows_written, expect.size());
    EXPECT_EQ(r->rows_dropped, 9000 - expect.size());
    EXPECT_EQ(compaction_live_ids(manager_->ctx(), r->tmp_path), expect);
    segment::SegmentReader reader = manager_->open_segment_reader(r->tmp_path);
    // Rounds up: 7370 rows make 73 groups of 100 and one of 70. Only the last group may be short,
    // so the loop stops before it.
    ASSERT_EQ(reader.row_group_count(), (expect.size() + 99) / 100);
    for (std::size_t g = 0; g + 1 < reader.row_group_count(); ++g) EXPECT_EQ(reader.row_group_rows(g), 100u);
}

TEST_F(CompactionPlanningTest, TtlDropsNullAndExpiredRowsAndKeepsRowsOfAnotherType) {
    const std::int64_t now = compaction_now_us();
    // Id 1 is two hours old, id 2 has no timestamp, id 3 lies two hours ahead, and id 4 is current
    // but deleted through position 3. With a TTL on ts only id 3 survives.
    SegmentSpec s{{1, 2, 3, 4}, {}, 8192, {now - 7200LL * 1000000, std::nullopt, now + 7200LL * 1000000, now}};
    s.deleted = {3};
    put("seg_00001.dat", s);
    struct Case {
        const char* name;
        std::uint64_t ttl_column;
        std::vector<std::uint64_t> sort;
        std::vector<std::int64_t> kept;
        std::uint64_t dropped_ttl;
        std::size_t warnings;
    };
    // A TTL column of another type turns expiry off with a single warning instead of dropping rows
    // that have no age. Both kinds run with and without a sort, since either route must filter
    // alike.
    const std::vector<Case> cases = {
        {"unsorted timestamp", 1, {}, {3}, 2, 0},
        {"sorted timestamp", 1, {0}, {3}, 2, 0},
        {"unsorted varchar", 2, {}, {1, 2, 3}, 0, 1},
        {"sorted varchar", 2, {0}, {1, 2, 3}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        common::log::ScopedCapture cap;
        PartitionJob j = job({"seg_00001.dat"}, 8192, c.sort, c.sort);
        j.ttl = TtlSpec{c.ttl_column, 3600};
        CompactionOutcome out = clustered::compact_partition(j);
        auto* r = std::get_if<outcome::Replacement>(&out);
        ASSERT_TRUE(r);
        EXPECT_EQ(compaction_live_ids(manager_->ctx(), r->tmp_path), c.kept);
        EXPECT_EQ(r->rows_dropped_ttl, c.dropped_ttl);
        // The extra 1 is the deleted id 4, which counts as dropped but not as dropped by the TTL.
        EXPECT_EQ(r->rows_dropped, c.dropped_ttl + 1);
        EXPECT_EQ(compaction_events(cap.sink().events(), "TTL column is not a TIMESTAMP; keeping its rows").size(),
                  c.warnings);
    }
}

TEST_F(CompactionPlanningTest, LargePartitionsSortExternallyAndStillSucceed) {
    struct Case {
        const char* name;
        std::vector<ColumnDef> schema;
        std::size_t rows;
        std::size_t text_bytes;
    };
    // Two different limits lead to the external sort. The first case has many narrow rows. The
    // second stays below the 524288 rows per chunk that the records test expects for an INT64 and
    // VARCHAR schema, yet its text alone comes to 500000 * 300 = 150000000 bytes.
    const std::vector<Case> cases = {
        {"rows above the chunk estimate", {ColumnDef::make("id", DataType::Int64), ColumnDef::make("ts", DataType::Timestamp)},
         2000000, 0},
        {"in-memory decode above its budget", {ColumnDef::make("id", DataType::Int64), ColumnDef::make("name", DataType::VarChar)},
         500000, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        {
            auto w = segment::SegmentWriter::create(manager_->ctx(), dir_ / "seg_00001.dat", c.schema, 16384, {}, 1);
            const std::string text(c.text_bytes, 'x');
            for (std::size_t first = 0; first < c.rows; first += 16384) {
                const std::size_t n = std::min<std::size_t>(16384, c.rows - first);
                std::vector<ColumnArray> cols = types::Schema::arrays_with_capacity(c.schema, n);
                for (std::size_t i = 0; i < n; ++i) {
                    // 7919 shares no factor with either row count, so each id from 0 to rows - 1
                    // appears exactly once, in scattered order. With 2000000 rows, row 253 gets
                    // 2003507 % 2000000 = 3507.
                    const auto id = static_cast<std::int64_t>((first + i) * 7919 % c.rows);
                    cols[0].push_scalar(types::ScalarValue::int64(id));
                    cols[1].push_scalar(c.schema[1].data_type == DataType::VarChar ? types::ScalarValue::varchar(text)
                                                                                  : types::ScalarValue::timestamp(id));
                }
                w.append_batch(RecordBatch::try_new(types::Schema{c.schema}, std::move(cols)));
            }
            std::move(w).seal({}, 0);
        }
        common::log::ScopedCapture cap;
        PartitionJob j = job({"seg_00001.dat"}, 16384, {0}, {0});
        // job fills in the three-column schema, which would not match the two-column file just
        // written.
        j.schema = c.schema;
        CompactionOutcome out = clustered::compact_partition(j);
        auto* r = std::get_if<outcome::Replacement>(&out);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->rows_written, c.rows);
        EXPECT_EQ(compaction_events(cap.sink().events(), "clustered optimization finished via external merge sort").size(), 1u);
        segment::SegmentReader rd = segment::SegmentReader::open(manager_->ctx(), r->tmp_path, false);
        std::int64_t expect = 0;
        for (std::size_t g = 0; g < rd.row_group_count(); ++g) {
            // Only the id column is read, which spares decoding the text. The ids are a
            // permutation, so a running counter exposes a gap or a repeat as well as a wrong
            // order.
            const ColumnArray col = rd.read_catalog_column(g, c.schema, 0);
            for (std::size_t i = 0; i < col.len(); ++i) ASSERT_EQ(*col.int_at(i), expect++);
        }
        // The one name left is the replacement's own temporary file, not yet published. Files from
        // intermediate merge runs must be gone by now.
        EXPECT_EQ(compaction_leftovers(dir_).size(), 1u);
    }
}

}  // namespace
}  // namespace korvel::storage::compaction::testing
