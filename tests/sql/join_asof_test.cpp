/*
 * Tests the ASOF join, which pairs a left row with the one right row of equal key whose time is
 * nearest in the direction of the ON inequality. check_on_condition turns the ON expression into a
 * condition or refuses it, AsofIndex::build arranges the right batches by that condition, and
 * AsofProbe pulls left batches and emits joined ones. Most tests of results run this whole path
 * through `ao_run` and compare the right `v` of each output row. The others call the check, the
 * lookup or the search directly, for refused conditions, mixed key types and times that cannot be
 * compared.
 */
#include <gtest/gtest.h>

#include "filter_test_util.h"
#include "sql/execution/join/asof_join.h"

namespace korvel::sql::execution::testing {
namespace {

using asof_join::AsofCondition;
using asof_join::AsofDirection;
using asof_join::AsofIndex;
using asof_join::AsofProbe;
using parser::JoinType;
using scan::testing::sc_and;

// Both sides are (k, ts, v); the joined row numbers the left 0..2 and the right 3..5.
std::vector<ColumnDef> ao_defs(const char* side, DataType ts = DataType::Int64) {
    // The prefix keeps the joined names distinct, `lk` from `rk`. Only the schemas can vary the
    // time type: the batches below are INT64 throughout.
    const std::string s(side);
    return {sc_def(s + "k", DataType::Int64), sc_def(s + "ts", ts), sc_def(s + "v", DataType::Int64)};
}

RecordBatch ao_batch(const char* side, const std::vector<std::optional<std::int64_t>>& k,
                     const std::vector<std::optional<std::int64_t>>& ts,
                     const std::vector<std::optional<std::int64_t>>& v) {
    return sc_batch(ao_defs(side), {sc_int64s(k), sc_int64s(ts), sc_int64s(v)});
}

// `right_first` swaps the operands but does not mirror the operator, so the caller must: Gte
// becomes Lte with `true` for the same meaning.
PlanExpr ao_on(Op time_op, bool right_first = false) {
    PlanExpr time =
        right_first ? sc_bin(sc_col(4), time_op, sc_col(1)) : sc_bin(sc_col(1), time_op, sc_col(4));
    return sc_and(sc_bin(sc_col(0), Op::Eq, sc_col(3)), std::move(time));
}

// The joined rows of the left batches against the right ones, batch by batch.
std::vector<RecordBatch> ao_run(JoinType type, const PlanExpr& on, std::vector<RecordBatch> left,
                                std::vector<RecordBatch> right) {
    const types::Schema l{ao_defs("l")};
    const types::Schema r{ao_defs("r")};
    // The output is the left columns followed by the right ones, which puts the right `v` at
    // position 5.
    std::vector<ColumnDef> out_defs = l.columns;
    out_defs.insert(out_defs.end(), r.columns.begin(), r.columns.end());
    AsofCondition c = asof_join::check_on_condition(on, l, r);
    // Has to be built before the probe, which takes over both the condition and the index by move.
    AsofIndex index = AsofIndex::build(std::move(right), c, l, r);
    AsofProbe probe(type, std::move(c), std::move(index), l, r,
                    std::make_shared<const types::Schema>(types::Schema{out_defs}));
    ScriptedChild child(std::move(left));
    std::vector<RecordBatch> out;
    while (auto b = probe.next_batch(child)) out.push_back(std::move(*b));
    return out;
}

// The right `v` of every output row, -1 where the right side is NULL.
std::vector<std::int64_t> ao_partners(const std::vector<RecordBatch>& out) {
    std::vector<std::int64_t> v;
    for (const RecordBatch& b : out) {
        for (std::size_t r = 0; r < b.num_rows(); ++r) {
            const ScalarValue x = b.columns()[5].scalar(r);
            // -1 marks a missing partner, so no right row in these tests may carry it as its `v`.
            v.push_back(x.is_null() ? -1 : x.as_i64());
        }
    }
    return v;
}

// For "or equal" operators, ties are decided by direction: looking back takes the last of the
// equal times, looking forward the first.
TEST(AsofJoin, ChoosesTheNearestTimeInTheConditionsDirection) {
    // Right times 10, 20, 20 under key 1, told apart by v = 1, 2, 3; the left row asks for time 20.
    struct Case {
        const char* name;
        PlanExpr on;
        std::int64_t partner;
    };
    const std::vector<Case> cases = {
        {"l.ts >= r.ts: the last 20", ao_on(Op::Gte), 3},
        {"r.ts <= l.ts: the same", ao_on(Op::Lte, true), 3},
        {"l.ts <= r.ts: the first 20", ao_on(Op::Lte), 2},
        {"l.ts > r.ts: the 10", ao_on(Op::Gt), 1},
        {"l.ts < r.ts: none", ao_on(Op::Lt), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<RecordBatch> right;
        // The two rows of time 20 lie in different batches, so the order of ties has to hold
        // across batches too.
        right.push_back(ao_batch("r", {1, 1}, {10, 20}, {1, 2}));
        right.push_back(ao_batch("r", {1}, {20}, {3}));
        // The left join keeps a row without partner, so the strict "less than" case shows up as -1
        // and not as an empty result.
        const auto out = ao_run(JoinType::LeftAsof, c.on, {ao_batch("l", {1}, {20}, {0})}, std::move(right));
        EXPECT_EQ(ao_partners(out), std::vector<std::int64_t>{c.partner});
    }
}

TEST(AsofJoin, RowsWithoutPartnerAreDroppedOrKept) {
    // Left rows: before every right time, a NULL key, a NULL time, another key, a match. Right rows with a
    // NULL time or key never match.
    const auto left = [] {
        return std::vector<RecordBatch>{
            ao_batch("l", {1, std::nullopt, 1, 2, 1}, {5, 30, std::nullopt, 30, 30}, {0, 1, 2, 3, 4})};
    };
    const auto right = [] {
        // Row 8 has the right key but no time, and row 6 is the only one of key 2, also without
        // time, so the left row of key 2 stays alone. Only v = 7, at time 10, can be matched.
        return std::vector<RecordBatch>{
            ao_batch("r", {1, 1, std::nullopt, 2}, {10, std::nullopt, 40, std::nullopt}, {7, 8, 9, 6})};
    };
    // Of the five left rows only the last, key 1 at time 30, finds the 10. The first asks at time
    // 5, before it.
    EXPECT_EQ(ao_partners(ao_run(JoinType::Asof, ao_on(Op::Gte), left(), right())),
              std::vector<std::int64_t>{7});
    const auto kept = ao_run(JoinType::LeftAsof, ao_on(Op::Gte), left(), right());
    EXPECT_EQ(ao_partners(kept), (std::vector<std::int64_t>{-1, -1, -1, -1, 7}));
    ASSERT_EQ(kept.size(), 1u);
    // Rows without partner have NULL in the right key as well, not just in `v`.
    EXPECT_EQ(kept[0].columns()[3].non_null_count(), 1u);
    EXPECT_EQ(sc_ints_of(kept[0], 2), (std::vector<std::optional<std::int64_t>>{0, 1, 2, 3, 4}));
}

// Input batches of 3000 and 7000 rows have to come out as 4096, 4096 and 1808, so the first output
// batch draws on both inputs.
TEST(AsofJoin, EmitsAtMost4096RowsPerBatchInLeftOrder) {
    std::vector<std::optional<std::int64_t>> k(10000, 1);
    std::vector<std::optional<std::int64_t>> ts;
    for (std::int64_t i = 0; i < 10000; ++i) ts.push_back(i);
    std::vector<RecordBatch> left;
    left.push_back(ao_batch("l", std::vector(k.begin(), k.begin() + 3000),
                            std::vector(ts.begin(), ts.begin() + 3000),
                            std::vector(ts.begin(), ts.begin() + 3000)));
    left.push_back(ao_batch("l", std::vector(k.begin() + 3000, k.end()),
                            std::vector(ts.begin() + 3000, ts.end()),
                            std::vector(ts.begin() + 3000, ts.end())));
    // The single right row at time 0 is at or before every left time, so no row is dropped and the
    // counts depend on the batching alone.
    const auto out = ao_run(JoinType::Asof, ao_on(Op::Gte), std::move(left), {ao_batch("r", {1}, {0}, {5})});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].num_rows(), 4096u);
    EXPECT_EQ(out[1].num_rows(), 4096u);
    EXPECT_EQ(out[2].num_rows(), 1808u);
    // The left `v` equals the row number, which makes a lost or reordered row visible at the batch
    // edges.
    EXPECT_EQ(sc_ints_of(out[2], 2).back(), 9999);
    EXPECT_EQ(sc_ints_of(out[1], 2).front(), 4096);
}

// The key is looked up by value, not by type: the index is built from INT64 and probed with
// UINT64. Without a common form the two would never meet.
TEST(AsofJoin, EqualityKeysMeetAsSqlEqualityDoes) {
    // A UINT64 left key 1 against the INT64 right key 1.
    std::vector<ColumnDef> ldefs = ao_defs("l");
    ldefs[0].data_type = DataType::UInt64;
    const types::Schema l{ldefs};
    const types::Schema r{ao_defs("r")};
    ColumnArray k = ColumnArray::new_empty(DataType::UInt64);
    k.push_scalar(ScalarValue::uint64(1));
    const RecordBatch left = sc_batch(ldefs, {std::move(k), sc_int64s({20}), sc_int64s({0})});
    AsofCondition c = asof_join::check_on_condition(ao_on(Op::Gte), l, r);
    AsofIndex index = AsofIndex::build({ao_batch("r", {1}, {10}, {4})}, c, l, r);
    // The values are given in the left schema's order, `k` and then `ts`. A null result would mean
    // that the key has no entries.
    const auto* entries =
        index.lookup(std::vector<ScalarValue>{left.columns()[0].scalar(0), ScalarValue::int64(20)});
    ASSERT_NE(entries, nullptr);
    EXPECT_EQ(entries->size(), 1u);
}

TEST(AsofJoin, RefusesConditionsItCannotIndex) {
    const types::Schema l{ao_defs("l")};
    const types::Schema r{ao_defs("r")};
    const PlanExpr key = sc_bin(sc_col(0), Op::Eq, sc_col(3));
    const PlanExpr time = sc_bin(sc_col(1), Op::Gte, sc_col(4));
    struct Case {
        PlanExpr on;
        std::string message;
    };
    // Not only missing or surplus parts are refused. A negated inequality is not rewritten into
    // its opposite, an OR of two equalities is not taken for a key, and an equality between two
    // left columns joins nothing.
    const std::vector<Case> cases = {
        {key, "ASOF JOIN requires one time-key inequality in ON, e.g. l.ts >= r.ts"},
        {time, "ASOF JOIN requires at least one equality key besides the time key"},
        {sc_and(sc_and(key, time), sc_bin(sc_col(2), Op::Lt, sc_col(5))),
         "ASOF JOIN accepts exactly one time-key inequality"},
        {sc_and(key, sc_bin(sc_col(1), Op::Neq, sc_col(4))),
         "ASOF JOIN ON supports equality keys and one time-key inequality"},
        {sc_and(key, ft_not(time)), "ASOF JOIN ON supports equality keys and one time-key inequality"},
        {sc_and(sc_bin(sc_bin(sc_col(0), Op::Add, sc_int(1)), Op::Eq, sc_col(3)), time),
         "ASOF JOIN ON conditions must compare plain columns"},
        {sc_and(sc_bin(key, Op::Or, key), time), "ASOF JOIN ON conditions must compare plain columns"},
        {sc_and(sc_bin(sc_col(0), Op::Eq, sc_col(2)), time),
         "ASOF JOIN ON conditions must span both join inputs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(ft_error([&] { asof_join::check_on_condition(c.on, l, r); }), "SQL error: " + c.message);
    }
    const PlanExpr on = sc_and(key, time);
    EXPECT_EQ(ft_error([&] {
                  // Both sides agree on INT32 here, so the refusal concerns the type itself.
                  asof_join::check_on_condition(on, types::Schema{ao_defs("l", DataType::Int32)},
                                                types::Schema{ao_defs("r", DataType::Int32)});
              }),
              "SQL error: ASOF JOIN time key must be TIMESTAMP, INT64 or DOUBLE");
    EXPECT_EQ(ft_error([&] {
                  // INT64 and TIMESTAMP are each accepted alone, but time keys are not converted
                  // to one another as equality keys are.
                  asof_join::check_on_condition(on, l, types::Schema{ao_defs("r", DataType::Timestamp)});
              }),
              "SQL error: ASOF JOIN time keys must have the same type (left INT64, right TIMESTAMP)");
}

// Comparing neither as less nor as greater, such a time ties with every entry, and the tie rules
// alone decide.
TEST(AsofIndex, IncomparableProbeTimesCountAsEqual) {
    std::vector<asof_join::AsofEntry> entries;
    entries.push_back({ScalarValue::int64(10), 0, 0});
    entries.push_back({ScalarValue::int64(20), 0, 1});
    // As a number, 15.0 would lie between the two: row 0 at or before it, row 1 at or after. As a
    // tie with both, it gives the last entry, row 1, looking back and the first, row 0, looking
    // forward, and nothing for the strict directions.
    const ScalarValue other = ScalarValue::float64(15.0);
    EXPECT_EQ(AsofIndex::find_nearest(entries, other, AsofDirection::AtOrBefore),
              (asof_join::AsofPosition{0, 1}));
    EXPECT_EQ(AsofIndex::find_nearest(entries, other, AsofDirection::AtOrAfter),
              (asof_join::AsofPosition{0, 0}));
    EXPECT_FALSE(AsofIndex::find_nearest(entries, other, AsofDirection::Before));
    EXPECT_FALSE(AsofIndex::find_nearest(entries, other, AsofDirection::After));
    EXPECT_TRUE(asof_join::asof_time_less(ScalarValue::float64(1.0), ScalarValue::float64(2.0)));
    // NaN is less than nothing, and values of different types are not ordered even where their
    // numbers are, as with 1 and 2 below.
    EXPECT_FALSE(asof_join::asof_time_less(ScalarValue::float64(std::nan("")), ScalarValue::float64(2.0)));
    EXPECT_FALSE(asof_join::asof_time_less(ScalarValue::int64(1), ScalarValue::timestamp(2)));
}

}  // namespace
}  // namespace korvel::sql::execution::testing
