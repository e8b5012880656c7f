// The row order of ORDER BY: key lists over batches, the NaN and NULL places, stability, and the merge
// orders of sorted runs.

#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "base/scope_exit.h"
#include "common/config/engine_settings.h"
#include "filter_test_util.h"
#include "sql/execution/operators/window/key_order.h"
#include "sql/execution/sort/row_order.h"
#include "types/value_order.h"

namespace korvel::sql::execution::testing {
namespace {

using scan::testing::sc_float64s;
using scan::testing::sc_texts;
using sort::SortKey;

// Checks that the different routes to a row order agree: sorting whole batches, comparing two rows
// by evaluated keys, merging sorted runs, and ordering the rows of a window. Small cases carry an
// id column, so the expected order, ties included, can be written as a list of ids. Large cases
// use seeded random data and take a std::stable_sort over the pairwise comparison as the
// reference. The window test also changes the installed execution limits and puts them back when
// it ends.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The key forms that must agree: the plain column and an expression over it.
PlanExpr so_form(std::uint64_t column, bool expression) {
    // Adding 0 keeps the values used here but makes the key more than a bare column reference, so
    // it has to be evaluated row by row.
    return expression ? sc_bin(sc_col(column), Op::Add, sc_int(0)) : sc_col(column);
}

std::vector<std::int64_t> so_ids(const RecordBatch& b, std::size_t column) {
    std::vector<std::int64_t> out;
    // A NULL id becomes -1, which no test uses as an id, so it shows up as a mismatch in the
    // compared list.
    for (const auto& v : sc_ints_of(b, column)) out.push_back(v.value_or(-1));
    return out;
}

TEST(SortRowOrder, TwoKeysOrderTiesByTheSecondAndKeepInputOrderOtherwise) {
    const std::vector<ColumnDef> defs{sc_def("a", DataType::Int64), sc_def("b", DataType::Int64),
                                      sc_def("id", DataType::Int64)};
    const types::Schema schema{defs};
    // The ties cross the batch boundary: ids 1 and 4 are both (1, 7), ids 2 and 5 both (2, 9), and
    // ids 3 and 6 both (NULL, 1). Input order therefore has to hold over the batches taken one
    // after another, not just inside one. Id 7 is (1, 8) and leads because b descends.
    const std::vector<RecordBatch> batches{
        sc_batch(defs,
                 {sc_int64s({2, 1, 2, std::nullopt}), sc_int64s({5, 7, 9, 1}), sc_int64s({0, 1, 2, 3})}),
        sc_batch(defs,
                 {sc_int64s({1, 2, std::nullopt, 1}), sc_int64s({7, 9, 1, 8}), sc_int64s({4, 5, 6, 7})})};
    for (bool expression : {false, true}) {
        SCOPED_TRACE(expression ? "expression keys" : "column keys");
        const std::vector<SortKey> keys{{so_form(0, expression), false}, {so_form(1, expression), true}};
        const RecordBatch out = sort::sort_batches(batches, schema, keys);
        EXPECT_EQ(out.schema(), schema);
        // a ASC (NULL last), b DESC; (1, 7) twice and (2, 9) twice and (NULL, 1) twice keep input order.
        EXPECT_EQ(so_ids(out, 2), (std::vector<std::int64_t>{7, 1, 4, 2, 5, 0, 3, 6}));
    }
}

TEST(SortRowOrder, NanSortsAfterNumbersAndBeforeNullInBothKeyForms) {
    const std::vector<ColumnDef> defs{sc_def("a", DataType::Float64), sc_def("id", DataType::Int64)};
    const std::vector<RecordBatch> batches{
        sc_batch(defs, {sc_float64s({kNaN, 1e308, std::nullopt, -1.0}), sc_int64s({0, 1, 2, 3})})};
    for (bool expression : {false, true}) {
        for (bool desc : {false, true}) {
            SCOPED_TRACE(::testing::Message() << (expression ? "a+0" : "a") << (desc ? " DESC" : " ASC"));
            const std::vector<SortKey> keys{{so_form(0, expression), desc}};
            const RecordBatch out = sort::sort_batches(batches, types::Schema{defs}, keys);
            const std::vector<std::int64_t> asc{3, 1, 0, 2};  // -1, 1e308, NaN, NULL
            // No two rows tie, so DESC is the exact reverse: NULL, NaN, 1e308, -1. NULL is last
            // only when ascending; it is not pinned to the end.
            EXPECT_EQ(so_ids(out, 1), desc ? std::vector<std::int64_t>(asc.rbegin(), asc.rend()) : asc);
        }
    }
}

TEST(SortRowOrder, NoRowsGiveOneEmptyBatchAndMismatchedColumnsFail) {
    const std::vector<ColumnDef> defs{sc_def("a", DataType::Int64), sc_def("s", DataType::VarChar)};
    const types::Schema schema{defs};
    const std::vector<SortKey> keys{{sc_col(0), false}};
    // The first input has no batch at all, so the column types of the result can come only from
    // the schema argument. The second has a batch with no rows.
    for (const std::vector<RecordBatch>& in :
         {std::vector<RecordBatch>{},
          std::vector<RecordBatch>{sc_batch(defs, {sc_int64s({}), sc_texts({})})}}) {
        const RecordBatch out = sort::sort_batches(in, schema, keys);
        EXPECT_EQ(out.num_rows(), 0u);
        EXPECT_EQ(out.schema(), schema);
        ASSERT_EQ(out.columns().size(), 2u);
        EXPECT_EQ(out.columns()[1].data_type(), DataType::VarChar);
    }
    // The names match the schema and only the type of the first column differs, which is enough
    // for the sort to throw rather than compare texts as integers.
    const std::vector<ColumnDef> other{sc_def("a", DataType::VarChar), sc_def("s", DataType::VarChar)};
    const std::vector<RecordBatch> wrong{sc_batch(other, {sc_texts({"x"}), sc_texts({"y"})})};
    EXPECT_THROW((void)sort::sort_batches(wrong, schema, keys), DbError);
}

// Many rows through the image passes (integers of several widths, floats with NaN and -0.0, NULLs, DESC)
// give the order that a stable comparison sort by `compare_rows` gives.
TEST(SortRowOrder, ImagePassesAgreeWithTheComparisonOrder) {
    // The fixed seed gives the same rows on every run, so a failing row number can be looked up
    // again.
    std::mt19937_64 rng(7);
    const std::size_t n = 5000;
    const std::vector<ColumnDef> defs{sc_def("i32", DataType::Int32), sc_def("f", DataType::Float64),
                                      sc_def("i64", DataType::Int64), sc_def("u64", DataType::UInt64)};
    ColumnArray i32 = ColumnArray::new_empty(DataType::Int32);
    ColumnArray f = ColumnArray::new_empty(DataType::Float64);
    ColumnArray i64 = ColumnArray::new_empty(DataType::Int64);
    ColumnArray u64 = ColumnArray::new_empty(DataType::UInt64);
    const double specials[] = {kNaN, -0.0, 0.0, -1e300, 1e300, std::numeric_limits<double>::infinity()};
    for (std::size_t r = 0; r < n; ++r) {
        const std::uint64_t x = rng();
        // The values run from -3 to 3 with about one NULL in eleven, so thousands of rows tie on
        // this column and the next key or the input order has to decide.
        i32.push_scalar(x % 11 == 0 ? ScalarValue::int32(std::nullopt)
                                    : ScalarValue::int32(static_cast<std::int32_t>(x % 7) - 3));
        // About one row in five that is not NULL takes a special value. The index x % 6 must stay
        // within the six entries of the array. The rest run from -4.5 to 3.5.
        f.push_scalar(x % 13 == 0 ? ScalarValue::float64(std::nullopt)
                                  : ScalarValue::float64(x % 5 == 0 ? specials[x % 6]
                                                                    : static_cast<double>(x % 9) - 4.5));
        // Values over the full 64-bit range put negative numbers among the keys, which must come
        // before the positive ones.
        i64.push_scalar(ScalarValue::int64(static_cast<std::int64_t>(rng())));
        // About a quarter of the rows hold the largest value. Under the descending key they tie at
        // the front and must keep their input order there.
        u64.push_scalar(ScalarValue::uint64(rng() % 4 == 0 ? ~std::uint64_t{0} : rng()));
    }
    const RecordBatch batch = sc_batch(defs, {std::move(i32), std::move(f), std::move(i64), std::move(u64)});
    const types::Schema schema{defs};
    // The lists cover one signed key, one descending unsigned key, and mixed widths and
    // directions. In the last list the wide i64 column settles ties left by the two narrow ones.
    const std::vector<std::vector<SortKey>> key_lists{
        {{sc_col(2), false}},
        {{sc_col(3), true}},
        {{sc_col(0), false}, {sc_col(1), true}},
        {{sc_col(1), false}, {sc_col(0), true}, {sc_col(2), false}},
    };
    for (std::size_t l = 0; l < key_lists.size(); ++l) {
        SCOPED_TRACE(l);
        const std::vector<SortKey>& keys = key_lists[l];
        const RecordBatch out = sort::sort_batches(std::vector<RecordBatch>{batch}, schema, keys);
        const std::vector<sort::SortKeyColumn> cols = sort::evaluate_keys(keys, batch);
        std::vector<std::uint32_t> expected(n);
        for (std::uint32_t r = 0; r < n; ++r) expected[r] = r;
        // The comparison must be a strict "less than 0": equal rows then compare false both ways
        // and stable_sort keeps them in input order, the same tie rule the sort under test has to
        // follow.
        std::stable_sort(expected.begin(), expected.end(), [&](std::uint32_t a, std::uint32_t b) {
            return sort::compare_rows(cols, a, b, keys) < 0;
        });
        const RecordBatch want =
            RecordBatch::try_new(schema, ColumnArray::take_all(batch.columns(), expected));
        for (std::size_t c = 0; c < defs.size(); ++c) {
            for (std::size_t r = 0; r < n; ++r) {
                // A plain == would fail on NaN and could not tell -0.0 from 0.0, so two zeros that
                // changed places would go unnoticed. All columns are compared, not just the keys,
                // so rows that tie but were swapped are found by their other values.
                ASSERT_TRUE(types::value_order::bitwise_equal(out.columns()[c].scalar(r),
                                                              want.columns()[c].scalar(r)))
                    << "column " << c << " row " << r;
            }
        }
    }
}

TEST(SortRowOrder, TextKeysAndMixedExpressionValuesCompareAsValues) {
    const std::vector<ColumnDef> defs{sc_def("s", DataType::VarChar), sc_def("id", DataType::Int64)};
    const std::vector<RecordBatch> batches{
        sc_batch(defs, {sc_texts({"b", std::nullopt, "ab", "a", "b"}), sc_int64s({0, 1, 2, 3, 4})})};
    // "a" precedes "ab" as its prefix, the two "b" rows keep the order 0, 4, and the NULL text
    // comes last.
    const RecordBatch out =
        sort::sort_batches(batches, types::Schema{defs}, std::vector<SortKey>{{sc_col(0), false}});
    EXPECT_EQ(so_ids(out, 1), (std::vector<std::int64_t>{3, 2, 0, 4, 1}));

    // An expression key mixing a text '10' and the number 9 compares their texts: '10' first.
    const std::vector<sort::SortKeyColumn> mixed{
        std::vector<ScalarValue>{ScalarValue::varchar("10"), ScalarValue::int64(9)}};
    EXPECT_TRUE(sort::compare_rows(mixed, 0, 1, std::vector<SortKey>{{sc_col(0), false}}) < 0);
    EXPECT_TRUE(sort::compare_rows(mixed, 0, 1, std::vector<SortKey>{{sc_col(0), true}}) > 0);
}

TEST(SortRowOrder, MergeOrdersTakeKeysThenRunThenRow) {
    // One set of direction flags is shared by all entries: the first key ascends, the second
    // descends.
    const auto desc = std::make_shared<const std::vector<bool>>(std::vector<bool>{false, true});
    auto entry = [&](std::optional<std::int64_t> a, std::int64_t b, std::size_t run) {
        return sort::SortMergeEntry{{ScalarValue::int64(a), ScalarValue::int64(b)}, run, desc};
    };
    struct Case {
        sort::SortMergeEntry a, b;
        bool a_first;
    };
    // In the first two cases the entry that must win has the higher run number, 5 against 0, which
    // shows that the keys outrank the run. The two equal-key cases are the same pair both ways
    // round, so an answer that ignores the run fails one of them.
    const std::vector<Case> cases{
        {entry(1, 0, 5), entry(2, 0, 0), true},  // first key ascends
        {entry(1, 3, 5), entry(1, 2, 0), true},  // second key descends
        {entry(1, 3, 0), entry(1, 3, 1), true},  // equal: lower run first
        {entry(1, 3, 1), entry(1, 3, 0), false},
        {entry(std::nullopt, 0, 0), entry(9, 0, 1), false},  // NULL last
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sort::merge_before(cases[i].a, cases[i].b), cases[i].a_first);
    }

