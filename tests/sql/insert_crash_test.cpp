// INSERTs killed mid-flight: a child runs four writer threads over both INSERT roads (the fast text path
// and the parsed one) and reports every acknowledged id over a pipe; it is killed at a random moment or at
// a step of the write. Reopened, the table holds every acknowledged id once, no id twice, and refuses an
// acknowledged id again as a duplicate.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "crash_test_util.h"
#include "sql/execution/dml_insert/insert_batch.h"

namespace korvel::sql::execution::engine::testing {
namespace {

constexpr int kWriters = 4;
constexpr int kPerWriter = 400;

void insert_writer(Engine& e, int w, std::int64_t base, const EngineChild& child) {
    Session s{.user = "root", .database = "main"};
    for (int i = 0; i < kPerWriter; ++i) {
        const std::int64_t id = base + std::int64_t{w} * kPerWriter + i + 1;
        // Odd ids take the parsed road (a closing ';' keeps the fast path off).
        const std::string sql = fmt::format("INSERT INTO t VALUES ({}, 'w{}'){}", id, w, id % 2 == 1 ? ";" : "");
        try {
            e.execute(s, sql);
        } catch (const DbError&) {
            continue;
        }
        child.report(id);
    }
}

KORVEL_ENGINE_CHILD(insert_writers) { run_writer_threads(child, kWriters, &insert_writer); }

class InsertCrashTest : public KeyedTableCrashTest {
  protected:
    // The child's writers, killed as `plan` says. Returns the ids the child acknowledged before it died.
    std::vector<std::int64_t> crash_run(const korvel::test::ChildArgs& plan) {
        const std::int64_t base = next_base_;
        next_base_ += kWriters * kPerWriter;
        return run_writers("insert_writers", plan, base);
    }

    void expect_each_acknowledged_once(const std::vector<std::int64_t>& acked) {
        const std::map<std::int64_t, int> stored = stored_ids_once();
        for (std::int64_t id : acked) EXPECT_EQ(stored.count(id), 1u) << "acknowledged id " << id << " is lost";
        if (!acked.empty()) {
            EXPECT_EQ(error_of(fmt::format("INSERT INTO t VALUES ({}, 'again')", acked.front())),
                      "SQL error: duplicate primary key for table 't'");
        }
    }

    std::int64_t next_base_ = 0;
};

TEST_F(InsertCrashTest, EachAcknowledgedIdSurvivesOnceWhereverTheWriteDies) {
    for (const std::string& step : {std::string(dml_insert::write::kCrashAfterWrite),
                                    std::string(dml_insert::write::kCrashAfterIndexPublish),
                                    std::string(dml_insert::write::kCrashAfterDurableWait)}) {
        SCOPED_TRACE(step);
        std::vector<std::int64_t> acked;
        ASSERT_NO_FATAL_FAILURE(acked = crash_run(kill_at_args(step, 150)));
        // Killed mid-run, after most of the statements that reached the step had been answered (a writer
        // past the step may still answer while the kill lands).
        EXPECT_GT(acked.size(), 100u);
        EXPECT_LT(acked.size(), 150u + kWriters);
        ASSERT_NO_FATAL_FAILURE(expect_each_acknowledged_once(acked));
        engine_->shutdown();
        engine_.reset();
    }
}

TEST_F(InsertCrashTest, EachAcknowledgedIdSurvivesOnceAfterAKillAtRandom) {
    std::mt19937 rng(static_cast<unsigned>(::getpid()));
    for (int round = 0; round < 3; ++round) {
        const auto delay = std::chrono::milliseconds(5 + rng() % 60);
        SCOPED_TRACE(delay.count());
        std::vector<std::int64_t> acked;
        ASSERT_NO_FATAL_FAILURE(acked = crash_run(kill_after_args(static_cast<int>(delay.count()))));
        ASSERT_NO_FATAL_FAILURE(expect_each_acknowledged_once(acked));
        engine_->shutdown();
        engine_.reset();
    }
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
