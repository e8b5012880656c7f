// The block cache under queries: a repeated query reads and decodes no chunk again, and a DELETE's footer
// rewrite, a compaction and DROP TABLE with a new table of the same name never show an old block, while a
// reader taken before each still reads what it saw.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dml_test_util.h"
#include "engine_test_util.h"
#include "storage/segment/block_cache.h"
#include "storage/segment/reader.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::sql::execution::engine::testing {
namespace {

class SegmentBlockCache : public DmlEngineTest {
  protected:
    // Rows id in [from, to) with k = id % 5 and v = id * scale.
    void insert_rows(std::int64_t from, std::int64_t to, std::int64_t scale) {
        for (std::int64_t start = from; start < to; start += 2000) {
            std::string sql = "INSERT INTO t VALUES ";
            for (std::int64_t id = start; id < std::min(to, start + 2000); ++id) {
                if (id != start) sql += ", ";
                sql += "(" + std::to_string(id) + ", " + std::to_string(id % 5) + ", " + std::to_string(id * scale) + ")";
            }
            run(sql);
        }
    }
    void make_table(std::int64_t rows, std::int64_t scale) {
        run("CREATE TABLE t (id INT64, k INT64, v INT64)");
        insert_rows(0, rows, scale);
        seal("t");
    }
    // sum(v) over k = 3, which reads the chunks of k and v.
    std::int64_t filtered_sum() { return ints("SELECT sum(v) FROM t WHERE k = 3").at(0); }
    static std::int64_t expected_sum(std::int64_t rows, std::int64_t scale, std::int64_t except_below = 0) {
        std::int64_t sum = 0;
        for (std::int64_t id = except_below; id < rows; ++id) sum += id % 5 == 3 ? id * scale : 0;
        return sum;
    }
    storage::segment::BlockCacheCounters counters() const {
        return engine_->segment_manager()->block_cache().counters();
    }
    // Every row of every row group of the reader, summed over v.
    static std::int64_t reader_sum_v(const storage::segment::SegmentReader& r) {
        std::int64_t sum = 0;
        for (std::size_t g = 0; g < r.row_group_count(); ++g) {
            const types::RecordBatch b = r.read_all_columns(g);
            for (std::size_t i = 0; i < b.num_rows(); ++i) {
                if (!r.is_deleted(r.row_group_starts()[g] + i)) sum += b.columns()[2].scalar(i).as_i64();
            }
        }
        return sum;
    }
};

TEST_F(SegmentBlockCache, RepeatedQueryReadsAndDecodesNoChunkAgain) {
    make_table(20000, 1);
    const auto before = counters();
    EXPECT_EQ(filtered_sum(), expected_sum(20000, 1));
    const auto first = counters();
    EXPECT_GT(first.chunk_reads, before.chunk_reads);
    EXPECT_GT(first.blocks, 0u);
    EXPECT_EQ(filtered_sum(), expected_sum(20000, 1));
    const auto second = counters();
    EXPECT_EQ(second.chunk_reads, first.chunk_reads);
    EXPECT_EQ(second.chunk_decodes, first.chunk_decodes);
    EXPECT_GT(second.hits, first.hits);
}

// The second run of a point lookup (its filter column, then the matching row of every column) and of a
// filtered grouped aggregate reads and decodes no chunk; EXPLAIN ANALYZE shows the row groups the folded
// aggregate read and pruned.
TEST_F(SegmentBlockCache, TheSecondRunOfAStatementReadsAndDecodesNoChunk) {
    make_table(20000, 1);
    for (const std::string sql : {"SELECT * FROM t WHERE id = 12345",
                                  "SELECT k, sum(v), avg(v) FROM t WHERE id BETWEEN 3000 AND 15000 GROUP BY k"}) {
        SCOPED_TRACE(sql);
        const auto before = counters();
        run(sql);
        const auto first = counters();
        EXPECT_GT(first.chunk_reads, before.chunk_reads);
        run(sql);
        const auto second = counters();
        EXPECT_EQ(second.chunk_decodes, first.chunk_decodes);
        EXPECT_EQ(second.column_decodes, first.column_decodes);
        EXPECT_EQ(second.chunk_reads, first.chunk_reads);
        EXPECT_GT(second.hits, first.hits);
    }
    const std::vector<std::string> report =
        texts("EXPLAIN ANALYZE SELECT k, count(*) FROM t WHERE id BETWEEN 3000 AND 3100 GROUP BY k");
    EXPECT_NE(std::find(report.begin(), report.end(), "  fast_path     : answered by folded_aggregate"), report.end());
    const auto line = std::find_if(report.begin(), report.end(),
                                   [](const std::string& l) { return l.rfind("  row_groups    : ", 0) == 0; });
    ASSERT_NE(line, report.end());
    EXPECT_NE(line->find(" 1 read, "), std::string::npos) << *line;
    // The stored bytes of the two chunks that row group read (id and k).
    const auto bytes = std::find_if(report.begin(), report.end(),
                                    [](const std::string& l) { return l.rfind("  bytes_read    : ", 0) == 0; });
    ASSERT_NE(bytes, report.end());
    EXPECT_NE(*bytes, "  bytes_read    : 0 B");
}

TEST_F(SegmentBlockCache, RewrittenAndRetiredSegmentsShowNoStaleBlock) {
    make_table(20000, 1);
    insert_rows(20000, 30000, 1);
    seal("t");
    EXPECT_EQ(filtered_sum(), expected_sum(30000, 1));
    auto& manager = *engine_->segment_manager();
    const std::vector<fs::path> files = segment_files("t");
    ASSERT_FALSE(files.empty());
    const auto beside = manager.cached_segment_reader(files.front());
    const std::int64_t beside_sum = reader_sum_v(*beside);

    // A footer rewritten in place by a delete.
    run("DELETE FROM t WHERE id < 1000");
    EXPECT_EQ(filtered_sum(), expected_sum(30000, 1, 1000));
    EXPECT_EQ(reader_sum_v(*beside), beside_sum);

    // A compaction that replaces the segments.
    run("OPTIMIZE TABLE t");
    EXPECT_EQ(filtered_sum(), expected_sum(30000, 1, 1000));
    EXPECT_EQ(reader_sum_v(*beside), beside_sum);

    // Dropped, and made again under the same names with other values of the same widths.
    const auto kept = manager.cached_segment_reader(segment_files("t").front());
    run("DROP TABLE t");
    make_table(20000, 3);
    EXPECT_EQ(filtered_sum(), expected_sum(20000, 3));
    EXPECT_EQ(reader_sum_v(*beside), beside_sum);
    EXPECT_GT(reader_sum_v(*kept), 0);
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
