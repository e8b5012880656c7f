// DISTINCT aggregates: value keys decoded back into values, the reduction of the distinct values, the
// sorted value runs that hold the sets outside memory and merge back without duplicates, and the
// aggregate's DISTINCT calls over every kind of argument against sets kept by hand.

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "aggregate_spill_test_util.h"
#include "common/query_cancel.h"
#include "operators_test_util.h"
#include "sql/execution/operators/aggregate/aggregate_exec.h"
#include "sql/execution/operators/aggregate/distinct_values.h"
#include "types/column_views.h"
#include "types/value_order.h"

namespace korvel::sql::execution::testing {
namespace {

using agg::DistinctReducer;
using agg::DistinctSpillRuns;
using planner::AggFunc;

// Used where a sum has to land exactly on the edge of the INT64 range or one step past it.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// Encodes a value with as_key, decodes the bytes and expects an equal value of the same type.
// Negative numbers, values above the signed range and text with a multi-byte character are
// included, since a wrong width or sign extension would show there first.
TEST(DecodeKeyValue, GivesBackEveryTypesValue) {
    const std::vector<ScalarValue> values{
        ScalarValue::boolean(true),          ScalarValue::int8(-5),
        ScalarValue::int16(-300),            ScalarValue::int32(-70000),
        ScalarValue::int64(-(1LL << 40)),    ScalarValue::uint8(250),
        ScalarValue::uint16(65000),          ScalarValue::uint32(4000000000u),
        ScalarValue::uint64(std::numeric_limits<std::uint64_t>::max()),
        ScalarValue::float32(-1.5f),         ScalarValue::float64(2.25),
        ScalarValue::decimal(-12345),        ScalarValue::date(19000),
        ScalarValue::time(3600000000LL),     ScalarValue::timestamp(-1),
        ScalarValue::interval(86400),        ScalarValue::varchar("héllo"),
        ScalarValue::blob(ScalarValue::Bytes{0, 255, 7}), ScalarValue::vector(ScalarValue::FloatList{1.0f, -2.5f}),
    };
    for (const ScalarValue& v : values) {
        SCOPED_TRACE(v.debug());
        EXPECT_EQ(agg::decode_key_value(as_key(v)), v);
        // A whole-row key holds further values, which are ignored.
        std::vector<std::uint8_t> row = as_key(v);
        // Joins a second key to the first, as a key over several columns would be. The decoder
        // must stop after the first value and not treat the rest as an error.
        const std::vector<std::uint8_t> more = as_key(ScalarValue::int32(9));
        row.insert(row.end(), more.begin(), more.end());
        EXPECT_EQ(agg::decode_key_value(row), v);
    }
    // The key form makes every NaN one and -0.0 plain zero.
    const auto nan = agg::decode_key_value(as_key(ScalarValue::float64(-std::nan(""))));
    // NaN is unequal to itself, so the result is tested with isnan instead of being compared. The
    // assertion comes first because reading an empty optional would be undefined.
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(nan->as_f64()));
    EXPECT_EQ(agg::decode_key_value(as_key(ScalarValue::float64(-0.0))), ScalarValue::float64(0.0));
}

// A key that cannot be read yields an empty optional rather than an exception. DistinctReducer
// accepts such an empty value too and still counts it.
TEST(DecodeKeyValue, RefusesMalformedKeys) {
    const std::vector<std::uint8_t> i64 = as_key(ScalarValue::int64(7));
    const std::vector<std::uint8_t> text = as_key(ScalarValue::varchar("abc"));
    std::vector<std::uint8_t> bad_utf8 = as_key(ScalarValue::varchar("ab"));
    // The last byte belongs to the text, and 0xff cannot occur in UTF-8. The length stays correct,
    // so the encoding check alone can refuse this key.
    bad_utf8.back() = 0xff;
    const struct Case {
        const char* name;
        std::vector<std::uint8_t> key;
    } cases[] = {
        {"empty", {}},
        {"tag only", {5}},
        {"NULL", as_key(ScalarValue::null(DataType::Int64))},
        {"tag 0", {0, 1, 1}},
        {"tag 20", {20, 1, 1}},
        {"short INT64", std::vector<std::uint8_t>(i64.begin(), i64.end() - 1)},
        {"short text", std::vector<std::uint8_t>(text.begin(), text.end() - 1)},
        {"text without its length", {17, 1, 3, 0}},
        {"text that is not UTF-8", bad_utf8},
        {"vector short of its elements", {19, 1, 2, 0, 0, 0, 0, 0, 128, 63}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(agg::decode_key_value(c.key), std::nullopt);
    }
}

// Runs the reducer over values held in memory, without sets or files. The lists passed in hold no
// duplicates, as the contents of a distinct set would.
ScalarValue reduce(AggFunc f, const std::vector<ScalarValue>& values, DataType arg, std::uint32_t scale = 0) {
    DistinctReducer r;
    for (const ScalarValue& v : values) r.add(v, false);
    return r.finish(f, arg, scale);
}

// Fixes the result type as well as the figure. INT32 sums widen to INT64: 2147483647 + 1 gives
// 2147483648. AVG of DECIMAL removes the scale: (125 + 275) / 2 is 200, which at scale 2 is 2.0.
// Without input COUNT gives 0, while the other functions give a NULL that keeps their result type.
TEST(DistinctReducer, FinishesEachFunction) {
    const struct Case {
        const char* name;
        AggFunc func;
        DataType arg;
        std::uint32_t scale;
        std::vector<ScalarValue> values;
        ScalarValue want;
    } cases[] = {
        {"COUNT", AggFunc::Count, DataType::Int32, 0, {ScalarValue::int32(1), ScalarValue::int32(2)},
         ScalarValue::int64(2)},
        {"COUNT of nothing", AggFunc::Count, DataType::Int32, 0, {}, ScalarValue::int64(0)},
        {"SUM of INT32 widens", AggFunc::Sum, DataType::Int32, 0,
         {ScalarValue::int32(2147483647), ScalarValue::int32(1)}, ScalarValue::int64(2147483648LL)},
        {"SUM reaching the INT64 maximum", AggFunc::Sum, DataType::Int64, 0,
         {ScalarValue::int64(kI64Max), ScalarValue::int64(-1), ScalarValue::int64(1)}, ScalarValue::int64(kI64Max)},
        {"SUM of nothing is NULL of its result type", AggFunc::Sum, DataType::Int32, 0, {},
         ScalarValue::null(DataType::Int64)},
        {"SUM of DECIMAL", AggFunc::Sum, DataType::Decimal, 2, {ScalarValue::decimal(150), ScalarValue::decimal(250)},
         ScalarValue::decimal(400)},
        {"SUM of INTERVAL", AggFunc::Sum, DataType::Interval, 0, {ScalarValue::interval(5), ScalarValue::interval(7)},
         ScalarValue::interval(12)},
        {"SUM of FLOAT32", AggFunc::Sum, DataType::Float32, 0, {ScalarValue::float32(1.5f), ScalarValue::float32(2)},
         ScalarValue::float64(3.5)},
        {"AVG of DECIMAL scale 2", AggFunc::Avg, DataType::Decimal, 2,
         {ScalarValue::decimal(125), ScalarValue::decimal(275)}, ScalarValue::float64(2.0)},
        {"AVG of the largest UINT64 by its value", AggFunc::Avg, DataType::UInt64, 0,
         {ScalarValue::uint64(std::numeric_limits<std::uint64_t>::max())}, ScalarValue::float64(0x1p64)},
        {"AVG of INT64 maximum", AggFunc::Avg, DataType::Int64, 0, {ScalarValue::int64(kI64Max)},
         ScalarValue::float64(0x1p63)},
        {"AVG of nothing", AggFunc::Avg, DataType::Int64, 0, {}, ScalarValue::float64(std::nullopt)},
        {"MIN of text", AggFunc::Min, DataType::VarChar, 0,
         {ScalarValue::varchar("b"), ScalarValue::varchar("a"), ScalarValue::varchar("c")}, ScalarValue::varchar("a")},
        {"MAX of text", AggFunc::Max, DataType::VarChar, 0,
         {ScalarValue::varchar("b"), ScalarValue::varchar("a"), ScalarValue::varchar("c")}, ScalarValue::varchar("c")},
        {"MIN of nothing keeps TIME", AggFunc::Min, DataType::Time, 0, {}, ScalarValue::null(DataType::Time)},
        {"MAX of nothing keeps BLOB", AggFunc::Max, DataType::Blob, 0, {}, ScalarValue::null(DataType::Blob)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reduce(c.func, c.values, c.arg, c.scale), c.want);
    }
}

// The exact total leaves the INT64 range: an error, never a clamped or wrapped figure.
TEST(DistinctReducer, SumOutsideTheInt64RangeFails) {
    // The smallest step over each edge is used: the maximum plus 1, the minimum minus 1. One
    // UINT64 value can be enough, since SUM of UINT64 must fit INT64 as well.
    const struct Case {
        const char* name;
        DataType arg;
        std::vector<ScalarValue> values;
    } cases[] = {
        {"INT64 above", DataType::Int64, {ScalarValue::int64(kI64Max), ScalarValue::int64(1)}},
        {"INT64 below", DataType::Int64,
         {ScalarValue::int64(std::numeric_limits<std::int64_t>::min()), ScalarValue::int64(-1)}},
        {"the largest UINT64", DataType::UInt64, {ScalarValue::uint64(std::numeric_limits<std::uint64_t>::max())}},
        {"DECIMAL", DataType::Decimal, {ScalarValue::decimal(kI64Max), ScalarValue::decimal(2)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // ft_error hands back the message of the error, so both the failure and its wording are
        // checked.
        EXPECT_EQ(ft_error([&] { (void)reduce(AggFunc::Sum, c.values, c.arg); }), "SQL error: SUM overflow");
    }
}

// Separates the count from the total: a key may be counted without having a value to add.
TEST(DistinctReducer, CountsUndecodableAndWholeRowKeysOnly) {
    // COUNT(DISTINCT *) never decodes its keys, so they count but add nothing.
    Accumulator star = distinct_of(AggFunc::Count, {ScalarValue::int64(1), ScalarValue::int64(2)}, true);
    EXPECT_EQ(agg::reduce_distinct_set(std::get<Accumulator::Distinct>(star.state), DataType::Int64, 0),
              ScalarValue::int64(2));
    DistinctReducer r;
    // The empty value stands for a key that did not decode. The count becomes 2 while the sum
    // stays 4, and AVG divides by the full count: 4 / 2 = 2.0.
    r.add(std::nullopt, false);
    r.add(ScalarValue::int64(4), false);
    // Finishing leaves the reducer's state intact, so one reducer can answer for several functions
    // in turn.
    EXPECT_EQ(r.finish(AggFunc::Count, DataType::Int64, 0), ScalarValue::int64(2));
    EXPECT_EQ(r.finish(AggFunc::Sum, DataType::Int64, 0), ScalarValue::int64(4));
    EXPECT_EQ(r.finish(AggFunc::Avg, DataType::Int64, 0), ScalarValue::float64(2.0));
}

using DistinctRunsTest = AggregateSpillTest;

// Sorts by key bytes, the order in which runs are written and merged. This is not numeric order in
// general, because keys store the low byte first: 256 sorts before 1. Duplicates in the argument
// would be kept.
std::vector<std::vector<std::uint8_t>> dr_keys(std::initializer_list<std::int64_t> values) {
    std::vector<std::vector<std::uint8_t>> out;
    for (std::int64_t v : values) out.push_back(as_key(ScalarValue::int64(v)));
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(DistinctRunsTest, MergedRunsDropDuplicatesAndTheirFiles) {
    // Builds a fresh record for every case, because a merge takes the record over and uses up its
    // runs.
    const auto runs_of = [&](AggFunc f) {
        DistinctSpillRuns record{{}, 2, false, f};
        record.runs.push_back(agg::write_distinct_run(place(), dr_keys({1, 2}), 2));
        record.runs.push_back(agg::write_distinct_run(place(), dr_keys({2, 3}), 2));
        record.runs.push_back(agg::write_distinct_run(place(), dr_keys({3}), 2));
        record.runs.push_back(agg::write_distinct_run(place(), {}, 2));
        return record;
    };
    // The runs {1, 2}, {2, 3}, {3} and {} have the union {1, 2, 3}: count 3, sum 6, average 2.0,
    // maximum 3. Counting repeated keys would give a count of 5 and a sum of 11.
    const struct Case {
        AggFunc func;
        ScalarValue want;
    } cases[] = {{AggFunc::Count, ScalarValue::int64(3)}, {AggFunc::Sum, ScalarValue::int64(6)},
                 {AggFunc::Avg, ScalarValue::float64(2.0)}, {AggFunc::Max, ScalarValue::int64(3)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.func));
        DistinctSpillRuns record = runs_of(c.func);
        // A run without keys still gets a file, so four names are expected, and the merge has to
        // cope with a run that is exhausted from the start.
        EXPECT_EQ(spill_names().size(), 4u);
        EXPECT_EQ(agg::merge_distinct_runs(std::move(record), DataType::Int64, 0), c.want);
        EXPECT_TRUE(spill_names().empty());
    }
}

TEST_F(DistinctRunsTest, ValueRunIsOneSortedBlobColumnInChunks) {
    const auto keys = dr_keys({5, 1, 3});
    // A chunk size of 0 works as 1, so three keys make three row groups. With 2 they make a group
    // of two rows and one of a single row.
    for (const std::uint64_t chunk : {0u, 2u}) {
        SCOPED_TRACE(chunk);
        const storage::spill::SpillFile run = agg::write_distinct_run(place(), keys, chunk);
        const std::vector<RecordBatch> groups = read_run(run);
        ASSERT_EQ(groups.size(), chunk == 0 ? 3u : 2u);
        std::vector<std::vector<std::uint8_t>> read;
        for (const RecordBatch& b : groups) {
            ASSERT_EQ(b.schema().columns, (std::vector<ColumnDef>{ColumnDef::make("distinct_value", DataType::Blob)}));
            for (std::size_t r = 0; r < b.num_rows(); ++r) read.push_back(b.columns()[0].scalar(r).as_bytes());
        }
        // Reading the groups in file order must give the keys in sorted order, which a merge of
        // several runs depends on.
        EXPECT_EQ(read, keys);
    }
}

TEST_F(DistinctRunsTest, SpillingSetsEmptiesThemIntoRunsOfTheirPosition) {
    // Records correspond to accumulators by position, so the slot of the plain count and that of
    // the empty set must stay unused while the middle one is filled.
    std::vector<Accumulator> state{count_of(4),
                                   distinct_of(AggFunc::Sum, {ScalarValue::int64(1), ScalarValue::int64(2)}),
                                   distinct_of(AggFunc::Count, {})};
    std::vector<std::optional<DistinctSpillRuns>> records(state.size());
    // The chunk size of 0 is raised to 1 when the record is made, as the check of chunk_rows below
    // shows.
    agg::spill_distinct_sets(place(), state, records, 0);
    EXPECT_EQ(state[0], count_of(4));
    // The set has to be empty after the spill, both to give its memory back and to be able to
    // collect further values.
    EXPECT_TRUE(std::get<Accumulator::Distinct>(state[1].state).seen.empty());
    ASSERT_TRUE(records[1].has_value());
    EXPECT_FALSE(records[0].has_value());
    EXPECT_FALSE(records[2].has_value()) << "an empty set makes no record";
    EXPECT_EQ(records[1]->chunk_rows, 1u);
    EXPECT_EQ(records[1]->func, AggFunc::Sum);

    // The set fills again, with a value seen before; the next spill adds a run to the same record.
    std::get<Accumulator::Distinct>(state[1].state).seen.insert(as_key(ScalarValue::int64(2)));
    std::get<Accumulator::Distinct>(state[1].state).seen.insert(as_key(ScalarValue::int64(10)));
    // A different chunk size is passed on purpose: the existing record must keep its own.
    agg::spill_distinct_sets(place(), state, records, 5);
    ASSERT_EQ(records[1]->runs.size(), 2u);
    EXPECT_EQ(records[1]->chunk_rows, 1u) << "the record keeps the chunk it was made with";
    // The runs hold {1, 2} and {2, 10}. The value 2 was spilled twice but counts once, so the sum
    // is 13 and not 15.
    EXPECT_EQ(agg::merge_distinct_runs(std::move(*records[1]), DataType::Int64, 0), ScalarValue::int64(13));
    EXPECT_TRUE(spill_names().empty());

    // Three accumulators need three record slots. A shorter vector is refused with InternalFault
    // instead of being written past its end.
    std::vector<std::optional<DistinctSpillRuns>> too_few(1);
    EXPECT_THROW(agg::spill_distinct_sets(place(), state, too_few, 1), InternalFault);
}

TEST_F(DistinctRunsTest, AFixedSetSpillsTheRunItsByteKeysMake) {
    // Values whose bytes order them otherwise than their numbers do, in each width.
    struct Case {
        const char* what;
        DataType type;
        std::vector<std::uint64_t> bits;
    };
    // Keys hold the low byte first, so in two bytes 0xFF00 is stored as 00 FF and sorts before
    // 0x0101, stored as 01 01, though it is the larger number. A run sorted by number would break
    // a merge with runs made from key bytes.
    const Case cases[] = {
        {"eight bytes", DataType::Int64, {0x0100000000000000u, 0xFFu, 1, 0x8000000000000000u, 0, 0x0201u, ~0ull}},
        {"four bytes", DataType::Int32, {0xFFFFFFFFu, 0x100u, 1, 0, 0x80000000u, 0x01000000u}},
        {"two bytes", DataType::Int16, {0xFF00u, 0x00FFu, 0x0101u, 0}},
    };
    for (const Case& c : cases) {
        for (const std::uint64_t chunk : {1u, 4u}) {
            SCOPED_TRACE(std::string(c.what) + ", chunk " + std::to_string(chunk));
            Accumulator::Distinct d;
            d.func = AggFunc::Count;
            // A fixed set holds bare bits without a type. The tag supplies it, and both are needed
            // to build the key bytes again.
            d.fixed.set_tag(static_cast<std::uint8_t>(c.type));
            for (const std::uint64_t b : c.bits) d.fixed.insert(b);
            std::vector<Accumulator> state{Accumulator{std::move(d)}};
            std::vector<std::optional<DistinctSpillRuns>> records(1);
            agg::spill_distinct_sets(place(), state, records, chunk);
            // As with byte keys, spilling must leave the fixed set empty.
            EXPECT_TRUE(std::get<Accumulator::Distinct>(state[0].state).fixed.empty());
            ASSERT_TRUE(records[0].has_value());
            ASSERT_EQ(records[0]->runs.size(), 1u);

            std::vector<std::vector<std::uint8_t>> want;
            // The expected run is made independently: every value becomes a full key first and the
            // keys are then sorted as bytes. The spill must produce the same sequence, whatever
            // order it uses inside.
            for (const std::uint64_t b : c.bits) want.push_back(agg::fixed_value_key(static_cast<std::uint8_t>(c.type), b));
            std::sort(want.begin(), want.end());
            std::vector<std::vector<std::uint8_t>> read;
            const std::vector<RecordBatch> groups = read_run(records[0]->runs[0]);
            for (const RecordBatch& g : groups) {
                // The last group may be shorter than the chunk, so this is an upper bound and not
                // an exact size.
                EXPECT_LE(g.num_rows(), chunk);
                for (std::size_t r = 0; r < g.num_rows(); ++r) read.push_back(g.columns()[0].scalar(r).as_bytes());
            }
            EXPECT_EQ(read, want);
        }
    }
}

// Spilled SUM(DISTINCT) past the INT64 range fails as the in-memory one does.
TEST_F(DistinctRunsTest, MergedSumBeyondInt64Fails) {
    // The union is {1, INT64 maximum}, whose sum is one past the range. The maximum is in both
    // runs, so duplicates are dropped here too before the total is judged.
    DistinctSpillRuns record{{}, 1, false, AggFunc::Sum};
    record.runs.push_back(agg::write_distinct_run(place(), dr_keys({kI64Max}), 1));
    record.runs.push_back(agg::write_distinct_run(place(), dr_keys({1, kI64Max}), 1));
    EXPECT_EQ(ft_error([&] { (void)agg::merge_distinct_runs(std::move(record), DataType::Int64, 0); }),
              "SQL error: SUM overflow");
    // The record was moved into the merge, so its files must disappear when the merge fails, just
    // as they do when it succeeds.
    EXPECT_TRUE(spill_names().empty());
}

// The merge looks at the cancel token of the current thread, which reaches it without being passed
// as an argument.
TEST_F(DistinctRunsTest, CancelledMergeStopsAndRemovesItsRuns) {
    DistinctSpillRuns record{{}, 1, false, AggFunc::Count};
    record.runs.push_back(agg::write_distinct_run(place(), dr_keys({1, 2, 3}), 1));
    record.runs.push_back(agg::write_distinct_run(place(), dr_keys({4}), 1));
    const auto token = common::query_cancel::CancelToken::create(0);
    token->mark_running();
    token->cancel("stop here");
    // Installed after the runs are written, so the cancellation can hit the merge alone. It stays
    // current until the end of the test.
    const common::query_cancel::ScopedCurrent current(token);
    // Cancellation surfaces as DbError, and the runs are removed on that path as well.
    EXPECT_THROW((void)agg::merge_distinct_runs(std::move(record), DataType::Int64, 0), DbError);
    EXPECT_TRUE(spill_names().empty());
}

TEST_F(DistinctRunsTest, FailedWriteLeavesNoFile) {
    auto faults = std::make_shared<platform::FaultInjector>();
    // Makes writes to .dat files fail with EIO, so the error arises while a run is being written.
    faults->add(platform::Fault(platform::FileOp::Write, EIO, ".dat"));
    const storage::spill::SpillPlace faulty{storage::segment::make_test_context({}, faults), root_};
    std::vector<std::vector<std::uint8_t>> many;
    // At 100 rows per chunk, 5000 keys make 50 row groups, so the run is far larger than a single
    // chunk when the write fails.
    for (std::int64_t v = 0; v < 5000; ++v) many.push_back(as_key(ScalarValue::int64(v)));
    std::sort(many.begin(), many.end());
    EXPECT_THROW((void)agg::write_distinct_run(faulty, many, 100), DbError);
    EXPECT_TRUE(spill_names().empty());
}


// Two states of one call merge into the union of their values, whichever road held them: key bytes, key
// bits of the same type, or key bits of another type, which stays apart.
TEST(MergeDistinctSets, GivesTheUnionOfBothRoadsAndKeepsTypesApart) {
    // Builds a set on the fixed-width road, with bits that agree with the key encoding. An INT32
    // key has four value bytes, so the upper half of the bits stays zero.
    const auto fixed = [](DataType t, std::vector<std::int64_t> values) {
        Accumulator::Distinct d;
        d.fixed.set_tag(types::data_type_tag(t));
        for (const std::int64_t v : values) {
            const std::vector<std::uint8_t> key = as_key(t == DataType::Int32 ? ScalarValue::int32(static_cast<std::int32_t>(v))
                                                                             : ScalarValue::int64(v));
            std::uint64_t bits = 0;
            // The first two key bytes come before the value and are skipped. The rest is put
            // together low byte first: 01 02 becomes 0x0201.
            for (std::size_t i = 2; i < key.size(); ++i) bits |= std::uint64_t{key[i]} << (8 * (i - 2));
            d.fixed.insert(bits);
        }
        return d;
    };
    const auto bytes = [](std::vector<std::int64_t> values) {
        Accumulator::Distinct d;
        for (const std::int64_t v : values) d.seen.insert(as_key(ScalarValue::int64(v)));
        return d;
    };
    // Count and sum together tell a true union from a mere joining. {1, 2, 3} with {3, 4} gives 4
    // and 10. In the last case INT64 2 and INT32 2 are different keys, so 2 enters twice: count 4,
    // sum 1 + 2 + 2 + 5 = 10.
    const struct Case {
        const char* name;
        Accumulator::Distinct into;
        Accumulator::Distinct from;
        std::int64_t count;
        std::int64_t sum;
    } cases[] = {
        {"bits into bits", fixed(DataType::Int64, {1, 2, 3}), fixed(DataType::Int64, {3, 4}), 4, 10},
        {"bits into nothing", Accumulator::Distinct{}, fixed(DataType::Int64, {0, 5}), 2, 5},
        {"bits into bytes", bytes({7}), fixed(DataType::Int64, {7, 8}), 2, 15},
        {"bytes into bits", fixed(DataType::Int64, {7, 8}), bytes({8, 9}), 3, 24},
        {"another type", fixed(DataType::Int64, {1, 2}), fixed(DataType::Int32, {2, 5}), 4, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const AggFunc f : {AggFunc::Count, AggFunc::Sum}) {
            // Works on copies, because a merge empties its source and the case is used again for
            // the other function and the other worker counts.
            Accumulator::Distinct into = c.into;
            Accumulator::Distinct from = c.from;
            into.func = f;
            from.func = f;
            agg::merge_distinct_sets(into, from);
            EXPECT_TRUE(from.fixed.empty());
            EXPECT_EQ(agg::reduce_distinct_set(into, DataType::Int64, 0),
                      ScalarValue::int64(f == AggFunc::Count ? c.count : c.sum));
            // The same through the form that takes several states at once, beside an empty one.
            for (const std::size_t workers : {1u, 8u}) {
                Accumulator::Distinct all = c.into;
                Accumulator::Distinct one = c.from;
                // A state that never saw a value has no type tag set. It must neither disturb the
                // type of the result nor add anything to it.
                Accumulator::Distinct none;
                all.func = f;
                const std::vector<Accumulator::Distinct*> from_all{&none, &one};
                agg::merge_distinct_sets(all, from_all, workers);
                EXPECT_TRUE(one.fixed.empty());
                EXPECT_EQ(agg::reduce_distinct_set(all, DataType::Int64, 0),
                          ScalarValue::int64(f == AggFunc::Count ? c.count : c.sum));
            }
        }
    }
}

// The sets of several threads, overlapping and of many values each, meet as their union on one thread
// and spread over the pool alike, into an empty state and into one holding values. Values small enough
// for the bitmap (zero and the last one among them) and larger ones (the first among them) mix.
TEST(MergeDistinctSets, ManyLargeSetsMeetAsTheirUnionOverAnyNumberOfThreads) {
    constexpr std::uint64_t kDense = agg::FixedDistinctSet::kDenseValues;
    // A fixed seed makes the same values on every run, so a failure can be repeated.
    std::mt19937_64 rng(7);
    std::vector<std::vector<std::uint64_t>> values(6);
    std::set<std::uint64_t> reference;
    for (std::size_t i = 0; i < values.size(); ++i) {
        for (std::size_t n = 0; n < 20000; ++n) {
            const std::uint64_t v = rng() % 50000;
            // Even draws stay below 50000, and odd ones are moved to kDense + 7919 or higher. For
            // example 4 stays 4, while 3 becomes 23757 + kDense. Equal draws map to equal values,
            // so the six sets still overlap.
            values[i].push_back(v % 2 == 0 ? v : v * 7919 + kDense);
        }
        // Random draws could miss the borders, so one set gets both sides of the dense limit, zero
        // and the largest 64-bit value explicitly.
        if (i == 2) values[i].insert(values[i].end(), {0, kDense - 1, kDense, ~std::uint64_t{0}});
        reference.insert(values[i].begin(), values[i].end());
    }
    const std::uint8_t tag = types::data_type_tag(DataType::Int64);
    for (const bool holding : {false, true}) {
        for (const std::size_t workers : {1u, 8u}) {
            SCOPED_TRACE(::testing::Message() << "holding " << holding << ", workers " << workers);
            Accumulator::Distinct into;
            std::set<std::uint64_t> want = reference;
            if (holding) {
                into.fixed.set_tag(tag);
                into.fixed.insert(123456789);
                // The reference is a set, so nothing goes wrong if this value was also among the
                // drawn ones.
                want.insert(123456789);
            }
            // Sized before any address is taken: growing the vector later would leave the pointers
            // in from dangling.
            std::vector<Accumulator::Distinct> states(values.size());
            std::vector<Accumulator::Distinct*> from;
            for (std::size_t i = 0; i < values.size(); ++i) {
                states[i].fixed.set_tag(tag);
                for (const std::uint64_t v : values[i]) states[i].fixed.insert(v);
                from.push_back(&states[i]);
            }
            agg::merge_distinct_sets(into, from, workers);
            for (const Accumulator::Distinct& st : states) EXPECT_TRUE(st.fixed.empty());
            // In the empty case the target had no tag of its own, so it must have taken over that
            // of its sources.
            EXPECT_EQ(into.fixed.tag(), tag);
            EXPECT_EQ(into.fixed.size(), want.size());
            const std::vector<std::uint64_t> got = into.fixed.values();
            EXPECT_EQ(std::set<std::uint64_t>(got.begin(), got.end()), want);
            // The comparison above goes through a std::set and would hide a value returned twice.
            // Comparing the lengths catches that.
            EXPECT_EQ(got.size(), want.size());
        }
    }
}

// The distinct values of one group, kept as the SQL rules say: NULLs left out, every NaN one value,
// -0.0 the same as 0.0. Floats are quarters, so their sums are exact in any order.
struct DvReference {
    std::set<std::int64_t> ints;
    std::set<std::string> texts;
    // Holds unscaled integers: 150 stands for 1.50 at scale 2.
    std::set<std::int64_t> decimals;
    // A std::set of doubles would not work, since NaN has no place in its ordering. Key bits give
    // all NaNs one entry and join the two zeros.
    std::map<std::uint64_t, double> floats;  // by key bits
};

struct DvTable {
    std::vector<RecordBatch> batches;
    std::map<std::int64_t, DvReference> groups;
    // Kept separately because it cannot be added up from the groups: a value found in two groups
    // is distinct in both but counts once for the whole table.
    DvReference all;
};

// Batches of k (group), i INT64, s VARCHAR (plain, and a dictionary in the second batch), d DECIMAL(10,2),
// f FLOAT64, with NULLs in every value column; each batch is large enough to be spread over threads.
DvTable dv_table() {
    const auto schema = std::make_shared<const types::Schema>(types::Schema{
        {scan::testing::sc_def("k", DataType::Int64), scan::testing::sc_def("i", DataType::Int64),
         scan::testing::sc_def("s", DataType::VarChar), scan::testing::sc_def("d", DataType::Decimal, 2),
         scan::testing::sc_def("f", DataType::Float64)}});
    DvTable t;
    std::mt19937_64 rng(20261219);
    for (int b = 0; b < 3; ++b) {
        const std::size_t rows = 20000 + 1000 * b;
        types::Int64Array k, i;
        types::VarCharArray s;
        types::DictionaryVarChar sd;
        types::DecimalArray d;
        types::Float64Array f;
        // A set bit means NULL. The bitmaps have to cover all rows from the start, as bits are set
        // by row index later.
        for (auto* bm : {&k.nulls, &i.nulls, &s.nulls, &sd.nulls, &d.nulls, &f.nulls})
            *bm = types::Bitmap::new_cleared(rows);
        // Code c stands for the text "t" followed by c, so the plain and the dictionary column
        // hold the same texts and must merge across batches.
        for (int c = 0; c < 2000; ++c) sd.dictionary.push_str("t" + std::to_string(c));
        for (std::size_t r = 0; r < rows; ++r) {
            const auto key = static_cast<std::int64_t>(rng() % 5);
            k.values.push_back(key);
            DvReference& g = t.groups[key];
            // Draws anew at every call, so about one value in twenty is NULL and the columns of a
            // row are NULL independently.
            const auto null = [&] { return rng() % 20 == 0; };
            const auto iv = static_cast<std::int64_t>(rng() % 3000) - 1500;
            // The value is stored even if the row then turns out NULL. An aggregate that
            // overlooked the null bit would count a value missing from the reference.
            i.values.push_back(iv);
            if (null()) {
                i.nulls.set(r);
            } else {
                g.ints.insert(iv);
                t.all.ints.insert(iv);
            }
            // Both text columns are filled alike for every batch, and only one of them is put into
            // the batch further down.
            const auto code = static_cast<std::uint32_t>(rng() % 2000);
            const std::string text = "t" + std::to_string(code);
            s.data.push_str(text);
            sd.codes.push_back(code);
            if (null()) {
                s.nulls.set(r);
                sd.nulls.set(r);
            } else {
                g.texts.insert(text);
                t.all.texts.insert(text);
            }
            const auto dv = static_cast<std::int64_t>(rng() % 1000);
            d.values.push_back(dv);
            if (null()) {
                d.nulls.set(r);
            } else {
                g.decimals.insert(dv);
                t.all.decimals.insert(dv);
            }
            // Ordinary values are quarters from -50.0 to 149.75. Picks from 990 become NaNs of two
            // signs and payloads, and picks from 980 to 989 become -0.0 or 0.0: 984 gives -0.0,
            // 985 gives 0.0.
            const std::uint64_t pick = rng() % 1000;
            double fv = static_cast<double>(pick % 800) * 0.25 - 50.0;
            if (pick >= 990) fv = pick % 2 == 0 ? std::nan("") : -std::nan("7");
            if (pick >= 980 && pick < 990) fv = pick % 2 == 0 ? -0.0 : 0.0;
            f.values.push_back(fv);
            if (null()) {
                f.nulls.set(r);
            } else {
                // Adding 0.0 turns -0.0 into 0.0 and changes no other number. NaNs are replaced by
                // one plain NaN.
                const double canonical = std::isnan(fv) ? std::nan("") : fv + 0.0;
                g.floats[types::value_order::float_key_bits(fv)] = canonical;
                t.all.floats[types::value_order::float_key_bits(fv)] = canonical;
            }
        }
        std::vector<ColumnArray> columns;
        columns.emplace_back(std::move(k));
        columns.emplace_back(std::move(i));
        // Changing the encoding in the middle of the input makes the aggregate match dictionary
        // codes against plain strings from the other batches.
        if (b == 1) {
            columns.emplace_back(std::move(sd));
        } else {
            columns.emplace_back(std::move(s));
        }
        columns.emplace_back(std::move(d));
        columns.emplace_back(std::move(f));
        t.batches.push_back(RecordBatch::try_new(schema, std::move(columns)));
    }
    return t;
}

// The calls, in output order after the group column, and what each gives for a reference group.
std::vector<planner::AggregateExpr> dv_calls() {
    std::vector<planner::AggregateExpr> out;
    const auto add = [&](AggFunc f, std::uint64_t col) {
        // The last initializer marks the call as DISTINCT. The argument is filled in afterwards.
        planner::AggregateExpr a{f, {}, true};
        a.arg = planner::box_expr(scan::testing::sc_col(col));
        out.push_back(std::move(a));
    };
    // The order here fixes the offsets in dv_expect_row: three calls each for i, d and f at 0, 3
    // and 6, then the text count at 9. Change both together.
    for (const std::uint64_t col : {1u, 3u, 4u}) {
        add(AggFunc::Count, col);
        add(AggFunc::Sum, col);
        add(AggFunc::Avg, col);
    }
    add(AggFunc::Count, 2);
    return out;
}

// NaN needs its own branch, because a difference with NaN fails any tolerance. The tolerance is
// relative for large figures and 1e-9 for those below 1. A failed assertion leaves this helper
// only, and the caller goes on.
void dv_expect_near(const ScalarValue& got, double want) {
    ASSERT_EQ(got.data_type(), DataType::Float64) << got.debug();
    ASSERT_FALSE(got.is_null());
    if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got.as_f64())) << got.debug();
    } else {
        EXPECT_NEAR(got.as_f64(), want, 1e-9 * std::max(1.0, std::abs(want)));
    }
}

// The results of `dv_calls` in one output row from its first call column on.
void dv_expect_row(const std::vector<ScalarValue>& row, std::size_t at, const DvReference& ref) {
    const auto int_sum = [](const std::set<std::int64_t>& v) {
        std::int64_t s = 0;
        for (const std::int64_t x : v) s += x;
        return s;
    };
    double fsum = 0;
    // One NaN among the values makes the whole sum NaN, and then NaN is expected for both SUM and
    // AVG.
    for (const auto& [bits, v] : ref.floats) fsum += v;
    // The ten calls of dv_calls must fit behind the starting column. Otherwise the indexing below
    // would read past the row.
    ASSERT_GE(row.size(), at + 10);
    EXPECT_EQ(row[at], ScalarValue::int64(static_cast<std::int64_t>(ref.ints.size())));
    EXPECT_EQ(row[at + 1].as_i64(), int_sum(ref.ints));
    dv_expect_near(row[at + 2], static_cast<double>(int_sum(ref.ints)) / static_cast<double>(ref.ints.size()));
    EXPECT_EQ(row[at + 3], ScalarValue::int64(static_cast<std::int64_t>(ref.decimals.size())));
    // The type is checked separately, since as_i64 gives the unscaled number and would look the
    // same for a plain integer.
    EXPECT_EQ(row[at + 4].data_type(), DataType::Decimal);
    EXPECT_EQ(row[at + 4].as_i64(), int_sum(ref.decimals));
    // AVG comes back as FLOAT64 with the scale applied, hence the division by 100, while SUM above
    // stays unscaled.
    dv_expect_near(row[at + 5],
                   static_cast<double>(int_sum(ref.decimals)) / static_cast<double>(ref.decimals.size()) / 100.0);
    EXPECT_EQ(row[at + 6], ScalarValue::int64(static_cast<std::int64_t>(ref.floats.size())));
    dv_expect_near(row[at + 7], fsum);
    dv_expect_near(row[at + 8], fsum / static_cast<double>(ref.floats.size()));
    EXPECT_EQ(row[at + 9], ScalarValue::int64(static_cast<std::int64_t>(ref.texts.size())));
}

using DistinctAggregateTest = AggregateSpillTest;

TEST_F(DistinctAggregateTest, EveryArgumentKindMatchesTheReferenceAtOneAndEightThreadsAndWhenSpilled) {
    const DvTable table = dv_table();
    // Threads, spilling and feeding change the route the values take but never the answer, so
    // every case is held against the same reference. The 64 KiB limit is small enough to force
    // spilling, and the maximum value rules it out.
    const struct Case {
        const char* name;
        bool grouped;
        std::uint64_t threads;
        std::uint64_t memory_limit;
        // All batches but the last grouped inside the input's tasks.
        bool fed = false;
    } cases[] = {
        {"whole table, 1 thread", false, 1, std::numeric_limits<std::uint64_t>::max()},
        {"whole table, 8 threads", false, 8, std::numeric_limits<std::uint64_t>::max()},
        {"whole table, 8 threads, spilled", false, 8, 64 * 1024},
        {"whole table, 8 threads, fed", false, 8, std::numeric_limits<std::uint64_t>::max(), true},
        {"whole table, 8 threads, fed, spilled", false, 8, 64 * 1024, true},
        {"grouped, 1 thread", true, 1, std::numeric_limits<std::uint64_t>::max()},
        {"grouped, 8 threads", true, 8, std::numeric_limits<std::uint64_t>::max()},
        {"grouped, 8 threads, spilled", true, 8, 64 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        agg::AggregateLimits limits;
        limits.max_parallel_row_groups = c.threads;
        limits.memory_limit = c.memory_limit;
        limits.spill_batch_rows = 512;
        std::vector<planner::PlanExpr> groups;
        if (c.grouped) groups.push_back(scan::testing::sc_col(0));
        // Declared before the operator because the feeding child keeps its address and reports
        // through it.
        bool drained = false;
        operators::OperatorPtr input;
        if (c.fed) {
            // Two of the three batches go through the input's own tasks. The last arrives in the
            // ordinary way, so values from both routes have to be united.
            input = std::make_unique<operators::testing::FeedingChild>(table.batches, table.batches.size() - 1, &drained);
        } else {
            input = std::make_unique<operators::testing::ScriptedChild>(table.batches);
        }
        agg::AggregateExec op(std::move(groups), dv_calls(), table.batches[0].schema(), std::move(input), limits,
                              place());
        std::vector<std::vector<ScalarValue>> rows;
        while (auto b = op.next_batch()) {
            for (std::size_t r = 0; r < b->num_rows(); ++r) {
                std::vector<ScalarValue> row;
                for (const ColumnArray& col : b->columns()) row.push_back(col.scalar(r));
                rows.push_back(std::move(row));
            }
        }
        // Proves that the case took the intended route: runs are written exactly when a limit was
        // set. Without this a spilling case could pass entirely in memory.
        EXPECT_EQ(op.runs_written() > 0, c.memory_limit < std::numeric_limits<std::uint64_t>::max());
        EXPECT_EQ(drained, c.fed);
        if (!c.grouped) {
            // Without group columns there is exactly one output row, and the calls start at column
            // 0.
            ASSERT_EQ(rows.size(), 1u);
            dv_expect_row(rows[0], 0, table.all);
            continue;
        }
        // Together with the lookup by key, the row count shows that no group is missing. The
        // groups may come in any order.
        ASSERT_EQ(rows.size(), table.groups.size());
        for (const std::vector<ScalarValue>& row : rows) {
            SCOPED_TRACE(row[0].debug());
            // Column 0 is the group key, so the calls start at 1. A key unknown to the reference
            // makes at() throw.
            dv_expect_row(row, 1, table.groups.at(row[0].as_i64()));
        }
    }
}

}  // namespace
}  // namespace korvel::sql::execution::testing
