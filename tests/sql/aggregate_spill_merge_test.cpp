// The merge of group runs: states of one key combined across runs in run order, groups in key-byte order
// in batches of `spill_batch_rows`, HAVING per batch, the group limit, DISTINCT states, the errors of
// damaged runs, and that no run file outlives the merge.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "aggregate_spill_test_util.h"
#include "common/query_cancel.h"
#include "sql/execution/operators/aggregate/spill_merge.h"
#include "sql/execution/operators/aggregate/spill_runs.h"
#include "sql/planner/aggregate_output.h"

namespace korvel::sql::execution::testing {
namespace {

using agg::AggregateMergeSetup;
using agg::AggregateSpillMerge;
using planner::AggFunc;
using planner::AggregateExpr;

// One group as a test states it: the key value and its accumulators in call order. Nothing ties
// the length of `accs` to the calls of the merge, which lets MergeErrors write a state that is too
// wide.
struct SmGroup {
    ScalarValue value;
    std::vector<Accumulator> accs;
};

class SpillMergeTest : public AggregateSpillTest {
  protected:
    // Writes the groups as one run. They may be given in any key order, since the run writer sorts
    // them by key bytes; an empty list still gives a file, one with no rows.
    storage::spill::SpillFile run(const std::vector<SmGroup>& groups) const {
        std::vector<std::vector<std::uint8_t>> keys;
        std::vector<std::vector<ScalarValue>> values;
        for (const SmGroup& g : groups) {
            keys.push_back(as_key(g.value));
            values.push_back({g.value});
        }
        // The refs are built in a second pass, once `keys` and `values` have stopped growing, so
        // no push_back can move the elements a ref was made from.
        std::vector<agg::SpillGroupRef> refs;
        for (std::size_t i = 0; i < groups.size(); ++i) refs.push_back({keys[i], values[i], groups[i].accs});
        // Chunks of 100 rows keep each run of these tests in one row group, as none has more than
        // three groups.
        return agg::spill_group_refs(place(), std::move(refs), 100);
    }
    // GROUP BY k (INT64) with `calls` over the input columns k, x (`x_type`).
    AggregateMergeSetup setup(std::vector<AggregateExpr> calls, DataType x_type = DataType::Int64,
                              std::uint64_t batch_rows = 100) const {
        AggregateMergeSetup s;
        s.input_columns = types::Schema{{ColumnDef::make("k", DataType::Int64), ColumnDef::make("x", x_type)}};
        s.bound_schema = s.input_columns;
        // The key column comes first and then one column per call, so an output row reads as {k,
        // first call, second call, ...}. The rows expected in the tests rely on this order.
        s.output_columns.columns.push_back(ColumnDef::make("k", DataType::Int64));
        for (const AggregateExpr& c : calls) {
            s.output_columns.columns.push_back(planner::output_column(c, s.input_columns));
        }
        // `calls` is moved only after the loop above has derived the output columns from it.
        s.calls = std::move(calls);
        // Far above the number of groups in these tests, so the limit takes effect only where a
        // test lowers it.
        s.group_limit = 1000;
        s.spill_batch_rows = batch_rows;
        s.place = place();
        return s;
    }
    // Calls the merge until it returns no batch, which marks its end. The merge itself stays with
    // the caller, who can still ask for its counters, and its run files stay on disk until it is
    // destroyed.
    static std::vector<RecordBatch> drain(AggregateSpillMerge& m) {
        std::vector<RecordBatch> out;
        while (std::optional<RecordBatch> b = agg::merge_spilled(m)) out.push_back(std::move(*b));
        return out;
    }
    // Every row as its values.
    static std::vector<std::vector<ScalarValue>> rows_of(const std::vector<RecordBatch>& batches) {
        // Flattens the batches in order, so an expected row list does not depend on where one
        // batch ends and the next begins.
        std::vector<std::vector<ScalarValue>> out;
        for (const RecordBatch& b : batches) {
            for (std::size_t r = 0; r < b.num_rows(); ++r) {
                std::vector<ScalarValue> row;
                for (const ColumnArray& c : b.columns()) row.push_back(c.scalar(r));
                out.push_back(std::move(row));
            }
        }
        return out;
    }
};

AggregateExpr sm_count_star() {
    return AggregateExpr{AggFunc::Count, planner::box_expr(PlanExpr::Wildcard{}), false};
}
// Column 1 is `x` in the schema made by setup(), whose type the test picks with `x_type`.
AggregateExpr sm_call(AggFunc f, bool distinct = false) {
    return AggregateExpr{f, planner::box_expr(sc_col(1)), distinct};
}
ScalarValue sm_i(std::int64_t v) {
    return ScalarValue::int64(v);
}

// Key 1 is in runs 0 and 2, so its states are folded: count 3 + 4 = 7 and sum 10 + (-3) = 7. Keys
// 2 and 3 are in one run each and pass through as stored; the SUM of key 2 never saw a value and
// comes out as NULL, not 0.
TEST_F(SpillMergeTest, CombinesOneKeysStatesAcrossRuns) {
    std::vector<storage::spill::SpillFile> runs;
    runs.push_back(run({{sm_i(1), {count_of(3), sum_of(10)}}, {sm_i(2), {count_of(1), sum_of(std::nullopt)}}}));
    runs.push_back(run({}));  // a run without rows takes part without a heap entry
    runs.push_back(run({{sm_i(1), {count_of(4), sum_of(-3)}}, {sm_i(3), {count_of(2), sum_of(5)}}}));
    AggregateSpillMerge m =
        AggregateSpillMerge::open(std::move(runs), setup({sm_count_star(), sm_call(AggFunc::Sum)}));
    const std::vector<RecordBatch> out = drain(m);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].schema().columns[1].name, "count(*)");
    EXPECT_EQ(rows_of(out), (std::vector<std::vector<ScalarValue>>{{sm_i(1), sm_i(7), sm_i(7)},
                                                                  {sm_i(2), sm_i(1), ScalarValue::null(DataType::Int64)},
                                                                  {sm_i(3), sm_i(2), sm_i(5)}}));
    // Counts groups, not states: four states were read, and the two of key 1 make one group.
    EXPECT_EQ(m.groups_emitted(), 3u);
}

