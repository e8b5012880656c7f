/*
 * Tests reading one row group through its clustering key: the binary searches over key columns,
 * then whole lookups against segment files written for each test. A lookup goes from a filter
 * through ScanSpec and ReadPlan to cluster_key_lookup, the same steps for points and ranges. Since
 * v and s are derived from the row's position, the expected values show which rows were picked.
 * Deleted rows, NULL keys, unsorted keys and damaged chunks cover what must not change the answer
 * or must not be read.
 */
#include <gtest/gtest.h>

#include "scan_segment_test_util.h"
#include "sql/execution/scan/cluster_lookup.h"
#include "sql/execution/scan/read_plan.h"
#include "sql/execution/scan/row_filter.h"

namespace korvel::sql::execution::scan {
namespace {

using namespace testing;

TEST(ClusterKeySearch, BoundsOfARunOfEqualKeys) {
    const std::vector<ColumnArray> keys{sc_int64_values({1, 2, 2, 3})};
    const std::vector<ScalarValue> two{ScalarValue::int64(2)};
    EXPECT_EQ(row_filter::key_upper_bound(keys, two), 3u);  // k > 2 starts here
    EXPECT_EQ(row_filter::key_lower_bound(keys, two), 1u);  // k >= 2 starts, k < 2 ends here
    EXPECT_EQ(row_filter::key_upper_bound(keys, two), 3u);  // k <= 2 ends here
    // A key above the whole column lands on the row count, one past the last row, so a run
    // starting there is empty.
    const std::vector<ScalarValue> above{ScalarValue::int64(9)};
    EXPECT_EQ(row_filter::key_lower_bound(keys, above), 4u);
    // A NULL in the tuple compares above every row.
    const std::vector<ScalarValue> null{ScalarValue::null(DataType::Int64)};
    // Both bounds land on row 0, so the run between them is empty, as an equality with NULL needs.
    EXPECT_EQ(row_filter::key_lower_bound(keys, null), 0u);
    EXPECT_EQ(row_filter::key_upper_bound(keys, null), 0u);
}

TEST(ClusterKeySearch, UnionKeepsFirstSeenOrder) {
    const std::vector<std::uint64_t> a{2, 0, 2};
    const std::vector<std::uint64_t> b{1, 0, 3};
    // The second 2 of `a` and the 0 of `b` are dropped, and 1 and 3 follow in the order of `b`.
    // The result is not sorted, so a read set keeps its column order.
    EXPECT_EQ(row_filter::union_columns(a, b), (std::vector<std::uint64_t>{2, 0, 1, 3}));
}

// (k INT64 clustering key, v INT64, s VARCHAR) in one row group.
class ClusterLookupTest : public SegmentDirTest {
  protected:
    const std::vector<ColumnDef> schema_{sc_def("k", DataType::Int64), sc_def("v", DataType::Int64),
                                         sc_def("s", DataType::VarChar)};
    // Built from `schema_`, which must stay declared before it because members are initialized in
    // declaration order. The cluster key is what lets the plan choose the ClusterKey strategy that
    // lookup() expects.
    TableMeta meta_ = [this] {
        TableMeta m = sc_meta(schema_);
        m.cluster_key = {"k"};
        return m;
    }();

    // Row i gets v = 100 + i and s = "r" + i, so a result of 102 means row 2 whatever its key is.
    // An empty optional writes a NULL key. The file name is fixed, so a test that needs a second
    // segment calls write_segment itself.
    fs::path write(const std::vector<std::optional<std::int64_t>>& keys, SegmentFile f = {}) {
        std::vector<std::optional<std::int64_t>> v;
        std::vector<std::optional<std::string>> s;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            v.push_back(static_cast<std::int64_t>(100 + i));
            s.push_back("r" + std::to_string(i));
        }
        return write_segment("seg_1.dat", sc_batch(schema_, {sc_int64s(keys), sc_int64s(v), sc_texts(s)}), f);
    }

