// The shared compaction helpers: row-size estimates, temporary names, fingerprints and the ordered writer.

#include <regex>

#include <gtest/gtest.h>

#include "compaction_test_util.h"
#include "storage/compaction/planning.h"
#include "types/column_views.h"

namespace korvel::storage::compaction::testing {
namespace {

// Pins down the numbers and names that compaction relies on: estimated bytes per row, rows per
// chunk, merge fan-in, temporary file names and segment fingerprints. It also checks the writer
// that emits a batch in a given row order. The pure calculations run as plain tests on values
// built in memory, while the writer and fingerprint tests use the table fixture because they need
// files and a manager. Many expectations are exact, so a changed estimate or budget shows up here
// first.
TEST(CompactionRecordsTest, EstimatesRowBytesPerColumnForm) {
    using types::ScalarValue;
    struct Case {
        const char* name;
        ColumnArray column;
        std::uint64_t expected;
    };
    auto one = [](DataType t, const ScalarValue& v) {
        ColumnArray c = ColumnArray::with_capacity(t, 1);
        c.push_scalar(v);
        return c;
    };
    types::VarData dict;
    dict.push_str("hello");
    std::vector<Case> cases;
    // The fixed-width results fit 2 plus twice the value size: 2 + 2 * 2 = 6 for an int16 and 2 +
    // 2 * 8 = 18 for a timestamp. Text fits 16 plus twice its length, so "abc" gives 22, a null
    // gives 16, and the dictionary entry "hello" gives 26.
    cases.push_back({"bool", one(DataType::Bool, ScalarValue::boolean(true)), 4});
    cases.push_back({"int16", one(DataType::Int16, ScalarValue::int16(1)), 6});
    cases.push_back({"date", one(DataType::Date, ScalarValue::date(1)), 10});
    cases.push_back({"timestamp", one(DataType::Timestamp, ScalarValue::timestamp(1)), 18});
    cases.push_back({"varchar", one(DataType::VarChar, ScalarValue::varchar("abc")), 22});
    cases.push_back({"null varchar", one(DataType::VarChar, ScalarValue::varchar(std::nullopt)), 16});
    cases.push_back({"vector", one(DataType::Vector, ScalarValue::vector(std::vector<float>{1, 2})), 64});
    cases.push_back({"dictionary", ColumnArray(types::DictionaryVarChar{{0}, dict, types::Bitmap::new_cleared(1), {}}), 26});
    // The dictionary has one entry, so code 9 points past it. The estimate must then charge the
    // same 16 as a null.
    cases.push_back({"dictionary code outside", ColumnArray(types::DictionaryVarChar{{9}, dict, types::Bitmap::new_cleared(1), {}}), 16});
    cases.push_back({"run length int64", ColumnArray::new_run_length({{5, 1}}, DataType::Int64, types::Bitmap::new_cleared(1), 1), 18});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The type has to be read before the next statement moves the column into the batch.
        types::Schema s{{ColumnDef::make("c", c.column.data_type())}};
        RecordBatch b = RecordBatch::try_new(std::move(s), {std::move(c.column)});
        EXPECT_EQ(runs::estimated_row_bytes(b, 0), c.expected);
    }
}

TEST(CompactionRecordsTest, TemporaryNameCarriesFinalNameAndFreshUuid) {
    const fs::path a = clustered::compaction_tmp_path("/x/d/t/p7_0003.dat");
    const fs::path b = clustered::compaction_tmp_path("/x/d/t/p7_0003.dat");
    EXPECT_NE(a, b);
    EXPECT_EQ(a.parent_path(), fs::path("/x/d/t"));
    EXPECT_TRUE(std::regex_match(a.filename().string(),
                                 std::regex(R"(p7_0003\.dat\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.compact_tmp)")))
        << a;
    // A path ending in a slash has no file name, so the name falls back to segment.dat. The 12
    // characters compared include the dot before the UUID.
    EXPECT_EQ(clustered::compaction_tmp_path("/x/").filename().string().substr(0, 12), "segment.dat.");
}

TEST(CompactionRecordsTest, RowWidthDecidesRowsPerChunk) {
    std::vector<ColumnDef> ten;
    for (int i = 0; i < 10; ++i) ten.push_back(ColumnDef::make("c" + std::to_string(i), DataType::Int32));
    // Ten INT32 columns count 32 each. The chunk sizes fit a budget of 67108864 bytes divided by
    // the width and rounded down: 67108864 / 320 gives 209715 and 67108864 / 128 gives 524288.
    EXPECT_EQ(clustered::row_width_estimate(ten), 320u);
    EXPECT_EQ(clustered::rows_per_chunk(320), 209715u);
    const std::vector<ColumnDef> two = {ColumnDef::make("a", DataType::Int64), ColumnDef::make("b", DataType::VarChar)};
    EXPECT_EQ(clustered::row_width_estimate(two), 128u);
    EXPECT_EQ(clustered::rows_per_chunk(128), 524288u);
    EXPECT_EQ(clustered::row_width_estimate({}), 32u);
}

class CompactionOrderedWriteTest : public CompactionTableTest {};

TEST_F(CompactionOrderedWriteTest, WritesInGivenOrderInRowGroupBatchesWithProgress) {
    struct Case {
        std::uint64_t row_group_rows;
        std::vector<std::uint64_t> groups;
        std::vector<std::string> progress_at;
    };
    // 40000 rows split at 16384 leave 40000 - 32768 = 7232 for the last group, and three batches
    // are too few for a progress event. At 1000 rows there are 40 batches, and the events after
    // 16000 and 32000 rows mean one for every 16 batches. Empty groups skip the layout check.
    const std::vector<Case> cases = {
        {16384, {16384, 16384, 7232}, {}},
        {1000, {}, {"16000", "32000"}},
    };
    SegmentSpec spec;
    spec.ids = compaction_seq(0, 40000);
    RecordBatch b = compaction_batch(compaction_schema(), spec);
    std::vector<std::uint32_t> order(40000);
    // Ids equal row positions here, so the reversed order must put 39999 first and 0 last.
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = 39999 - i;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row_group_rows);
        common::log::ScopedCapture cap;
        const fs::path out = dir_ / ("out_" + std::to_string(c.row_group_rows) + ".dat");
        clustered::write_compacted_output(*manager_, {"d", "t", "<unpartitioned>"}, out, compaction_schema(), {}, b,
                                          order, c.row_group_rows, 1);
        segment::SegmentReader r = segment::SegmentReader::open(manager_->ctx(), out, true);
        if (!c.groups.empty()) {
            std::vector<std::uint64_t> groups;
            for (std::size_t g = 0; g < r.row_group_count(); ++g) groups.push_back(r.row_group_rows(g));
            EXPECT_EQ(groups, c.groups);
        }
        auto ids = compaction_live_ids(manager_->ctx(), out);
        ASSERT_EQ(ids.size(), 40000u);
        EXPECT_EQ(ids.front(), 39999);
        EXPECT_EQ(ids.back(), 0);
        std::vector<std::string> at;
        for (const auto& e : compaction_events(cap.sink().events(), "compact write progress")) {
            at.push_back(segment_manager::testing::field(e, "rows_written"));
            EXPECT_EQ(segment_manager::testing::field(e, "partition_key"), "<unpartitioned>");
        }
        EXPECT_EQ(at, c.progress_at);
    }
}

