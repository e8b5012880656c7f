/*
 * Runs the top-N operator over small scripted inputs and large random ones and compares the rows
 * it keeps with hand-written lists or with a reference stable sort. Generated rows mostly carry an
 * id column equal to their arrival position, so the ids in a result show which of several tied
 * rows won. The shared runner drains an operator over a scripted child and returns its batches
 * with the child's pull count. Tests that need a feeding child, a limit above, or a live operator
 * build one themselves. Every operator draws on a memory pool declared before it, and several
 * tests check that the pool is back at zero.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/query_memory.h"
#include "operators_test_util.h"
#include "sql/execution/operators/limit.h"
#include "sql/execution/operators/topn.h"
#include "types/compare_scalars.h"
#include "types/value_order.h"

namespace korvel::sql::execution::operators {
namespace {

using namespace testing;
using planner::SortKey;
using Rows = std::vector<std::optional<std::int64_t>>;

// As a local memory limit this is a bound that no reservation in these tests reaches, so only the
// pool can refuse.
constexpr std::uint64_t kTopNNoLimit = std::numeric_limits<std::uint64_t>::max();

// (a INT64, id INT64) with id 0, 1, ... from `first_id`.
RecordBatch tn_rows(const Rows& a, std::int64_t first_id = 0) {
    // The id is never NULL, so it still names a row whose `a` is NULL. With `first_id` 300 and
    // three rows the ids are 300, 301 and 302.
    Rows id;
    for (std::size_t r = 0; r < a.size(); ++r) id.push_back(first_id + static_cast<std::int64_t>(r));
    return sc_batch({sc_def("a", DataType::Int64), sc_def("id", DataType::Int64)},
                    {sc_int64s(a), sc_int64s(id)});
}

// `column` is a position in the child's schema, not a name.
std::vector<SortKey> tn_key(std::uint64_t column, bool desc) {
    return {SortKey{sc_col(column), desc}};
}

// What one drained operator left behind.
struct TopNRun {
    std::vector<RecordBatch> out;
    // The child counts into this through a pointer, so the struct must outlive the operator that
    // owns the child.
    std::size_t pulls = 0;
};

// Drains a top-N over `in` and returns every batch it gave. The vectors are taken by value, so a
// caller can pass the same input to several runs. Errors of the operator pass through to the
// caller.
TopNRun tn_run(std::vector<RecordBatch> in, std::vector<SortKey> keys, std::uint64_t k,
               common::QueryMemoryPool& pool, std::uint64_t memory_limit = kTopNNoLimit) {
    // Copied before `in` is moved into the child. With no batch to ask, the schema of an empty (a,
    // id) batch stands in as the planned one.
    const types::Schema schema = in.empty() ? tn_rows({}).schema() : in[0].schema();
    TopNRun run;
    // Declared after `run`, so it is destroyed first and the child's pointer to `run.pulls` never
    // dangles.
    TopNExec top(std::move(keys), schema,
                 std::make_unique<ScriptedChild>(std::move(in), std::nullopt, &run.pulls), k, memory_limit,
                 pool);
    while (std::optional<RecordBatch> b = top.next_batch()) run.out.push_back(std::move(*b));
    // The operator dies on return, so a caller that then reads the pool sees what is left after
    // both the end of the stream and the destructor.
    return run;
}

// Each case lists its batches as plain values of `a`. The ids run on across batches, so the
// expected ids are positions in the whole input.
TEST(TopNExec, KeepsTheFirstRowsOfTheOrderWithEarlierRowsWinningTies) {
    common::QueryMemoryPool pool(1 << 24);
    struct Case {
        const char* name;
        std::vector<Rows> batches;
        bool desc;
        std::uint64_t k;
        Rows ids;  // of the one result batch; none when no batch comes
    };
    // In the case over three batches the values 3, NULL, 1, 2 have ids 0 to 3. Ascending with NULL
    // last they read 1, 2, 3, NULL, which is ids 2, 3, 0, 1; k 10 cuts nothing off.
    const Case cases[] = {
        {"ties: the first two", {{1, 1, 1}}, false, 2, {0, 1}},
        {"ties descending: the first two", {{1, 1, 1}}, true, 2, {0, 1}},
        {"descending puts NULL first", {{std::nullopt, 5}}, true, 1, {0}},
        {"ascending puts NULL last", {{std::nullopt, 5}}, false, 1, {1}},
        {"fewer rows than k, across batches", {{3, std::nullopt}, {}, {1, 2}}, false, 10, {2, 3, 0, 1}},
        {"empty input", {}, false, 3, {}},
        {"only empty batches", {{}, {}}, false, 3, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<RecordBatch> in;
        std::int64_t id = 0;
        for (const Rows& rows : c.batches) {
            in.push_back(tn_rows(rows, id));
            // An empty batch adds nothing, so the next batch goes on with the same id.
            id += static_cast<std::int64_t>(rows.size());
        }
        const TopNRun run = tn_run(std::move(in), tn_key(0, c.desc), c.k, pool);
        // An empty list means that no batch comes at all; a batch with zero rows would fail here.
        if (c.ids.empty()) {
            EXPECT_TRUE(run.out.empty());
        } else {
            // The assertion leaves the test before `out[0]` could be read from an empty vector.
            ASSERT_EQ(run.out.size(), 1u);
            EXPECT_EQ(sc_ints_of(run.out[0], 1), c.ids);
        }
        // The pool is shared by all cases, so bytes left by one would also distort the next.
        EXPECT_EQ(pool.used_bytes(), 0u);
    }
}

// With k 0 no row can be kept, so the operator must end the stream without asking its child even
// once.
TEST(TopNExec, LimitZeroNeverPulls) {
    common::QueryMemoryPool pool(1 << 20);
    const TopNRun run = tn_run({tn_rows({1, 2})}, tn_key(0, false), 0, pool);
    EXPECT_TRUE(run.out.empty());
    EXPECT_EQ(run.pulls, 0u);
}

// The builder gives the top-N k = limit + offset and puts the offset into a LimitExec above it.
TEST(TopNExec, KeepsLimitPlusOffsetRowsForTheLimitAbove) {
    common::QueryMemoryPool pool(1 << 20);
    // The digits 0 to 9 in mixed order. k 5 keeps 0 to 4 in sorted order, then the limit skips 0
    // and 1 and passes 2, 3 and 4.
    const RecordBatch in = tn_rows({9, 3, 7, 1, 8, 0, 5, 2, 6, 4});
    std::size_t pulls = 0;
    auto top = std::make_unique<TopNExec>(
        tn_key(0, false), in.schema(),
        std::make_unique<ScriptedChild>(std::vector<RecordBatch>{in}, std::nullopt, &pulls), 5, kTopNNoLimit,
        pool);
    // Limit 3 and offset 2, which add up to the k of 5 given to the operator below.
    LimitExec limit(std::move(top), 3, 2);
    std::vector<Rows> got;
    while (std::optional<RecordBatch> b = limit.next_batch()) got.push_back(sc_ints_of(*b, 0));
    EXPECT_EQ(got, (std::vector<Rows>{{2, 3, 4}}));
}

// Values fall from row to row, so every new row beats all rows kept so far. This is the input with
// the most replacements.
TEST(TopNExec, DescendingInputReplacesTheTopOnEveryRow) {
    common::QueryMemoryPool pool(1 << 24);
    std::vector<RecordBatch> in;
    for (std::int64_t b = 0; b < 10; ++b) {
        Rows a;
        // Row r of batch b holds 10000 - (b * 1000 + r): the first row is 10000 and the last, with
        // b 9 and r 999, is 1.
        for (std::int64_t r = 0; r < 1000; ++r) a.push_back(10'000 - (b * 1000 + r));
        in.push_back(tn_rows(a, b * 1000));
    }
    const TopNRun run = tn_run(std::move(in), tn_key(0, false), 5, pool);
    ASSERT_EQ(run.out.size(), 1u);
    EXPECT_EQ(sc_ints_of(run.out[0], 0), (Rows{1, 2, 3, 4, 5}));
}

// The typed comparison with the heap top, the column comparison and evaluated keys all order as a stable
// sort by `types::compare_scalars` does: NaN after every number and before NULL, -0.0 equal to 0.0,
// earlier rows first among equals; enough rows for compaction to run.
TEST(TopNExec, AgreesWithAStableSortByTheValueOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::mt19937_64 rng(5);
    // An index below `n`, which must not be zero. The fixed seed gives the same data on every run.
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const std::vector<std::optional<double>> floats = {std::nullopt, nan,  -nan, -0.0, 0.0,
                                                       1e308,        -1.0, 2.5,  inf};
    // The lone byte 0xC3 is an incomplete UTF-8 sequence, so the text order also has to cope with
    // bytes that form no character.
    const std::vector<std::optional<std::string>> texts = {std::nullopt, "", "a", "ab", "\xC3", "b", "10"};
    std::vector<RecordBatch> in;
    std::int64_t id = 0;
    for (std::size_t b = 0; b < 12; ++b) {
        // Batch 3 is empty and the others hold 1 to 300 rows, so the input never exceeds 3300
        // rows.
        const std::size_t n = b == 3 ? 0 : 1 + pick(300);
        std::vector<std::optional<double>> f;
        std::vector<std::optional<std::string>> t;
        Rows i, ids;
        for (std::size_t r = 0; r < n; ++r) {
            f.push_back(floats[pick(floats.size())]);
            t.push_back(texts[pick(texts.size())]);
            // About one in nine is NULL and the rest fall in 0 to 19, so ties are frequent and the
            // second key or the arrival order has to decide.
            i.push_back(pick(9) == 0 ? std::nullopt : std::optional<std::int64_t>(pick(20)));
            ids.push_back(id++);
        }
        in.push_back(sc_batch({sc_def("f", DataType::Float64), sc_def("t", DataType::VarChar),
                               sc_def("i", DataType::Int64), sc_def("id", DataType::Int64)},
                              {sc_float64s(f), sc_texts(t), sc_int64s(i), sc_int64s(ids)}));
    }
    // Adding zero keeps the order of the values but makes the key an expression, which has to be
    // evaluated instead of read from the column.
    const PlanExpr f_plus_0 = sc_bin(sc_col(0), BinaryOperator::Add, sc_int(0));
    struct Case {
        const char* name;
        std::vector<SortKey> keys;
    };
    const Case cases[] = {
        {"FLOAT64 column", {{sc_col(0), false}}},
        {"FLOAT64 column descending", {{sc_col(0), true}}},
        {"f + 0", {{f_plus_0, false}}},
        {"VARCHAR column", {{sc_col(1), false}}},
        {"INT64 then FLOAT64 descending", {{sc_col(2), false}, {sc_col(0), true}}},
        {"INT64 descending then text", {{sc_col(2), true}, {sc_col(1), false}}},
    };
    for (const Case& c : cases) {
        // k 5000 is more than the at most 3300 rows, so that round checks a full sort.
        for (std::uint64_t k : {1u, 7u, 70u, 5000u}) {
            SCOPED_TRACE(std::string(c.name) + ", k " + std::to_string(k));
            // The reference: every row's key values, stably sorted.
            struct Ref {
                std::vector<ScalarValue> keys;
                std::int64_t id;
            };
            std::vector<Ref> ref;
            for (const RecordBatch& batch : in) {
                for (std::size_t r = 0; r < batch.num_rows(); ++r) {
                    Ref x{{}, *batch.columns()[3].int_at(r)};
                    for (const SortKey& key : c.keys) {
                        // A column key is read from its column. The one expression key in the
                        // table is f + 0, so the other branch can read `f` itself; the sum changes
                        // at most the sign of a zero, which the order ignores.
                        const auto* col = key.expr.as_if<PlanExpr::Column>();
                        x.keys.push_back(col ? batch.columns()[col->index].scalar(r)
                                             : ScalarValue::float64(batch.columns()[0].f64_at(r)));
                    }
                    ref.push_back(std::move(x));
                }
            }
            std::stable_sort(ref.begin(), ref.end(), [&](const Ref& a, const Ref& b) {
                for (std::size_t j = 0; j < c.keys.size(); ++j) {
                    std::weak_ordering o = types::compare_scalars(a.keys[j], b.keys[j], types::nulls_last);
                    // Comparing 0 with the result swaps less and greater. NULL, last before the
                    // swap, therefore comes first under DESC.
                    if (c.keys[j].desc) o = 0 <=> o;
                    if (o != 0) return o < 0;
                }
                // Rows equal under every key are reported as not less, which lets the stable sort
                // keep them in arrival order.
                return false;
            });
            Rows want;
            for (std::size_t r = 0; r < std::min<std::size_t>(k, ref.size()); ++r) want.push_back(ref[r].id);

            common::QueryMemoryPool pool(1 << 26);
            const TopNRun run = tn_run(in, c.keys, k, pool);
            ASSERT_EQ(run.out.size(), 1u);
            EXPECT_EQ(sc_ints_of(run.out[0], 3), want);
        }
    }
}

// A batch of several hundred thousand rows is selected in parts on the pool against one cut-off; the
// parts' winners together keep the order of a stable sort, ties by the earlier row.
TEST(TopNExec, ABatchSelectedInPartsAgreesWithAStableSort) {
    std::mt19937_64 rng(11);
    Rows a;
    // About 2 percent are NULL and the rest spread over 5000 values, so each value occurs roughly
    // 60 times and ties cross any division of the batch.
    for (std::size_t r = 0; r < 300'000; ++r) {
        a.push_back(rng() % 50 == 0 ? std::nullopt : std::optional<std::int64_t>(static_cast<std::int64_t>(rng() % 5000)));
    }
    // The second, small batch continues the ids. Its 0 can tie with zeros of the first batch and
    // must then lose to them.
    std::vector<RecordBatch> in = {tn_rows(a), tn_rows({7, std::nullopt, 0}, 300'000)};
    // Position in `all` equals the row's id, so sorting positions gives the expected ids directly.
    Rows all = a;
    for (const std::optional<std::int64_t>& v : Rows{7, std::nullopt, 0}) all.push_back(v);
    for (const bool desc : {false, true}) {
        std::vector<std::int64_t> ids(all.size());
        for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int64_t>(i);
        // NULL last ascending, first descending.
        std::stable_sort(ids.begin(), ids.end(), [&](std::int64_t x, std::int64_t y) {
            const auto& l = all[static_cast<std::size_t>(x)];
            const auto& r = all[static_cast<std::size_t>(y)];
            if (l.has_value() != r.has_value()) return desc ? !l.has_value() : l.has_value();
            // Both are NULL here, since the line above has dealt with a single one; two NULLs tie.
            if (!l) return false;
            return desc ? *l > *r : *l < *r;
        });
        // Under DESC the roughly 6000 NULL rows come first, so k 7000 reaches past them into the
        // values.
        for (const std::uint64_t k : {1u, 100u, 7000u}) {
            SCOPED_TRACE(fmt::format("{}, k {}", desc ? "DESC" : "ASC", k));
            common::QueryMemoryPool pool(1 << 28);
            const TopNRun run = tn_run(in, tn_key(0, desc), k, pool);
            ASSERT_EQ(run.out.size(), 1u);
            const Rows got = sc_ints_of(run.out[0], 1);
            // The size is checked first because the loop below reads `got` up to k.
            ASSERT_EQ(got.size(), k);
            for (std::size_t i = 0; i < k; ++i) ASSERT_EQ(got[i], ids[i]) << "row " << i;
        }
    }
}

// Rows kept inside the scan's tasks, fed out of order with their places, then the rest pulled: the merged
// top-N is the pulled one, ties by the earlier row, under every key order. Inputs the tasks cannot keep
// (a VARCHAR column, k too wide for the budget) are pulled instead and give the same rows.
TEST(TopNExec, RowsKeptInTheScansTasksAgreeWithThePulledRoad) {
    std::mt19937_64 rng(17);
    const auto batches = [&rng] {
        std::vector<RecordBatch> in;
        std::int64_t id = 0;
        for (std::size_t b = 0; b < 16; ++b) {
            Rows a;
            // `n` is drawn once, in the loop's initialiser. Sixteen batches of at most 200 rows
            // stay below the k of 5000 used further down.
            for (std::size_t r = 0, n = 1 + rng() % 200; r < n; ++r) {
                a.push_back(rng() % 9 == 0 ? std::nullopt : std::optional<std::int64_t>(static_cast<std::int64_t>(rng() % 20)));
            }
            in.push_back(tn_rows(a, id));
            id += static_cast<std::int64_t>(a.size());
        }
        return in;
    };
    const std::vector<RecordBatch> in = batches();
    // The descending id breaks every tie of `a`, so here the later row wins, the reverse of the
    // arrival rule.
    const std::vector<SortKey> both = {SortKey{sc_col(0), true}, SortKey{sc_col(1), true}};
    struct Case {
        const char* name;
        std::vector<SortKey> keys;
        std::uint64_t k;
        // How many leading batches the child feeds inside the tasks; the remaining ones of the 16
        // are pulled. With 11 fed, five are left.
        std::size_t fed;
        std::uint64_t memory_limit;
        // Whether the operator is expected to accept rows from the tasks for this case.
        bool in_tasks;
    };
    const Case cases[] = {
        {"a, k 1", tn_key(0, false), 1, 16, kTopNNoLimit, true},
        {"a DESC, k 7", tn_key(0, true), 7, 16, kTopNNoLimit, true},
        {"a DESC, k 300, part pulled", tn_key(0, true), 300, 11, kTopNNoLimit, true},
        {"a DESC then id DESC, k 50", both, 50, 16, kTopNNoLimit, true},
        {"a, k past every row", tn_key(0, false), 5000, 9, kTopNNoLimit, true},
        {"a, k too wide for the budget", tn_key(0, false), 300, 16, 1 << 20, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        common::QueryMemoryPool pool(1 << 26);
        // The reference comes from the pulled road under the same k and memory limit, so the last
        // case also shows that its limit is enough for pulling.
        const TopNRun want = tn_run(in, c.keys, c.k, pool, c.memory_limit);
        bool drained = false;
        TopNExec top(c.keys, in[0].schema(), std::make_unique<FeedingChild>(in, c.fed, &drained, true), c.k,
                     c.memory_limit, pool);
        std::vector<RecordBatch> got;
        while (std::optional<RecordBatch> b = top.next_batch()) got.push_back(std::move(*b));
        EXPECT_EQ(drained, c.in_tasks);
        ASSERT_EQ(got.size(), want.out.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(sc_ints_of(got[i], 0), sc_ints_of(want.out[i], 0));
            EXPECT_EQ(sc_ints_of(got[i], 1), sc_ints_of(want.out[i], 1));
        }
        // `top` is still alive, so the memory was given back at the end of the stream and not by
        // the destructor.
        EXPECT_EQ(pool.used_bytes(), 0u);
    }
    // A text column is not kept in the tasks.
    const RecordBatch texts = sc_batch({sc_def("a", DataType::Int64), sc_def("t", DataType::VarChar)},
                                       {sc_int64s({3, 1, 2}), sc_texts({"c", "a", "b"})});
    common::QueryMemoryPool pool(1 << 26);
    bool drained = false;
    // The key is the INT64 column; the text column merely travels along and is still enough to
    // rule the tasks out.
    TopNExec top(tn_key(0, false), texts.schema(), std::make_unique<FeedingChild>(std::vector<RecordBatch>{texts}, 1, &drained, true),
                 2, kTopNNoLimit, pool);
    const std::optional<RecordBatch> out = top.next_batch();
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(drained);
    EXPECT_EQ(sc_ints_of(*out, 0), (Rows{1, 2}));
}

// A NaN compared by its text would sit below inf; it goes after every number, before NULL.
TEST(TopNExec, OrdersNaNAfterNumbersInColumnAndExpressionKeys) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const RecordBatch in =
        sc_batch({sc_def("x", DataType::Float64)},
                 {sc_float64s({nan, 1e308, std::nullopt, -1.0, std::numeric_limits<double>::infinity()})});
    for (const PlanExpr& key : {sc_col(0), sc_bin(sc_col(0), BinaryOperator::Add, sc_int(0))}) {
        common::QueryMemoryPool pool(1 << 20);
        // k equals the number of rows, so nothing is dropped and the whole order shows.
        TopNExec top({SortKey{key, false}}, in.schema(),
                     std::make_unique<ScriptedChild>(std::vector<RecordBatch>{in}), 5, kTopNNoLimit, pool);
        const std::optional<RecordBatch> out = top.next_batch();
        ASSERT_TRUE(out);
        std::vector<std::string> texts;
        for (std::size_t r = 0; r < out->num_rows(); ++r) {
            // Compared as text because NaN is not equal to itself, so comparing the values would
            // fail on the right order.
            texts.push_back(types::value_order::display_text(out->columns()[0].scalar(r)));
        }
        EXPECT_EQ(texts, (std::vector<std::string>{"-1", "1e+308", "inf", "nan", "NULL"}));
    }
}

TEST(TopNExec, FailsPastTheLocalLimitOrThePool) {
    struct Case {
        const char* name;
        std::uint64_t pool_limit, local_limit;
    };
    // Each case makes one of the two bounds small and leaves the other wide, so the refusal can be
    // traced to that bound.
    const Case cases[] = {
        {"local limit", 1 << 20, 100},
        {"pool", 100, kTopNNoLimit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        common::QueryMemoryPool pool(c.pool_limit);
        try {
            // The error unwinds through the helper and destroys the operator, after which the pool
            // must be empty.
            tn_run({tn_rows({1, 2, 3})}, tn_key(0, false), 2, pool, c.local_limit);
            FAIL() << "no error";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::ResourceBusy);
            EXPECT_TRUE(e.message().starts_with("TopN exceeded the query memory budget (")) << e.message();
            // The suffix names the local limit in both cases, also when it was the pool that
            // refused. The requested byte count in the middle is left unchecked.
            EXPECT_TRUE(e.message().ends_with(fmt::format(" bytes, local limit {} bytes)", c.local_limit)))
                << e.message();
        }
        EXPECT_EQ(pool.used_bytes(), 0u);
    }
}

// `query_memory_limit_mb` 0 is no limit: the builder's `limit_for` gives the largest value, not one byte.
TEST(TopNExec, RunsWithoutAQueryMemoryLimit) {
    common::QueryMemoryPool pool(common::QueryMemoryPool::limit_for(0));
    const TopNRun run =
        tn_run({tn_rows({3, 1, 2})}, tn_key(0, false), 2, pool, common::QueryMemoryPool::limit_for(0));
    ASSERT_EQ(run.out.size(), 1u);
    EXPECT_EQ(sc_ints_of(run.out[0], 0), (Rows{1, 2}));
}

TEST(TopNExec, RejectsABatchOfAnotherColumnTypeOnItsFirstAcceptedRow) {
    common::QueryMemoryPool pool(1 << 20);
    const RecordBatch planned = tn_rows({});
    const RecordBatch texts = sc_batch({sc_def("a", DataType::VarChar), sc_def("id", DataType::Int64)},
                                       {sc_texts({"x"}), sc_int64s({0})});
    // The operator is planned for INT64 while its child hands out VARCHAR. k 2 has room for the
    // first row, so that row is accepted and its value meets the wrong column.
    TopNExec top(tn_key(0, false), planned.schema(),
                 std::make_unique<ScriptedChild>(std::vector<RecordBatch>{texts}), 2, kTopNNoLimit, pool);
    try {
        top.next_batch();
        FAIL() << "no error";
    } catch (const DbError& e) {
        EXPECT_EQ(e.message(), "type mismatch: column is INT64 but value is VARCHAR");
    }
}

}  // namespace
}  // namespace korvel::sql::execution::operators