TEST_F(SpillMergeTest, EqualValuesKeepTheLowestRunsOne) {
    // -0.0 and 0.0 have one key and one order: the group and its MIN show what run 0 stored.
    const auto min_of = [](double v) { return Accumulator{Accumulator::Min{ScalarValue::float64(v)}}; };
    const ScalarValue neg = ScalarValue::float64(-0.0), pos = ScalarValue::float64(0.0);
    std::vector<storage::spill::SpillFile> runs;
    runs.push_back(run({{neg, {min_of(-0.0)}}}));
    // The MIN of 1.0 is larger than run 0's -0.0 and must not replace it; run 2's 0.0 is merely
    // equal and must not replace it either.
    runs.push_back(run({{pos, {min_of(1.0)}}}));
    runs.push_back(run({{pos, {min_of(0.0)}}}));
    AggregateMergeSetup s = setup({sm_call(AggFunc::Min)}, DataType::Float64);
    // setup() declares k as INT64, while the keys here are FLOAT64, so the key column is retyped
    // on the input and the output side alike.
    s.input_columns.columns[0].data_type = DataType::Float64;
    s.output_columns.columns[0].data_type = DataType::Float64;
    AggregateSpillMerge m = AggregateSpillMerge::open(std::move(runs), std::move(s));
    EXPECT_EQ(rows_of(drain(m)), (std::vector<std::vector<ScalarValue>>{{neg, neg}}));
}

