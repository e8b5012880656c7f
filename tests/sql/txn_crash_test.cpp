// Transactions killed mid-COMMIT: a child runs writers that each commit (or roll back) 100-row
// transactions into a table with a primary key and report every acknowledged COMMIT over a pipe; it dies at
// a step of COMMIT or at a random moment. Reopened, every acknowledged transaction's rows are stored once,
// no rolled-back row is, a transaction is there whole or not at all, and a committed key refuses a duplicate.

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

#include "crash_test_util.h"

namespace korvel::sql::execution::engine::testing {
namespace {

constexpr int kWriters = 3;
constexpr int kTxnsPerWriter = 40;
constexpr int kRowsPerTxn = 100;

// Every fifth transaction is rolled back.
bool rolled_back(std::int64_t txn_index) { return txn_index % 5 == 4; }

// The statement inserting rows [first, first + count) of the transaction.
std::string txn_insert_sql(std::int64_t first, int count) {
    std::string sql = "INSERT INTO t VALUES ";
    for (int i = 0; i < count; ++i) sql += fmt::format("{}({}, 'r')", i == 0 ? "" : ", ", first + i);
    return sql;
}

void txn_writer(Engine& e, int w, std::int64_t base, const EngineChild& child) {
    Session s{.user = "root", .database = "main"};
    for (int i = 0; i < kTxnsPerWriter; ++i) {
        const std::int64_t index = base + std::int64_t{w} * kTxnsPerWriter + i;
        const std::int64_t first = index * kRowsPerTxn + 1;
        try {
            e.execute(s, "BEGIN");
            // Two statements, so that a transaction spans several appends.
            e.execute(s, txn_insert_sql(first, kRowsPerTxn / 2));
            e.execute(s, txn_insert_sql(first + kRowsPerTxn / 2, kRowsPerTxn / 2));
            if (rolled_back(index)) {
                e.execute(s, "ROLLBACK");
                continue;
            }
            e.execute(s, "COMMIT");
        } catch (const DbError&) {
            if (s.txn_state != kTxnNone) {
                try {
                    e.execute(s, "ROLLBACK");
                } catch (const DbError&) {
                }
            }
            continue;
        }
        child.report(index);
    }
}

KORVEL_ENGINE_CHILD(txn_writers) { run_writer_threads(child, kWriters, &txn_writer); }

class TxnCrashTest : public KeyedTableCrashTest {
  protected:
    // The transaction indexes whose COMMIT the child acknowledged before it died, killed as `plan` says.
    std::vector<std::int64_t> crash_run(const korvel::test::ChildArgs& plan) {
        const std::int64_t base = next_txn_;
        next_txn_ += kWriters * kTxnsPerWriter;
        return run_writers("txn_writers", plan, base);
    }

    void expect_committed_whole_and_once(const std::vector<std::int64_t>& acked) {
        std::map<std::int64_t, int> per_txn;
        for (const auto& [id, n] : stored_ids_once()) per_txn[(id - 1) / kRowsPerTxn] += n;
        for (const auto& [index, rows] : per_txn) {
            EXPECT_FALSE(rolled_back(index)) << "rolled-back transaction " << index << " has " << rows << " rows";
            EXPECT_EQ(rows, kRowsPerTxn) << "transaction " << index << " is stored in part";
        }
        for (std::int64_t index : acked) {
            EXPECT_EQ(per_txn.count(index), 1u) << "acknowledged transaction " << index << " is lost";
        }
        if (!acked.empty()) {
            EXPECT_EQ(error_of(fmt::format("INSERT INTO t VALUES ({}, 'again')", acked.front() * kRowsPerTxn + 1)),
                      "SQL error: duplicate primary key for table 't'");
        }
        engine_->shutdown();
        engine_.reset();
    }

    std::int64_t next_txn_ = 0;
};

TEST_F(TxnCrashTest, AcknowledgedTransactionsSurviveWholeWhereverTheCommitDies) {
    for (const std::string_view step : {kCommitAfterCommitTxn, kCommitAfterDurableWait}) {
        SCOPED_TRACE(step);
        std::vector<std::int64_t> acked;
        ASSERT_NO_FATAL_FAILURE(acked = crash_run(kill_at_args(step, 40)));
        // Killed mid-run: most transactions that reached the step were answered.
        EXPECT_GT(acked.size(), 20u);
        EXPECT_LT(acked.size(), 40u + kWriters);
        ASSERT_NO_FATAL_FAILURE(expect_committed_whole_and_once(acked));
    }
}

TEST_F(TxnCrashTest, AcknowledgedTransactionsSurviveWholeAfterAKillAtRandom) {
    std::mt19937 rng(static_cast<unsigned>(::getpid()));
    for (int round = 0; round < 3; ++round) {
        const auto delay = std::chrono::milliseconds(20 + rng() % 200);
        SCOPED_TRACE(delay.count());
        std::vector<std::int64_t> acked;
        ASSERT_NO_FATAL_FAILURE(acked = crash_run(kill_after_args(static_cast<int>(delay.count()))));
        ASSERT_NO_FATAL_FAILURE(expect_committed_whole_and_once(acked));
    }
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
