// Key constraints of insert batches: NOT NULL of primary keys, repeats within a batch, stored keys through
// the index or the full-table scan, the auto-increment catch-up, and the constraint insert lock.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/config/engine_settings.h"
#include "common/query_cancel.h"
#include "sql/engine_bulk_test_util.h"
#include "sql/execution/dml_insert/constraint_lock.h"
#include "sql/execution/dml_insert/constraints.h"
#include "storage/catalog/auto_increment.h"
#include "storage/index/index_manager.h"
#include "support/bounded_wait.h"
#include "support/child_process.h"

namespace korvel::sql::execution::engine::testing {
namespace {

namespace constraints = dml_insert::constraints;
using types::ColumnArray;
using types::ColumnDef;
using types::ScalarValue;

// A batch of the given columns, row by row.
types::RecordBatch batch_of(const std::vector<ColumnDef>& defs, const std::vector<std::vector<ScalarValue>>& rows) {
    // The columns take their types from `defs`, not from the values, so a column holding only
    // NULLs still has its declared type.
    std::vector<ColumnArray> columns;
    for (const ColumnDef& d : defs) columns.push_back(ColumnArray::new_empty(d.data_type));
    for (const auto& row : rows) {
        // Every row needs a value for each definition: the loop counts over `defs` and reads
        // `row[c]` unchecked, so a shorter row would read past its end.
        for (std::size_t c = 0; c < defs.size(); ++c) columns[c].push_scalar(row[c]);
    }
    return types::RecordBatch::try_new(types::Schema{defs}, std::move(columns));
}

// The checks are also handed key positions explicitly, so a table built from these columns must
// have its flags and its position list agree.
ColumnDef key_column(std::string name, DataType t) {
    ColumnDef c = ColumnDef::make(std::move(name), t);
    c.primary_key = true;
    return c;
}

// Gives "ok" or the bare text of a DbError. Any other exception passes through and fails the test,
// so an internal fault cannot be mistaken for a refused key.
std::string error_text(const std::function<void()>& body) {
    try {
        body();
        return "ok";
    } catch (const DbError& e) {
        return e.message();
    }
}

// `u` is outside the key on purpose: the cases vary or repeat it to show that only `id` and `name`
// decide.
const std::vector<ColumnDef> kPairKey = {key_column("id", DataType::Int64), key_column("name", DataType::VarChar),
                                         ColumnDef::make("u", DataType::Int64)};
// Indexes into `kPairKey`, to be kept in step with its flagged columns and in their order, since
// the error text prints the key as (1, a).
const std::vector<std::size_t> kPairPositions = {0, 1};

ScalarValue i64(std::optional<std::int64_t> v) { return ScalarValue::int64(v); }
ScalarValue text(std::optional<std::string> v) { return ScalarValue::varchar(std::move(v)); }

// Works on the batch alone, without an engine, so no stored row can influence the result.
TEST(InsertConstraints, PrimaryKeysAreTestedWithinTheBatch) {
    struct Case {
        const char* name;
        std::vector<std::vector<ScalarValue>> rows;
        const char* error;
    };
    // In the repeated pair, rows 0 and 2 are both (1, a) although `u` is 1 and 3, while row 1
    // shares only the name. In the distinct pairs `u` is 1 throughout and each key column repeats
    // by itself, yet no pair does. Where a NULL precedes a repeat, the NULL is the error reported.
    const Case cases[] = {
        {"repeated pair", {{i64(1), text("a"), i64(1)}, {i64(2), text("a"), i64(2)}, {i64(1), text("a"), i64(3)}},
         "duplicate primary key for table 't': (1, a)"},
        {"NULL in the second column", {{i64(1), text("a"), i64(1)}, {i64(2), text(std::nullopt), i64(2)}},
         "primary key column 'name' cannot be NULL"},
        {"NULL before a later repeat", {{i64(1), text("a"), i64(1)}, {i64(std::nullopt), text("b"), i64(1)},
                                        {i64(1), text("a"), i64(1)}},
         "primary key column 'id' cannot be NULL"},
        {"distinct pairs", {{i64(1), text("a"), i64(1)}, {i64(1), text("b"), i64(1)}, {i64(2), text("a"), i64(1)}},
         "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const types::RecordBatch batch = batch_of(kPairKey, c.rows);
        EXPECT_EQ(error_text([&] { constraints::check_primary_key_in_batch("t", batch, kPairKey, kPairPositions); }),
                  c.error);
    }
}

// Positions count in the table's columns, not in the batch's: position 1 is `region`, for which
// this batch has no column at all. Such a key column has to be refused like an explicit NULL
// instead of being read out of range.
TEST(InsertConstraints, AKeyColumnMissingFromTheBatchIsNull) {
    const std::vector<ColumnDef> only_id = {key_column("id", DataType::Int64)};
    const types::RecordBatch batch = batch_of(only_id, {{i64(1)}});
    std::vector<ColumnDef> table = only_id;
    table.push_back(key_column("region", DataType::VarChar));
    const std::vector<std::size_t> positions = {0, 1};
    EXPECT_EQ(error_text([&] { constraints::check_primary_key_in_batch("t", batch, table, positions); }),
              "primary key column 'region' cannot be NULL");
    // The check of values alone has to give the same answer as the one that also looks for
    // repeats.
    EXPECT_EQ(error_text([&] { constraints::validate_primary_key_values(batch, table, positions); }),
              "primary key column 'region' cannot be NULL");
    // A row whose key is incomplete yields no key tuple, so callers must test the result before
    // they use it.
    EXPECT_FALSE(constraints::row_key_values(batch, 0, positions, table));
}

// A key with a NULL in it equals no other key, and each index compares only the values of its own
// columns.
TEST(InsertConstraints, UniqueKeysSkipNullsAndTellTypesApart) {
    const std::vector<ColumnDef> defs = {ColumnDef::make("a", DataType::Int64), ColumnDef::make("b", DataType::Int32),
                                         ColumnDef::make("c", DataType::Int64)};
    const std::vector<constraints::ResolvedUniqueIndex> indexes = {{"ua", {0}}, {"ub", {1}}, {"uc", {2}}};
    // NULLs repeat freely; 7 as INT64 and as INT32 live in different indexes; `uc` repeats 3.
    const types::RecordBatch batch =
        batch_of(defs, {{i64(std::nullopt), ScalarValue::int32(7), i64(3)},
                        {i64(std::nullopt), ScalarValue::int32(std::nullopt), i64(7)},
                        {i64(7), ScalarValue::int32(std::nullopt), i64(3)}});
    // The keys per index are NULL, NULL, 7 for `ua`, then 7, NULL, NULL for `ub`, and 3, 7, 3 for
    // `uc`. Only the last holds a value twice.
    EXPECT_EQ(error_text([&] { constraints::check_unique_keys_in_batch("t", batch, defs, indexes); }),
              "duplicate unique key 'uc' for table 't': (3)");
    // The same batch passes once `uc` is left out, so neither the NULLs nor the 7 shared between
    // columns was counted as a repeat.
    EXPECT_EQ(error_text([&] { constraints::check_unique_keys_in_batch("t", batch, defs, {{indexes[0], indexes[1]}}); }),
              "ok");
    // Rows with a NULL key are left out: the three rows of column `a` give the single key 7.
    EXPECT_EQ(constraints::collect_batch_keys(batch, defs, std::vector<std::size_t>{0}),
              (std::vector<constraints::KeyTuple>{{i64(7)}}));
    // Unlike an error on the first repeat, this gives an entry for each of the keys 3, 7, 3,
    // repeats included.
    const auto entries = constraints::batch_key_duplicates(defs, batch, std::vector<std::size_t>{2});
    ASSERT_EQ(entries.size(), 3u);
    // The entries keep row order. Sorted by key, the third would be 7 from position 1 instead of 3
    // from position 2.
    EXPECT_EQ(entries[2].position, 2u);
    EXPECT_EQ(entries[2].key, constraints::KeyTuple{i64(3)});
}

// An index may still name a column as it was called before a rename. Here "V" has to reach `w`
// through its former name "v", which also shows that letter case does not matter.
TEST(InsertConstraints, UniqueIndexColumnsResolveByFormerNames) {
    storage::catalog::schema::TableMeta meta;
    meta.unique_indexes = {{"uv", {"V"}}, {"uw", {"zz"}}};
    std::vector<ColumnDef> defs = {ColumnDef::make("id", DataType::Int64), ColumnDef::make("w", DataType::Int64)};
    defs[1].previous_names = {"v"};
    // One index that cannot be resolved fails the whole call, although `uv` before it would
    // resolve.
    EXPECT_EQ(error_text([&] { constraints::resolve_unique_columns(meta, defs); }),
              "unique index column 'zz' not found");
    // With the unknown column gone, `uv` resolves to position 1, the place of `w` in the current
    // definitions.
    meta.unique_indexes.pop_back();
    EXPECT_EQ(constraints::resolve_unique_columns(meta, defs),
              (std::vector<constraints::ResolvedUniqueIndex>{{"uv", {1}}}));
}

TEST(InsertConstraints, TheStripeIsAFixedHashOfBothNames) {
    // The positions are derived from the primary key flags, so `u` at position 2 is absent.
    EXPECT_EQ(constraints::primary_key_positions(kPairKey), kPairPositions);
    EXPECT_EQ(dml_insert::constraint_lock_stripe("main", "t"), dml_insert::constraint_lock_stripe("main", "t"));
    // The separators keep ("ab", "c") and ("a", "bc") apart.
    std::size_t differing = 0;
    for (int i = 0; i < 32; ++i) {
        const std::string n = std::to_string(i);
        differing += dml_insert::constraint_lock_stripe("ab" + n, "c") != dml_insert::constraint_lock_stripe("a", "bc" + n);
        // A stripe number has to stay below the stripe count for whatever name is hashed.
        EXPECT_LT(dml_insert::constraint_lock_stripe("db", "t" + n), dml_insert::kConstraintLockStripes);
    }
    // Different tables may share a stripe, which costs only waiting, so the test asks for more
    // than 24 of the 32 pairs to differ and not for all of them.
    EXPECT_GT(differing, 24u);
}

TEST(InsertConstraints, ACancelledWaiterLeavesWithinAPollAndTheHolderKeepsTheStripe) {
    // Taken on the main thread and kept through every attempt, so each waiter below finds the
    // stripe occupied and can leave only by being cancelled.
    dml_insert::ConstraintInsertGuard held = dml_insert::constraint_insert_lock("waitdb", "t");
    // The bound is one 10 ms poll plus a wake-up; a loaded machine may miss a wake-up, so the best of three
    // attempts counts.
    std::chrono::steady_clock::duration best = std::chrono::hours(1);
    // `best` starts at an hour, so the first attempt is sure to run. Later ones run only while
    // none has come in under 20 ms.
    for (int attempt = 0; attempt < 3 && best >= std::chrono::milliseconds(20); ++attempt) {
        auto token = common::query_cancel::CancelToken::create(0);
        std::atomic<bool> waiting{false};
        std::string error;
        std::chrono::steady_clock::time_point left_at;
        std::thread waiter([&] {
            // The lock call takes no token, so it can learn of the cancellation only through the
            // thread's current one. That is why the scope is opened inside the waiter thread.
            common::query_cancel::ScopedCurrent current(token);
            waiting = true;
            error = error_text([&] { dml_insert::constraint_insert_lock("waitdb", "t"); });
            // `error` and `left_at` are plain variables: the main thread reads them only after
            // join(). `waiting` is read while the thread runs and therefore is atomic.
            left_at = std::chrono::steady_clock::now();
        });
        (void)korvel::test::wait_until([&] { return static_cast<bool>(waiting); }, "`waiting` to be set");
        // `waiting` is set just before the lock is asked for, so the flag alone does not show that
        // the thread is blocked. The pause gives it time to enter the wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        const auto cancelled_at = std::chrono::steady_clock::now();
        token->cancel("query 1 was killed by user 'root'");
        // Joining while `held` is still in force proves the cancellation works: a waiter that
        // ignored it would stay blocked, since this same thread holds the stripe.
        waiter.join();
        EXPECT_EQ(error, "query 1 was killed by user 'root'");
        best = std::min(best, left_at - cancelled_at);
    }
    EXPECT_LT(best, std::chrono::milliseconds(20));
    // Once the holder lets go, the stripe must be free at once, so the cancelled waiters have left
    // no claim on it.
    held.release();
    EXPECT_TRUE(dml_insert::constraint_insert_lock("waitdb", "t").held());
}

// Poisoning lasts for the process, so a child does it.
KORVEL_TEST_CHILD(constraint_stripe_poisoned) {
    // Each step that goes wrong sets its own exit code, and 0 means all went as expected. A later
    // failure overwrites an earlier code.
    int code = 0;
    try {
        // The fault has to reach the caller as well as poison the stripe, hence code 1 if nothing
        // is thrown.
        dml_insert::with_constraint_insert_lock("poisondb", "t", [] { throw InternalFault("broken invariant"); });
        code = 1;
    } catch (const InternalFault&) {
    }
    // A DbError leaves the stripe usable.
    try {
        // This needs a name on another stripe than "poisondb", or the lock taken next would meet
        // the poison from above. The hash is fixed, so a pair of names that differs once keeps
        // differing.
        dml_insert::with_constraint_insert_lock("otherdb", "t", [] { throw DbError::sql("no"); });
    } catch (const DbError&) {
    }
    if (!dml_insert::constraint_insert_lock("otherdb", "t").held()) code = 2;
    try {
        // Asking for a poisoned stripe throws a DbError of kind Internal and hands out no guard.
        // The InternalFault itself is not thrown again.
        dml_insert::constraint_insert_lock("poisondb", "t");
        code = 3;
    } catch (const DbError& e) {
        if (e.kind() != ErrorKind::Internal || e.message() != "constraint insert lock poisoned") code = 4;
    }
    return code;
}

TEST(InsertConstraints, AnInternalFaultPoisonsTheStripe) {
    const pid_t child = korvel::test::spawn_child("constraint_stripe_poisoned");
    ASSERT_GE(child, 0);
    int status = 0;
    ASSERT_EQ(korvel::test::bounded_waitpid(child, &status), child);
    // The exit code is meaningful only after a normal exit, so a child ended by a signal has to be
    // ruled out first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

class ConstraintEngineTest : public BulkEngineTest {};

// The two roads word the same conflict differently, and the test uses this to tell which one ran:
// the index names only the table, the scan also names the index and the key.
TEST_F(ConstraintEngineTest, StoredPrimaryKeysAreFoundThroughTheIndex) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE t (id INT64 PRIMARY KEY, v INT64)"), "ok");
    ASSERT_EQ(bulk(rows_of("t", {1, 2})), "2");
    const std::vector<ColumnDef> defs = table_meta("main", "t")->columns;
    const std::vector<std::size_t> pk = {0};
    // The checks only read. Their batches are never inserted, so the table holds ids 1 and 2
    // throughout.
    const auto check = [&](std::int64_t id) {
        return error_text([&] {
            constraints::check_primary_key(*engine_, "main", "t", batch_of(defs, {{i64(id), i64(0)}}), defs, pk);
        });
    };
    EXPECT_EQ(check(2), "duplicate primary key for table 't'");
    EXPECT_EQ(check(3), "ok");
    // Without a usable index the stored keys are scanned; the next check has a snapshot again.
    engine_->index_manager()->invalidate_primary_location("main", "t");
    EXPECT_EQ(check(1), "duplicate unique key '__korvel_primary_location' for table 't': (1)");
    EXPECT_EQ(check(4), "ok");
    // The state that was invalidated is back after the two checks, without any insert in between.
    EXPECT_TRUE(engine_->index_manager()->load_state("main", "t", storage::index::index_manager::kPrimaryLocationIndex));
    // The shorter message shows that the index answers again.
    EXPECT_EQ(check(2), "duplicate primary key for table 't'");
}

// Follows one index through loss and recovery: its files are removed, a check scans the rows and
// leaves a new snapshot behind, and the next check must not scan.
TEST_F(ConstraintEngineTest, AUniqueIndexWithoutSnapshotIsScannedAndTheNextCheckProbesTheNewOne) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE w (id INT64, v INT64, UNIQUE KEY uv (v))"), "ok");
    ASSERT_EQ(bulk(rows_of("w", {1, 2})), "2");  // v is 10, 20
    const std::vector<ColumnDef> defs = table_meta("main", "w")->columns;
    const std::vector<std::size_t> uv = {1};
    // Only `v` matters here. The id 9 is a filler that `uv` does not cover.
    const auto check = [&](std::optional<std::int64_t> v) {
        const types::RecordBatch batch = batch_of(defs, {{i64(9), i64(v)}});
        return error_text([&] { constraints::check_unique_key(*engine_, "main", "w", defs, uv, "uv", &batch); });
    };
    // Removes the index files but not the rows, so 10 and 20 can still be found by reading the
    // table.
    engine_->index_manager()->remove_index_files("main", "w", "uv");
    // Were a state still loadable, the checks below could pass through the index and the scan
    // would go untested.
    ASSERT_FALSE(engine_->index_manager()->load_state("main", "w", "uv"));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(check(20), "duplicate unique key 'uv' for table 'w': (20)");
    EXPECT_EQ(check(30), "ok");
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The answers are the same on both roads, so the log is what proves that the scan ran.
    EXPECT_NE(log.find("unique index snapshot rebuild from full-table scan"), std::string::npos) << log;
    EXPECT_NE(log.find("reason=unique key validation fallback"), std::string::npos) << log;
    // The scan leaves a snapshot behind, the precondition for the quiet checks that follow.
    ASSERT_TRUE(engine_->index_manager()->load_state("main", "w", "uv"));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(check(10), "duplicate unique key 'uv' for table 'w': (10)");
    // A NULL is no key for a unique index, so it passes whatever is stored.
    EXPECT_EQ(check(std::nullopt), "ok");
    // Nothing about a scan may be logged now, so both answers came without one.
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("full-table scan"), std::string::npos);
    // Without a batch the check only makes sure of a snapshot.
    EXPECT_EQ(error_text([&] { constraints::check_unique_key(*engine_, "main", "w", defs, uv, "uv", nullptr); }),
              "ok");
}

// A query memory limit of 0 is no limit: the scan's build must not be refused its first entry. The limits
// are installed once per process, so the test runs in a child of its own, the first to install them.
TEST_F(ConstraintEngineTest, TheValidationScanRunsWithoutAMemoryLimit) {
    // In this style the child starts the test binary anew and does not fork the running process,
    // in which the limits may already be installed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The body runs in the child, and the parent sees only its exit code, the empty pattern
    // accepting whatever is on stderr. std::_Exit runs no destructors, which is why the body calls
    // TearDown() itself first.
    EXPECT_EXIT(
        {
            common::config::ExecutionLimits unlimited = common::config::buffer_settings();
            unlimited.query_memory_limit_mb = 0;
            common::config::install_buffer_settings(unlimited);
            int failed = 0;
            const auto expect = [&](bool ok, const char* what) {
                // A failed gtest expectation in the child would not reach the parent, so failures
                // are printed and kept in `failed`, the exit code.
                if (ok) return;
                std::fprintf(stderr, "%s\n", what);
                failed = 1;
            };
            open();
            expect(engine_->context()->settings().limits.query_memory_limit_mb == 0, "the limit of 0 is not in force");
            expect(error_of("CREATE TABLE w (id INT64, v INT64, UNIQUE KEY uv (v))") == "ok", "create table");
            expect(bulk(rows_of("w", {1, 2, 3})) == "3", "bulk load");
            engine_->index_manager()->remove_index_files("main", "w", "uv");
            const std::vector<ColumnDef> defs = table_meta("main", "w")->columns;
            const types::RecordBatch batch = batch_of(defs, {{i64(9), i64(90)}});
            expect(error_text([&] {
                       // Position 1 is `v`. The value 90 is not among the stored 10, 20 and 30, so
                       // "ok" is right only if the scan really runs to its end.
                       constraints::check_unique_key(*engine_, "main", "w", defs, std::vector<std::size_t>{1}, "uv",
                                                     &batch);
                   }) == "ok",
                   "the validation scan");
            expect(static_cast<bool>(engine_->index_manager()->load_state("main", "w", "uv")), "no index state");
            TearDown();
            std::_Exit(failed);
        },
        ::testing::ExitedWithCode(0), "");
}

// The counter holds the next value to hand out. It has to end above each explicit positive value
// and must never go back.
TEST_F(ConstraintEngineTest, ExplicitValuesRaiseTheAutoIncrementCounter) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE t (id INT64 AUTO_INCREMENT, v INT64)"), "ok");
    const std::vector<ColumnDef> defs = table_meta("main", "t")->columns;
    const std::vector<std::size_t> autos = {0};
    const auto counter = engine_->auto_increment()->get("main", "t");
    // `generated` lists the column positions whose values the engine made up itself. They are
    // passed over even when they are in `autos`.
    const auto observe = [&](std::vector<std::vector<ScalarValue>> rows, std::vector<std::size_t> generated = {}) {
        constraints::observe_explicit_auto_increment(*engine_, "main", "t", batch_of(defs, rows), autos, generated);
        return counter->current();
    };
    // The largest value of the batch counts: 5 and 9 leave the counter at 10.
    EXPECT_EQ(observe({{i64(5), i64(0)}, {i64(9), i64(0)}}), 10u);
    // Negative and NULL values do not move the counter.
    EXPECT_EQ(observe({{i64(-3), i64(0)}, {i64(std::nullopt), i64(0)}}), 10u);
    EXPECT_EQ(observe({{i64(50), i64(0)}}, {0}), 10u);  // generated values came from the counter
    counter->reset(20);
    // 12 would ask for 13, but the counter already stands at 20 and is not lowered.
    EXPECT_EQ(observe({{i64(12), i64(0)}}), 20u);
    engine_->auto_increment()->remove("main", "t");
    try {
        // The value 1 counts, so the counter has to be looked up, and it has just been removed.
        observe({{i64(1), i64(0)}});
        ADD_FAILURE() << "no error";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Internal);
        EXPECT_EQ(e.message(), "no auto_increment counter for table main.t");
    }
    // Nothing counted, nothing asked.
    EXPECT_NO_THROW(observe({{i64(-1), i64(0)}}));
}

