// A child process killed while it runs numbered REPLACEs over a pool of keys whose rows sit in sealed
// segments and memtables: after the reopen every key is there once, each holding the value of the last
// acknowledged statement that wrote it, and the statement in flight is there whole or not at all.

#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dml_test_util.h"
#include "sql/execution/replace/replace_statement.h"
#include "sql/execution/replace/replace_core.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::sql::execution::engine::testing {
namespace {

constexpr std::int64_t kKeys = 40;
constexpr std::int64_t kReplaceStatements = 120;  // the child kills itself after these at the latest
// What a child reports once a statement of its own was answered.
constexpr std::int64_t kReplaced = 1, kDeleted = -1;

// The keys statement i (from 1) writes, each with value i.
std::array<std::int64_t, 3> statement_keys(std::int64_t i) {
    return {(i * 7) % kKeys, (i * 7 + 13) % kKeys, (i * 7 + 26) % kKeys};
}

// args: the kill plan, then "1" when every ninth statement is followed by FLUSH TABLE. Each acknowledged
// statement is reported.
KORVEL_ENGINE_CHILD(replaces_reported) {
    if (!arm_kill(child.engine, child.faults, child.args)) ::_exit(6);
    const bool flushes = child.args.at(kKillPlanArgs) == "1";
    Session s{.user = "root", .database = "main"};
    for (std::int64_t i = 1; i <= kReplaceStatements; ++i) {
        const auto keys = statement_keys(i);
        std::string sql = "REPLACE INTO t VALUES ";
        for (std::size_t k = 0; k < keys.size(); ++k) {
            sql += (k == 0 ? "(" : ", (") + std::to_string(keys[k]) + ", " + std::to_string(i) + ")";
        }
        child.engine.execute(s, sql);
        child.report(i);
        // Rows move on into segments now and then, so later statements delete there too.
        if (flushes && i % 9 == 0) child.engine.execute(s, "FLUSH TABLE t");
    }
    ::raise(SIGKILL);
}

class DmlReplaceCrash : public DmlEngineTest {
  protected:
    void SetUp() override {
        DmlEngineTest::SetUp();
        run("CREATE TABLE t (id INT64 PRIMARY KEY, v INT64)");
        // Half the keys in sealed segments, half buffered.
        for (std::int64_t half = 0; half < 2; ++half) {
            std::string sql = "INSERT INTO t VALUES ";
            for (std::int64_t id = half * kKeys / 2; id < (half + 1) * kKeys / 2; ++id) {
                sql += (id == half * kKeys / 2 ? "(" : ", (") + std::to_string(id) + ", 0)";
            }
            run(sql);
            if (half == 1) break;
            engine_->flush_table_buffers("main", "t");
            engine_->segment_manager()->seal_for_close_of_day("main", "t");
        }
        engine_->shutdown();
        engine_.reset();
        fs::copy(data_, pristine(), fs::copy_options::recursive);
    }

    fs::path pristine() const { return root_ / "pristine"; }


    // id -> v, each id expected once.
    std::map<std::int64_t, std::int64_t> rows() {
        std::map<std::int64_t, std::int64_t> out;
        const QueryResult r = run("SELECT id, v FROM t");
        for (const types::RecordBatch& b : std::get<QueryResult::Rows>(r.value).batches) {
            for (std::size_t row = 0; row < b.num_rows(); ++row) {
                const std::int64_t id = b.columns()[0].scalar(row).as_i64();
                EXPECT_FALSE(out.contains(id)) << "id " << id << " twice";
                out[id] = b.columns()[1].scalar(row).as_i64();
            }
        }
        return out;
    }