    const std::vector<ScalarValue> one{ScalarValue::int64(1)};
    const std::vector<ScalarValue> one_two{ScalarValue::int64(1), ScalarValue::int64(2)};
    const std::vector<ScalarValue> two{ScalarValue::int64(2)};
    using P = sort::AscendingMergePosition;
    // The smaller key wins although both numbers after it are larger.
    EXPECT_TRUE(sort::ascending_merge_order(P{one, 3, 9}, P{two, 0, 0}) < 0);
    // Only the common part of the lists is compared. Both start with 1, so the next number
    // decides, 0 before 1, even though the first list is longer and its last number is 9 against
    // 0.
    EXPECT_TRUE(sort::ascending_merge_order(P{one_two, 0, 9}, P{one, 1, 0}) <
                0);  // the shorter list decides: input
    // With equal keys and the same input, the last number decides, 2 before 3. Only full equality
    // gives 0, as the next line checks.
    EXPECT_TRUE(sort::ascending_merge_order(P{one, 1, 2}, P{one, 1, 3}) < 0);
    EXPECT_TRUE(sort::ascending_merge_order(P{one, 1, 2}, P{one, 1, 2}) == 0);
}

// A window's rows sorted once over its partition and order keys: on the one- and two-key roads and the
// general one, in parts on the pool at several threads and on the calling thread at one, each the stable
// order the keys' own comparison gives (ties by input position), NULLs among the keys.
TEST(WindowRowOrder, SortedPositionsAreTheStableKeyOrderAtAnyThreadCount) {
    const std::vector<ColumnDef> defs{sc_def("p", DataType::Int64), sc_def("v", DataType::Int64),
                                      sc_def("w", DataType::Int64)};
    struct Case {
        const char* name;
        std::size_t rows;
        std::uint64_t threads;
        std::vector<std::pair<std::uint64_t, bool>> partition;  // (column, descending)
        std::vector<std::pair<std::uint64_t, bool>> order;
    };
    const Case cases[] = {
        {"one key, eight threads", 100000, 8, {}, {{1, true}}},
        {"partition and order key, eight threads", 100000, 8, {{0, false}}, {{1, true}}},
        {"partition and order key, one thread", 100000, 1, {{0, false}}, {{1, true}}},
        {"partition and order key, three parts", 50000, 3, {{0, false}}, {{1, false}}},
        {"three keys with NULLs, eight threads", 100000, 8, {{0, false}}, {{2, true}, {1, false}}},
        {"below the parallel size", 20000, 8, {{0, true}}, {{1, true}}},
    };
    const common::config::ExecutionLimits before = common::config::buffer_settings();
    // The limits are installed for more than this test, so they are restored on every way out of
    // it. The guard refers to the saved copy, which must be declared first so that it outlives the
    // guard.
    const ScopeExit restore([&] { common::config::install_buffer_settings(before); });
    std::mt19937_64 rng(112);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::optional<std::int64_t>> p(c.rows), v(c.rows), w(c.rows);
        for (std::size_t i = 0; i < c.rows; ++i) {
            // With 50 partition values, 100000 rows give about 2000 rows per partition. Sorted by
            // v alone, each of its 2000 values is shared by about 50 rows, so ties are common
            // there too.
            p[i] = static_cast<std::int64_t>(rng() % 50);
            v[i] = static_cast<std::int64_t>(rng() % 2000) - 1000;  // many ties inside a partition
            // The optionals start empty, so the one row in ten skipped here stays NULL. The others
            // hold 0 to 6, which leaves many ties for the third key to settle.
            if (rng() % 10 != 0) w[i] = static_cast<std::int64_t>(rng() % 7);
        }
        const RecordBatch batch = sc_batch(defs, {sc_int64s(p), sc_int64s(v), sc_int64s(w)});
        const auto keys = [&](const std::vector<std::pair<std::uint64_t, bool>>& list) {
            std::vector<operators::window::KeyColumn> out;
            for (const auto& [column, desc] : list)
                out.push_back(operators::window::KeyColumn::evaluate(sc_col(column), batch, desc));
            return out;
        };
        // Partition keys come first and order keys after them, so rows of one partition end up
        // next to each other. An empty partition list leaves the order keys alone.
        const operators::window::RowOrder order(keys(c.partition), keys(c.order));
        std::vector<std::uint32_t> want(c.rows);
        std::iota(want.begin(), want.end(), std::uint32_t{0});
        // The reference uses the same object's row_less, one pair at a time. It checks that the
        // faster roads agree with that comparison, not that the comparison itself is right.
        std::stable_sort(want.begin(), want.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return order.row_less(a, b); });
        // Each case starts from the saved limits and changes only the thread setting. It must be
        // installed before sorted_positions runs, or the case would run with the setting of the
        // case before it.
        common::config::ExecutionLimits limits = before;
        limits.max_parallel_row_groups = c.threads;
        common::config::install_buffer_settings(limits);
        EXPECT_EQ(order.sorted_positions(c.rows), want);
    }
}

}  // namespace
}  // namespace korvel::sql::execution::testing