// Checking for a key and writing it must be one step between writers. Otherwise both could find
// the key absent and both store it.
TEST_F(ConstraintEngineTest, OfTwoWritersOfOneNewKeyOneFails) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE t (id INT64 PRIMARY KEY, v INT64)"), "ok");
    for (std::int64_t round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        std::string results[2];
        // A barrier: each thread spins until both have arrived, so the two inserts start as close
        // together as possible.
        std::atomic<int> ready{0};
        std::thread writers[2];
        for (int i = 0; i < 2; ++i) {
            writers[i] = std::thread([&, i] {
                ready.fetch_add(1);
                while (ready.load() < 2) std::this_thread::yield();
                // Each thread writes only its own slot, which is read after the joins. The key is
                // new in every round, 100 to 104, so each round is a fresh race.
                results[i] = bulk(rows_of("t", {100 + round}));
            });
        }
        for (std::thread& w : writers) w.join();
        // Either thread may win, so the results are compared without regard to order.
        std::multiset<std::string> got(std::begin(results), std::end(results));
        EXPECT_EQ(got, (std::multiset<std::string>{"1", "duplicate primary key for table 't'"}));
    }
    // One row for each of the five rounds: the loser has stored nothing.
    EXPECT_EQ(stored_ids("t").size(), 5u);
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
