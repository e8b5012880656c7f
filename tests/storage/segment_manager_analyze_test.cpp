// The ANALYZE statistics pass over a table's segments: live rows only, row groups one at a time, older
// segments with fewer columns, and the errors that end it.

#include <bit>
#include <fstream>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "segment_manager_test_util.h"
#include "storage/segment/delete_bitmap.h"
#include "storage/segment/reader.h"
#include "storage/segment/writer.h"
#include "storage/segment_manager/analyze.h"
#include "storage/segment_manager/column_stats.h"

namespace korvel::storage::segment_manager {
namespace {

using testing::DataDirTest;
using testing::make_manager;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::ScalarValue;

// Turns optional integers into an Int64 column, row i taking element i, with `std::nullopt`
// becoming a NULL row.
ColumnArray analyze_ints(const std::vector<std::optional<std::int64_t>>& values) {
    ColumnArray c = ColumnArray::new_empty(DataType::Int64);
    for (const auto& v : values) c.push_scalar(ScalarValue::int64(v));
    return c;
}

// Tests write segment files straight into the table's directory and then analyze that table
// through the manager, so `dir()` and the names "d" and "t" given to `analyze_table` have to stay
// in step.
class AnalyzePass : public DataDirTest {
  protected:
    void SetUp() override {
        DataDirTest::SetUp();
        m_ = make_manager(data_);
    }
    fs::path dir() const { return data_ / "d" / "t"; }
    // Writes one finished segment, cut into row groups of `group_rows` rows. The delete bitmap has
    // one bit per row of the whole segment, lowest bit first, and `deleted` must equal the number
    // of set bits. The defaults mean no deletes. `columns` may be shorter than `columns_`, which
    // is how a test makes an older segment.
    void write_segment(const std::string& name, std::vector<ColumnDef> columns, std::vector<ColumnArray> arrays,
                       std::uint64_t group_rows, const std::vector<std::uint8_t>& bitmap = {}, std::uint64_t deleted = 0) {
        fs::create_directories(dir());
        auto batch = types::RecordBatch::try_new(types::Schema{columns}, std::move(arrays));
        auto w = segment::SegmentWriter::create(m_->ctx(), dir() / name, columns, group_rows, {}, 1);
        w.append_batch(batch);
        std::move(w).seal(bitmap, deleted);
    }
    // Reads `columns_` at the time of the call, so a test that replaces the columns must do it
    // first. The positions in a composite group index into that same list.
    analyze::SegmentStatistics run(const std::vector<analyze::CompositeGroup>& groups = {}) {
        return analyze::analyze_table(*m_, "d", "t", columns_, groups);
    }