    // The statements acknowledged before the child died.
    // `flushes`: every ninth statement is followed by FLUSH TABLE.
    // `plan`: the kill the child arms (`kill_at_args`, `kill_after_args`, `flush_and_kill_args`).
    std::size_t crash_and_check(const korvel::test::ChildArgs& plan, bool flushes = true) {
        fs::remove_all(data_);
        fs::copy(pristine(), data_, fs::copy_options::recursive);
        korvel::test::ChildArgs args = plan;
        args.emplace_back(flushes ? "1" : "0");
        const std::vector<std::int64_t> acknowledged = run_reporting_child("replaces_reported", args);
        const std::int64_t last = acknowledged.empty() ? 0 : acknowledged.back();

        // What the acknowledged statements leave, and what the one in flight would add.
        std::map<std::int64_t, std::int64_t> expected;
        for (std::int64_t id = 0; id < kKeys; ++id) expected[id] = 0;
        for (std::int64_t i = 1; i <= last; ++i) {
            for (const std::int64_t k : statement_keys(i)) expected[k] = i;
        }
        open_small();
        const std::map<std::int64_t, std::int64_t> stored = rows();
        EXPECT_EQ(stored.size(), static_cast<std::size_t>(kKeys));
        const std::int64_t flight = last + 1;
        std::size_t applied = 0;
        for (const std::int64_t k : statement_keys(flight)) {
            auto at = stored.find(k);
            if (at != stored.end() && at->second == flight) ++applied;
        }
        EXPECT_TRUE(applied == 0 || applied == 3) << "statement " << flight << " applied to " << applied << " keys";
        if (applied == 3) {
            for (const std::int64_t k : statement_keys(flight)) expected[k] = flight;
        }
        EXPECT_EQ(stored, expected);
        // The table still takes REPLACEs over every key.
        EXPECT_EQ(run("REPLACE INTO t VALUES (0, -1)").affected_count(), 2u);
        std::string all = "REPLACE INTO t VALUES ";
        for (std::int64_t id = 0; id < kKeys; ++id) all += (id == 0 ? "(" : ", (") + std::to_string(id) + ", -2)";
        EXPECT_EQ(run(all).affected_count(), static_cast<std::size_t>(2 * kKeys));
        EXPECT_EQ(rows().size(), static_cast<std::size_t>(kKeys));
        engine_->shutdown();
        engine_.reset();
        return acknowledged.size();
    }
};

TEST_F(DmlReplaceCrash, EveryKeyOnceAfterAKillAtEachStep) {
    namespace write = dml_insert::write;
    for (const std::string_view step :
         {replace::kCrashAfterSegmentDelete, replace::kCrashAfterMemtableDelete, replace::kCrashAfterCommitSubmit,
          write::kReplaceCrashAfterCommitWait, write::kReplaceCrashMidCleanup}) {
        for (const int nth : {1, 11}) {
            SCOPED_TRACE(std::string(step) + " #" + std::to_string(nth));
            const std::size_t acked =
                crash_and_check(kill_at_args(step, nth));
            EXPECT_EQ(acked, static_cast<std::size_t>(nth - 1));
        }
    }
}

// Once the statement's rows are durable and its locks are gone, a FLUSH may take the new rows into a
// segment before the statement settles its deletions: the kill then finds no tail of them, and the old rows
// must not come back beside them. Statement 1 replaces a key in a sealed segment and two in a memtable.
TEST_F(DmlReplaceCrash, EveryKeyOnceWhenAFlushTakesTheNewRowsBeforeTheCleanup) {
    namespace write = dml_insert::write;
    for (const std::string_view step : {write::kReplaceCrashAfterCommitWait, write::kReplaceCrashMidCleanup}) {
        for (const int nth : {1, 11}) {
            SCOPED_TRACE(std::string(step) + " #" + std::to_string(nth));
            const std::size_t acked = crash_and_check(flush_and_kill_args(step, nth, "t"));
            EXPECT_EQ(acked, static_cast<std::size_t>(nth - 1));
        }
    }
}

// A DELETE of another row of the segment a REPLACE deletes in, while the REPLACE's rows are not durable
// yet and its table locks are gone: the DELETE would rewrite the footer the REPLACE's journal still waits
// on, so it must wait for the REPLACE (the table's constraint lock, which the REPLACE keeps until it has
// settled, makes it). The REPLACE's tail write is held; the DELETE runs meanwhile. A DELETE that answers
// while it is held is killed right there; one that waits gets the REPLACE through first and is answered.
KORVEL_ENGINE_CHILD(replace_held_beside_a_delete) {
    Engine& e = child.engine;
    const int out = child.report_fd;
    auto deleted = std::make_shared<std::promise<void>>();
    auto answer = deleted->get_future().share();
    auto seen = std::make_shared<std::atomic<bool>>(false);
    std::thread deleter;
    child.faults.on_crash_point([&e, &deleter, seen, deleted, answer, out](std::string_view reached) {
        if (reached != "tail.commit.before_write" || seen->exchange(true)) return;
        deleter = std::thread([&e, deleted, out] {
            Session s{.user = "root", .database = "main"};
            try {
                e.execute(s, "DELETE FROM t WHERE id = 0");
                if (::write(out, &kDeleted, sizeof kDeleted) != sizeof kDeleted) ::_exit(5);
            } catch (...) {
            }
            deleted->set_value();
        });
        if (answer.wait_for(std::chrono::seconds(2)) == std::future_status::ready) ::raise(SIGKILL);
    });
    Session s{.user = "root", .database = "main"};
    // Key 7 sits in the sealed segment, beside key 0.
    e.execute(s, "REPLACE INTO t VALUES (7, 1), (20, 1), (33, 1)");
    child.report(kReplaced);
    (void)answer.wait_for(std::chrono::seconds(60));
    ::raise(SIGKILL);
}

TEST_F(DmlReplaceCrash, ADeleteInTheSegmentOfAWaitingReplaceKeepsBothWhole) {
    fs::remove_all(data_);
    fs::copy(pristine(), data_, fs::copy_options::recursive);
    const std::vector<std::int64_t> reported = run_reporting_child("replace_held_beside_a_delete");
    const bool replaced = std::find(reported.begin(), reported.end(), kReplaced) != reported.end();
    const bool deleted = std::find(reported.begin(), reported.end(), kDeleted) != reported.end();
    open_small();
    const std::map<std::int64_t, std::int64_t> stored = rows();
    std::size_t applied = 0;
    for (const std::int64_t k : statement_keys(1)) {
        auto at = stored.find(k);
        if (at != stored.end() && at->second == 1) ++applied;
        EXPECT_TRUE(at != stored.end()) << "key " << k << " has neither its old nor its new row";
    }
    EXPECT_TRUE(applied == 0 || applied == 3) << "the REPLACE applied to " << applied << " keys";
    if (replaced) {
        EXPECT_EQ(applied, 3u);
    }
    if (deleted) {
        EXPECT_FALSE(stored.contains(0));
    }
    EXPECT_EQ(stored.size(), static_cast<std::size_t>(kKeys) - (stored.contains(0) ? 0 : 1));
    // The mended road answers both.
    EXPECT_TRUE(replaced && deleted) << "REPLACE answered " << replaced << ", DELETE answered " << deleted;
    engine_->shutdown();
    engine_.reset();
}

TEST_F(DmlReplaceCrash, EveryKeyOnceAfterAKillAtRandom) {
    std::mt19937 rng(67);
    std::uniform_int_distribution<int> delay(5, 400);
    for (int round = 0; round < 6; ++round) {
        const int ms = delay(rng);
        SCOPED_TRACE(ms);
        crash_and_check(kill_after_args(ms), false);
    }
}

TEST_F(DmlReplaceCrash, EveryKeyOnceAfterAKillAtRandomWithFlushes) {
    std::mt19937 rng(67);
    std::uniform_int_distribution<int> delay(5, 400);
    for (int round = 0; round < 6; ++round) {
        const int ms = delay(rng);
        SCOPED_TRACE(ms);
        crash_and_check(kill_after_args(ms), true);
    }
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
