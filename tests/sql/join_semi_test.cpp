/*
 * Drives SemiJoinExec over scripted inputs and checks which outer rows come out: those with a
 * partner for a semi join, those without one for an anti join. The operator drains the inner child
 * first and holds its rows, then pulls outer batches and returns only outer columns, in batches of
 * up to 4096 rows. The tests cover NULL and mixed-type keys, residual conditions, partners spread
 * over several inner batches, memory limits and cancellation. Pull counters on the children show
 * how far the operator got before it failed.
 */
#include <gtest/gtest.h>

#include "common/query_cancel.h"
#include "common/query_memory.h"
#include "filter_test_util.h"
#include "sql/execution/operators/semi_join.h"
#include "sql/execution/scan/batch_helpers.h"

namespace korvel::sql::execution::testing {
namespace {

using operators::SemiJoinExec;
using scan::testing::sc_and;

// Outer (a INT64, x INT64) against inner (b, y) of the given key type: positions a 0, x 1, b 2, y 3.
std::vector<ColumnDef> sj_outer_defs() {
    return {sc_def("a", DataType::Int64), sc_def("x", DataType::Int64)};
}
std::vector<ColumnDef> sj_inner_defs(DataType key = DataType::Int64) {
    // The key type is a parameter, while the outer key stays INT64; y keeps position 3 in either
    // case.
    return {sc_def("b", key), sc_def("y", DataType::Int64)};
}

RecordBatch sj_outer(const std::vector<std::optional<std::int64_t>>& a,
                     const std::vector<std::optional<std::int64_t>>& x) {
    return sc_batch(sj_outer_defs(), {sc_int64s(a), sc_int64s(x)});
}
RecordBatch sj_inner(const std::vector<std::optional<std::int64_t>>& b,
                     const std::vector<std::optional<std::int64_t>>& y) {
    return sc_batch(sj_inner_defs(), {sc_int64s(b), sc_int64s(y)});
}

// Compares a with b. Cases add a residual on x and y to it with AND, or leave it out to force a
// test of every pair.
PlanExpr sj_key() {
    return sc_bin(sc_col(0), Op::Eq, sc_col(2));
}

// The outer `x` of every output row, batch by batch.
std::vector<std::vector<std::int64_t>> sj_run(const PlanExpr& on, bool anti, std::vector<RecordBatch> outer,
                                              std::vector<RecordBatch> inner,
                                              std::vector<ColumnDef> inner_defs = sj_inner_defs()) {
    // The ON condition counts positions through the outer schema first and then the inner one, so
    // both schemas must match the batches of their children.
    SemiJoinExec join(std::make_unique<ScriptedChild>(std::move(outer)),
                      std::make_unique<ScriptedChild>(std::move(inner)), on, types::Schema{sj_outer_defs()},
                      types::Schema{std::move(inner_defs)}, anti);
    std::vector<std::vector<std::int64_t>> out;
    while (auto b = join.next_batch()) {
        // A semi join must not leak inner columns, so the output has exactly the outer
        // definitions.
        EXPECT_EQ(b->schema().columns, sj_outer_defs());
        std::vector<std::int64_t> xs;
        // A NULL x would show up as -1, a value that no case uses for x, so it can't pass for an
        // expected row.
        for (const auto& v : sc_ints_of(*b, 1)) xs.push_back(v.value_or(-1));
        out.push_back(std::move(xs));
    }
    return out;
}

// Drops the batch borders for tests that care about which rows come out and in what order, not how
// they are cut.
std::vector<std::int64_t> sj_flat(const std::vector<std::vector<std::int64_t>>& batches) {
    std::vector<std::int64_t> out;
    for (const auto& b : batches) out.insert(out.end(), b.begin(), b.end());
    return out;
}

TEST(SemiJoin, KeepsOuterRowsWithOrWithoutPartner) {
    struct Case {
        const char* name;
        PlanExpr on;
        std::vector<std::optional<std::int64_t>> inner_b, inner_y;
        // Together the two lists hold each of the four outer rows once: a row belongs to exactly
        // one of them.
        std::vector<std::int64_t> semi, anti;
    };
    // Outer rows: (1, x 10), (NULL, x 11), (2, x 12), (3, x 13).
    const std::vector<Case> cases = {
        {"empty inner", sj_key(), {}, {}, {}, {10, 11, 12, 13}},
        {"several partners give one row; NULL keys never meet",
         sj_key(),
         {1, 1, 1, std::nullopt},
         {0, 0, 0, 0},
         {10},
         {11, 12, 13}},
        {"key and residual",
         sc_and(sj_key(), sc_bin(sc_col(1), Op::Gt, sc_col(3))),
         {1, 2, 2},
         {10, 20, 5},
         {12},
         {10, 11, 13}},
        {"no key: every pair is tested", sc_bin(sc_col(1), Op::Lt, sc_col(3)), {9}, {12}, {10, 11}, {12, 13}},
        {"key written inner first", sc_bin(sc_col(2), Op::Eq, sc_col(0)), {3}, {0}, {13}, {10, 11, 12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two outer batches, so matching has to carry on past the first one. Both factories build
        // fresh inputs because each run consumes its own.
        const auto outer = [] {
            return std::vector<RecordBatch>{sj_outer({1, std::nullopt}, {10, 11}),
                                            sj_outer({2, 3}, {12, 13})};
        };
        const auto inner = [&] { return std::vector<RecordBatch>{sj_inner(c.inner_b, c.inner_y)}; };
        EXPECT_EQ(sj_flat(sj_run(c.on, false, outer(), inner())), c.semi);
        EXPECT_EQ(sj_flat(sj_run(c.on, true, outer(), inner())), c.anti);
    }
}

// Keys match by SQL value and not by stored form: 150 at scale 2 meets 15 at scale 1, while 5 at
// scale 2 doesn't meet the integer 5.
TEST(SemiJoin, KeysMeetAsSqlEqualityDoes) {
    // a IN (SELECT b ...) over one-row inputs of differently typed key columns.
    struct Case {
        const char* name;
        ColumnDef a;
        ScalarValue a_value;
        ColumnDef b;
        ScalarValue b_value;
        bool meets;
    };
    const std::vector<Case> cases = {
        {"INT64 5 and INT32 5", sc_def("a", DataType::Int64), ScalarValue::int64(5),
         sc_def("b", DataType::Int32), ScalarValue::int32(5), true},
        {"UINT64 5 and INT64 5", sc_def("a", DataType::UInt64), ScalarValue::uint64(5),
         sc_def("b", DataType::Int64), ScalarValue::int64(5), true},
        {"INT64 5 and FLOAT64 5.0", sc_def("a", DataType::Int64), ScalarValue::int64(5),
         sc_def("b", DataType::Float64), ScalarValue::float64(5.0), true},
        {"DECIMAL(10,2) 1.50 and DECIMAL(10,1) 1.5", sc_def("a", DataType::Decimal, 2),
         ScalarValue::decimal(150), sc_def("b", DataType::Decimal, 1), ScalarValue::decimal(15), true},
        {"DECIMAL(10,1) 1.5 and DECIMAL(10,2) 1.50", sc_def("a", DataType::Decimal, 1),
         ScalarValue::decimal(15), sc_def("b", DataType::Decimal, 2), ScalarValue::decimal(150), true},
        {"INT32 5 and INT64 5", sc_def("a", DataType::Int32), ScalarValue::int32(5),
         sc_def("b", DataType::Int64), ScalarValue::int64(5), true},
        {"DECIMAL(10,2) 0.05 and INT64 5", sc_def("a", DataType::Decimal, 2), ScalarValue::decimal(5),
         sc_def("b", DataType::Int64), ScalarValue::int64(5), false},
        {"INT64 5 and VARCHAR '5'", sc_def("a", DataType::Int64), ScalarValue::int64(5),
         sc_def("b", DataType::VarChar), ScalarValue::varchar("5"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<RecordBatch> outer;
        outer.push_back(sc_batch({c.a}, {ft_column(c.a.data_type, {c.a_value})}));
        std::vector<RecordBatch> inner;
        inner.push_back(sc_batch({c.b}, {ft_column(c.b.data_type, {c.b_value})}));
        // Each side has a single column here, so the inner key is at position 1 and not 2.
        SemiJoinExec join(std::make_unique<ScriptedChild>(std::move(outer)),
                          std::make_unique<ScriptedChild>(std::move(inner)),
                          sc_bin(sc_col(0), Op::Eq, sc_col(1)), types::Schema{{c.a}}, types::Schema{{c.b}},
                          false);
        const auto out = join.next_batch();
        // With one outer row, having any batch at all means that the keys met.
        EXPECT_EQ(out.has_value(), c.meets);
    }
}

TEST(SemiJoin, MeetsPartnersAcrossInnerBatches) {
    struct Case {
        const char* name;
        PlanExpr on;
        // Each pair is one inner batch, so a case decides which partners lie apart from each
        // other.
        std::vector<std::pair<std::vector<std::optional<std::int64_t>>, std::vector<std::optional<std::int64_t>>>>
            inner;  // (b, y) of each inner batch
        std::vector<std::int64_t> semi, anti;
    };
    // Outer rows: (1, x 10), (NULL, x 11), (2, x 12), (3, x 13).
    const std::vector<Case> cases = {
        {"the residual holds only for a later candidate of the key, in another batch",
         sc_and(sj_key(), sc_bin(sc_col(1), Op::Gt, sc_col(3))),
         {{{1, 2}, {50, 50}}, {{2, 1}, {60, 5}}},
         {10},
         {11, 12, 13}},
        {"two key columns",
         sc_and(sj_key(), sc_bin(sc_col(1), Op::Eq, sc_col(3))),
         {{{1, 2}, {10, 99}}, {{3, std::nullopt}, {13, 11}}},
         {10, 13},
         {11, 12}},
        {"no key", sc_bin(sc_col(1), Op::Lt, sc_col(3)), {{{0}, {11}}, {{0}, {13}}}, {10, 11, 12}, {13}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outer = [] {
            return std::vector<RecordBatch>{sj_outer({1, std::nullopt}, {10, 11}), sj_outer({2, 3}, {12, 13})};
        };
        const auto inner = [&] {
            std::vector<RecordBatch> out;
            // One inner batch per entry; joining them into one would defeat the test.
            for (const auto& [b, y] : c.inner) out.push_back(sj_inner(b, y));
            return out;
        };
        EXPECT_EQ(sj_flat(sj_run(c.on, false, outer(), inner())), c.semi);
        EXPECT_EQ(sj_flat(sj_run(c.on, true, outer(), inner())), c.anti);
    }
}

// Output batches are cut independently of the input: 5000 + 5000 matching rows leave as 4096, 4096
// and 1808, so the second batch spans both outer batches.
TEST(SemiJoin, EmitsAtMost4096RowsPerBatch) {
    std::vector<std::optional<std::int64_t>> a(10000, 1);
    std::vector<std::optional<std::int64_t>> x;
    // x numbers the rows, so the first and last values checked below also show that order is kept
    // and nothing is lost at a cut.
    for (std::int64_t i = 0; i < 10000; ++i) x.push_back(i);
    std::vector<RecordBatch> outer;
    outer.push_back(
        sj_outer(std::vector(a.begin(), a.begin() + 5000), std::vector(x.begin(), x.begin() + 5000)));
    outer.push_back(sj_outer(std::vector(a.begin() + 5000, a.end()), std::vector(x.begin() + 5000, x.end())));
    const auto out = sj_run(sj_key(), false, std::move(outer), {sj_inner({1}, {0})});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].size(), 4096u);
    EXPECT_EQ(out[1].size(), 4096u);
    EXPECT_EQ(out[2].size(), 1808u);
    EXPECT_EQ(out[1].front(), 4096);
    EXPECT_EQ(out[2].back(), 9999);
}

TEST(SemiJoin, MaterializationBeyondTheMemoryLimitFails) {
    std::vector<std::optional<std::int64_t>> many(40000, 1);
    const auto big = [&] { return sj_inner(many, many); };
    const std::uint64_t size = scan::batch_memory_size(big());
    // The two assertions fix the setup: one inner batch fits into 1 MB, but the charge of twice
    // its size doesn't. Should the batch layout change, they fail before the real checks mislead.
    ASSERT_GT(2 * size, 1048576u);
    ASSERT_LT(size, 1048576u);
    // The counter records pulls on the outer child, which shows whether the failure came before
    // that side was touched.
    const auto make = [&](std::uint64_t limit, std::size_t* outer_pulls) {
        return SemiJoinExec(std::make_unique<ScriptedChild>(std::vector<RecordBatch>{sj_outer({1}, {7})},
                                                            std::nullopt, outer_pulls),
                            std::make_unique<ScriptedChild>(std::vector<RecordBatch>{big()}), sj_key(),
                            types::Schema{sj_outer_defs()}, types::Schema{sj_inner_defs()}, false, limit);
    };
    std::size_t outer_pulls = 0;
    // limit_for(1) is the 1048576 bytes named in the message.
    SemiJoinExec one_mb = make(common::QueryMemoryPool::limit_for(1), &outer_pulls);
    try {
        (void)one_mb.next_batch();
        ADD_FAILURE() << "accepted";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::ResourceBusy);
        EXPECT_EQ(e.message(),
                  fmt::format("semi join materialization exceeded the query memory budget"
                              "                  ({} > 1048576 bytes); raise query_memory_limit_mb",
                              2 * size));
    }
    // The inner side is materialized first, so the budget error arrives before any outer batch is
    // read.
    EXPECT_EQ(outer_pulls, 0u);

    // A setting of 0 means no limit, and the same input then joins normally.
    SemiJoinExec unlimited = make(common::QueryMemoryPool::limit_for(0), &outer_pulls);
    const auto out = unlimited.next_batch();
    ASSERT_TRUE(out);
    EXPECT_EQ(sc_ints_of(*out, 1), (std::vector<std::optional<std::int64_t>>{7}));
}

// The inner rows are reserved from the query memory pool while the join lives: a pool that other
// reservations fill refuses them with the budget's message, counted against the pool; a free one holds
// them until the operator goes. The outer side streams, so it is never held.
TEST(SemiJoin, TheInnerRowsAreTakenFromThePool) {
    std::vector<std::optional<std::int64_t>> many(40000, 1);
    const auto big = [&] { return sj_inner(many, many); };
    // The join charges twice the size of the inner batch, the same figure that the message of the
    // previous test reports.
    const std::uint64_t charge = 2 * scan::batch_memory_size(big());
    // Room for the join and 4096 bytes more, so it fits alone but not beside the 8192 bytes
    // reserved below.
    common::QueryMemoryPool pool(charge + 4096);
    const auto make = [&] {
        // Fifty outer batches carry far more data than the pool could hold, so keeping them would
        // show up in the usage.
        std::vector<RecordBatch> outer;
        for (int b = 0; b < 50; ++b) outer.push_back(sj_outer(many, many));
        // The operator's own limit is off, which leaves the pool as the only thing that can refuse
        // the rows.
        return std::make_unique<SemiJoinExec>(std::make_unique<ScriptedChild>(std::move(outer)),
                                              std::make_unique<ScriptedChild>(std::vector<RecordBatch>{big()}),
                                              sj_key(), types::Schema{sj_outer_defs()},
                                              types::Schema{sj_inner_defs()}, false,
                                              common::QueryMemoryPool::limit_for(0), &pool);
    };
    {
        common::MemoryReservation other("other", pool.limit_bytes(), pool);
        other.try_resize(8192);
        auto join = make();
        try {
            (void)join->next_batch();
            ADD_FAILURE() << "accepted";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::ResourceBusy);
            // The message counts the whole pool: charge + 8192 wanted in total against a capacity
            // of charge + 4096.
            EXPECT_EQ(e.message(),
                      fmt::format("semi join materialization exceeded the query memory budget"
                                  "                  ({} > {} bytes); raise query_memory_limit_mb",
                                  charge + 8192, charge + 4096));
        }
    }
    EXPECT_EQ(pool.used_bytes(), 0u);
    auto join = make();
    std::size_t rows = 0;
    while (auto b = join->next_batch()) {
        rows += b->num_rows();
        // Checked after every output batch: the usage must neither grow with the outer rows nor
        // drop while the join is alive.
        EXPECT_EQ(pool.used_bytes(), charge) << "only the inner rows are held";
    }
    // Every outer row has key 1 and so has 40000 partners, yet it comes out once: 2000000 rows in
    // all.
    EXPECT_EQ(rows, 50u * 40000u);
    // Destroying the operator, not reaching the end of its output, is what returns the bytes.
    join.reset();
    EXPECT_EQ(pool.used_bytes(), 0u);
}

TEST(SemiJoin, ACancelledQueryStopsAfterTheBatchInHand) {
    namespace query_cancel = common::query_cancel;
    const std::shared_ptr<query_cancel::CancelToken> token = query_cancel::CancelToken::create(0);
    // Makes the token the current one for this scope, which is how the join finds it: it isn't
    // passed to the constructor.
    query_cancel::ScopedCurrent current(token);
    // The query is cancelled before the first pull, so next_batch has to notice it by itself while
    // reading the inner side.
    token->cancel_disconnected();
    std::size_t inner_pulls = 0;
    SemiJoinExec join(
        std::make_unique<ScriptedChild>(std::vector<RecordBatch>{sj_outer({1}, {1})}),
        std::make_unique<ScriptedChild>(std::vector<RecordBatch>{sj_inner({1}, {0}), sj_inner({2}, {0})},
                                        std::nullopt, &inner_pulls),
        sj_key(), types::Schema{sj_outer_defs()}, types::Schema{sj_inner_defs()}, false);
    EXPECT_EQ(ft_error([&] { (void)join.next_batch(); }),
              "SQL error: query cancelled because the client disconnected");
    // One of the two inner batches was pulled: the check comes after a batch arrives and before
    // the next is requested.
    EXPECT_EQ(inner_pulls, 1u);
}

}  // namespace
}  // namespace korvel::sql::execution::testing