TEST_F(SpillMergeTest, BatchesOfSpillRowsInKeyOrderAndHavingPerBatch) {
    std::vector<storage::spill::SpillFile> runs;
    // Keys 4, 0, 2 are deliberately out of order: the merge needs sorted runs, and the writer
    // behind run() does the sorting.
    runs.push_back(run({{sm_i(4), {count_of(1)}}, {sm_i(0), {count_of(1)}}, {sm_i(2), {count_of(9)}}}));
    runs.push_back(run({{sm_i(1), {count_of(1)}}, {sm_i(3), {count_of(1)}}}));
    AggregateSpillMerge m = AggregateSpillMerge::open(std::move(runs), setup({sm_count_star()}, DataType::Int64, 2));
    // Opening the merge does not use up the files; both runs are still there to be read batch by
    // batch.
    EXPECT_EQ(spill_names().size(), 2u);
    std::vector<std::size_t> sizes;
    const std::vector<RecordBatch> out = drain(m);
    for (const RecordBatch& b : out) sizes.push_back(b.num_rows());
    // Five groups at two per batch: keys {0, 1}, {2, 3} and the remainder {4}.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1}));
    std::vector<std::vector<std::uint8_t>> keys;
    for (const auto& row : rows_of(out)) keys.push_back(as_key(row[0]));
    // Checked over the rows of all batches joined together, so the order must also hold from one
    // batch to the next.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

    // HAVING count(*) > 5 rejects the first batch (keys 0 and 1) and keeps key 2 of the second.
    std::vector<storage::spill::SpillFile> runs2;
    runs2.push_back(run({{sm_i(0), {count_of(1)}}, {sm_i(1), {count_of(1)}}, {sm_i(2), {count_of(9)}}}));
    runs2.push_back(run({{sm_i(3), {count_of(1)}}, {sm_i(4), {count_of(1)}}}));
    AggregateMergeSetup s = setup({sm_count_star()}, DataType::Int64, 2);
    // HAVING repeats the call expression itself and is matched against the finished count, not
    // against an input column.
    s.having = sc_bin(PlanExpr(sm_count_star()), Op::Gt, sc_int(5));
    AggregateSpillMerge filtered = AggregateSpillMerge::open(std::move(runs2), std::move(s));
    // One call goes past a batch that HAVING empties and carries on with the next, so the caller
    // gets a row of {2, 3} first. Returning nothing for {0, 1} would look like the end of the
    // merge and lose key 2.
    std::optional<RecordBatch> first = agg::merge_spilled(filtered);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(rows_of({*first}), (std::vector<std::vector<ScalarValue>>{{sm_i(2), sm_i(9)}}));
    // Only {4} is left, with a count of 1. With no row kept and no group to follow, the result is
    // no batch rather than a batch of zero rows.
    EXPECT_FALSE(agg::merge_spilled(filtered).has_value()) << "the last batch is rejected whole";
}