TEST_F(CompactionOrderedWriteTest, FingerprintFollowsTheFileAndVanishesWithIt) {
    put("seg_00001.dat", {compaction_seq(0, 10), {3}});
    auto fp = compactor::segment_fingerprint(*manager_, dir_ / "seg_00001.dat");
    ASSERT_TRUE(fp);
    EXPECT_EQ(fp->file_size, fs::file_size(dir_ / "seg_00001.dat"));
    // Counts stored rows, including the deleted one.
    EXPECT_EQ(fp->row_count, 10u);
    EXPECT_EQ(fp->deleted_rows, 1u);
    fs::remove(dir_ / "seg_00001.dat");
    // The file was removed behind the manager's back, so its cached state must be dropped before
    // asking again. The fingerprint is then expected to be empty.
    manager_->invalidate_segment_caches(dir_ / "seg_00001.dat");
    EXPECT_FALSE(compactor::segment_fingerprint(*manager_, dir_ / "seg_00001.dat"));
}

TEST(CompactionFanInTest, FanInFollowsTheLargestRunRowGroup) {
    // The results fit 134217728 divided by the row group bytes, capped at 64: 4194304 gives 32 and
    // 67108864 gives 2. Zero bytes takes the cap as well. One byte above 67108864 is refused with
    // an error, since a merge needs at least two inputs.
    EXPECT_EQ(runs::fan_in_for(67108864), 2u);
    EXPECT_EQ(runs::fan_in_for(1), 64u);
    EXPECT_EQ(runs::fan_in_for(0), 64u);
    EXPECT_EQ(runs::fan_in_for(4194304), 32u);
    try {
        runs::fan_in_for(67108865);
        FAIL();
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::ResourceBusy);
        EXPECT_EQ(e.message(), "compaction merge row group needs 67108865 bytes, exceeding its 67108864 byte budget");
    }
}

}  // namespace
}  // namespace korvel::storage::compaction::testing
