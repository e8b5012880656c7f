// The gather of surviving rows: output order, one read per source row group, the cache's bounds and the
// refusal of a segment whose stored column type differs from the table's.

#include <gtest/gtest.h>

#include "compaction_test_util.h"
#include "storage/compaction/rewrite.h"

namespace korvel::storage::compaction::testing {
namespace {

// Each test writes small source segments, then either gathers rows from them or fetches their row
// groups straight from a RowGroupCache. The fixture's gather() drives rewrite_row_groups over a
// list of (source index, row) locations, seals the new segment and reads the ids back from disk,
// so the file itself is what gets judged. The cache belongs to the test and is passed in by
// reference, which lets its hit and miss counters be read once the gather is over. Refusals
// surface as DbError and are matched on their exact message.
class CompactionGatherTest : public CompactionTableTest {
  protected:
    // Gathers `locations` from `sources` into a new segment and returns its ids.
    std::vector<std::int64_t> gather(const std::vector<rewrite::SourceRowGroup>& sources,
                                     const std::vector<rewrite::Location>& locations, rewrite::RowGroupCache& cache,
                                     const std::vector<ColumnDef>& schema = compaction_schema()) {
        // The name is fixed, so a second gather in one test writes to the same path, and a test
        // can reopen the result under this name to look at columns other than the id.
        const fs::path out = dir_ / "gathered.out";
        auto writer = segment::SegmentWriter::create(manager_->ctx(), out, schema, 8192, {}, 1);
        std::uint64_t written = 0;
        // The context refers to `written` and `writer` instead of owning them: the count made
        // during the rewrite is compared below, and the writer is still here to be sealed.
        rewrite::GatherContext gc{*manager_, schema, cache, written, writer, 0, "d", "t", "<unpartitioned>"};
        rewrite::rewrite_row_groups(gc, sources, sources.size(), locations);
        EXPECT_EQ(written, locations.size());
        // Sealing consumes the writer and has to come before the ids are read back from the file.
        std::move(writer).seal({}, 0);
        return compaction_live_ids(manager_->ctx(), out);
    }
};

TEST_F(CompactionGatherTest, KeepsLocationOrderAndReadsEachSourceOnce) {
    put("seg_00001.dat", {compaction_seq(0, 10)});
    put("seg_00002.dat", {compaction_seq(100, 110)});
    rewrite::RowGroupCache cache(compaction_schema(), 32);
    const std::vector<rewrite::SourceRowGroup> sources = {{dir_ / "seg_00001.dat", 0}, {dir_ / "seg_00002.dat", 0}};
    // Location {0, 5} is row 5 of the first source, {1, 0} is row 0 of the second (id 100), and
    // {0, 2} goes back to the first source for id 2.
    EXPECT_EQ(gather(sources, {{0, 5}, {1, 0}, {0, 2}}, cache), (std::vector<std::int64_t>{5, 100, 2}));
    EXPECT_EQ(cache.misses(), 2u);
    // No hits, although source 0 is named twice with source 1 between: its rows are served by one
    // fetch, not by asking the cache again.
    EXPECT_EQ(cache.hits(), 0u);
    try {
        // Two sources make 0 and 1 the valid indexes, so 2 is the first one out of range.
        gather(sources, {{2, 0}}, cache);
        FAIL();
    } catch (const DbError& e) {
        EXPECT_EQ(e.message(), "missing source row group 2 during gather");
    }
}

TEST_F(CompactionGatherTest, NullCellsStayNull) {
    SegmentSpec s{compaction_seq(0, 4)};
    s.ts = {std::nullopt, 5, std::nullopt, 7};
    put("seg_00001.dat", s);
    rewrite::RowGroupCache cache(compaction_schema(), 32);
    // Rows are taken as 3, 2, 0, so the stored 7 moves to position 0 and the NULLs to 1 and 2. A
    // null flag left at its source position would fail the checks below.
    gather({{dir_ / "seg_00001.dat", 0}}, {{0, 3}, {0, 2}, {0, 0}}, cache);
    segment::SegmentReader r = segment::SegmentReader::open(manager_->ctx(), dir_ / "gathered.out", true);
    RecordBatch b = r.read_all_columns(0);
    const ColumnArray& ts = b.columns()[1];
    EXPECT_FALSE(ts.is_null(0));
    EXPECT_EQ(*ts.int_at(0), 7);
    EXPECT_TRUE(ts.is_null(1));
    EXPECT_TRUE(ts.is_null(2));
    EXPECT_EQ(b.columns()[2].scalar(0), types::ScalarValue::varchar("n3"));
}

TEST_F(CompactionGatherTest, StoredTypeOtherThanTheTableTypeIsRefused) {
    // Only `id` differs from the table's schema, Int32 against Int64; the gather runs with the
    // default schema and must not widen the values silently.
    const std::vector<ColumnDef> stored = {ColumnDef::make("id", DataType::Int32), ColumnDef::make("ts", DataType::Timestamp),
                                           ColumnDef::make("name", DataType::VarChar)};
    write_compaction_segment(*manager_, dir_ / "seg_00001.dat", {compaction_seq(0, 3)}, stored);
    rewrite::RowGroupCache cache(compaction_schema(), 32);
    try {
        gather({{dir_ / "seg_00001.dat", 0}}, {{0, 1}}, cache);
        FAIL();
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Storage);
        EXPECT_EQ(e.message(), "column type mismatch while compacting: dst=INT64 src=INT32");
    }
}

TEST_F(CompactionGatherTest, CacheEvictsLeastRecentlyUsedWithinItsBounds) {
    put("seg_00001.dat", {compaction_seq(0, 10)});
    put("seg_00002.dat", {compaction_seq(10, 20)});
    const rewrite::SourceRowGroup a{dir_ / "seg_00001.dat", 0};
    const rewrite::SourceRowGroup b{dir_ / "seg_00002.dat", 0};
    struct Case {
        std::size_t max_entries;
        std::uint64_t misses;
    };
    // The fetch order is a, b, a, b. With one entry each fetch pushes out the other row group,
    // giving 4 misses and no hit; with two entries the second round is served from the cache,
    // giving 2 misses and 2 hits.
    for (const Case& c : {Case{1, 4}, Case{2, 2}}) {
        SCOPED_TRACE(c.max_entries);
        rewrite::RowGroupCache cache(compaction_schema(), c.max_entries);
        for (int round = 0; round < 2; ++round) {
            cache.fetch(*manager_, a);
            cache.fetch(*manager_, b);
        }
        EXPECT_EQ(cache.misses(), c.misses);
        EXPECT_EQ(cache.hits(), 4 - c.misses);
    }
}

TEST_F(CompactionGatherTest, LargeRowGroupsLeaveOnlyTheNewestCached) {
    // Two row groups of about 20 MiB decoded each: together above the 32 MiB soft bound.
    const std::vector<ColumnDef> wide = {ColumnDef::make("id", DataType::Int64)};
    for (int s = 0; s < 2; ++s) {
        auto w = segment::SegmentWriter::create(manager_->ctx(), dir_ / ("big" + std::to_string(s) + ".dat"), wide,
                                                16384, {}, 1);
        ColumnArray c = ColumnArray::with_capacity(DataType::Int64, 16384);
        for (int i = 0; i < 16384; ++i) c.push_scalar(types::ScalarValue::int64(i));
        w.append_batch(RecordBatch::try_new(types::Schema{wide}, {std::move(c)}));
        std::move(w).seal({}, 0);
    }
    rewrite::RowGroupCache probe(wide, 8);
    // The comma operator makes the fetch finish before bytes() is read, so `one` is the decoded
    // size of a single-column row group.
    const std::uint64_t one = (probe.fetch(*manager_, {dir_ / "big0.dat", 0}), probe.bytes());
    // The size is a divisor below, so a zero must end the test here.
    ASSERT_GT(one, 0u);
    // Scale through the schema: as many copies of the column as make one row group about 20 MiB.
    const std::size_t copies = static_cast<std::size_t>((20u << 20) / one) + 1;
    std::vector<ColumnDef> schema;
    // If `one` were 131072 bytes (16384 values of 8 bytes), this would add 20971520 / 131072 + 1 =
    // 161 columns. The files store one `id` column, which every copy asks for.
    for (std::size_t i = 0; i < copies; ++i) schema.push_back(ColumnDef::make("id", DataType::Int64));
    rewrite::RowGroupCache cache(schema, 8);
    cache.fetch(*manager_, {dir_ / "big0.dat", 0});
    EXPECT_EQ(cache.entries(), 1u);
    cache.fetch(*manager_, {dir_ / "big1.dat", 0});
    // Eight entries are allowed, so it is the byte bound that removes the older row group: two of
    // about 20 MiB would come to 40.
    EXPECT_EQ(cache.entries(), 1u);
    EXPECT_LT(cache.bytes(), 32u << 20);
    // A hit here proves that the entry kept was the newest one, big1, and not big0.
    cache.fetch(*manager_, {dir_ / "big1.dat", 0});
    EXPECT_EQ(cache.hits(), 1u);
}

}  // namespace
}  // namespace korvel::storage::compaction::testing