    // The scan of `filter` with the read set `projection`, read through the lookup.
    RecordBatch lookup(const fs::path& path, PlanExpr filter, std::vector<std::uint64_t> projection) {
        ScanSpec spec = ScanSpec::from_plan(sc_scan(schema_, std::move(filter)), "t", schema_, meta_);
        // Replaces the projection taken from the plan, so that a test can leave the key out of the
        // read set or reorder the columns.
        spec.projection = std::move(projection);
        const ReadPlan plan = ReadPlan::build(spec, schema_, meta_);
        EXPECT_EQ(plan.strategy, ScanStrategy::ClusterKey);
        // The lookup takes pointers into `plan` and `spec`, so both must outlive the call. The
        // residual filter is null when the plan left no condition over.
        const ClusterLookup q{&*plan.cluster_bounds, plan.read_set, plan.predicate_columns, spec.equalities,
                              spec.ranges, spec.in_lists,
                              spec.residual_filter ? &*spec.residual_filter : nullptr};
        return row_filter::cluster_key_lookup(*manager_->cached_segment_reader(path), 0, schema_, q);
    }
};

PlanExpr k_op(BinaryOperator op, std::int64_t v) { return sc_bin(sc_col(0), op, sc_int(v)); }

TEST_F(ClusterLookupTest, RangeOfSortedKeysReturnsTheMatchingRows) {
    // Row 3, the deleted one, holds the key 3, and the NULL key sorts last. A search for k > 2
    // therefore starts at row 3 and has to drop both that row and the last one.
    const fs::path path = write({1, 2, 2, 3, 5, 8, std::nullopt}, {.deleted = {3}});
    struct Case {
        const char* name;
        PlanExpr filter;
        std::vector<std::uint64_t> read_set;
        std::vector<std::optional<std::int64_t>> first_column;
    };
    // For k > 5 AND k < 5 the start (row 5) lies after the end (row 4), which must give an empty
    // batch and not a negative length. In the last case rows 1 and 2 match k = 2 with v 101 and
    // 102, and v > 101 keeps the second.
    const Case cases[] = {
        {"k > 2", k_op(BinaryOperator::Gt, 2), {0}, {5, 8}},  // row 3 (k = 3) is deleted
        {"k >= 2 AND k < 8", sc_and(k_op(BinaryOperator::Gte, 2), k_op(BinaryOperator::Lt, 8)), {0, 1}, {2, 2, 5}},
        {"k <= 2, read set without the key", k_op(BinaryOperator::Lte, 2), {1}, {100, 101, 102}},
        {"k >= 1 leaves the NULL key to the filter", k_op(BinaryOperator::Gte, 1), {0}, {1, 2, 2, 5, 8}},
        {"k > 5 AND k < 5", sc_and(k_op(BinaryOperator::Gt, 5), k_op(BinaryOperator::Lt, 5)), {1}, {}},
        {"k = 2 with another condition",
         sc_and(k_op(BinaryOperator::Eq, 2), sc_bin(sc_col(1), BinaryOperator::Gt, sc_int(101))), {1}, {102}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RecordBatch b = lookup(path, c.filter, c.read_set);
        // Stops the test before the loop indexes columns that are not there. It also holds for the
        // empty result, which still has its columns.
        ASSERT_EQ(b.columns().size(), c.read_set.size());
        for (std::size_t i = 0; i < c.read_set.size(); ++i)
            EXPECT_EQ(b.schema().columns[i].name, schema_[c.read_set[i]].name);
        EXPECT_EQ(sc_ints_of(b, 0), c.first_column);
    }
}

TEST_F(ClusterLookupTest, UnsortedKeysGiveWhatPredicateFirstGives) {
    // A binary search has no meaning on 3, 1, 2, 3, so the lookup must find the rows another way.
    // Row 0 is deleted, which leaves rows 2 and 3 for k >= 2.
    const fs::path path = write({3, 1, 2, 3}, {.deleted = {0}});
    const RecordBatch b = lookup(path, k_op(BinaryOperator::Gte, 2), {1, 0});
    EXPECT_EQ(sc_ints_of(b, 0), (std::vector<std::optional<std::int64_t>>{102, 103}));
    EXPECT_EQ(sc_ints_of(b, 1), (std::vector<std::optional<std::int64_t>>{2, 3}));

    // The same query put to the road that evaluates the predicate columns first: k >= 2 as a range
    // on column 0, with no equalities, lists or residual filter. Both roads must return the same
    // rows in the same order.
    const std::vector<std::uint64_t> read_set{1, 0};
    const std::vector<std::uint64_t> predicate{0};
    const std::vector<ColumnComparison> ranges{{ScalarValue::int64(2), 0, ComparisonOp::Gte}};
    const RecordBatch first = row_filter::evaluate_on_columns(*manager_->cached_segment_reader(path), schema_, 0,
                                                              predicate, read_set, {}, ranges, {}, nullptr);
    EXPECT_EQ(sc_ints_of(b, 0), sc_ints_of(first, 0));
    EXPECT_EQ(sc_ints_of(b, 1), sc_ints_of(first, 1));
}

TEST_F(ClusterLookupTest, PointLookupBuildsTheKeyAndDecodesOnlyMatches) {
    const fs::path path = write({1, 2, 2, 2, 3}, {.deleted = {2}});
    // The deleted row 2 splits the run of equal keys, so the matches are rows 1 and 3 and not one
    // contiguous slice. The read set 0, 2, 1 also checks that columns come back in the order asked
    // for.
    const RecordBatch b = lookup(path, k_op(BinaryOperator::Eq, 2), {0, 2, 1});
    EXPECT_EQ(sc_ints_of(b, 0), (std::vector<std::optional<std::int64_t>>{2, 2}));
    // The key column must come back in plain form, so that a reader of the batch meets ordinary
    // values there.
    EXPECT_EQ(b.columns()[0].form(), types::ColumnForm::Plain);
    EXPECT_EQ(b.columns()[1].scalar(0), ScalarValue::varchar("r1"));
    EXPECT_EQ(b.columns()[1].scalar(1), ScalarValue::varchar("r3"));
    EXPECT_EQ(sc_ints_of(b, 2), (std::vector<std::optional<std::int64_t>>{101, 103}));

    // Without the key in the read set only the others come back.
    EXPECT_EQ(sc_ints_of(lookup(path, k_op(BinaryOperator::Eq, 2), {1}), 0),
              (std::vector<std::optional<std::int64_t>>{101, 103}));
    // The only match is deleted.
    const fs::path gone = write_segment("seg_2.dat", sc_batch(schema_, {sc_int64_values({1, 2}), sc_int64_values({5, 6}),
                                                                       sc_texts({"a", "b"})}),
                                        {.deleted = {1}});
    EXPECT_EQ(lookup(gone, k_op(BinaryOperator::Eq, 2), {0, 1}).num_rows(), 0u);
}

// The other columns' chunks are damaged: a lookup that reads them fails, one that does not succeeds.
TEST_F(ClusterLookupTest, NoMatchDecodesNoOtherColumn) {
    // The gap between 2 and 4 matters: 3 lies inside the key's minimum and maximum, so those alone
    // cannot rule the group out and the key chunk has to be read.
    const fs::path path = write({1, 2, 4, 5});
    corrupt_chunk(path, 0, 1);
    corrupt_chunk(path, 0, 2);
    struct Case {
        const char* name;
        PlanExpr filter;
    };
    const Case cases[] = {
        {"point k = 3", k_op(BinaryOperator::Eq, 3)},
        {"range k > 2 AND k < 4", sc_and(k_op(BinaryOperator::Gt, 2), k_op(BinaryOperator::Lt, 4))},
    };
    // The lookup asks the manager for the same cached reader, so the chunks it reads show in this
    // counter.
    const auto reader = manager_->cached_segment_reader(path);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t before = reader->chunks_read();
        const RecordBatch b = lookup(path, c.filter, {0, 1, 2});
        EXPECT_EQ(b.num_rows(), 0u);
        EXPECT_EQ(b.columns().size(), 3u);
        EXPECT_EQ(reader->chunks_read() - before, 1u);  // the key's chunk alone
    }
    // The counterpart: k = 2 matches row 1, so v must be decoded and its damaged chunk fails the
    // lookup. This shows that the cases above passed because the chunk was left alone.
    EXPECT_THROW(lookup(path, k_op(BinaryOperator::Eq, 2), {1}), DbError);
}

TEST_F(ClusterLookupTest, EmptyRowGroupGivesTheReadSetsSchema) {
    const fs::path path = write({1, 2}, {.deleted = {0, 1}});
    // All rows are deleted, yet the batch must still carry s and then k with their types, because
    // its consumers index columns by the read set.
    const RecordBatch b = lookup(path, k_op(BinaryOperator::Gte, 1), {2, 0});
    EXPECT_EQ(b.num_rows(), 0u);
    ASSERT_EQ(b.columns().size(), 2u);
    EXPECT_EQ(b.schema().columns[0].name, "s");
    EXPECT_EQ(b.columns()[0].data_type(), DataType::VarChar);
}

}  // namespace
}  // namespace korvel::sql::execution::scan
