// Group runs: a group table written as one spill file in key-byte order, chunk by chunk, with the
// accumulators as JSON text, and nothing left behind when the write fails.

#include <gtest/gtest.h>

#include "aggregate_spill_test_util.h"
#include "sql/execution/operators/aggregate/group_table.h"
#include "sql/execution/operators/aggregate/spill_runs.h"

namespace korvel::sql::execution::testing {
namespace {

using agg::GroupEntry;
using agg::GroupTable;

// Adds a group of one value; `accs` none leaves it out of the index.
void sr_add(GroupTable& t, const ScalarValue& v, std::optional<std::vector<Accumulator>> accs) {
    // `groups` lists the groups in the order they were added, and `index` maps key bytes to
    // accumulators. The index entry is made first because it needs `e.key`, which is given up when
    // `e` is moved into `groups`.
    GroupEntry e{as_key(v), {v}};
    if (accs) t.index.emplace(e.key, std::move(*accs));
    t.groups.push_back(std::move(e));
}

using SpillRunsTest = AggregateSpillTest;

// With chunks of 4, ten groups become row groups of 4, 4 and 2, and the order has to run on across
// them.
TEST_F(SpillRunsTest, WritesGroupsInKeyByteOrderChunkByChunk) {
    GroupTable t;
    // First seen in an order that is neither numeric nor byte order; 256's key bytes come before 1's.
    for (std::int64_t v : {7, 256, 1, 9, 3, 0, 8, 2, 5, 4}) sr_add(t, ScalarValue::int64(v), {{count_of(3), sum_of(v)}});
    const storage::spill::SpillFile run = agg::spill_group_table(place(), t, 4);
    EXPECT_EQ(run.rows(), 10u);
    EXPECT_EQ(t.groups.size(), 10u) << "the table is left to its owner";

    const std::vector<RecordBatch> groups = read_run(run);
    ASSERT_EQ(groups.size(), 3u);
    std::vector<std::size_t> sizes;
    std::vector<std::vector<std::uint8_t>> keys;
    for (const RecordBatch& b : groups) {
        sizes.push_back(b.num_rows());
        EXPECT_EQ(b.schema().columns, (std::vector<ColumnDef>{ColumnDef::make("group_key_0", DataType::Int64),
                                                              ColumnDef::make("aggregate_state", DataType::VarChar)}));
        for (std::size_t r = 0; r < b.num_rows(); ++r) {
            const std::int64_t v = b.columns()[0].scalar(r).as_i64();
            // The run stores values and not key bytes, so the key is worked out again from the
            // value that was read back.
            keys.push_back(as_key(ScalarValue::int64(v)));
            // The sum of each group equals its own key, so a state written beside the wrong key
            // would show. For key 7 the text ends in {"SumI":7}].
            EXPECT_EQ(b.columns()[1].scalar(r).as_string(),
                      R"([{"Count":{"count":3,"col":"Star"}},{"SumI":)" + std::to_string(v) + "}]");
        }
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 4, 2}));
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // A numeric sort would put 1 in second place; 256 there shows that the bytes decide. The full
    // order is 0, 256, 1, 2, 3 and so on up to 9.
    EXPECT_EQ(keys.front(), as_key(ScalarValue::int64(0)));
    EXPECT_EQ(keys[1], as_key(ScalarValue::int64(256)));
}

TEST_F(SpillRunsTest, KeepsNullValuesSkipsGroupsWithoutStateAndChunksOfZeroAreOne) {
    GroupTable t;
    sr_add(t, ScalarValue::varchar("b"), {{count_of(1)}});
    sr_add(t, ScalarValue::null(DataType::VarChar), {{count_of(2)}});
    // Listed in `groups` but without an index entry, so there is no state to write and the group
    // is passed over: four groups added, three written.
    sr_add(t, ScalarValue::varchar("gone"), std::nullopt);
    sr_add(t, ScalarValue::varchar("a"), {{count_of(3)}});
    // A chunk size of 0 is taken as 1, which gives one row group for each of the three groups.
    const storage::spill::SpillFile run = agg::spill_group_table(place(), t, 0);
    const std::vector<RecordBatch> groups = read_run(run);
    ASSERT_EQ(groups.size(), 3u) << "one row group per group";
    std::vector<ScalarValue> values;
    for (const RecordBatch& b : groups) {
        ASSERT_EQ(b.num_rows(), 1u);
        values.push_back(b.columns()[0].scalar(0));
    }
    // NULL's key (tag, 0) comes before every value's (tag, 1, ...).
    EXPECT_EQ(values, (std::vector<ScalarValue>{ScalarValue::null(DataType::VarChar), ScalarValue::varchar("a"),
                                               ScalarValue::varchar("b")}));
}

TEST_F(SpillRunsTest, ProperPrefixSortsFirstAndNoGroupsIsStateColumnOnly) {
    // Keys made by hand, unrelated to the values beside them. {5, 1} is a prefix of {5, 1, 2} and
    // must sort first although it is passed second; the values 1 and 2 just show which row is
    // which.
    const std::vector<std::uint8_t> longer{5, 1, 2}, shorter{5, 1};
    const std::vector<ScalarValue> v1{ScalarValue::int64(1)}, v2{ScalarValue::int64(2)};
    const std::vector<Accumulator> accs{count_of(1)};
    const storage::spill::SpillFile run =
        agg::spill_group_refs(place(), {{longer, v2, accs}, {shorter, v1, accs}}, 10);
    const std::vector<RecordBatch> groups = read_run(run);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].columns()[0].scalar(0), ScalarValue::int64(1));
    EXPECT_EQ(groups[0].columns()[0].scalar(1), ScalarValue::int64(2));

    // Without a group there is no value to take a key column type from. The run is still a valid
    // file that opens and reports zero rows and zero row groups.
    const storage::spill::SpillFile empty = agg::spill_group_table(place(), GroupTable{}, 10);
    EXPECT_EQ(empty.rows(), 0u);
    const storage::segment::SegmentReader r = empty.open_reader();
    EXPECT_EQ(r.row_group_count(), 0u);
}

TEST_F(SpillRunsTest, FailedWriteLeavesNoFile) {
    // A later group whose value is not of the first group's type fails after a chunk was written.
    GroupTable mixed;
    // Chunks of one row put the two groups into separate chunks, so the INT64 one is already
    // written when the INT32 one is refused.
    sr_add(mixed, ScalarValue::int64(1), {{count_of(1)}});
    sr_add(mixed, ScalarValue::int32(2), {{count_of(1)}});
    // 29 is the length of the expected prefix; the rest of the message is left open.
    EXPECT_EQ(ft_error([&] { (void)agg::spill_group_table(place(), mixed, 1); }).substr(0, 29),
              "internal error: type mismatch");
    EXPECT_TRUE(spill_names().empty());

    auto faults = std::make_shared<platform::FaultInjector>();
    faults->add(platform::Fault(platform::FileOp::Write, EIO, ".dat"));
    // The faulty context shares `root_` with place(), so spill_names() looks in the directory
    // where this write fails.
    const storage::spill::SpillPlace faulty{storage::segment::make_test_context({}, faults), root_};
    GroupTable many;
    // 3000 groups in chunks of 100 make 30 chunks, enough output for the write to reach the
    // injected EIO.
    for (std::int64_t v = 0; v < 3000; ++v) sr_add(many, ScalarValue::int64(v), {{count_of(1)}});
    EXPECT_THROW((void)agg::spill_group_table(faulty, many, 100), DbError);
    EXPECT_TRUE(spill_names().empty());
}

}  // namespace
}  // namespace korvel::sql::execution::testing
