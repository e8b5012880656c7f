// The hash join operator: the build of each join type with its memory limit and IN filter, the fast and
// residual probe paths, unmatched build rows, the anti loop, and keys of different column types.

#include "join_exec_test_util.h"

#include <map>

#include "common/query_cancel.h"
#include "sql/execution/join/join_hashtable.h"
#include "sql/execution/operators/aggregate/aggregate_exec.h"

namespace korvel::sql::execution::testing {
namespace {

const std::vector<ColumnDef> kLeft{sc_def("lk", DataType::Int64), sc_def("lv", DataType::Int64)};
const std::vector<ColumnDef> kRight{sc_def("rk", DataType::Int64), sc_def("rv", DataType::Int64)};

// l.lk = r.rk
PlanExpr je_on_keys() { return sc_bin(sc_col(0), Op::Eq, sc_col(2)); }

using JoinExecTest = JoinTest;

TEST_F(JoinExecTest, InnerJoinFindsEveryPairOnBothBuildSidesAndBothPaths) {
    // A key in two build batches and two probe rows; NULL keys and a probe batch of 0 rows meet nothing.
    const auto left = [] {
        return std::vector<RecordBatch>{jt_kv(kLeft, {1, 2, std::nullopt}, {10, 20, 30}), jt_kv(kLeft, {}, {}),
                                        jt_kv(kLeft, {2, 3}, {21, 31})};
    };
    const auto right = [] {
        return std::vector<RecordBatch>{jt_kv(kRight, {2, std::nullopt}, {200, 201}), jt_kv(kRight, {}, {}),
                                        jt_kv(kRight, {3, 2, 4}, {300, 202, 400})};
    };
    const std::vector<std::string> want = jt_sorted({"2|20|2|200", "2|21|2|200", "2|20|2|202", "2|21|2|202",
                                                     "3|31|3|300"});
    struct Case {
        const char* what;
        bool build_left;
        PlanExpr on;
        bool fast;
    };
    const Case cases[] = {
        {"build left, fast", true, je_on_keys(), true},
        {"build right, fast", false, je_on_keys(), true},
        // A condition that always holds beside the key sends the join down the residual path.
        {"build left, residual", true, sc_and(je_on_keys(), sc_bin(sc_col(1), Op::Lt, sc_int(1000))), false},
        {"build right, residual", false, sc_and(je_on_keys(), sc_bin(sc_col(1), Op::Lt, sc_int(1000))), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto j = join(JoinType::Inner, c.on, kLeft, jt_child(left()), kRight, jt_child(right()));
        j->set_build_left(c.build_left);
        const std::vector<RecordBatch> out = drain(*j);
        EXPECT_EQ(j->fast_path(), c.fast);
        EXPECT_EQ(jt_sorted(jt_rows(out)), want);
        for (const RecordBatch& b : out) EXPECT_GT(b.num_rows(), 0u);
    }
}

TEST_F(JoinExecTest, OuterJoinsEmitUnmatchedBuildRowsLastInBuildOrder) {
    // Left: build rows 1 and 3 are never matched, the NULL key neither.
    auto left_join = join(JoinType::Left, je_on_keys(), kLeft,
                          jt_child({jt_kv(kLeft, {3, 2}, {30, 20}), jt_kv(kLeft, {std::nullopt, 1}, {40, 10})}),
                          kRight, jt_child({jt_kv(kRight, {2, 5}, {200, 500})}));
    EXPECT_EQ(jt_rows(drain(*left_join)),
              (std::vector<std::string>{"2|20|2|200", "3|30|NULL|NULL", "NULL|40|NULL|NULL", "1|10|NULL|NULL"}));

    // Full: the probe row 7 fails the residual for its one candidate and comes once with NULL right
    // columns; the build row never matched comes last with NULL left columns.
    auto full = join(JoinType::Full, sc_and(je_on_keys(), sc_bin(sc_col(1), Op::Gt, sc_col(3))), kLeft,
                     jt_child({jt_kv(kLeft, {7, 8}, {1, 9})}), kRight,
                     jt_child({jt_kv(kRight, {7, 8, 9}, {5, 5, 5})}));
    EXPECT_EQ(jt_rows(drain(*full)),
              (std::vector<std::string>{"7|1|NULL|NULL", "8|9|8|5", "NULL|NULL|7|5", "NULL|NULL|9|5"}));

    // Right on the fast path: the left rows probe, build (right) rows without partner follow.
    auto right_join = join(JoinType::Right, je_on_keys(), kLeft, jt_child({jt_kv(kLeft, {1}, {10})}), kRight,
                           jt_child({jt_kv(kRight, {2, 1}, {200, 100})}));
    EXPECT_EQ(jt_rows(drain(*right_join)), (std::vector<std::string>{"1|10|1|100", "NULL|NULL|2|200"}));
}

TEST_F(JoinExecTest, SemiAndAntiJoinsOutputBuildRowsOnceWithNullRightColumns) {
    const auto probe = [] { return jt_child({jt_kv(kRight, {1, 1}, {0, 0}), jt_kv(kRight, {1, 2}, {0, 0})}); };
    for (const bool residual : {false, true}) {
        SCOPED_TRACE(residual ? "residual" : "fast");
        PlanExpr on = residual ? sc_and(je_on_keys(), sc_bin(sc_col(3), Op::Eq, sc_int(0))) : je_on_keys();
        auto semi = join(JoinType::Semi, on, kLeft, jt_child({jt_kv(kLeft, {1, 3}, {10, 30})}), kRight, probe());
        EXPECT_EQ(jt_rows(drain(*semi)), std::vector<std::string>{"1|10|NULL|NULL"});
    }
    auto anti = join(JoinType::Anti, je_on_keys(), kLeft,
                     jt_child({jt_kv(kLeft, {1, std::nullopt, 2}, {10, 20, 30})}), kRight, probe());
    EXPECT_EQ(jt_rows(drain(*anti)), std::vector<std::string>{"NULL|20|NULL|NULL"});
    auto over_empty = join(JoinType::Anti, je_on_keys(), kLeft,
                           jt_child({jt_kv(kLeft, {1, std::nullopt}, {10, 20})}), kRight, jt_child({}));
    EXPECT_EQ(jt_rows(drain(*over_empty)), (std::vector<std::string>{"1|10|NULL|NULL", "NULL|20|NULL|NULL"}));
}

// The anti loop judges a probe row's candidates together: 40 build rows share a key, and each probe row
// marks those it meets under a condition the gathered batches do not take (a CASE).
TEST_F(JoinExecTest, TheAntiLoopMarksEveryCandidateItsConditionHolds) {
    std::vector<std::optional<std::int64_t>> keys(40, 7), values;
    for (std::int64_t v = 0; v < 40; ++v) values.push_back(v);
    keys.push_back(8);
    values.push_back(0);
    // CASE WHEN l.lv < r.rv THEN 1 ELSE 0 END = 1
    PlanExpr::Case below;
    below.when_clauses = {{sc_bin(sc_col(1), Op::Lt, sc_col(3)), sc_int(1)}};
    below.else_clause = planner::box_expr(sc_int(0));
    auto anti = join(JoinType::Anti, sc_and(je_on_keys(), sc_bin(PlanExpr(below), Op::Eq, sc_int(1))), kLeft,
                     jt_child({jt_kv(kLeft, keys, values)}), kRight,
                     jt_child({jt_kv(kRight, {7, 9}, {20, 0}), jt_kv(kRight, {7}, {35})}));
    EXPECT_FALSE(anti->batched_residual());
    EXPECT_EQ(jt_sorted(jt_rows(drain(*anti))),
              jt_sorted({"7|35|NULL|NULL", "7|36|NULL|NULL", "7|37|NULL|NULL", "7|38|NULL|NULL", "7|39|NULL|NULL",
                         "8|0|NULL|NULL"}));
}

TEST_F(JoinExecTest, RowsStagedForOneProbeRowComeInBatchesOf4096) {
    std::vector<std::optional<std::int64_t>> keys(5000, 7), values(5000, 1);
    auto j = join(JoinType::Inner, sc_and(je_on_keys(), sc_bin(sc_col(1), Op::Eq, sc_col(3))), kLeft,
                  jt_child({jt_kv(kLeft, keys, values)}), kRight, jt_child({jt_kv(kRight, {7}, {1})}));
    EXPECT_EQ(sizes(drain(*j)), (std::vector<std::size_t>{4096, 904}));

    // The fast path cuts its output at 4096 rows too.
    auto fast = join(JoinType::Inner, je_on_keys(), kLeft, jt_child({jt_kv(kLeft, keys, values)}), kRight,
                     jt_child({jt_kv(kRight, {7, 7}, {1, 2})}));
    EXPECT_EQ(sizes(drain(*fast)), (std::vector<std::size_t>{4096, 4096, 1808}));
}

TEST_F(JoinExecTest, BuildKeysGoToTheProbeSideAsAnInListOfAtMost1024) {
    const auto build_of = [](std::int64_t n) {
        std::vector<std::optional<std::int64_t>> k;
        for (std::int64_t i = 0; i < n; ++i) k.push_back(i);
        k.push_back(std::nullopt);
        k.push_back(0);
        return jt_kv(kLeft, k, std::vector<std::optional<std::int64_t>>(k.size(), 0));
    };
    struct Case {
        const char* what;
        JoinType type;
        std::int64_t keys;
        bool sent;
    };
    const Case cases[] = {
        {"left, 1024 keys", JoinType::Left, 1024, true}, {"left, 1025 keys", JoinType::Left, 1025, false},
        {"semi", JoinType::Semi, 3, true},               {"inner", JoinType::Inner, 3, true},
        {"anti", JoinType::Anti, 3, false},              {"full", JoinType::Full, 3, false},
        {"only NULL keys", JoinType::Left, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordBatch build = build_of(c.keys);
        if (c.keys == 0) build = jt_kv(kLeft, {std::nullopt}, {0});
        auto probe = jt_child({jt_kv(kRight, {1}, {1})});
        ScriptedChild* seen = probe.get();
        auto j = join(c.type, je_on_keys(), kLeft, jt_child({std::move(build)}), kRight, std::move(probe));
        (void)drain(*j);
        ASSERT_EQ(seen->offered().size(), c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_EQ(seen->offered()[0].column, 0u);
            EXPECT_EQ(seen->offered()[0].values.size(), static_cast<std::size_t>(c.keys));
            EXPECT_EQ(seen->offered()[0].values[0].data_type(), DataType::Int64);
        }
    }
    // Two key pairs send nothing.
    auto probe = jt_child({jt_kv(kRight, {1}, {1})});
    ScriptedChild* seen = probe.get();
    auto two = join(JoinType::Left, sc_and(je_on_keys(), sc_bin(sc_col(1), Op::Eq, sc_col(3))), kLeft,
                    jt_child({jt_kv(kLeft, {1}, {1})}), kRight, std::move(probe));
    (void)drain(*two);
    EXPECT_TRUE(seen->offered().empty());
}

TEST_F(JoinExecTest, BuildAtTheLimitFailsOuterJoinsAndSpillsInnerOnes) {
    RecordBatch build = jt_kv(kLeft, {1, 2}, {10, 20});
    std::uint64_t bytes = 0;
    for (const ColumnArray& c : build.columns()) bytes += c.memory_size();
    JoinSettings at_limit;
    at_limit.memory_limit = 2 * bytes;
    const std::uint64_t table_held = join_hashtable::JoinHashTable({0}).held_bytes_after(build);
    const std::uint64_t used_before = ctx_->query_memory().used_bytes();
    auto left_join = join(JoinType::Left, je_on_keys(), kLeft, jt_child({build}), kRight,
                          jt_child({jt_kv(kRight, {1}, {1})}), at_limit);
    try {
        (void)left_join->next_batch();
        ADD_FAILURE() << "no error";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::ResourceBusy);
        EXPECT_EQ(e.message(),
                  "join build side exceeds the query memory limit (" + std::to_string(table_held) + " of " +
                      std::to_string(2 * bytes) +
                      " bytes);                      non-inner joins have no spill path - reduce the build side "
                      "or raise                      the limit");
    }
    EXPECT_EQ(ctx_->query_memory().used_bytes(), used_before);

    auto inner = join(JoinType::Inner, je_on_keys(), kLeft, jt_child({build}), kRight,
                      jt_child({jt_kv(kRight, {1, 3}, {1, 3})}), at_limit);
    EXPECT_EQ(jt_rows(drain(*inner)), std::vector<std::string>{"1|10|1|1"});
    EXPECT_TRUE(inner->spilled());
    EXPECT_EQ(ctx_->query_memory().used_bytes(), used_before);

    // With no limit nothing spills, and the reservation lives as long as the operator. It holds what the
    // table holds with the batch in, for rows this narrow more than the build charge, and the table of
    // first rows by key (keys 1 and 2: two slots of four bytes).
    auto unlimited = join(JoinType::Inner, je_on_keys(), kLeft, jt_child({build}), kRight,
                          jt_child({jt_kv(kRight, {1}, {1})}));
    (void)drain(*unlimited);
    EXPECT_FALSE(unlimited->spilled());
    EXPECT_GT(table_held, 2 * bytes);
    EXPECT_EQ(ctx_->query_memory().used_bytes(), used_before + table_held + 2 * 4);
    unlimited.reset();
    EXPECT_EQ(ctx_->query_memory().used_bytes(), used_before);
}

// The joins without a spill path weigh their table as the inner build does: the pool holds what the table
// holds, and a limit between the build charge and that refuses them rather than letting the table outgrow it.
TEST_F(JoinExecTest, OuterAndSemiBuildsReserveWhatTheirTableHolds) {
    const RecordBatch build = jt_kv(kLeft, {1, 2}, {10, 20});
    const RecordBatch probe = jt_kv(kRight, {1, 3}, {1, 3});
    const std::uint64_t charge = join_hashtable::build_charge(build);
    const std::uint64_t table_held = join_hashtable::JoinHashTable({0}).held_bytes_after(build);
    ASSERT_GT(table_held, charge);
    JoinSettings between;
    between.memory_limit = (charge + table_held) / 2 + 1;
    ASSERT_LT(charge, between.memory_limit);
    ASSERT_LT(between.memory_limit, table_held);
    struct Case {
        JoinType type;
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        {JoinType::Left, {"1|10|1|1", "2|20|NULL|NULL"}},
        {JoinType::Semi, {"1|10|NULL|NULL"}},
        {JoinType::Anti, {"2|20|NULL|NULL"}},
        {JoinType::Right, {"1|10|1|1", "NULL|NULL|2|20"}},
        {JoinType::Full, {"1|10|1|1", "3|3|NULL|NULL", "NULL|NULL|2|20"}},
    };
    const std::uint64_t used_before = ctx_->query_memory().used_bytes();
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        // A right or full join builds from the right input: give it the same rows there.
        const bool build_right = c.type == JoinType::Right || c.type == JoinType::Full;
        const auto inputs = [&] {
            return build_right ? std::pair{jt_kv(kLeft, {1, 3}, {10, 3}), jt_kv(kRight, {1, 2}, {1, 20})}
                               : std::pair{build, probe};
        };
        auto [l, r] = inputs();
        auto unlimited = join(c.type, je_on_keys(), kLeft, jt_child({l}), kRight, jt_child({r}));
        const std::vector<RecordBatch> out = drain(*unlimited);
        // The table of first rows by key comes beside it: keys 1 and 2, two slots of four bytes.
        EXPECT_EQ(ctx_->query_memory().used_bytes(), used_before + table_held + 2 * 4);
        unlimited.reset();
        EXPECT_EQ(ctx_->query_memory().used_bytes(), used_before);
        EXPECT_EQ(jt_sorted(jt_rows(out)), jt_sorted(c.rows));

        auto [l2, r2] = inputs();
        auto limited = join(c.type, je_on_keys(), kLeft, jt_child({l2}), kRight, jt_child({r2}), between);
        try {
            (void)limited->next_batch();
            ADD_FAILURE() << "no error";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::ResourceBusy);
            EXPECT_NE(e.message().find("(" + std::to_string(table_held) + " of " +
                                       std::to_string(between.memory_limit) + " bytes)"),
                      std::string::npos)
                << e.message();
        }
        EXPECT_EQ(ctx_->query_memory().used_bytes(), used_before);
    }
}

TEST_F(JoinExecTest, FailedBuildGivesItsBytesBackAndCancellationStopsIt) {
    const std::uint64_t used_before = ctx_->query_memory().used_bytes();
    for (const JoinType type : {JoinType::Inner, JoinType::Left}) {
        auto j = join(type, je_on_keys(), kLeft,
                      std::make_unique<ScriptedChild>(std::vector<RecordBatch>{jt_kv(kLeft, {1}, {1})},
                                                      DbError::io_errno(5), nullptr),
                      kRight, jt_child({}));
        EXPECT_THROW((void)j->next_batch(), DbError);
        EXPECT_EQ(ctx_->query_memory().used_bytes(), used_before);
    }
    auto token = common::query_cancel::CancelToken::create(0);
    const common::query_cancel::ScopedCurrent registered(token);
    token->cancel("stop");
    std::size_t pulls = 0;
    auto j = join(JoinType::Left, je_on_keys(), kLeft,
                  std::make_unique<ScriptedChild>(
                      std::vector<RecordBatch>{jt_kv(kLeft, {1}, {1}), jt_kv(kLeft, {2}, {2})}, std::nullopt, &pulls),
                  kRight, jt_child({}));
    EXPECT_THROW((void)j->next_batch(), DbError);
    EXPECT_EQ(pulls, 1u);
}

TEST_F(JoinExecTest, BuildTextComesOutAsCodesIntoItsDistinctValues) {
    // The build side's text: repeated values and a NULL, read back through the codes of every output row.
    // With four probe rows each meets exactly one build row, so the probe batch's columns move to the
    // output as they are.
    const std::vector<ColumnDef> dims{sc_def("dk", DataType::Int64), sc_def("name", DataType::VarChar)};
    const std::vector<ColumnDef> facts{sc_def("fk", DataType::Int64), sc_def("fv", DataType::Int64)};
    const auto dim_batch = [&] {
        return sc_batch(dims, {sc_int64s({1, 2, 3, 4}), scan::testing::sc_texts({"a", "b", std::nullopt, "a"})});
    };
    struct Case {
        const char* what;
        std::size_t probe_rows;  // cycling over keys 0..4; key 0 meets nothing
        bool coded;              // at least as many rows in the output batch as distinct texts
    };
    const Case cases[] = {{"many rows", 5000, true}, {"one row per text", 4, true}, {"fewer rows than texts", 1, false}};
    for (const Case& c : cases) {
        for (const bool dim_left : {true, false}) {
            SCOPED_TRACE(::testing::Message() << c.what << (dim_left ? ", dim left" : ", dim right"));
            std::vector<std::optional<std::int64_t>> k;
            std::vector<std::optional<std::int64_t>> v;
            std::vector<std::string> want;
            const char* names[] = {"", "a", "b", "NULL", "a"};
            for (std::size_t i = 0; i < c.probe_rows; ++i) {
                const auto key = static_cast<std::int64_t>((i + 1) % 5);
                k.emplace_back(key);
                v.emplace_back(static_cast<std::int64_t>(i));
                if (key == 0) continue;
                const std::string d = std::to_string(key) + "|" + names[key];
                const std::string f = std::to_string(key) + "|" + std::to_string(i);
                want.push_back(dim_left ? d + "|" + f : f + "|" + d);
            }
            const PlanExpr on = sc_bin(sc_col(0), Op::Eq, sc_col(2));
            auto j = dim_left ? join(JoinType::Inner, on, dims, jt_child({dim_batch()}), facts,
                                     jt_child({sc_batch(facts, {sc_int64s(k), sc_int64s(v)})}))
                              : join(JoinType::Inner, on, facts, jt_child({sc_batch(facts, {sc_int64s(k), sc_int64s(v)})}),
                                     dims, jt_child({dim_batch()}));
            j->set_build_left(dim_left);
            const std::vector<RecordBatch> out = drain(*j);
            ASSERT_EQ(j->dictionary_columns(), 1u);
            EXPECT_EQ(jt_sorted(jt_rows(out)), jt_sorted(want));
            const std::size_t name_column = dim_left ? 1 : 3;
            for (const RecordBatch& b : out) {
                EXPECT_EQ(b.columns()[name_column].form() == types::ColumnForm::Dictionary, c.coded);
            }
        }
    }
}

TEST_F(JoinExecTest, ARowGroupWhoseEveryRowMeetsOneBuildRowComesOutWholeInItsTask) {
    // Keys 1..4 on the build side, each once, with a text; one probe row group of 10,000 rows fed inside
    // the probe side's task. Every row meeting its build row gives one output batch of the row group's
    // size; one row meeting nothing (key 0) gives batches of at most 4,096 rows. Both answer every pair.
    const std::vector<ColumnDef> dims{sc_def("dk", DataType::Int64), sc_def("name", DataType::VarChar)};
    const std::vector<ColumnDef> facts{sc_def("fk", DataType::Int64), sc_def("fv", DataType::Int64)};
    const char* names[] = {"", "a", "b", "NULL", "a"};
    constexpr std::size_t kRows = 10000;
    for (const bool one_miss : {false, true}) {
        SCOPED_TRACE(one_miss ? "one probe row meets nothing" : "every probe row meets one build row");
        std::vector<std::optional<std::int64_t>> k;
        std::vector<std::optional<std::int64_t>> v;
        std::vector<std::string> want;
        for (std::size_t i = 0; i < kRows; ++i) {
            const auto key = one_miss && i == kRows / 2 ? std::int64_t{0} : static_cast<std::int64_t>((i % 4) + 1);
            k.emplace_back(key);
            v.emplace_back(static_cast<std::int64_t>(i));
            if (key != 0) want.push_back(std::to_string(key) + "|" + names[key] + "|" + std::to_string(key) + "|" + std::to_string(i));
        }
        std::vector<RecordBatch> probe;
        probe.push_back(sc_batch(facts, {sc_int64s(k), sc_int64s(v)}));
        bool fed = false;
        auto j = join(JoinType::Inner, sc_bin(sc_col(0), Op::Eq, sc_col(2)), dims,
                      jt_child({sc_batch(dims, {sc_int64s({1, 2, 3, 4}), scan::testing::sc_texts({"a", "b", std::nullopt, "a"})})}),
                      facts, std::make_unique<operators::testing::FeedingChild>(std::move(probe), 1, &fed));
        j->set_build_left(true);
        CollectingSink sink;
        ASSERT_TRUE(j->drain_row_groups(sink));
        ASSERT_TRUE(fed);
        EXPECT_TRUE(drain(*j).empty());
        EXPECT_EQ(j->probed_in_tasks(), 1u);
        if (one_miss) {
            for (const RecordBatch& b : sink.batches) EXPECT_LE(b.num_rows(), JoinExec::kMaxBatchRows);
        } else {
            ASSERT_EQ(sink.batches.size(), 1u);
            EXPECT_EQ(sink.batches[0].num_rows(), kRows);
        }
        EXPECT_EQ(jt_sorted(jt_rows(sink.batches)), jt_sorted(want));
    }
}

TEST_F(JoinExecTest, AGroupingAtOneThreadTakesAJoinsRowsInsideItsProbeTasksUnlessItsMapIsFiltered) {
    // sum(f.fv) GROUP BY d.dv over d JOIN f ON d.dk = f.fk at one thread. Four build keys take the probe
    // into the tasks; 5,000 keys a thousand apart get a probe filter, and the probe stays on the query's
    // thread beside the scan. Two of the three probe batches are fed through tasks when asked.
    struct Case {
        const char* what;
        std::int64_t keys;
        std::int64_t step;
        bool in_tasks;
    };
    const Case cases[] = {{"four keys", 4, 1, true}, {"a filtered map", 5000, 1000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::optional<std::int64_t>> dk;
        std::vector<std::optional<std::int64_t>> dv;
        for (std::int64_t i = 0; i < c.keys; ++i) {
            dk.emplace_back(i * c.step);
            dv.emplace_back(i % 3);
        }
        std::map<std::int64_t, std::int64_t> want;
        std::vector<RecordBatch> probe;
        for (std::int64_t b = 0; b < 3; ++b) {
            std::vector<std::optional<std::int64_t>> fk;
            std::vector<std::optional<std::int64_t>> fv;
            for (std::int64_t i = 0; i < 500; ++i) {
                const std::int64_t key = ((b * 500) + i) % (c.keys + 1);  // key c.keys meets nothing
                fk.emplace_back(key * c.step);
                fv.emplace_back(i);
                if (key < c.keys) want[key % 3] += i;
            }
            probe.push_back(jt_kv(kRight, fk, fv));
        }
        bool fed = false;
        auto j = join(JoinType::Inner, je_on_keys(), kLeft, jt_child({jt_kv(kLeft, dk, dv)}), kRight,
                      std::make_unique<operators::testing::FeedingChild>(std::move(probe), 2, &fed));
        j->set_build_left(true);
        const JoinExec& probed = *j;
        operators::aggregate::AggregateLimits limits;
        limits.max_parallel_row_groups = 1;
        std::vector<planner::AggregateExpr> calls;
        calls.push_back(planner::AggregateExpr{planner::AggFunc::Sum, planner::box_expr(sc_col(3)), false});
        std::vector<PlanExpr> groups;
        groups.push_back(sc_col(1));
        operators::aggregate::AggregateExec agg(std::move(groups), std::move(calls), jt_concat(kLeft, kRight),
                                                std::move(j), limits, storage::spill::SpillPlace{ctx_, root_});
        std::map<std::int64_t, std::int64_t> got;
        for (const RecordBatch& b : drain(agg)) {
            for (std::size_t r = 0; r < b.num_rows(); ++r) got[b.columns()[0].scalar(r).as_i64()] = b.columns()[1].scalar(r).as_i64();
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(fed, c.in_tasks);
        EXPECT_EQ(probed.probed_in_tasks() > 0, c.in_tasks);
        EXPECT_EQ(probed.probe_filtered(), !c.in_tasks);
    }
}

TEST_F(JoinExecTest, KeysOfDifferentTypesJoinWhereTheValuesAreEqual) {
    struct Case {
        const char* what;
        ColumnDef left;
        ColumnArray lk;
        ColumnDef right;
        ColumnArray rk;
        std::size_t pairs;
    };
    ColumnArray u64 = ColumnArray::new_empty(DataType::UInt64);
    u64.push_scalar(ScalarValue::uint64(5));
    ColumnArray i32 = ColumnArray::new_empty(DataType::Int32);
    i32.push_scalar(ScalarValue::int32(5));
    const Case cases[] = {
        {"UINT64 5 and INT64 5", sc_def("k", DataType::UInt64), u64, sc_def("k", DataType::Int64), sc_int64s({5}), 1},
        {"INT32 5 and INT64 5", sc_def("k", DataType::Int32), i32, sc_def("k", DataType::Int64), sc_int64s({5}), 1},
        {"INT64 5 and FLOAT64 5.0", sc_def("k", DataType::Int64), sc_int64s({5}), sc_def("k", DataType::Float64),
         sc_float64s({5.0}), 1},
        {"DECIMAL(10,2) 1.50 and DECIMAL(10,1) 1.5", sc_def("k", DataType::Decimal, 2), sc_decimals({150}),
         sc_def("k", DataType::Decimal, 1), sc_decimals({15}), 1},
        {"DECIMAL(10,2) 0.05 and INT64 5", sc_def("k", DataType::Decimal, 2), sc_decimals({5}),
         sc_def("k", DataType::Int64), sc_int64s({5}), 0},
    };
    for (const Case& c : cases) {
        for (const JoinType type : {JoinType::Inner, JoinType::Semi}) {
            SCOPED_TRACE(std::string(c.what) + " " + std::string(parser::variant_name(type)));
            auto j = join(type, sc_bin(sc_col(0), Op::Eq, sc_col(1)), {c.left}, jt_child({sc_batch({c.left}, {c.lk})}),
                          {c.right}, jt_child({sc_batch({c.right}, {c.rk})}));
            std::size_t rows = 0;
            for (const RecordBatch& b : drain(*j)) rows += b.num_rows();
            EXPECT_EQ(rows, c.pairs);
        }
    }
}

TEST_F(JoinExecTest, ResidualErrorsComeAtTheFirstCandidate) {
    PlanExpr aggregate = PlanExpr::Aggregate{parser::AggFunc::Count, parser::make_box<PlanExpr>(sc_col(0)), false};
    PlanExpr on = sc_and(je_on_keys(), sc_bin(aggregate, Op::Gt, sc_int(0)));
    auto none = join(JoinType::Inner, on, kLeft, jt_child({jt_kv(kLeft, {1}, {1})}), kRight,
                     jt_child({jt_kv(kRight, {2}, {2})}));
    EXPECT_TRUE(drain(*none).empty());
    auto some = join(JoinType::Inner, on, kLeft, jt_child({jt_kv(kLeft, {1}, {1})}), kRight,
                     jt_child({jt_kv(kRight, {1}, {2})}));
    try {
        (void)some->next_batch();
        ADD_FAILURE() << "no error";
    } catch (const DbError& e) {
        EXPECT_EQ(e.message(),
                  "unsupported expression in join residual condition; move it into WHERE or rewrite the join "
                  "condition");
    }
}

TEST_F(JoinExecTest, ConditionsWithoutKeyPairsCompareEveryPair) {
    auto j = join(JoinType::Left, sc_bin(sc_col(1), Op::Lt, sc_col(3)), kLeft,
                  jt_child({jt_kv(kLeft, {1, 2}, {5, 50})}), kRight, jt_child({jt_kv(kRight, {9, 9}, {10, 20})}));
    EXPECT_TRUE(j->left_keys().empty());
    EXPECT_EQ(jt_sorted(jt_rows(drain(*j))),
              jt_sorted({"1|5|9|10", "1|5|9|20", "2|50|NULL|NULL"}));
}

}  // namespace
}  // namespace korvel::sql::execution::testing
