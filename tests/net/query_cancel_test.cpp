// Long statements over the wire stop soon after KILL QUERY or after their client goes away, whichever road
// holds them: an IN subquery (its inner query, the outer rows tested against its values, or the planning
// and running of a statement that carries an answer of a million values), a hash aggregate and a sort,
// each fed by a cross join that would run for hours.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/query_memory.h"
#include "net/server_test_util.h"
#include "sql/execution/query/select_exec/subqueries.h"
#include "sql/execution/query_registry/query_registry.h"
#include "storage/segment/context.h"
#include "support/bounded_wait.h"

namespace korvel::net::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds for a machine shared with other builds: a stop is expected within one second, and fails the test
// only when it takes several. Getting a statement going is not what is tested, so that bound grows under the
// sanitizers, where building the million-value answer alone takes longer than 20 s.
constexpr auto kStopBound = std::chrono::seconds(5);
constexpr auto kStartBound = korvel::test::sanitizer_sized(std::chrono::seconds(20), std::chrono::seconds(300));

class QueryCancelTest : public ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        run("CREATE TABLE t (id INT64, k INT64)");
        for (int from = 0; from < 2000; from += 500) {
            std::string sql = "INSERT INTO t VALUES ";
            for (int id = from; id < from + 500; ++id) {
                if (id > from) sql += ", ";
                sql += "(" + std::to_string(id) + ", " + std::to_string(id % 97) + ")";
            }
            run(sql);
        }
        start();
    }

    // The running query's id once the registry lists `sql`; 0 when it does not within the bound.
    std::uint64_t wait_listed(const std::string& sql) {
        const auto& registry = engine_->query_registry();
        for (const Clock::time_point deadline = Clock::now() + kStartBound; Clock::now() < deadline;) {
            for (const auto& q : registry->list()) {
                if (q.info == sql) return q.id;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }
    // Whether the query memory pool holds at least `bytes` within the bound: the statement has got that far.
    bool wait_held(std::uint64_t bytes) {
        const common::QueryMemoryPool& pool = engine_->context()->query_memory();
        for (const Clock::time_point deadline = Clock::now() + kStartBound; Clock::now() < deadline;) {
            if (pool.used_bytes() >= bytes) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Whether the registry stops listing `id` within the bound.
    bool wait_unlisted(std::uint64_t id) {
        const auto& registry = engine_->query_registry();
        for (const Clock::time_point deadline = Clock::now() + kStopBound; Clock::now() < deadline;) {
            bool listed = false;
            for (const auto& q : registry->list()) listed = listed || q.id == id;
            if (!listed) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // A statement the test could not stop must not keep the server's stop waiting.
    void make_sure_stopped(std::uint64_t id) {
        if (!wait_unlisted(id)) engine_->query_registry()->kill(id, "stopped by the test");
    }
};

struct LongStatement {
    const char* name;
    const char* sql;
    // Stopped only once the query memory pool holds this much (0: as soon as it is listed).
    std::uint64_t held_bytes = 0;
};

// A million values; their reservation grows 65,536 values ahead of the copy, so past this much the
// answer is whole or nearly.
constexpr std::uint64_t kAnswerHeld = (1'000'000 - 65'536) * sql::execution::query::select_exec::kInValueReservedBytes;

// Each would run for hours: the three-way cross join alone makes eight billion rows.
const LongStatement kLongStatements[] = {
    {"IN subquery whose inner query runs long",
     "SELECT count(*) FROM t WHERE k IN (SELECT a.id FROM t a CROSS JOIN t b CROSS JOIN t c "
     "WHERE a.id + b.id + c.id < 0)"},
    {"IN subquery tested against long outer rows",
     "SELECT count(*) FROM t a CROSS JOIN t b CROSS JOIN t c WHERE a.k + b.k IN (SELECT id + 100000 FROM t)"},
    {"GROUP BY over many keys", "SELECT a.id * 2000 + b.id AS g, count(*) FROM t a CROSS JOIN t b CROSS JOIN t c GROUP BY g"},
    {"sort of a cross join", "SELECT a.id, b.id, c.id FROM t a CROSS JOIN t b CROSS JOIN t c ORDER BY a.id + b.id + c.id"},
    // Stopped after its answer is held, while the statement that carries it is planned or runs.
    {"statement carrying a large IN answer",
     "SELECT count(*) FROM t a CROSS JOIN t b CROSS JOIN t c WHERE a.id * 2000 + b.id + c.id IN "
     "(SELECT a.id * 2000 + b.id FROM t a CROSS JOIN t b WHERE b.id < 500)",
     kAnswerHeld},
};

TEST_F(QueryCancelTest, KillQueryStopsEachLongStatement) {
    for (const LongStatement& s : kLongStatements) {
        SCOPED_TRACE(s.name);
        auto runner = logged_in_client();
        runner->send(message_type::QUERY, text_payload(s.sql));
        const std::uint64_t id = wait_listed(s.sql);
        ASSERT_NE(id, 0u) << "the statement was never listed as running";
        if (s.held_bytes != 0 && !wait_held(s.held_bytes)) {
            make_sure_stopped(id);
            FAIL() << "the statement never held its answer";
        }

        auto admin = logged_in_client();
        const Clock::time_point t0 = Clock::now();
        EXPECT_EQ(reply_of(*admin, "KILL QUERY " + std::to_string(id)), "OK: 0");
        const std::optional<Frame> reply = runner->read(std::chrono::duration_cast<std::chrono::milliseconds>(kStopBound));
        const auto took = Clock::now() - t0;
        if (!reply) {
            make_sure_stopped(id);
            FAIL() << "no reply to the killed statement within the bound (timed out: " << runner->timed_out() << ")";
        }
        EXPECT_EQ(describe(*reply).substr(0, 16), "ERROR: SQL error") << describe(*reply);
        EXPECT_LT(took, kStopBound);
        EXPECT_TRUE(wait_unlisted(id)) << "the killed statement is still listed";
    }
}

TEST_F(QueryCancelTest, ClosingTheConnectionStopsEachLongStatement) {
    for (const LongStatement& s : kLongStatements) {
        SCOPED_TRACE(s.name);
        auto runner = logged_in_client();
        runner->send(message_type::QUERY, text_payload(s.sql));
        const std::uint64_t id = wait_listed(s.sql);
        ASSERT_NE(id, 0u) << "the statement was never listed as running";
        if (s.held_bytes != 0 && !wait_held(s.held_bytes)) {
            make_sure_stopped(id);
            FAIL() << "the statement never held its answer";
        }

        const Clock::time_point t0 = Clock::now();
        runner.reset();
        const bool stopped = wait_unlisted(id);
        const auto took = Clock::now() - t0;
        if (!stopped) make_sure_stopped(id);
        EXPECT_TRUE(stopped) << "the statement of a closed connection still ran after the bound";
        EXPECT_LT(took, kStopBound);
        // The server still answers.
        auto next = logged_in_client();
        EXPECT_EQ(reply_of(*next, "SELECT count(*) FROM t").substr(0, 7), "type 36");
    }
}

}  // namespace
}  // namespace korvel::net::testing