    std::shared_ptr<SegmentManager> m_;  // made in SetUp, once the data directory exists
    std::vector<ColumnDef> columns_{ColumnDef::make("a", DataType::Int64), ColumnDef::make("b", DataType::Int64)};
};

TEST_F(AnalyzePass, TenEqualValuesGiveOneDistinctValueInOneBucket) {
    // Ten rows in groups of 4 make three row groups of 4, 4 and 2, so the single distinct value
    // and the bucket of 10 samples hold only if the groups' values are combined.
    write_segment("seg_00001.dat", columns_,
                  {analyze_ints(std::vector<std::optional<std::int64_t>>(10, 7)),
                   analyze_ints(std::vector<std::optional<std::int64_t>>(10, std::nullopt))},
                  4);
    const auto s = run();
    EXPECT_EQ(s.row_count, 10u);
    const auto& a = s.columns.at("a");
    EXPECT_EQ(a.distinct_count, 1);
    EXPECT_EQ(a.null_count, 0);
    EXPECT_EQ(a.min_value, ScalarValue::int64(7));
    EXPECT_EQ(a.max_value, ScalarValue::int64(7));
    ASSERT_EQ(a.histogram.size(), 1u);
    EXPECT_EQ(a.histogram[0].sample_count, 10u);
    const auto& b = s.columns.at("b");
    EXPECT_EQ(b.null_count, 10);
    // With nothing but NULLs there is no value to bound or to sample, so the minimum is absent and
    // the histogram is empty.
    EXPECT_FALSE(b.min_value);
    EXPECT_TRUE(b.histogram.empty());
}

TEST_F(AnalyzePass, DeletedRowsCountNowhere) {
    // Rows 0..9 of 20 deleted, across the first two row groups of 8; the NULLs of b sit in deleted rows.
    std::vector<std::optional<std::int64_t>> a, b;
    for (int i = 0; i < 20; ++i) {
        // Row i holds i + 1, so the live rows 10..19 hold 11..20.
        a.push_back(i + 1);
        b.push_back(i < 10 ? std::nullopt : std::optional<std::int64_t>(5));
    }
    // 0xFF marks rows 0..7 and 0x03 marks rows 8 and 9. The first row group is therefore deleted
    // whole, the second (rows 8..15) keeps six rows and the third (rows 16..19) keeps all four.
    write_segment("seg_00001.dat", columns_, {analyze_ints(a), analyze_ints(b)}, 8, {0xFF, 0x03, 0x00}, 10);
    const auto s = run({{{"a", "b"}, {0, 1}, false}});
    EXPECT_EQ(s.row_count, 10u);
    const auto& sa = s.columns.at("a");
    EXPECT_EQ(sa.min_value, ScalarValue::int64(11));
    EXPECT_EQ(sa.max_value, ScalarValue::int64(20));
    EXPECT_EQ(sa.distinct_count, 10);
    EXPECT_EQ(s.columns.at("b").null_count, 0);
    ASSERT_EQ(s.composite_columns.size(), 1u);
    EXPECT_EQ(s.composite_columns[0].null_count, 0);
    // In the live rows b is constantly 5, so the pairs differ only by a and number ten.
    EXPECT_EQ(s.composite_columns[0].distinct_count, 10);
}

TEST_F(AnalyzePass, AnOlderSegmentWithoutATrailingColumnLeavesItsSketchAlone) {
    write_segment("seg_00001.dat", {columns_[0]}, {analyze_ints({1, 2, 3})}, 8);
    write_segment("seg_00002.dat", columns_, {analyze_ints({4, 5}), analyze_ints({40, 50})}, 8);
    const auto s = run({{{"a", "b"}, {0, 1}, true}});
    EXPECT_EQ(s.row_count, 5u);
    EXPECT_EQ(s.columns.at("a").distinct_count, 5);
    const auto& b = s.columns.at("b");
    EXPECT_EQ(b.null_count, 0);  // the older rows were not seen at all
    EXPECT_EQ(b.distinct_count, 2);
    EXPECT_EQ(b.min_value, ScalarValue::int64(40));
    EXPECT_EQ(s.composite_columns[0].null_count, 3);  // absent counts as NULL for a group
    // Only (4, 40) and (5, 50) count as distinct; the three rows whose b is absent add to the NULL
    // count instead.
    EXPECT_EQ(s.composite_columns[0].distinct_count, 2);
}

TEST_F(AnalyzePass, ReadingRowGroupsInParallelGivesTheSequentialWalksResult) {
    // Samples overflow, segments of both layouts, NULLs, deletes spread over row groups, and text.
    columns_ = {ColumnDef::make("a", DataType::Int64), ColumnDef::make("b", DataType::VarChar)};
    // Every ninth row is NULL. 7919 shares no factor with 5000, so values cannot repeat within
    // 5000 rows, and no segment here is that long; repeats come only from different segments. Row
    // 1 with salt 1 gives 7920 % 5000 = 2920.
    const auto ints = [](std::size_t n, std::int64_t salt) {
        std::vector<std::optional<std::int64_t>> v;
        for (std::size_t i = 0; i < n; ++i) {
            v.push_back(i % 9 == 0 ? std::nullopt : std::optional<std::int64_t>((i * 7919 + salt) % 5000));
        }
        return analyze_ints(v);
    };
    // Every thirteenth row is NULL and the rest cycle through 37 texts, so this column has few
    // distinct values where the integer one has thousands.
    const auto texts = [](std::size_t n) {
        ColumnArray c = ColumnArray::new_empty(DataType::VarChar);
        for (std::size_t i = 0; i < n; ++i) {
            c.push_scalar(i % 13 == 0 ? ScalarValue::varchar(std::nullopt)
                                      : ScalarValue::varchar("v" + std::to_string(i % 37)));
        }
        return c;
    };
    write_segment("seg_00001.dat", {columns_[0]}, {ints(3000, 1)}, 512);
    // Rounded up to whole bytes: 2500 rows need 313.
    std::vector<std::uint8_t> bitmap((2500 + 7) / 8, 0);
    // Deletes rows 100, 103, up to 2497, 800 in all, which touches all four row groups of 700. Row
    // 100 is bit 4 of byte 12.
    for (std::size_t r = 100; r < 2500; r += 3) bitmap[r / 8] |= static_cast<std::uint8_t>(1u << (r % 8));
    std::uint64_t deleted = 0;
    // The count passed to `seal` is taken from the bitmap itself, so the two cannot disagree.
    for (std::uint8_t b : bitmap) deleted += static_cast<std::uint64_t>(std::popcount(b));
    write_segment("seg_00002.dat", columns_, {ints(2500, 2), texts(2500)}, 700, bitmap, deleted);
    write_segment("seg_00003.dat", columns_, {ints(4000, 3), texts(4000)}, 1000);
    const std::vector<analyze::CompositeGroup> groups{{{"a", "b"}, {0, 1}, false}};

    // One accumulator per column fed every live row in listing order.
    std::vector<ColumnStatsAccumulator> cols(2);
    CompositeStatsAccumulator pair({"a", "b"}, {0, 1}, false);
    std::uint64_t rows = 0;
    // The names are spelled out in listing order because the accumulators sample their input, and
    // a different feeding order could keep different samples.
    for (const char* name : {"seg_00001.dat", "seg_00002.dat", "seg_00003.dat"}) {
        const auto reader = m_->cached_segment_reader(dir() / name);
        // Asks for as many columns as the segment has. The first segment has one, so it never
        // feeds `cols[1]`, matching how the pass treats a missing trailing column.
        std::vector<std::size_t> positions(reader->columns().size());
        std::iota(positions.begin(), positions.end(), std::size_t{0});
        for (std::size_t g = 0; g < reader->row_group_count(); ++g) {
            types::RecordBatch batch = reader->read_row_group(g, positions, true, false);
            if (!reader->delete_bitmap().empty()) {
                // The bitmap is indexed by row within the segment, so the filter needs the group's
                // first row: for the second group of seg_00002.dat that is 700, not 0.
                batch = segment::delete_bitmap::filter_deleted_rows(std::move(batch), reader->row_group_starts()[g],
                                                                    reader->delete_bitmap());
            }
            // Counted after the filter, so deleted rows stay out: 3000 + 1700 + 4000 = 8700.
            rows += batch.num_rows();
            for (std::size_t k = 0; k < batch.columns().size(); ++k) cols[k].update(batch.columns()[k]);
            pair.update(batch);
        }
    }
    const auto s = run(groups);
    EXPECT_EQ(s.row_count, rows);
    // Whole statistics are compared, histogram included, so a pass that merged row groups in
    // another order would show up here even with the right counts.
    EXPECT_EQ(s.columns.at("a"), cols[0].finish());
    EXPECT_EQ(s.columns.at("b"), cols[1].finish());
    EXPECT_EQ(s.composite_columns, std::vector<catalog::schema::CompositeStatisticsMeta>{pair.finish()});
    EXPECT_EQ(s.columns.at("a").histogram.size(), 32u);
}

TEST_F(AnalyzePass, ATableWithoutSegmentsHasEmptyStatistics) {
    // No segment is written, yet both columns and the requested group must still have an entry in
    // the result.
    const auto s = run({{{"a"}, {0}, false}});
    EXPECT_EQ(s.row_count, 0u);
    ASSERT_EQ(s.columns.size(), 2u);
    for (const auto& [name, c] : s.columns) {
        SCOPED_TRACE(name);
        EXPECT_EQ(c, catalog::schema::ColumnStatisticsMeta{});
    }
    EXPECT_EQ(s.composite_columns[0].distinct_count, 0);
}

TEST_F(AnalyzePass, AnUnreadableSegmentEndsThePass) {
    write_segment("seg_00001.dat", columns_, {analyze_ints({1}), analyze_ints({2})}, 8);
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // `run()` reads them. The valid first segment shows that the error is thrown rather than
    // partial statistics returned.
    std::ofstream(dir() / "seg_00002.dat") << "not a segment";
    EXPECT_THROW(run(), DbError);
}

}  // namespace
}  // namespace korvel::storage::segment_manager