TEST_F(SpillMergeTest, MergeErrors) {
    // The last field is the scale: 2 here, none in `avg_plain`. The sums and counts are the same,
    // so the scale is the one thing that can make the two states incompatible.
    const Accumulator avg2{Accumulator::Avg{1.0, 1, true, 2}};
    const Accumulator avg_plain{Accumulator::Avg{1.0, 1, true, std::nullopt}};
    // The largest INT64, so adding a sum of 1 from the other run has no INT64 result.
    const Accumulator i64_max = sum_of(std::numeric_limits<std::int64_t>::max());
    // One broken merge per case: the groups of its runs, the calls set up for them, the group
    // limit and the full text of the expected error.
    const struct Case {
        const char* name;
        std::vector<std::vector<SmGroup>> runs;
        std::vector<AggregateExpr> calls;
        std::uint64_t group_limit;
        std::string error;
    } cases[] = {
        {"SUM states that overflow together",
         {{{sm_i(1), {i64_max}}}, {{sm_i(1), {sum_of(1)}}}},
         {sm_call(AggFunc::Sum)},
         1000,
         "SQL error: SUM overflow"},
        {"AVG scales that differ",
         {{{sm_i(1), {avg2}}}, {{sm_i(1), {avg_plain}}}},
         {sm_call(AggFunc::Avg)},
         1000,
         "internal error: avg accumulator scale mismatch in spill merge"},
        {"states of other variants",
         {{{sm_i(1), {count_of(1)}}}, {{sm_i(1), {sum_of(1)}}}},
         {sm_count_star()},
         1000,
         "internal error: incompatible aggregate states in spill merge"},
        {"states of other widths",
         {{{sm_i(1), {count_of(1)}}}, {{sm_i(1), {count_of(1), count_of(2)}}}},
         {sm_count_star()},
         1000,
         "internal error: aggregate spill state width mismatch"},
        {"DISTINCT states of other functions",
         {{{sm_i(1), {distinct_of(AggFunc::Sum, {})}}}, {{sm_i(1), {distinct_of(AggFunc::Count, {})}}}},
         {sm_call(AggFunc::Sum, true)},
         1000,
         "internal error: incompatible aggregate states in spill merge"},
        {"a third group over a limit of 2",
         {{{sm_i(1), {count_of(1)}}, {sm_i(2), {count_of(1)}}}, {{sm_i(2), {count_of(1)}}, {sm_i(3), {count_of(1)}}}},
         {sm_count_star()},
         2,
         "SQL error: aggregate group count exceeds limit 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<storage::spill::SpillFile> runs;
        for (const auto& r : c.runs) runs.push_back(run(r));
        AggregateMergeSetup s = setup(c.calls);
        // The limit counts distinct keys over all runs. In the last case keys 1, 2 and 2, 3 come
        // from two runs; key 2 counts once, so key 3 is the third group and goes over the limit of
        // 2.
        s.group_limit = c.group_limit;
        {
            // The merge is opened outside ft_error, so these errors have to come from reading and
            // combining states. The inner block destroys the merge before the directory is looked
            // at.
            AggregateSpillMerge m = AggregateSpillMerge::open(std::move(runs), std::move(s));
            EXPECT_EQ(ft_error([&] { (void)drain(m); }), c.error);
        }
        EXPECT_TRUE(spill_names().empty());
    }
}

// Runs written by something else than the run writer: every damage is an internal error, not a crash.
TEST_F(SpillMergeTest, DamagedRunsFailAsInternalErrors) {
    // The layout the run writer gives a group of one INT64 key: the key column, then the states as
    // text. `blob_state` differs from it just in the type of the state column.
    const types::Schema two{{ColumnDef::make("group_key_0", DataType::Int64), ColumnDef::make("aggregate_state", DataType::VarChar)}};
    const types::Schema blob_state{{ColumnDef::make("group_key_0", DataType::Int64), ColumnDef::make("aggregate_state", DataType::Blob)}};
    // Writes a one-row run with key 1 straight through the spill storage, without the aggregate's
    // run writer, so the state column can hold what that writer would not produce.
    const auto raw_run = [&](const types::Schema& schema, ColumnArray state) {
        const RecordBatch b = sc_batch(schema.columns, {sc_int64s({1}), std::move(state)});
        return storage::spill::write_run(place(), schema, std::span(&b, 1), 10);
    };
    const struct Case {
        const char* name;
        const types::Schema* schema;
        ColumnArray state;
        // A prefix, because the message for bad JSON goes on with details that the test does not
        // pin down.
        std::string error_prefix;
    } cases[] = {
        {"NULL state", &two, ft_column(DataType::VarChar, {ScalarValue::null(DataType::VarChar)}),
         "internal error: invalid aggregate spill state"},
        {"state of another type", &blob_state, ft_column(DataType::Blob, {ScalarValue::blob(ScalarValue::Bytes{1})}),
         "internal error: invalid aggregate spill state"},
        {"state that is not JSON", &two, ft_column(DataType::VarChar, {ScalarValue::varchar("[{")}),
         "internal error: failed to decode aggregate spill state: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<storage::spill::SpillFile> runs;
        runs.push_back(raw_run(*c.schema, c.state));
        // Opening succeeds even for a damaged state; the state is checked and decoded when it is
        // popped.
        AggregateSpillMerge m = AggregateSpillMerge::open(std::move(runs), setup({sm_count_star()}));
        EXPECT_EQ(ft_error([&] { (void)m.pop_state(); }).substr(0, c.error_prefix.size()), c.error_prefix);
    }
    // A merge of no runs is legal and yields no batch. Popping from it is an error, though, so a
    // caller of pop_state() has to ask exhausted() first.
    AggregateSpillMerge empty = AggregateSpillMerge::open({}, setup({sm_count_star()}));
    EXPECT_FALSE(agg::merge_spilled(empty).has_value());
    EXPECT_EQ(ft_error([&] { (void)empty.pop_state(); }), "internal error: aggregate spill heap exhausted");
}

// Sets are united, not their sizes added: key 1 holds {1, 2}, {2, 3} and {3}, which gives 3
// distinct values, while its plain count adds up to 2 + 2 + 1 = 5. The empty set of key 3 gives 0,
// not NULL, and the group is still emitted.
TEST_F(SpillMergeTest, DistinctStatesMergeTheirValueRunsPerGroup) {
    std::vector<storage::spill::SpillFile> runs;
    runs.push_back(run({{sm_i(1), {distinct_of(AggFunc::Count, {sm_i(1), sm_i(2)}), count_of(2)}},
                        {sm_i(2), {distinct_of(AggFunc::Count, {sm_i(5)}), count_of(1)}}}));
    runs.push_back(run({{sm_i(1), {distinct_of(AggFunc::Count, {sm_i(2), sm_i(3)}), count_of(2)}}}));
    runs.push_back(run({{sm_i(1), {distinct_of(AggFunc::Count, {sm_i(3)}), count_of(1)}},
                        {sm_i(3), {distinct_of(AggFunc::Count, {}), count_of(1)}}}));
    AggregateSpillMerge m =
        AggregateSpillMerge::open(std::move(runs), setup({sm_call(AggFunc::Count, true), sm_count_star()}));
    EXPECT_EQ(rows_of(drain(m)), (std::vector<std::vector<ScalarValue>>{{sm_i(1), sm_i(3), sm_i(5)},
                                                                       {sm_i(2), sm_i(1), sm_i(1)},
                                                                       {sm_i(3), sm_i(0), sm_i(1)}}));
    // `m` is still alive, so its three runs are expected here. A further name would be a file for
    // DISTINCT values that outlived its group.
    EXPECT_EQ(spill_names().size(), 3u) << "only the group runs remain until the merge is dropped";
}

TEST_F(SpillMergeTest, NoRunOutlivesTheMerge) {
    // Run r holds keys r and r + 10, six different keys in all. With batches of one row, a single
    // call leaves five groups unread and the merge truly half done.
    const auto three_runs = [&] {
        std::vector<storage::spill::SpillFile> runs;
        for (std::int64_t r = 0; r < 3; ++r) runs.push_back(run({{sm_i(r), {count_of(1)}}, {sm_i(r + 10), {count_of(1)}}}));
        return runs;
    };
    {  // dropped mid-merge
        AggregateSpillMerge m = AggregateSpillMerge::open(three_runs(), setup({sm_count_star()}, DataType::Int64, 1));
        ASSERT_TRUE(agg::merge_spilled(m).has_value());
        EXPECT_EQ(spill_names().size(), 3u);
    }
    EXPECT_TRUE(spill_names().empty());
    {  // cancelled mid-merge
        AggregateSpillMerge m = AggregateSpillMerge::open(three_runs(), setup({sm_count_star()}, DataType::Int64, 1));
        ASSERT_TRUE(agg::merge_spilled(m).has_value());
        const auto token = common::query_cancel::CancelToken::create(0);
        token->mark_running();
        const common::query_cancel::ScopedCurrent current(token);
        // Cancelled only after the first batch came out and the token was made current, so it is
        // the next merge call that has to notice it and throw.
        token->cancel("enough");
        EXPECT_THROW((void)agg::merge_spilled(m), DbError);
    }
    EXPECT_TRUE(spill_names().empty());
    {  // a run whose file is gone fails the open, and every run goes
        std::vector<storage::spill::SpillFile> runs = three_runs();
        // The file is removed behind the back of its SpillFile. The open has to fail on this run,
        // and the unwinding has to delete the two files that still exist.
        std::filesystem::remove(runs[1].path());
        EXPECT_THROW((void)AggregateSpillMerge::open(std::move(runs), setup({sm_count_star()})), DbError);
    }
    EXPECT_TRUE(spill_names().empty());
}

// States leave in key-byte order, equal keys by run; each state is read from its own run.
TEST_F(SpillMergeTest, PopsStatesInKeyOrderThenRunOrder) {
    std::vector<storage::spill::SpillFile> runs;
    runs.push_back(run({{sm_i(2), {count_of(1)}}, {sm_i(256), {count_of(2)}}}));
    // The empty run takes index 1, so the runs with rows are 0 and 2 and a state has to be matched
    // to its file across that gap.
    runs.push_back(run({}));
    runs.push_back(run({{sm_i(2), {count_of(3)}}, {sm_i(1), {count_of(4)}}}));
    AggregateSpillMerge m = AggregateSpillMerge::open(std::move(runs), setup({sm_count_star()}));
    std::vector<std::pair<std::int64_t, Accumulator>> popped;
    // The loop asks exhausted() first because pop_state() throws once no state is left.
    while (!m.exhausted()) {
        agg::PoppedState s = m.pop_state();
        // The popped key bytes have to be those of the popped value; a mix-up of rows or runs
        // would show here.
        EXPECT_EQ(s.key, as_key(s.values.at(0)));
        popped.emplace_back(s.values[0].as_i64(), s.accumulators.at(0));
    }
    // 256's key bytes (00 01 ...) come before 1's and 2's.
    const std::vector<std::pair<std::int64_t, Accumulator>> want{
        {256, count_of(2)}, {1, count_of(4)}, {2, count_of(1)}, {2, count_of(3)}};
    EXPECT_EQ(popped, want);
}

// Calls the fold directly, without files: `incoming` is merged into `base` in place. An absent
// value on either side leaves the other as the result, and on a tie the base stays, which is what
// makes the lowest run win in a merge.
TEST(CombineSpilledAccumulator, FoldsEachVariant) {
    const auto min_of = [](std::optional<ScalarValue> v) { return Accumulator{Accumulator::Min{std::move(v)}}; };
    const auto max_of = [](std::optional<ScalarValue> v) { return Accumulator{Accumulator::Max{std::move(v)}}; };
    // The third field is true exactly when at least one value was counted, so an average of
    // nothing is {0, 0, false}.
    const auto avg = [](double s, std::uint64_t n, std::optional<std::int32_t> scale) {
        return Accumulator{Accumulator::Avg{s, n, n > 0, scale}};
    };
    const ScalarValue neg = ScalarValue::float64(-0.0), pos = ScalarValue::float64(0.0);
    // COUNT stops at the largest unsigned value instead of wrapping to 0, while SUM reports an
    // overflow as an error, as checked after the loop.
    const struct Case {
        const char* name;
        Accumulator base, incoming, want;
    } cases[] = {
        {"COUNT adds", count_of(3), count_of(4), count_of(7)},
        {"COUNT saturates", count_of(~0ull), count_of(1), count_of(~0ull)},
        {"SUM adds", sum_of(5), sum_of(-2), sum_of(3)},
        {"SUM of none keeps", sum_of(5), sum_of(std::nullopt), sum_of(5)},
        {"SUM onto none", sum_of(std::nullopt), sum_of(4), sum_of(4)},
        {"MIN takes smaller", min_of(sm_i(5)), min_of(sm_i(2)), min_of(sm_i(2))},
        {"MIN keeps the base on equal", min_of(neg), min_of(pos), min_of(neg)},
        {"MIN onto none", min_of(std::nullopt), min_of(sm_i(2)), min_of(sm_i(2))},
        {"MAX takes larger", max_of(sm_i(5)), max_of(sm_i(9)), max_of(sm_i(9))},
        {"MAX of none keeps", max_of(sm_i(5)), max_of(std::nullopt), max_of(sm_i(5))},
        {"AVG adds", avg(1.5, 1, 2), avg(2.5, 3, 2), avg(4.0, 4, 2)},
        {"AVG of nothing keeps any", avg(1.5, 1, std::nullopt), avg(0, 0, std::nullopt), avg(1.5, 1, std::nullopt)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Accumulator base = c.base;
        // The cases are const, so the fold is given a copy of `incoming` that it may consume.
        agg::combine_spilled_accumulator(base, Accumulator(c.incoming));
        EXPECT_EQ(base, c.want);
    }
    Accumulator a = count_of(1);
    EXPECT_EQ(ft_error([&] { agg::combine_spilled_accumulator(a, sum_of(1)); }),
              "internal error: incompatible aggregate states in spill merge");
    Accumulator s = sum_of(std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(ft_error([&] { agg::combine_spilled_accumulator(s, sum_of(1)); }), "SQL error: SUM overflow");
    Accumulator scaled = avg(1, 1, 2);
    EXPECT_EQ(ft_error([&] { agg::combine_spilled_accumulator(scaled, avg(1, 1, std::nullopt)); }),
              "internal error: avg accumulator scale mismatch in spill merge");
    Accumulator d = distinct_of(planner::AggFunc::Sum, {sm_i(1)});
    EXPECT_EQ(ft_error([&] { agg::combine_spilled_accumulator(d, distinct_of(planner::AggFunc::Count, {})); }),
              "internal error: incompatible aggregate states in spill merge");
    // `d` is used again after the refused merge and must still work: {1} united with {1, 2} has 2
    // members, the shared 1 counted once.
    agg::combine_spilled_accumulator(d, distinct_of(planner::AggFunc::Sum, {sm_i(1), sm_i(2)}));
    EXPECT_EQ(std::get<Accumulator::Distinct>(d.state).seen.size(), 2u);
}

}  // namespace
}  // namespace korvel::sql::execution::testing
