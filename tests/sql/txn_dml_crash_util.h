#pragma once
// The fixture of the crash tests of COMMIT after DELETE or UPDATE inside a transaction: tables with rows in a
// sealed segment and in a committed memtable, a copy of the data directory to start every run from, the
// crash points a COMMIT reaches (found by a child that records them), a child killed at one of them, and
// the ids the reopened tables hold.

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dml_test_util.h"
#include "engine_test_util.h"

namespace korvel::sql::execution::engine::testing {

// The child halves behind the fixture (txn_dml_crash_child.cpp). The recording ones take the log file,
// then the stage's statements or the one statement; the killed ones take a kill plan first instead.
inline constexpr std::string_view kTxnCommitPointsChild = "txn_commit_points";
inline constexpr std::string_view kTxnStatementPointsChild = "txn_statement_points";
inline constexpr std::string_view kTxnCommitKilledChild = "txn_commit_killed";
inline constexpr std::string_view kTxnStatementKilledChild = "txn_statement_killed";

class TxnDmlCrashTest : public DmlEngineTest {
  public:
    // Rows [from, to) of the table, v = id % 10; the child halves write them too.
    static std::string values_sql(const std::string& table, std::int64_t from, std::int64_t to) {
        std::string sql = "INSERT INTO " + table + " VALUES ";
        for (std::int64_t id = from; id < to; ++id) sql += fmt::format("{}({}, {})", id == from ? "" : ", ", id, id % 10);
        return sql;
    }

  protected:
    // What the child runs inside its transaction before COMMIT, in order.
    using Stage = std::vector<std::string>;
    // (crash point, how many times it was reached up to the kill), in the order COMMIT reaches them.
    using CrashPoint = std::pair<std::string, int>;

    // Each table (id INT64, v INT64) gets ids [1, sealed] with v = id % 10 in a sealed segment and
    // (sealed, sealed + buffered] in a committed memtable; the engine is shut down and the directory
    // kept as the start of every run.
    void make_tables(const std::vector<std::string>& tables, std::int64_t sealed, std::int64_t buffered) {
        for (const std::string& t : tables) {
            run("CREATE TABLE " + t + " (id INT64, v INT64)");
            run(values_sql(t, 1, sealed + 1));
            seal(t);
            run(values_sql(t, sealed + 1, sealed + buffered + 1));
        }
        engine_->shutdown();
        engine_.reset();
        start_ = root_ / "start";
        fs::copy(data_, start_, fs::copy_options::recursive);
    }

    // Every crash point the child's COMMIT reaches after `stage`, from the directory's start, in order and
    // numbered by how often each was reached.
    std::vector<CrashPoint> commit_crash_points(const Stage& stage) {
        korvel::test::ChildArgs args{crash_point_log().string()};
        args.insert(args.end(), stage.begin(), stage.end());
        return recorded_crash_points(kTxnCommitPointsChild, args);
    }

    // A child runs `stage` and COMMIT from the directory's start and dies at the point's n-th reach (or
    // after the COMMIT answered, when it never gets there); with `flush_first`, that table's buffers are
    // flushed there just before, as a FLUSH of another session could.
    void kill_during_commit(const Stage& stage, const CrashPoint& point, const std::string& flush_first = {}) {
        restore_start();
        korvel::test::ChildArgs args = flush_first.empty() ? kill_at_args(point.first, point.second)
                                                           : flush_and_kill_args(point.first, point.second, flush_first);
        args.insert(args.end(), stage.begin(), stage.end());
        run_killed_child(kTxnCommitKilledChild, args, {.small_segments = true});
    }

    // The same for one statement outside a transaction.
    std::vector<CrashPoint> statement_crash_points(const std::string& sql) {
        return recorded_crash_points(kTxnStatementPointsChild, {crash_point_log().string(), sql});
    }
    void kill_during_statement(const std::string& sql, const CrashPoint& point) {
        restore_start();
        korvel::test::ChildArgs args = kill_at_args(point.first, point.second);
        args.push_back(sql);
        run_killed_child(kTxnStatementKilledChild, args, {.small_segments = true});
    }

    // The reopened table's ids, each with the number of rows holding it.
    std::map<std::int64_t, int> stored_ids(const std::string& table) {
        if (!engine_) open_small();
        std::map<std::int64_t, int> out;
        const QueryResult r = run("SELECT id FROM " + table);
        for (const types::RecordBatch& b : std::get<QueryResult::Rows>(r.value).batches) {
            for (std::size_t i = 0; i < b.num_rows(); ++i) ++out[b.columns()[0].scalar(i).as_i64()];
        }
        return out;
    }

    void close_engine() {
        if (engine_) engine_->shutdown();
        engine_.reset();
    }

    // The data directory as the fixture made it.
    void restore_start() {
        close_engine();
        fs::remove_all(data_);
        fs::copy(start_, data_, fs::copy_options::recursive);
    }

  private:
    fs::path crash_point_log() const { return root_ / "crash_points.txt"; }

    // Runs the recording child half `name` from the directory's start; the points it logged.
    std::vector<CrashPoint> recorded_crash_points(std::string_view name, const korvel::test::ChildArgs& args) {
        restore_start();
        fs::remove(crash_point_log());
        run_killed_child(name, args, {.small_segments = true});
        std::vector<CrashPoint> out;
        std::map<std::string, int> seen;
        std::ifstream in(crash_point_log());
        for (std::string step; std::getline(in, step);) out.emplace_back(step, ++seen[step]);
        return out;
    }

    fs::path start_;
};

}  // namespace korvel::sql::execution::engine::testing
