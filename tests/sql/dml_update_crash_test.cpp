// A child process killed while it runs numbered UPDATEs over rows in segments and memtables: after the
// reopen every row is there once, holding the value of the last acknowledged statement that touched it or
// of the one in flight.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "dml_test_util.h"
#include "sql/execution/dml_update/execute_update.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::sql::execution::engine::testing {
namespace {

namespace dml_update = execution::dml_update;

constexpr std::int64_t kClasses = 10;      // statement i sets v = i + 1 on the rows with k = i % 10
constexpr std::int64_t kStatements = 200;  // the child kills itself after these at the latest

// args: the kill plan. Statement i sets the class i % 10; each acknowledged one is reported.
KORVEL_ENGINE_CHILD(updates_reported) {
    if (!arm_kill(child.engine, child.faults, child.args)) ::_exit(6);
    Session s{.user = "root", .database = "main"};
    for (std::int64_t i = 0; i < kStatements; ++i) {
        child.engine.execute(s, "UPDATE t SET v = " + std::to_string(i + 1) + " WHERE k = " + std::to_string(i % kClasses));
        child.report(i);
    }
    ::raise(SIGKILL);
}

class DmlUpdateCrash : public DmlEngineTest {
  protected:
    void SetUp() override {
        DmlEngineTest::SetUp();
        run("CREATE TABLE t (id INT64 PRIMARY KEY, k INT64, v INT64)");
        for (std::int64_t s = 0; s < 4; ++s) {
            std::string sql = "INSERT INTO t VALUES ";
            for (std::int64_t id = s * 100; id < s * 100 + 100; ++id) {
                sql += (id == s * 100 ? "(" : ", (") + std::to_string(id) + ", " + std::to_string(id % kClasses) + ", 0)";
            }
            run(sql);
            if (s == 3) break;  // the last hundred stay buffered
            engine_->flush_table_buffers("main", "t");
            engine_->segment_manager()->seal_for_close_of_day("main", "t");
        }
        engine_->shutdown();
        engine_.reset();
    }


    // id -> (k, v), read through a fresh engine.
    std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> rows() {
        std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> out;
        const QueryResult r = run("SELECT id, k, v FROM t");
        for (const types::RecordBatch& b : std::get<QueryResult::Rows>(r.value).batches) {
            for (std::size_t row = 0; row < b.num_rows(); ++row) {
                const std::int64_t id = b.columns()[0].scalar(row).as_i64();
                EXPECT_FALSE(out.contains(id)) << "id " << id << " twice";
                out[id] = {b.columns()[1].scalar(row).as_i64(), b.columns()[2].scalar(row).as_i64()};
            }
        }
        return out;
    }

    // The statements acknowledged before the child died.
    // `plan`: the kill the child arms (`kill_at_args`, `kill_after_args`).
    std::size_t crash_and_check(const korvel::test::ChildArgs& plan) {
        open_small();
        const auto before = rows();
        engine_->shutdown();
        engine_.reset();
        const std::vector<std::int64_t> acknowledged = run_reporting_child("updates_reported", plan);
        for (std::size_t i = 0; i < acknowledged.size(); ++i) EXPECT_EQ(acknowledged[i], static_cast<std::int64_t>(i));
        const std::int64_t in_flight = static_cast<std::int64_t>(acknowledged.size());
        // Per class: the value its last acknowledged statement stored, if any.
        std::vector<std::optional<std::int64_t>> settled(kClasses);
        for (const std::int64_t i : acknowledged) settled[i % kClasses] = i + 1;

        open_small();
        const auto after = rows();
        EXPECT_EQ(after.size(), 400u);
        for (const auto& [id, kv] : after) {
            const auto [k, v] = kv;
            const std::int64_t expected = settled[k].value_or(before.at(id).second);
            const bool flight = in_flight < kStatements && in_flight % kClasses == k && v == in_flight + 1;
            EXPECT_TRUE(v == expected || flight) << "id " << id << " holds " << v << ", expected " << expected;
        }
        // Every key still refuses a second row.
        EXPECT_NE(error_of("INSERT INTO t VALUES (5, 0, 0)"), "ok");
        EXPECT_NE(error_of("INSERT INTO t VALUES (305, 0, 0)"), "ok");
        return acknowledged.size();
    }
};

// Statements 0 to 9 each rewrite segment rows once and memtable rows once: dying at the n-th step leaves
// n - 1 acknowledged.
void expect_acknowledged(std::size_t acknowledged, int nth) { EXPECT_EQ(acknowledged, static_cast<std::size_t>(nth - 1)); }

TEST_F(DmlUpdateCrash, AfterTheNewVersions) {
    std::size_t n = 0;
    ASSERT_NO_FATAL_FAILURE(n = crash_and_check(kill_at_args(dml_update::kCrashAfterNewVersions, 3)));
    expect_acknowledged(n, 3);
}

TEST_F(DmlUpdateCrash, AfterTheSegmentDeletes) {
    std::size_t n = 0;
    ASSERT_NO_FATAL_FAILURE(n = crash_and_check(kill_at_args(dml_update::kCrashAfterSegmentDeletes, 4)));
    expect_acknowledged(n, 4);
}

TEST_F(DmlUpdateCrash, AfterTheCommit) {
    std::size_t n = 0;
    ASSERT_NO_FATAL_FAILURE(n = crash_and_check(kill_at_args(dml_update::kCrashAfterCommit, 2)));
    expect_acknowledged(n, 2);
}

TEST_F(DmlUpdateCrash, AfterTheMemtableSidecars) {
    std::size_t n = 0;
    ASSERT_NO_FATAL_FAILURE(n = crash_and_check(kill_at_args(dml_update::kCrashAfterMemtableSidecars, 5)));
    expect_acknowledged(n, 5);
}

// A kill while statement 5, which rewrites the row of key 5, is past its footers (committed, or with its
// old keys withdrawn) but has not published the new locations: key 5 still refuses a second row after the
// reopen.
TEST_F(DmlUpdateCrash, BeforeTheNewLocationsArePublished) {
    for (const std::string_view step : {dml_update::kCrashAfterCommit, dml_update::kCrashAfterKeyWithdrawal}) {
        SCOPED_TRACE(step);
        std::size_t n = 0;
        ASSERT_NO_FATAL_FAILURE(n = crash_and_check(kill_at_args(step, 6)));
        expect_acknowledged(n, 6);
        engine_->shutdown();
        engine_.reset();
        if (HasFailure()) break;
    }
}

// A kill between the footers of one statement's segments, at the first, second and third of them: the
// footers already rewritten go back at the reopen, and every key still refuses a second row.
TEST_F(DmlUpdateCrash, BetweenTheSegmentsOfOneStatement) {
    for (const int nth : {1, 2, 3, 5, 6, 13}) {
        SCOPED_TRACE(nth);
        ASSERT_NO_FATAL_FAILURE(crash_and_check(kill_at_args("segment_deletes.sealed_after_sidecar_remove", nth)));
        engine_->shutdown();
        engine_.reset();
        if (HasFailure()) break;
    }
}

TEST_F(DmlUpdateCrash, AtARandomMoment) {
    std::mt19937 rng(std::random_device{}());
    for (int round = 0; round < 3; ++round) {
        const int ms = std::uniform_int_distribution<int>(5, 300)(rng);
        SCOPED_TRACE(ms);
        ASSERT_NO_FATAL_FAILURE(crash_and_check(kill_after_args(ms)));
        engine_->shutdown();
        engine_.reset();
        // A key check that let the probe's row in leaves that row behind: the next rounds would report it
        // as a duplicate id rather than a fault of their own.
        if (HasFailure()) break;
    }
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
