// One UPDATE over rows in three sealed segments and a memtable, its process killed at each durable step of
// its road: the new row images written, each footer's journal and rewrite, the commit, each journal's
// removal, the memtable's update sidecar. After the reopen every row is there once, with all its old
// values or all its new ones.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine_test_util.h"
#include "sql/execution/dml_update/execute_update.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::sql::execution::engine::testing {
namespace {

namespace dml_update = execution::dml_update;

constexpr std::int64_t kRows = 400;  // 0-299 in three segments, 300-399 buffered
constexpr std::int64_t kFirstUpdated = 50;

// A segment's journal (`seg_*.del` beside it, not a memtable's delete sidecar), about to be removed.
bool is_segment_journal(const std::filesystem::path& p) {
    return p.extension() == ".del" && p.parent_path().filename() != "memtable_tail";
}

// The kill plan of a child that dies at its `nth` removal of a segment journal.
korvel::test::ChildArgs journal_unlink_args(int nth) { return {"journal_unlink", std::to_string(nth), "", ""}; }

// args: the kill plan. The UPDATE reports once it has answered.
KORVEL_ENGINE_CHILD(update_road_killed) {
    if (child.args.at(0) == "journal_unlink") {
        auto seen = std::make_shared<std::atomic<int>>(0);
        child.faults.on_call([nth = std::stoi(child.args.at(1)), seen](platform::FileOp op, const std::filesystem::path& p) {
            if (op == platform::FileOp::Unlink && is_segment_journal(p) && seen->fetch_add(1) + 1 == nth) ::raise(SIGKILL);
        });
    } else if (!arm_kill(child.engine, child.faults, child.args)) {
        ::_exit(6);
    }
    Session s{.user = "root", .database = "main"};
    child.engine.execute(s, "UPDATE t SET v = 1, w = 'new' WHERE id >= " + std::to_string(kFirstUpdated));
    child.report(1);
    ::raise(SIGKILL);
}

class DmlUpdateRoadCrash : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        open();
        run("CREATE TABLE t (id INT64 PRIMARY KEY, v INT64, w VARCHAR)");
        for (std::int64_t s = 0; s < kRows / 100; ++s) {
            std::string sql = "INSERT INTO t VALUES ";
            for (std::int64_t id = s * 100; id < s * 100 + 100; ++id) {
                sql += (id == s * 100 ? "(" : ", (") + std::to_string(id) + ", 0, 'old')";
            }
            run(sql);
            if (s + 1 == kRows / 100) break;
            engine_->flush_table_buffers("main", "t");
            engine_->segment_manager()->seal_for_close_of_day("main", "t");
        }
        engine_->shutdown();
        engine_.reset();
        fs::copy(data_, root_ / "before", fs::copy_options::recursive);
    }

    void open() {
        config::EngineStorageSettings s = settings();
        s.min_segment_seal_size_bytes = 1;
        s.max_segment_size_bytes = 1;
        engine_ = Engine::open(s, config::PubSubSettings{}, {});
    }

    // Runs the UPDATE in a child that the plan kills on the way, then checks the reopened table.
    // `plan`: `kill_at_args`, or `journal_unlink_args`.
    void kill_and_check(const korvel::test::ChildArgs& plan) {
        // Every step starts from the same files: three segments and a tail.
        fs::remove_all(data_);
        fs::copy(root_ / "before", data_, fs::copy_options::recursive);
        const std::vector<std::int64_t> finished = run_reporting_child("update_road_killed", plan);
        EXPECT_TRUE(finished.empty()) << "the UPDATE finished before the step was reached";

        open();
        std::map<std::int64_t, std::pair<std::int64_t, std::string>> rows;
        const QueryResult r = run("SELECT id, v, w FROM t");
        for (const types::RecordBatch& b : std::get<QueryResult::Rows>(r.value).batches) {
            for (std::size_t i = 0; i < b.num_rows(); ++i) {
                const std::int64_t id = b.columns()[0].scalar(i).as_i64();
                EXPECT_FALSE(rows.contains(id)) << "id " << id << " twice";
                rows[id] = {b.columns()[1].scalar(i).as_i64(), b.columns()[2].scalar(i).as_string()};
            }
        }
        EXPECT_EQ(rows.size(), static_cast<std::size_t>(kRows));
        for (const auto& [id, row] : rows) {
            const bool old_row = row == std::pair<std::int64_t, std::string>{0, "old"};
            const bool new_row = row == std::pair<std::int64_t, std::string>{1, "new"};
            if (id < kFirstUpdated) {
                EXPECT_TRUE(old_row) << "id " << id << " was never matched, holds " << row.first << "/" << row.second;
            } else {
                EXPECT_TRUE(old_row || new_row) << "id " << id << " holds " << row.first << "/" << row.second;
            }
        }
        // The statement can be run again to its end, and its keys still refuse a second row.
        EXPECT_EQ(run("UPDATE t SET v = 1, w = 'new' WHERE id >= " + std::to_string(kFirstUpdated)).affected_count(),
                  static_cast<std::uint64_t>(kRows - kFirstUpdated));
        EXPECT_NE(error_of("INSERT INTO t VALUES (75, 0, 'x')"), "ok");
        EXPECT_NE(error_of("INSERT INTO t VALUES (350, 0, 'x')"), "ok");
        engine_->shutdown();
        engine_.reset();
    }
};

TEST_F(DmlUpdateRoadCrash, EveryRowIsThereOnceWithItsOldOrNewValues) {
    struct Step {
        std::string name;
        int nth;
    };
    const std::vector<Step> steps = {
        {std::string(dml_update::kCrashAfterNewVersions), 1},
        {"delete.after_journal", 1},
        {"delete.after_rewrite", 1},
        {"delete.after_journal", 2},
        {"delete.after_journal", 3},
        {"delete.after_rewrite", 3},
        {std::string(dml_update::kCrashAfterSegmentDeletes), 1},
        {std::string(dml_update::kCrashAfterCommit), 1},
        {"tail.sidecar.before_rename", 1},
        {"tail.sidecar.after_rename", 1},
        {std::string(dml_update::kCrashAfterMemtableSidecars), 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name + " #" + std::to_string(s.nth));
        ASSERT_NO_FATAL_FAILURE(kill_and_check(kill_at_args(s.name, s.nth)));
    }
    // Before each journal's removal: the ones before it are gone, it and the ones after it remain.
    for (int nth = 1; nth <= 3; ++nth) {
        SCOPED_TRACE("journal removal #" + std::to_string(nth));
        ASSERT_NO_FATAL_FAILURE(kill_and_check(journal_unlink_args(nth)));
    }
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
